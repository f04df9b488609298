// The Transfers panel shared by uploads and downloads: one row per transfer
// with its own progress bar and Cancel button, a Total bar over every
// transfer still listed, and "Cancel all". The panel goes away a little
// after the last transfer ends, unless one failed (its text stays readable).
import { el } from './dom.js';

const kHideDelayMs = 6000;

let panel = null;
const transfers = new Set();
let hideTimer = 0;

function buildPanel() {
    const list = el('ul', { class: 'fm-transfer-list list-unstyled' });
    const total = el('progress', { 'aria-label': 'Total', max: 1, value: 0 });
    const totalText = el('span', { class: 'fm-transfer-total-text' });
    const cancelAll = el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger' }, 'Cancel all');
    const close = el('button', { type: 'button', class: 'btn-close', 'aria-label': 'Close transfers' });
    cancelAll.addEventListener('click', () => {
        for (const transfer of [...transfers])
            transfer.cancel();
    });
    close.addEventListener('click', () => {
        for (const transfer of [...transfers])
            if (transfer.finished)
                transfer.remove();
        if (!transfers.size)
            hidePanel();
    });
    const region = el('section', { class: 'fm-transfers', role: 'region', 'aria-label': 'Transfers' },
        el('header', { class: 'fm-transfers-head' },
            el('h2', { class: 'h6 m-0' }, 'Transfers'), cancelAll, close),
        list,
        el('div', { class: 'fm-transfer-total' }, el('span', {}, 'Total'), total, totalText));
    return { region, list, total, totalText, cancelAll };
}

function showPanel() {
    clearTimeout(hideTimer);
    if (!panel)
        panel = buildPanel();
    // Inside an open modal dialog the panel would be inert behind it.
    const host = document.querySelector('dialog[open]') ?? document.body;
    if (panel.region.parentNode !== host)
        host.append(panel.region);
    return panel;
}

function hidePanel() {
    panel?.region.remove();
}

export function formatBytes(bytes) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = Number(bytes) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        ++unit;
    }
    return `${unit ? value.toFixed(value < 10 ? 1 : 0) : value} ${units[unit]}`;
}

function updateTotal() {
    if (!panel)
        return;
    let loaded = 0;
    let size = 0;
    let active = 0;
    for (const transfer of transfers) {
        loaded += transfer.finished ? transfer.size : Math.min(transfer.loaded, transfer.size);
        size += transfer.size;
        if (!transfer.finished)
            ++active;
    }
    panel.total.max = Math.max(size, 1);
    panel.total.value = size ? loaded : (active ? 0 : 1);
    panel.totalText.textContent = `${formatBytes(loaded)} of ${formatBytes(size)}`;
    panel.cancelAll.disabled = active === 0;
    if (active === 0 && ![...transfers].some((transfer) => transfer.failed)) {
        clearTimeout(hideTimer);
        hideTimer = setTimeout(() => {
            for (const transfer of [...transfers])
                transfer.remove();
            hidePanel();
        }, kHideDelayMs);
    }
}

// One row. `label` is the name shown (and the progress bar's name), `size`
// the bytes expected, `onCancel` stops the transfer; the caller reports
// progress, then exactly one of done(), fail(text) or cancelled().
export function addTransfer({ label, size = 0, verb = 'Upload', onCancel }) {
    const { list } = showPanel();
    const bar = el('progress', { 'aria-label': label, max: Math.max(size, 1), value: 0 });
    const status = el('span', { class: 'fm-transfer-status' }, 'Waiting');
    const cancel = el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', title: `Cancel ${verb.toLowerCase()} of ${label}` }, 'Cancel');
    const row = el('li', { class: 'fm-transfer' },
        el('div', { class: 'fm-transfer-line' }, el('span', { class: 'fm-transfer-name' }, label), cancel),
        bar, status);
    list.append(row);

    const transfer = {
        label, size, loaded: 0, finished: false, failed: false,
        progress(loaded, total) {
            if (total > 0 && total !== this.size) {
                this.size = total;
                bar.max = total;
            }
            this.loaded = loaded;
            bar.value = Math.min(loaded, bar.max);
            status.textContent = `${formatBytes(loaded)} of ${formatBytes(this.size)}`;
            updateTotal();
        },
        state(text) {
            status.textContent = text;
        },
        done(text = 'Done') {
            this.end(text, 'fm-transfer-done');
            bar.value = bar.max;
        },
        fail(text) {
            this.failed = true;
            this.end(text, 'fm-transfer-failed');
            status.setAttribute('role', 'alert');
        },
        cancelled() {
            this.end('Cancelled', 'fm-transfer-cancelled');
        },
        end(text, className) {
            if (this.finished)
                return;
            this.finished = true;
            cancel.disabled = true;
            row.classList.add(className);
            status.textContent = text;
            updateTotal();
        },
        cancel() {
            if (!this.finished)
                onCancel?.();
        },
        remove() {
            transfers.delete(this);
            row.remove();
        },
    };
    cancel.addEventListener('click', () => transfer.cancel());
    transfers.add(transfer);
    updateTotal();
    return transfer;
}
