// Pictures, one at a time, with previous/next among the pictures of the
// folder. Large pictures are asked for scaled down by the box when the
// settings say so; the Download link always gives the original.
import { el } from './dom.js';
import { itemUrl } from './api.js';
import { extension } from './paths.js';

const kImageExtensions = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'svg', 'webp', 'avif', 'ico']);
// The box cannot scale these; they are sent as they are.
const kUnscaled = new Set(['svg', 'gif', 'ico']);

export function isImage(item) {
    if (item?.type === 'dir')
        return false;
    return String(item?.mimetype ?? '').startsWith('image-') || kImageExtensions.has(extension(item?.name ?? ''));
}

export function imageUrl(settings, item) {
    const url = itemUrl(item.path);
    if (!settings.downscaleImages || kUnscaled.has(extension(item.name)))
        return url;
    const size = settings.scaleTo;
    return `${url}?resize=true&width=${size}&height=${size}`;
}

// A swipe: a touch or pen stroke mostly sideways, at least this long.
const kSwipePx = 50;

// Sideways strokes on the picture go to the next (leftwards) or previous
// one; the page claims them by touch-action, so the browser does not pan.
function followSwipes(shell, pager, fitted) {
    let start = null;
    shell.body.addEventListener('pointerdown', (event) => {
        start = event.isPrimary && event.pointerType !== 'mouse' && fitted() ? { x: event.clientX, y: event.clientY } : null;
    });
    shell.body.addEventListener('pointercancel', () => { start = null; });
    shell.body.addEventListener('pointerup', (event) => {
        if (!start)
            return;
        const dx = event.clientX - start.x;
        const dy = event.clientY - start.y;
        start = null;
        if (Math.abs(dx) < kSwipePx || Math.abs(dx) < 2 * Math.abs(dy))
            return;
        if (dx < 0)
            pager.next();
        else
            pager.previous();
    });
}

export function showImages(shell, ctx, item, siblings) {
    const images = siblings.filter(isImage);
    let index = images.findIndex((image) => image.path === item.path);
    if (index < 0) {
        images.unshift(item);
        index = 0;
    }
    const picture = el('img', { class: 'fm-viewer-image', alt: '' });
    const failure = el('p', { class: 'fm-viewer-message', hidden: true }, 'This picture cannot be shown.');
    picture.addEventListener('error', () => {
        picture.hidden = true;
        failure.hidden = false;
    });
    picture.addEventListener('load', () => shell.body.classList.remove('fm-loading'));
    shell.body.classList.add('fm-viewer-picture');
    shell.body.append(picture, failure);
    // The original is fetched only when asked for: it may be many megabytes.
    let full = false;
    const fullSize = shell.addButton('Full size', 'btn-outline-light', () => {
        full = !full;
        show();
    });

    function show() {
        const current = images[index];
        const scaled = imageUrl(ctx.settings, current);
        const original = itemUrl(current.path);
        fullSize.hidden = scaled === original;
        fullSize.textContent = full ? 'Fitted' : 'Full size';
        fullSize.setAttribute('aria-pressed', String(full));
        shell.body.classList.toggle('fm-viewer-full', full && !fullSize.hidden);
        shell.setTitle(current.name);
        shell.setDownload(current.path, current.name);
        shell.describe(current);
        shell.body.classList.add('fm-loading');
        picture.hidden = false;
        failure.hidden = true;
        picture.alt = current.name;
        picture.src = full ? original : scaled;
        shell.updatePager();
        // The neighbours load while this one is looked at.
        for (const near of [images[index + 1], images[index - 1]])
            if (near)
                new Image().src = imageUrl(ctx.settings, near);
    }

    const pager = {
        hasPrevious: () => index > 0,
        hasNext: () => index < images.length - 1,
        previous: () => { if (index > 0) { --index; show(); } },
        next: () => { if (index < images.length - 1) { ++index; show(); } },
        label: () => (images.length > 1 ? `${index + 1} / ${images.length}` : ''),
    };
    shell.setPager(pager);
    followSwipes(shell, pager, () => !full || fullSize.hidden);
    show();
}
