// The page of a public link, for a visitor without an account. A folder
// link is the file manager rooted at the link and read-only; a file link is
// the file with its preview and a download. Every path stays below the
// link's own ("shared/<token>/..."), which the box maps to the published
// item; an expired or withdrawn link answers 401, and the page says so.
import * as api from './api.js';
import { settings } from './settings.js';
import { el, clear } from './dom.js';
import { splitPath, joinPath } from './paths.js';
import { hashFor, pathFromHash } from './breadcrumbs.js';
import { openItem, viewerKind } from './viewers.js';
import { downloadItems } from './downloads.js';
import { formatBytes } from './transfers.js';
import { typeIcon } from './icons.js';

const kLinksFolder = 'shared';
const kWriting = ['newFolder', 'upload', 'rename', 'copy', 'move', 'remove', 'share'];
const kGone = 'This link has expired or was withdrawn';
const kPreviewSize = 480;

function decoded(name) {
    try {
        return decodeURIComponent(name);
    } catch {
        return name;
    }
}

// The link's own tree path, from the page's address.
export function linkRoot() {
    return splitPath(location.pathname).map(decoded).join('/');
}

// A placeholder the box filled no value into (the link is gone).
function filled(text) {
    return typeof text === 'string' && text !== '' && !/^\{[A-Z_]+\}$/.test(text);
}

export function showWithdrawn() {
    document.title = kGone;
    document.getElementById('fm-bar')?.setAttribute('hidden', '');
    document.querySelector('.fm-slogan')?.remove();
    clear(document.getElementById('fm-breadcrumbs'));
    clear(document.getElementById('fm-readme'));
    clear(document.getElementById('fm-listing')).append(
        el('section', { class: 'fm-link-gone', role: 'alert' },
            el('h1', { class: 'h4' }, kGone),
            el('p', {}, 'Ask the person who shared it with you for a new link.')));
}

// Where the shell is inside the link: hashes and crumbs relative to it.
function linkPlace(root, rootName) {
    const depth = splitPath(root).length;
    const inside = (path) => splitPath(path).slice(depth);
    return {
        root,
        hashFor: (path) => hashFor(inside(path).join('/')),
        pathFromHash: (hash) => joinPath(root, pathFromHash(hash)),
        breadcrumbs(container, path) {
            const names = inside(path);
            const list = el('ol', { class: 'breadcrumb fm-breadcrumb' });
            const crumb = (label, index) => {
                const last = index === names.length;
                return el('li', { class: `breadcrumb-item${last ? ' active' : ''}` },
                    el('a', { href: hashFor(names.slice(0, index).join('/')), 'aria-current': last ? 'page' : null }, label));
            };
            list.append(crumb(rootName, 0));
            names.forEach((name, index) => list.append(crumb(name, index + 1)));
            clear(container).append(el('nav', { 'aria-label': 'Breadcrumb' }, list));
        },
    };
}

// The box keeps "yyyy-MM-dd hh:mm:ss" or the ISO form the share dialog sent.
function expiryText(linkData) {
    const text = String(linkData?.expires ?? '').trim();
    const date = text && new Date(text.replace(' ', 'T'));
    if (!date || Number.isNaN(date.getTime()))
        return 'This link does not expire.';
    const day = date.toLocaleDateString(undefined, { day: 'numeric', month: 'long', year: 'numeric' });
    return `This link expires on ${day}.`;
}

// What a visitor of a folder link wants first: how long the link lasts,
// and the whole folder in one go.
function linkFacts(ctx, folder, root) {
    return el('div', { class: 'fm-link-facts' },
        el('p', { class: 'fm-link-expiry' }, expiryText(folder.linkData)),
        el('button', { type: 'button', class: 'btn btn-sm btn-primary',
            onclick: () => downloadItems(ctx, [{ ...folder, type: 'dir', path: root }]) }, 'Download all'));
}

function hideWriting(app) {
    for (const command of kWriting)
        app.toolbar.buttons[command].hidden = true;
    app.toolbar.signOut.hidden = true;
}

function showFile(ctx, item) {
    document.getElementById('fm-bar').hidden = true;
    clear(document.getElementById('fm-breadcrumbs'));
    const kind = viewerKind(item);
    const actions = el('div', { class: 'fm-link-actions' });
    if (kind !== 'other') {
        actions.append(el('button', {
            type: 'button', class: 'btn btn-outline-primary',
            onclick: () => Promise.resolve(openItem(ctx, item, [item])).catch((error) => ctx.dialogs.showError(error.message)),
        }, 'Preview'));
    }
    actions.append(el('button', { type: 'button', class: 'btn btn-primary', onclick: () => downloadItems(ctx, [item]) },
        'Download'));
    const picture = kind === 'image'
        ? el('img', { class: 'fm-link-picture', alt: '', src: `${api.itemUrl(item.path)}?resize=true&width=${kPreviewSize}&height=${kPreviewSize}` })
        : typeIcon(item, 128);
    clear(document.getElementById('fm-listing')).append(
        el('section', { class: 'fm-link-file', 'aria-label': 'Shared file' },
            picture,
            el('h1', { class: 'h4 fm-link-name' }, item.name),
            el('p', { class: 'fm-link-size' }, formatBytes(Number(item.size) || 0)),
            el('p', { class: 'fm-link-expiry' }, expiryText(item.linkData)),
            actions));
}

// Starts the page: the shell for a folder, the file view for a file.
export async function startPublicLink(app, startShell) {
    settings.sharedLink = location.pathname.startsWith(`/${kLinksFolder}/`);
    api.onSessionEnded(() => {
        showWithdrawn();
        return new Promise(() => {});
    });
    if (!filled(settings.linkUrl)) {
        showWithdrawn();
        return;
    }
    const root = linkRoot();
    let listed;
    try {
        listed = await api.list(root);
    } catch (error) {
        if (error.status)
            showWithdrawn();
        else
            app.ctx.dialogs.showError(error.message);
        return;
    }
    const folder = listed.folder;
    if (!folder?.type) {
        showWithdrawn();
        return;
    }
    if (folder.type !== 'dir') {
        showFile(app.ctx, { ...folder, path: root });
        return;
    }
    app.place = linkPlace(root, folder.name);
    app.readOnly = true;
    const loading = startShell();
    hideWriting(app);
    document.getElementById('fm-breadcrumbs')?.before(linkFacts(app.ctx, folder, root));
    return loading;
}
