// Downloads: one file is a plain navigation to its "?saveAs" URL, so the
// browser streams it to disk. Several items, or a folder, are packed into a
// ZIP in the browser, several files fetched at once. Where the browser can
// write a file as a stream (Chromium's save-file picker) the archive goes
// straight to disk; elsewhere it is gathered in memory, so a folder too big
// for that is refused before anything is fetched.
import { itemUrl, requestHeaders, sessionEnded, list, ApiError } from './api.js';
import { baseName, joinPath } from './paths.js';
import { el } from './dom.js';
import { addTransfer } from './transfers.js';
import { formatBytes, formatCount } from './units.js';
import { ZipWriter, kZipMaxBytes, kZipMaxEntries } from './zipwriter.js';

// What the browser can hold of an archive made in memory.
const kMemoryZipBytes = 1024 * 1024 * 1024;
// Files fetched at once; one above this size is fetched alone, streamed.
const kParallelFetches = 5;
const kPrefetchBytes = 8 * 1024 * 1024;

function saveUrl(url, name) {
    const link = el('a', { href: url, download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
}

// Every file beneath the items, with its path inside the archive; empty
// folders are kept as folders. The folders of one level are listed together.
async function collectEntries(items) {
    const entries = [];
    async function walk(item, zipPath) {
        if (item.type !== 'dir')
            return [{ path: item.path, zipPath, size: Number(item.size) || 0, date: item.date }];
        const listing = await list(item.path);
        if (!listing.list.length)
            return [{ path: item.path, zipPath, folder: true, size: 0, date: item.date }];
        const below = [];
        for (let i = 0; i < listing.list.length; i += kParallelFetches) {
            const batch = listing.list.slice(i, i + kParallelFetches);
            for (const part of await Promise.all(batch.map((child) => walk(child, joinPath(zipPath, child.name)))))
                below.push(...part);
        }
        return below;
    }
    for (const item of items)
        entries.push(...await walk(item, item.name ?? baseName(item.path)));
    return entries;
}

async function openItem(entry, signal) {
    const response = await fetch(itemUrl(entry.path), { headers: requestHeaders(), credentials: 'same-origin', signal });
    if (response.status === 401)
        return sessionEnded();
    if (!response.ok)
        throw new ApiError(`${entry.zipPath}: ${response.status} ${response.statusText}`.trim(), response.status);
    return response;
}

// Item records carry "yyyy-MM-dd hh:mm:ss" in the box's local time.
function recordDate(text) {
    const date = new Date(String(text ?? '').replace(' ', 'T'));
    return Number.isNaN(date.getTime()) ? new Date() : date;
}

// Where the archive goes: a file on disk picked by the person, or memory.
// Resolves null when the person closed the picker.
async function openSink(zipName) {
    if (typeof window.showSaveFilePicker !== 'function')
        return memorySink(zipName);
    let handle;
    try {
        handle = await window.showSaveFilePicker({ suggestedName: zipName,
            types: [{ description: 'ZIP archive', accept: { 'application/zip': ['.zip'] } }] });
    } catch (error) {
        if (error?.name === 'AbortError')
            return null;
        // A picker the browser refuses here (no gesture left, a policy): memory.
        return memorySink(zipName);
    }
    const stream = await handle.createWritable();
    return {
        streamed: true,
        write: (bytes) => stream.write(bytes),
        finish: () => stream.close(),
        abort: () => stream.abort().catch(() => {}),
    };
}

function memorySink(zipName) {
    let parts = [];
    return {
        streamed: false,
        write: (bytes) => {
            parts.push(bytes);
        },
        finish: () => {
            const url = URL.createObjectURL(new Blob(parts, { type: 'application/zip' }));
            parts = [];
            saveUrl(url, zipName);
            setTimeout(() => URL.revokeObjectURL(url), 60000);
        },
        abort: () => {
            parts = [];
        },
    };
}

// Why these entries cannot be packed here, or ''.
function tooBig(entries, total, streamed) {
    if (entries.length > kZipMaxEntries)
        return `These items hold ${formatCount(entries.length)} files: more than one archive can take. Download the folders inside one by one.`;
    if (total > kZipMaxBytes)
        return `These items hold ${formatBytes(total)}: more than one archive can take (4 GB). Download the folders inside, or the largest files, one by one.`;
    if (!streamed && total > kMemoryZipBytes)
        return `These items hold ${formatBytes(total)}: too much for this browser to pack in memory. Download the folders inside, or the largest files, one by one, or use a browser that saves straight to disk (Chrome, Edge).`;
    return '';
}

async function zipItems(ctx, items, zipName) {
    const sink = await openSink(zipName);
    if (!sink)
        return false;
    let entries;
    try {
        entries = await collectEntries(items);
    } catch (error) {
        sink.abort();
        ctx.dialogs.showError(error.message);
        return false;
    }
    const total = entries.reduce((sum, entry) => sum + entry.size, 0);
    const refusal = tooBig(entries, total, sink.streamed);
    if (refusal) {
        sink.abort();
        ctx.dialogs.showError(refusal);
        return false;
    }

    const controller = new AbortController();
    const transfer = addTransfer({ label: zipName, size: total, verb: 'Download', onCancel: () => controller.abort() });
    let loaded = 0;
    const moved = (bytes) => {
        loaded += bytes;
        transfer.progress(loaded, Math.max(total, loaded));
    };
    // Small files are fetched ahead, several at once, and written in order.
    const ahead = new Map();
    let next = 0;
    const fetchAhead = () => {
        while (next < entries.length && ahead.size < kParallelFetches) {
            const entry = entries[next];
            const index = next++;
            if (entry.folder || entry.size > kPrefetchBytes)
                continue;
            const bytes = openItem(entry, controller.signal).then((response) => response.arrayBuffer());
            bytes.catch(() => {});
            ahead.set(index, bytes);
        }
    };
    const zip = new ZipWriter(sink);
    try {
        for (let index = 0; index < entries.length; ++index) {
            fetchAhead();
            const entry = entries[index];
            const file = await zip.begin(entry.zipPath, { date: recordDate(entry.date), folder: entry.folder });
            if (!entry.folder) {
                transfer.state(`Fetching ${entry.zipPath}`);
                if (ahead.has(index)) {
                    const bytes = new Uint8Array(await ahead.get(index));
                    ahead.delete(index);
                    await file.write(bytes);
                    moved(bytes.length);
                } else {
                    const reader = (await openItem(entry, controller.signal)).body.getReader();
                    for (;;) {
                        const { done, value } = await reader.read();
                        if (done)
                            break;
                        await file.write(value);
                        moved(value.byteLength);
                    }
                }
            }
            await file.end();
        }
        await zip.finish();
        await sink.finish();
        transfer.done();
        return true;
    } catch (error) {
        controller.abort();
        sink.abort();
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
