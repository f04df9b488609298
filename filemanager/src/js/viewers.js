// Opens a file in the Viewer dialog: pictures, video and audio, PDF, text
// and Markdown each have their own module; anything else is offered as a
// download. The dialog shell here owns the buttons, the keys and closing.
import { el, clear } from './dom.js';
import { itemUrl } from './api.js';
import { extension } from './paths.js';
import { showImages, isImage } from './imageviewer.js';
import { showMedia, mediaKind } from './mediaviewer.js';
import { showText, isText } from './textviewer.js';
import { showDescription } from './readme.js';

const kPdfExtensions = new Set(['pdf']);

export function viewerKind(item) {
    if (isImage(item))
        return 'image';
    const media = mediaKind(item);
    if (media)
        return media;
    if (item.mimetype === 'application-pdf' || kPdfExtensions.has(extension(item.name ?? '')))
        return 'pdf';
    if (isText(item))
        return 'text';
    return 'other';
}

function button(label, className, onClick) {
    const node = el('button', { type: 'button', class: `btn btn-sm ${className}` }, label);
    node.addEventListener('click', onClick);
    return node;
}

// The dialog and what a viewer module may use of it.
function buildShell(ctx) {
    const title = el('h2', { class: 'fm-viewer-title h6' });
    const position = el('span', { class: 'fm-viewer-position', 'aria-live': 'polite' });
    const actions = el('div', { class: 'fm-viewer-actions' });
    const body = el('div', { class: 'fm-viewer-body' });
    const description = el('aside', { class: 'fm-viewer-description', 'aria-label': 'Description' });
    const previous = button('Previous', 'btn-outline-light', () => shell.pager?.previous());
    const next = button('Next', 'btn-outline-light', () => shell.pager?.next());
    const close = button('Close', 'btn-light', () => shell.close());
    const download = el('a', { class: 'btn btn-sm btn-outline-light', download: '' }, 'Download');
    const dialog = el('dialog', { class: 'fm-viewer', 'aria-label': 'Viewer' },
        el('header', { class: 'fm-viewer-head' },
            title,
            el('div', { class: 'fm-viewer-tools' }, previous, position, next, actions, download, close)),
        body, description);

    const shell = {
        dialog, body, actions, pager: null, guards: [], cleanups: [], closing: false, gone: false,
        setTitle(text) {
            title.textContent = text;
        },
        // The file's own description (its ".Readme.md" side file), below the view.
        describe(item) {
            if (!shell.gone)
                Promise.resolve(showDescription(ctx, item, description)).catch((error) => console.warn(error));
        },
        // The item is not on the box any more: nothing is offered for it,
        // and the folder is listed anew without it.
        showGone(item) {
            shell.gone = true;
            download.hidden = true;
            download.removeAttribute('href');
            description.hidden = true;
            clear(description);
            clear(body).append(el('div', { class: 'fm-viewer-message' },
                el('p', { class: 'alert alert-warning', role: 'alert' },
                    `"${item.name}" is gone: it was removed or renamed elsewhere. The folder is listed anew.`)));
            ctx.refresh?.();
        },
        setDownload(path, name) {
            download.hidden = false;
            download.href = itemUrl(path) + '?saveAs';
            download.setAttribute('download', name ?? '');
        },
        // pager: { previous(), next(), hasPrevious(), hasNext(), label() }
        setPager(pager) {
            shell.pager = pager;
            shell.updatePager();
        },
        updatePager() {
            const pager = shell.pager;
            previous.hidden = next.hidden = position.hidden = !pager;
            if (!pager)
                return;
            previous.disabled = !pager.hasPrevious();
            next.disabled = !pager.hasNext();
            position.textContent = pager.label();
        },
        addButton(label, className, onClick) {
            const node = button(label, className, onClick);
            actions.append(node);
            return node;
        },
        // A guard resolves false to keep the viewer open (unsaved text).
        guardClose(guard) {
            shell.guards.push(guard);
        },
        onClose(cleanup) {
            shell.cleanups.push(cleanup);
        },
        async close() {
            if (shell.closing)
                return;
            shell.closing = true;
            for (const guard of shell.guards) {
                if (!await guard()) {
                    shell.closing = false;
                    return;
                }
            }
            for (const cleanup of shell.cleanups)
                cleanup();
            dialog.close();
        },
        clearBody() {
            clear(body);
        },
    };
    shell.updatePager();

    dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        shell.close();
    });
    dialog.addEventListener('keydown', (event) => {
        if (!shell.pager || event.altKey || event.ctrlKey || event.metaKey)
            return;
        if (event.target.closest?.('textarea, input, select, video, audio'))
            return;
        const step = pagerStep(shell, event.key);
        if (!step)
            return;
        event.preventDefault();
        if (step.scroll)
            body.scrollBy({ top: step.scroll, behavior: 'instant' });
        else if (step.turn < 0)
            shell.pager.previous();
        else
            shell.pager.next();
    });
    return shell;
}

