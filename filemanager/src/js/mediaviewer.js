// Video and audio in the browser's own player on the file's URL; the box
// answers byte ranges, so seeking fetches only what is needed. Audio shows
// the file's own cover picture, or else the folder's, when there is one.
import { el } from './dom.js';
import { itemUrl } from './api.js';
import { extension, parentPath } from './paths.js';

const kVideoExtensions = new Set(['mp4', 'm4v', 'webm', 'ogv', 'mov', 'mkv']);
const kAudioExtensions = new Set(['mp3', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'wav', 'flac', 'weba']);
// The box keeps a folder's cover picture under this name.
const kFolderCover = 'folder.jpg';

export function mediaKind(item) {
    if (item?.type === 'dir')
        return '';
    const type = String(item?.mimetype ?? '');
    const suffix = extension(item?.name ?? '');
    if (type.startsWith('video-') || kVideoExtensions.has(suffix))
        return 'video';
    if (type.startsWith('audio-') || kAudioExtensions.has(suffix))
        return 'audio';
    return '';
}

function coverUrl(item, siblings) {
    if (item.customAttributes?.cover === true)
        return itemUrl(item.path) + '?poster';
    if (siblings.some((sibling) => sibling.name === kFolderCover))
        return itemUrl(parentPath(item.path)) + '?cover';
    return '';
}

export function showMedia(shell, ctx, item, kind, siblings = []) {
    const player = el(kind, { class: `fm-viewer-${kind}`, controls: true, preload: 'metadata', autoplay: true });
    player.src = itemUrl(item.path);
    player.addEventListener('error', () => {
        if (!player.getAttribute('src'))
            return;
        shell.body.append(el('p', { class: 'fm-viewer-message' },
            'This browser cannot play the file. Download it to play it in another program.'));
    });
    shell.body.classList.add(`fm-viewer-media`);
    if (kind === 'audio') {
        const url = coverUrl(item, siblings.length ? siblings : ctx.currentItems?.() ?? []);
        if (url) {
            const cover = el('img', { class: 'fm-viewer-cover', alt: '', src: url });
            cover.addEventListener('error', () => { cover.hidden = true; });
            shell.body.append(cover);
        }
        shell.body.append(el('p', { class: 'fm-viewer-track' }, item.name));
    }
    shell.body.append(player);
    // Stops playback and the download of the rest of the file.
    shell.onClose(() => {
        player.pause();
        player.removeAttribute('src');
        player.load();
    });
}
