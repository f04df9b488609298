// Uploads: one PUT per file to its path in the folder, the File itself as
// the body (never read into memory), two at a time, with progress in the
// Transfers panel. XMLHttpRequest because fetch reports no upload progress.
import { itemUrl, requestHeaders, sessionEnded, errorText, remove } from './api.js';
import { joinPath, splitPath } from './paths.js';
import { addTransfer } from './transfers.js';
import { kDiskFullSentence } from './errors.js';

const kParallelUploads = 2;

// Which files to send: names already in the folder are asked about, one
// question per clash, with "... all" answers when several clash.
async function filesToSend(ctx, files, folderPath) {
    const shown = splitPath(ctx.currentPath?.() ?? '').join('/') === splitPath(folderPath).join('/');
    const existing = new Set(shown ? (ctx.currentItems?.() ?? []).map((item) => item.name) : []);
    const clashes = files.filter((file) => existing.has(file.name)).length;
    let always = null;
    const chosen = [];
    for (const file of files) {
        if (!existing.has(file.name)) {
            chosen.push(file);
            continue;
        }
        let answer = always;
        if (!answer) {
            // Overwriting loses the file there: the question starts on Skip.
            const skip = { label: 'Skip', value: 'Skip', cancel: true };
            const overwrite = { label: 'Overwrite', value: 'Overwrite', danger: true };
            const buttons = clashes > 1 ? ['Skip all', 'Overwrite all', skip, overwrite] : [skip, overwrite];
            answer = await ctx.dialogs.chooseDialog({
                title: 'Replace file?',
                text: [`"${file.name}" already exists in this folder.`, 'Overwrite it with the file being uploaded?'],
                buttons,
            }) ?? 'Skip';
            if (answer.endsWith(' all')) {
                answer = answer.slice(0, -' all'.length);
                always = answer;
            }
        }
        if (answer === 'Overwrite')
            chosen.push(file);
    }
    return chosen;
}

// The box answers a PUT that ran out of space with 507 and a sentence.
const kInsufficientStorage = 507;

function answerError(xhr) {
    const text = xhr.responseText ?? '';
    if (xhr.status === kInsufficientStorage)
        return kDiskFullSentence;
    try {
        const message = errorText(JSON.parse(text));
        if (message)
            return message;
    } catch {
        // Not JSON: the text itself, or the status line, says what went wrong.
    }
    if (xhr.status >= 200 && xhr.status < 300)
        return '';
    return text.trim() || `${xhr.status} ${xhr.statusText}`.trim();
}

// Resolves 'done', 'failed' or 'cancelled'; never rejects.
function sendFile(job) {
    return new Promise((resolve) => {
        if (job.cancelled) {
            resolve('cancelled');
            return;
        }
        const xhr = new XMLHttpRequest();
        job.xhr = xhr;
        xhr.open('PUT', itemUrl(job.path) + '?jsonResponse=true');
        for (const [name, value] of Object.entries(requestHeaders()))
            xhr.setRequestHeader(name, value);
        xhr.setRequestHeader('Content-Type', job.file.type || 'application/octet-stream');
        xhr.setRequestHeader('Prefer', 'processing');
        xhr.upload.addEventListener('progress', (event) => job.transfer.progress(event.loaded, event.total || job.file.size));
        xhr.addEventListener('load', () => {
            if (xhr.status === 401) {
                sessionEnded();
                return;
            }
            const message = answerError(xhr);
            if (message) {
                job.transfer.fail(message);
                resolve('failed');
                return;
            }
            job.transfer.done();
            resolve('done');
        });
        xhr.addEventListener('error', () => {
            job.transfer.fail('The box cannot be reached');
            resolve('failed');
        });
        xhr.addEventListener('abort', () => resolve('cancelled'));
        job.transfer.state('Sending');
        xhr.send(job.file);
    });
}

// The box writes straight over the target, so a stopped upload leaves a
// partial file behind: it goes.
async function dropPartialFile(job) {
    job.transfer.cancelled();
    if (!job.xhr)
        return;
    try {
        await remove([job.path]);
    } catch {
        // Nothing was created yet.
    }
}

async function runQueue(jobs) {
    let next = 0;
    const outcome = { done: 0, failed: 0, cancelled: 0 };
    async function worker() {
        while (next < jobs.length) {
            const job = jobs[next++];
            const result = await sendFile(job);
            if (result === 'cancelled')
                await dropPartialFile(job);
            ++outcome[result];
        }
    }
    await Promise.all(Array.from({ length: Math.min(kParallelUploads, jobs.length) }, worker));
    return outcome;
}

// Resolves { done, failed, cancelled, skipped } once every upload ended and
// the folder was listed again.
export async function uploadFiles(ctx, files, folderPath) {
    const all = Array.from(files ?? []);
    const chosen = await filesToSend(ctx, all, folderPath);
    const jobs = chosen.map((file) => {
        const job = { file, path: joinPath(folderPath, file.name), xhr: null, cancelled: false };
        job.transfer = addTransfer({
            label: file.name,
            size: file.size,
            onCancel: () => {
                job.cancelled = true;
                if (job.xhr)
                    job.xhr.abort();
                else
                    job.transfer.cancelled();
            },
        });
        return job;
    });
    const outcome = jobs.length ? await runQueue(jobs) : { done: 0, failed: 0, cancelled: 0 };
    outcome.skipped = all.length - chosen.length;
    if (jobs.length)
        await ctx.refresh?.();
    return outcome;
}

// Files of a drop. Folders cannot be sent as one PUT, so they are left out
// and counted; the caller says so.
export function droppedFiles(dataTransfer) {
    const files = [];
    let folders = 0;
    const items = Array.from(dataTransfer?.items ?? []);
    if (!items.length)
        return { files: Array.from(dataTransfer?.files ?? []), folders };
    for (const item of items) {
        if (item.kind !== 'file')
            continue;
        const entry = item.webkitGetAsEntry?.();
        if (entry?.isDirectory) {
            ++folders;
            continue;
        }
        const file = item.getAsFile();
        if (file)
            files.push(file);
    }
    return { files, folders };
}

// A drop on the listing: its files go to folderPath; dropped folders are
// left out, and the user is told.
export function uploadDrop(ctx, dataTransfer, folderPath) {
    const { files, folders } = droppedFiles(dataTransfer);
    if (folders)
        ctx.dialogs.notify(folders === 1 ? 'A dropped folder was left out: only files can be uploaded.'
            : `${folders} dropped folders were left out: only files can be uploaded.`, 8000);
    return uploadFiles(ctx, files, folderPath);
}
