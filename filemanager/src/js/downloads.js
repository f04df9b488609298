// Downloads: one file is a plain navigation to its "?saveAs" URL, so the
// browser streams it to disk. Several items, or a folder, are packed into a
// ZIP in the browser, several files fetched at once. Where the browser can
// write a file as a stream (Chromium's save-file picker) the archive goes
// straight to disk; elsewhere it is gathered in memory, so a folder too big
// for that is refused before anything is fetched.
import { itemUrl, requestHeaders, list, ApiError, lostAccessText, kSessionEndedText } from './api.js';
import { baseName, joinPath } from './paths.js';
import { el } from './dom.js';
import { addTransfer } from './transfers.js';
import { formatBytes } from './units.js';
import { ZipWriter, GatheringSink } from './zipwriter.js';

// What the browser can hold of an archive made in memory.
const kMemoryZipBytes = 1024 * 1024 * 1024;
// Files fetched at once; one above this size is fetched alone, streamed.
const kParallelFetches = 5;
const kPrefetchBytes = 8 * 1024 * 1024;
// What fetched files may hold in memory before they are written.
const kAheadBytes = 4 * kPrefetchBytes;
// The service lists no names that begin with a dot, so neither does the
// folder view nor the archive: the person is told, once, with the result.
const kHiddenLeftOut = 'Done; files whose names begin with a dot are left out, as in the folder view';

const byName = (a, b) => String(a.name).localeCompare(String(b.name), undefined, { numeric: true });

function saveUrl(url, name) {
    const link = el('a', { href: url, download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
}

// Every file beneath the items, by name, each folder's contents under its
// path, with its path inside the archive; empty folders are kept as folders.
// The folders of one level are listed together.
async function collectEntries(items) {
    const entries = [];
    async function walk(item, zipPath) {
        if (item.type !== 'dir')
            return [{ path: item.path, zipPath, size: Number(item.size) || 0, date: item.date }];
        const listing = await list(item.path, { keepPage: true });
        if (!listing.list.length)
            return [{ path: item.path, zipPath, folder: true, size: 0, date: item.date }];
        const children = listing.list.sort(byName);
        const below = [];
        for (let i = 0; i < children.length; i += kParallelFetches) {
            const batch = children.slice(i, i + kParallelFetches);
            for (const part of await Promise.all(batch.map((child) => walk(child, joinPath(zipPath, child.name)))))
                below.push(...part);
        }
        return below;
    }
    for (const item of [...items].sort(byName))
        entries.push(...await walk(item, item.name ?? baseName(item.path)));
    return entries;
}

// Why the archive stopped, in a sentence; the box's answer decides.
function stopText(status, zipPath) {
    const lost = lostAccessText(status);
    if (status === 401 && lost === kSessionEndedText)
        return `${lost}; the archive was not finished`;
    if (lost)
        return lost;
    if (status === 404)
        return `${zipPath} is no longer on the box; the archive was not finished`;
    if (status === 429)
        return 'The box refuses more requests for a while; the archive was not finished';
    return `${zipPath}: the box answered ${status}; the archive was not finished`;
}

// A connection lost before or while a file came: said so, unless the
// archive itself stopped its fetches.
function cutOff(error) {
    if (error?.name === 'AbortError')
        throw error;
    throw new ApiError('The box cannot be reached; the archive was not finished');
}

// A sign-in page or a link's page never stands in for a file: each answer
// but the file's own stops the archive.
async function openItem(entry, signal) {
    const response = await fetch(itemUrl(entry.path), { headers: requestHeaders(), credentials: 'same-origin', signal })
        .catch(cutOff);
    if (response.status !== 200)
        throw new ApiError(stopText(response.status, entry.zipPath), response.status);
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
function tooBig(total, streamed) {
    if (!streamed && total > kMemoryZipBytes)
        return `These items hold ${formatBytes(total)}: too much for this browser to pack in memory. Download the folders inside, or the largest files, one by one, or use a browser that saves straight to disk (Chrome, Edge).`;
    return '';
}

// Small files fetched ahead, kParallelFetches always in flight, each place
// refilled as its fetch ends, within kAheadBytes of what waits to be
// written; a large file is fetched when its turn comes, alone. The first
// failure aborts every fetch.
class FetchAhead {
    constructor(entries, controller) {
        this.entries = entries;
        this.controller = controller;
        this.next = 0;
        this.running = 0;
        this.heldBytes = 0;
        this.fetched = new Map();
        this.failure = null;
    }

    fill() {
        while (!this.failure && this.running < kParallelFetches && this.next < this.entries.length) {
            const entry = this.entries[this.next];
            if (entry.folder) {
                ++this.next;
                continue;
            }
            if (entry.size > kPrefetchBytes || this.heldBytes + entry.size > kAheadBytes)
                return;
            const index = this.next++;
            ++this.running;
            this.heldBytes += entry.size;
            const bytes = openItem(entry, this.controller.signal)
                .then((response) => response.arrayBuffer().catch(cutOff))
                .finally(() => {
                    --this.running;
                    this.fill();
                });
            bytes.catch((error) => this.fail(error));
            this.fetched.set(index, bytes);
        }
    }

    fail(error) {
        if (this.failure || error?.name === 'AbortError')
            return;
        this.failure = error;
        this.controller.abort();
    }

    // The bytes of entry `index`, or null when it is to be streamed.
    async take(index) {
        const bytes = this.fetched.get(index);
        if (!bytes)
            return null;
        this.fetched.delete(index);
        const buffer = new Uint8Array(await bytes);
        this.heldBytes -= this.entries[index].size;
        this.fill();
        return buffer;
    }

    // Entry `index` was fetched when its turn came: fetching goes on after it.
    passed(index) {
        this.next = Math.max(this.next, index + 1);
        this.fill();
    }

    // The first failure wins over the aborts it caused.
    reason(error) {
        return this.failure ?? error;
    }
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
        ctx.dialogs.showError(error.sessionEnded ? stopText(401, '') : error.message);
        return false;
    }
    const total = entries.reduce((sum, entry) => sum + entry.size, 0);
    const refusal = tooBig(total, sink.streamed);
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
    const ahead = new FetchAhead(entries, controller);
    const gathered = new GatheringSink(sink);
    const zip = new ZipWriter(gathered);
    try {
        ahead.fill();
        for (let index = 0; index < entries.length; ++index) {
            const entry = entries[index];
            const file = await zip.begin(entry.zipPath, { date: recordDate(entry.date), folder: entry.folder, size: entry.size });
            if (!entry.folder) {
                transfer.state(`Fetching ${entry.zipPath}`);
                const bytes = await ahead.take(index);
                if (bytes) {
                    await file.write(bytes);
                    moved(bytes.length);
                } else {
                    const reader = (await openItem(entry, controller.signal)).body.getReader();
                    for (;;) {
                        const { done, value } = await reader.read().catch(cutOff);
                        if (done)
                            break;
                        await file.write(value);
                        moved(value.byteLength);
                    }
                    ahead.passed(index);
                }
            }
            await file.end();
        }
        await zip.finish();
        await gathered.flush();
        await sink.finish();
        transfer.done(items.some((item) => item.type === 'dir') ? kHiddenLeftOut : undefined);
        return true;
    } catch (thrown) {
        const error = ahead.reason(thrown);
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
