// The Transfers panel shared by uploads and downloads: one row per transfer
// with its own progress bar and Cancel button, a Total bar over every
// transfer still listed, "Cancel all" and "Clear finished". Failures are
// listed first, so that no number of finished rows hides one. The panel goes
// away a little after the last transfer ends, unless one failed (its text
// stays readable). Where the screen is wide enough the page keeps the
// panel's width free beside the listing (body.fm-transfers-shown).
import { el } from './dom.js';
import { explainError } from './errors.js';
import { formatBytes } from './units.js';
import { onLeavingForSignIn } from './api.js';
import { leaveNote } from './signinnote.js';

export { formatBytes };

const kHideDelayMs = 6000;

let panel = null;
const transfers = new Set();
let hideTimer = 0;

function buildPanel() {
    const list = el('ul', { class: 'fm-transfer-list list-unstyled' });
    const total = el('progress', { 'aria-label': 'Total', max: 1, value: 0 });
    const totalText = el('span', { class: 'fm-transfer-total-text' });
    const cancelAll = el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger' }, 'Cancel all');
    const clearFinished = el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', hidden: true }, 'Clear finished');
    clearFinished.addEventListener('click', () => {
        for (const transfer of [...transfers])
            if (transfer.finished)
                transfer.remove();
        if (transfers.size)
            updateTotal();
        else
            hidePanel();
    });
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
            el('h2', { class: 'h6 m-0' }, 'Transfers'), clearFinished, cancelAll, close),
        list,
        el('div', { class: 'fm-transfer-total' }, el('span', {}, 'Total'), total, totalText));
    return { region, list, total, totalText, cancelAll, clearFinished };
}

function showPanel() {
    clearTimeout(hideTimer);
    if (!panel)
        panel = buildPanel();
    // Inside an open modal dialog the panel would be inert behind it.
    const host = document.querySelector('dialog[open]') ?? document.body;
    if (panel.region.parentNode !== host)
        host.append(panel.region);
    document.body.classList.add('fm-transfers-shown');
    return panel;
}

function hidePanel() {
    panel?.region.remove();
    document.body.classList.remove('fm-transfers-shown');
}

// The transfers that ended lately and those under way, for the sign-in
// page: without a word there, an ended session leaves the person guessing.
const kMostRemembered = 20;
const ended = [];

function remember(transfer, outcome) {
    ended.push({ verb: transfer.verb, label: transfer.label, outcome });
    if (ended.length > kMostRemembered)
        ended.shift();
}

function outcomeLines() {
    const lines = ended.map(({ verb, label, outcome }) => `${verb} of "${label}": ${outcome}.`);
    for (const transfer of transfers)
        if (!transfer.finished)
            lines.push(`${transfer.verb} of "${transfer.label}": did not finish, as the session ended.`);
    return lines.length ? ['Before the session ended:', ...lines] : [];
}

onLeavingForSignIn(() => leaveNote(outcomeLines()));

// Speed from the progress events: each sample is weighed in by how long it
// took, so a burst of events does not swing the figure.
const kSmoothingMs = 3000;
// Below this many seconds of samples the speed is not shown yet.
const kFirstEstimateMs = 500;

function formatSeconds(seconds) {
    const s = Math.max(1, Math.round(seconds));
    if (s < 60)
        return `${s} s`;
    if (s < 3600)
        return `${Math.floor(s / 60)} min ${s % 60} s`;
    return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

// "2.5 MB/s, 40 s left", or '' while there is nothing to tell.
export function formatPace(rate, remaining) {
    if (!(rate > 0))
        return '';
    const left = remaining > 0 ? `, ${formatSeconds(remaining / rate)} left` : '';
    return `${formatBytes(rate)}/s${left}`;
}

function updateTotal() {
    if (!panel)
        return;
    let loaded = 0;
    let size = 0;
    let active = 0;
    let cancelled = 0;
    let failed = 0;
    let rate = 0;
    let remaining = 0;
    for (const transfer of transfers) {
        // A cancelled or failed transfer never counts as loaded: what it had
        // moved did not arrive.
        if (transfer.succeeded)
            loaded += transfer.size;
        else if (!transfer.finished)
            loaded += Math.min(transfer.loaded, transfer.size);
        size += transfer.size;
        if (transfer.cancelledByUser)
            ++cancelled;
        if (transfer.failed)
            ++failed;
        if (!transfer.finished) {
            ++active;
            rate += transfer.rate();
            remaining += Math.max(0, transfer.size - transfer.loaded);
        }
    }
    panel.total.max = Math.max(size, 1);
    panel.total.value = size ? loaded : (active ? 0 : 1);
    const pace = active ? formatPace(rate, remaining) : '';
    panel.totalText.textContent = [`${formatBytes(loaded)} of ${formatBytes(size)}`,
        failed ? `${failed} failed` : '', cancelled ? `${cancelled} cancelled` : '', pace].filter(Boolean).join(', ');
    // Nothing left to cancel: no red button that does nothing.
    panel.cancelAll.hidden = active === 0;
    panel.clearFinished.hidden = active === transfers.size;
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
        label, verb, size, loaded: 0, finished: false, failed: false, succeeded: false, cancelledByUser: false,
        speed: 0, sampled: 0, sampledAt: 0, measuredMs: 0,
        progress(loaded, total) {
            if (total > 0 && total !== this.size) {
                this.size = total;
                bar.max = total;
            }
            this.sample(loaded, performance.now());
            this.loaded = loaded;
            bar.value = Math.min(loaded, bar.max);
            const pace = formatPace(this.rate(), this.size - loaded);
            status.textContent = `${formatBytes(loaded)} of ${formatBytes(this.size)}${pace ? `, ${pace}` : ''}`;
            updateTotal();
        },
        sample(loaded, now) {
            if (!this.sampledAt) {
                this.sampledAt = now;
                this.sampled = loaded;
                return;
            }
            const ms = now - this.sampledAt;
            if (ms <= 0)
                return;
            const speed = ((loaded - this.sampled) * 1000) / ms;
            const weight = Math.min(1, ms / kSmoothingMs);
            this.speed = this.measuredMs ? this.speed + weight * (speed - this.speed) : speed;
            this.measuredMs += ms;
            this.sampledAt = now;
            this.sampled = loaded;
        },
        rate() {
            return this.measuredMs >= kFirstEstimateMs ? this.speed : 0;
        },
        state(text) {
            status.textContent = text;
        },
        done(text = 'Done') {
            this.succeeded = true;
            this.end(text, 'fm-transfer-done', 'finished');
            bar.value = bar.max;
        },
        fail(text) {
            this.failed = true;
            const sentence = explainError(text);
            this.end(sentence, 'fm-transfer-failed', `did not finish (${sentence})`);
            status.setAttribute('role', 'alert');
            // After the failures before it, ahead of every other row.
            const firstOther = [...list.children].find((other) => other !== row && !other.classList.contains('fm-transfer-failed'));
            if (firstOther && firstOther.compareDocumentPosition(row) & Node.DOCUMENT_POSITION_FOLLOWING)
                list.insertBefore(row, firstOther);
        },
        cancelled() {
            if (!this.finished)
                this.cancelledByUser = true;
            this.end('Cancelled', 'fm-transfer-cancelled', 'cancelled');
        },
        end(text, className, outcome) {
            if (this.finished)
                return;
            this.finished = true;
            remember(this, outcome);
            cancel.remove();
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
