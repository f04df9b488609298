// Pictures of the page: the toolbar's line icons (drawn here, so nothing is
// fetched for them) and the type icons and thumbnails the box serves.
import { itemUrl } from './api.js';

const SVG = 'http://www.w3.org/2000/svg';

// 24x24 outline paths, stroked with the current text colour.
const glyphs = {
    up: 'M12 19V5M5 12l7-7 7 7',
    refresh: 'M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7',
    newFolder: 'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5zM12 10v6M9 13h6',
    upload: 'M12 16V4M7 9l5-5 5 5M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3',
    download: 'M12 4v12M7 11l5 5 5-5M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3',
    rename: 'M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4',
    copy: 'M8 8h11v12H8zM5 16H4V4h12v1',
    move: 'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5zM9 13h6M13 10.5l2.5 2.5-2.5 2.5',
    remove: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
    share: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
    listView: 'M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01',
    gridView: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
    signOut: 'M15 12H4M8 8l-4 4 4 4M13 4h6a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-6',
    reverse: 'M7 4v16M3 16l4 4 4-4M17 20V4M13 8l4-4 4 4',
    link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
    folder: 'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z',
    file: 'M6 3h8l4 4v14H6zM14 3v4h4',
    search: 'M11 18a7 7 0 1 1 0-14 7 7 0 0 1 0 14zM20 20l-4-4',
    keyboard: 'M3 7h18v10H3zM7 10h.01M11 10h.01M15 10h.01M8 14h8',
};

// An inline icon, hidden from assistive technology: its button carries the name.
export function glyph(name, className = 'fm-glyph') {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', className);
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', glyphs[name] ?? glyphs.file);
    svg.append(path);
    return svg;
}

export function isFolder(item) {
    return item?.type === 'dir';
}

// A picture shown `size` CSS pixels wide is asked for in device pixels, so
// that a 2x screen gets a sharp one; the box draws none larger than this.
const kLargestBoxPicture = 10000;
const kIconSizes = [24, 64, 128];

export function devicePixels(size) {
    const ratio = Math.max(1, window.devicePixelRatio || 1);
    return Math.min(Math.ceil(size * ratio), kLargestBoxPicture);
}

// "/mimetypes/<size>/<mimetype>.png" in the smallest of the box's sizes that
// is sharp on this screen; folders have their own picture.
export function typeIconUrl(item, size = 24) {
    const name = isFolder(item) ? 'folder' : (item?.mimetype || 'application-octet-stream');
    const wanted = devicePixels(size);
    const stored = kIconSizes.find((icon) => icon >= wanted) ?? kIconSizes[kIconSizes.length - 1];
    return `/mimetypes/${stored}/${encodeURIComponent(name)}.png`;
}

// The box draws a small picture only of the image files it can read; for
// any other file "?getIcon" answers with the whole file, so those tiles
// show their type icon instead.
const kBoxPictures = new Set(['jpeg', 'jpg', 'png', 'bmp', 'svg', 'gif']);

export function hasBoxPicture(item) {
    if (isFolder(item))
        return false;
    const name = String(item?.name ?? '');
    const dot = name.lastIndexOf('.');
    return dot > 0 && kBoxPictures.has(name.slice(dot + 1).toLowerCase());
}

export function thumbnailUrl(item, size = 64) {
    return hasBoxPicture(item) ? `${itemUrl(item.path)}?getIcon=${devicePixels(size)}` : typeIconUrl(item, size);
}

// An <img> trying each source in turn; when all fail it shows a drawn icon.
export function picture(sources, className, size) {
    const img = document.createElement('img');
    img.className = className;
    img.alt = '';
    img.width = size;
    img.height = size;
    img.loading = 'lazy';
    img.decoding = 'async';
    let next = 0;
    const tryNext = () => {
        if (next < sources.length) {
            img.src = sources[next++];
            return;
        }
        img.removeEventListener('error', tryNext);
        img.replaceWith(glyph(sources.folder ? 'folder' : 'file', `fm-glyph ${className} fm-glyph-fallback`));
    };
    img.addEventListener('error', tryNext);
    tryNext();
    return img;
}

export function typeIcon(item, size = 24) {
    const sources = [typeIconUrl(item, size)];
    sources.folder = isFolder(item);
    return picture(sources, 'fm-type-icon', size);
}

export function thumbnail(item, size = 64) {
    const sources = hasBoxPicture(item) ? [thumbnailUrl(item, size), typeIconUrl(item, size)] : [typeIconUrl(item, size)];
    sources.folder = isFolder(item);
    return picture(sources, 'fm-thumb', size);
}
