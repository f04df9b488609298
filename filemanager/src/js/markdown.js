// Markdown to a sanitised fragment. The text comes from the file system, so
// the HTML that marked makes is never trusted: DOMPurify drops scripts,
// styles, frames and event attributes; links open in a new tab; images and
// links from another host are not loaded (the page loads nothing foreign).
import { marked } from 'marked';
import DOMPurify from 'dompurify';

const kForbiddenTags = ['script', 'style', 'iframe', 'frame', 'frameset', 'object', 'embed',
    'form', 'button', 'textarea', 'select', 'link', 'meta', 'base', 'svg', 'math'];
const kForbiddenAttributes = ['style', 'srcset', 'formaction', 'action', 'ping'];

// Relative URLs in a readme point into the readme's own folder.
let baseUrl = null;

function resolved(value) {
    try {
        return new URL(value, baseUrl ?? location.href);
    } catch {
        return null;
    }
}

// The one input kept is a task list's box ("- [x] done"), shown, never edited.
DOMPurify.addHook('uponSanitizeElement', (node, data) => {
    if (data.tagName === 'input' && node.getAttribute?.('type') !== 'checkbox')
        node.remove();
});

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'INPUT') {
        for (const name of [...node.getAttributeNames()]) {
            if (name !== 'type' && name !== 'checked')
                node.removeAttribute(name);
        }
        node.setAttribute('disabled', '');
        return;
    }
    if (node.tagName === 'A' && node.hasAttribute('href')) {
        const url = resolved(node.getAttribute('href'));
        if (!url) {
            node.removeAttribute('href');
            return;
        }
        if (url.origin === location.origin)
            node.setAttribute('href', url.href);
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
    }
    if (node.tagName === 'IMG') {
        const url = node.hasAttribute('src') ? resolved(node.getAttribute('src')) : null;
        if (url && url.origin === location.origin)
            node.setAttribute('src', url.href);
        else
            node.removeAttribute('src');
        node.setAttribute('loading', 'lazy');
    }
});

// folderUrl: the URL of the folder the text lies in ("/files/docs"), for
// its relative links and pictures.
export function renderMarkdown(text, folderUrl = '') {
    const html = marked.parse(String(text ?? ''), { gfm: true, headerIds: false, mangle: false });
    baseUrl = folderUrl ? new URL(folderUrl.replace(/\/?$/, '/'), location.href) : null;
    try {
        return labelTaskBoxes(DOMPurify.sanitize(html, {
            FORBID_TAGS: kForbiddenTags,
            FORBID_ATTR: kForbiddenAttributes,
            ALLOW_DATA_ATTR: false,
            RETURN_DOM_FRAGMENT: true,
        }));
    } finally {
        baseUrl = null;
    }
}

// A task's box is named by its task's text, as a reader hears it.
function labelTaskBoxes(fragment) {
    for (const box of fragment.querySelectorAll('input[type="checkbox"]')) {
        const task = box.closest('li')?.textContent.trim();
        if (task)
            box.setAttribute('aria-label', task);
    }
    return fragment;
}