// What a key does in a viewer with a pager: the arrows turn; in a paged
// document (pager.pageKeys) Page Down and Page Up scroll the page shown and
// turn to the next or previous one at its end. Null: the key is not ours.
function pagerStep(shell, key) {
    const { pager, body } = shell;
    if (key === 'ArrowLeft' && pager.hasPrevious())
        return { turn: -1 };
    if (key === 'ArrowRight' && pager.hasNext())
        return { turn: 1 };
    if (!pager.pageKeys || (key !== 'PageDown' && key !== 'PageUp'))
        return null;
    const screen = Math.max(body.clientHeight * 0.9, 1);
    if (key === 'PageDown') {
        if (body.scrollTop + body.clientHeight < body.scrollHeight - 1)
            return { scroll: screen };
        return pager.hasNext() ? { turn: 1 } : null;
    }
    if (body.scrollTop > 0)
        return { scroll: -screen };
    return pager.hasPrevious() ? { turn: -1 } : null;
}

function showDownloadOffer(shell, item) {
    const link = el('a', { class: 'btn btn-primary', href: itemUrl(item.path) + '?saveAs', download: item.name }, 'Download');
    shell.body.append(el('div', { class: 'fm-viewer-message' },
        el('p', {}, 'This file cannot be shown in the browser.'), link));
}

// A selected PDF is likely opened next: its viewer (pdf.js, a large
// script) starts loading then, not on the double click.
export function prepareViewer(item) {
    if (item && viewerKind(item) === 'pdf')
        import('./pdfviewer.js').then((module) => module.loadPdfJs()).catch((error) => console.warn(error));
}

async function showPdf(shell, ctx, item) {
    const { showPdf: show } = await import('./pdfviewer.js');
    return show(shell, ctx, item);
}

const kViewers = {
    image: (shell, ctx, item, siblings) => showImages(shell, ctx, item, siblings),
    video: (shell, ctx, item, siblings) => showMedia(shell, ctx, item, 'video', siblings),
    audio: (shell, ctx, item, siblings) => showMedia(shell, ctx, item, 'audio', siblings),
    pdf: showPdf,
    text: (shell, ctx, item) => showText(shell, ctx, item),
    other: (shell, ctx, item) => showDownloadOffer(shell, item),
};

// Resolves once the viewer is closed.
export function openItem(ctx, item, siblings = []) {
    const shell = buildShell(ctx);
    shell.setTitle(item.name);
    // Pictures describe each one as it is shown; Markdown is its own text.
    if (viewerKind(item) !== 'image' && extension(item.name ?? '') !== 'md')
        shell.describe(item);
    shell.setDownload(item.path, item.name);
    document.body.append(shell.dialog);
    const closed = new Promise((resolve) => shell.dialog.addEventListener('close', () => {
        shell.dialog.remove();
        resolve();
    }));
    shell.dialog.showModal();
    shell.dialog.querySelector('.fm-viewer-tools .btn-light')?.focus();
    // Going to another folder (Back, a typed address) leaves the viewer.
    const leave = () => shell.close();
    window.addEventListener('hashchange', leave);
    shell.onClose(() => window.removeEventListener('hashchange', leave));
    Promise.resolve(kViewers[viewerKind(item)](shell, ctx, item, siblings)).catch((error) => {
        shell.body.append(el('div', { class: 'alert alert-danger m-3', role: 'alert' }, String(error?.message ?? error)));
    });
    return closed;
}
