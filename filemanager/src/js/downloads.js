// Downloads: one file is a plain navigation to its "?saveAs" URL, so the
// browser streams it to disk. Several items, or a folder, are fetched one
// by one and packed into a ZIP in the browser, which holds everything in
// memory: hence the warning above a size. The ZIP writer is loaded only
// when a ZIP is made.
import { itemUrl, requestHeaders, sessionEnded, list, ApiError } from './api.js';
import { baseName, joinPath } from './paths.js';
import { el } from './dom.js';
import { addTransfer, formatBytes } from './transfers.js';

const kZipWarnBytes = 1024 * 1024 * 1024;
// The ZIP format without its 64-bit extension ends at 4 GiB.
const kZipLimitBytes = 4 * 1024 * 1024 * 1024 - 1024 * 1024;

function saveUrl(url, name) {
    const link = el('a', { href: url, download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
}

// Every file beneath the items, with its path inside the archive; empty
// folders are kept as folders.
async function collectEntries(items) {
    const entries = [];
    async function walk(item, zipPath) {
        if (item.type !== 'dir') {
            entries.push({ path: item.path, zipPath, size: Number(item.size) || 0, date: item.date });
            return;
        }
        const listing = await list(item.path);
        if (!listing.list.length)
            entries.push({ path: item.path, zipPath, folder: true, size: 0, date: item.date });
        for (const child of listing.list)
            await walk(child, joinPath(zipPath, child.name));
    }
    for (const item of items)
        await walk(item, item.name ?? baseName(item.path));
    return entries;
}

async function fetchBytes(entry, signal, onBytes) {
    const response = await fetch(itemUrl(entry.path), { headers: requestHeaders(), credentials: 'same-origin', signal });
    if (response.status === 401)
        return sessionEnded();
    if (!response.ok)
        throw new ApiError(`${entry.zipPath}: ${response.status} ${response.statusText}`.trim(), response.status);
    const reader = response.body.getReader();
    const parts = [];
    for (;;) {
        const { done, value } = await reader.read();
        if (done)
            break;
        parts.push(value);
        onBytes(value.byteLength);
    }
    return new Blob(parts);
}

// Item records carry "yyyy-MM-dd hh:mm:ss" in the box's local time.
function recordDate(text) {
    const date = new Date(String(text ?? '').replace(' ', 'T'));
    return Number.isNaN(date.getTime()) ? new Date() : date;
}

async function zipItems(ctx, items, zipName) {
    let entries;
    try {
        entries = await collectEntries(items);
    } catch (error) {
        ctx.dialogs.showError(error.message);
        return false;
    }
    const total = entries.reduce((sum, entry) => sum + entry.size, 0);
    if (total >= kZipLimitBytes || entries.some((entry) => entry.size >= kZipLimitBytes)) {
        ctx.dialogs.showError(`These items hold ${formatBytes(total)}: too much to pack in the browser. Download the files one by one.`);
        return false;
    }
    if (total > kZipWarnBytes && !await ctx.dialogs.confirmDialog({
        title: 'Large download',
        text: [`These items hold ${formatBytes(total)}.`, 'The browser packs the ZIP in memory, which may fail or slow the computer down. Download each file on its own instead where you can.'],
        ok: 'Download anyway',
    }))
        return false;

    const controller = new AbortController();
    const transfer = addTransfer({ label: zipName, size: total, verb: 'Download', onCancel: () => controller.abort() });
    // JSZip is loaded only when a ZIP is asked for; it stays out of the page's bundle.
    const { default: JSZip } = await import('jszip');
    const zip = new JSZip();
    let loaded = 0;
    try {
        for (const entry of entries) {
            if (entry.folder) {
                zip.file(entry.zipPath.replace(/\/?$/, '/'), null, { dir: true, date: recordDate(entry.date) });
                continue;
            }
            transfer.state(`Fetching ${entry.zipPath}`);
            const blob = await fetchBytes(entry, controller.signal, (bytes) => {
                loaded += bytes;
                transfer.progress(loaded, Math.max(total, loaded));
            });
            zip.file(entry.zipPath, blob, { date: recordDate(entry.date), binary: true });
        }
        transfer.state('Packing');
        // Stored, not deflated: most large files are compressed already, and
        // deflating in the browser costs far more time than it saves.
        const blob = await zip.generateAsync({ type: 'blob', compression: 'STORE', platform: 'UNIX' },
            (meta) => transfer.state(`Packing ${Math.round(meta.percent)} %`));
        const url = URL.createObjectURL(blob);
        saveUrl(url, zipName);
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        transfer.done();
        return true;
    } catch (error) {
        if (error?.name === 'AbortError')
            transfer.cancelled();
        else
            transfer.fail(error.message);
        return false;
    }
}

// Resolves true when a download was handed to the browser.
export async function downloadItems(ctx, items) {
    const chosen = Array.from(items ?? []);
    if (!chosen.length)
        return false;
    if (chosen.length === 1 && chosen[0].type !== 'dir') {
        saveUrl(itemUrl(chosen[0].path) + '?saveAs', chosen[0].name);
        return true;
    }
    const zipName = (chosen.length === 1 ? chosen[0].name : 'download') + '.zip';
    return zipItems(ctx, chosen, zipName);
}
