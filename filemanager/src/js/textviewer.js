// Text files: Markdown rendered, other text as it is; "Edit" turns the
// view into a text area saved through the edit call. The box cannot store
// an empty text, and shows no file larger than its limit (it says so).
import { el, clear } from './dom.js';
import { getContent, edit, itemUrl } from './api.js';
import { extension, parentPath } from './paths.js';
import { renderMarkdown } from './markdown.js';
import { isGone } from './errors.js';

const kTextExtensions = new Set(['txt', 'text', 'md', 'markdown', 'json', 'xml', 'js', 'mjs', 'css', 'html', 'htm',
    'csv', 'tsv', 'log', 'ini', 'conf', 'cfg', 'yaml', 'yml', 'toml', 'sh', 'bash', 'py', 'c', 'h', 'cpp', 'hpp',
    'cc', 'java', 'go', 'rs', 'ts', 'sql', 'srt', 'vtt', 'svg', 'rst', 'tex', 'properties', 'nfo', 'env']);
const kTextTypes = ['text-', 'application-json', 'application-xml', 'application-javascript',
    'application-x-shellscript', 'application-x-yaml', 'application-toml', 'application-sql'];
const kMarkdownExtensions = new Set(['md', 'markdown']);
export const kEmptyTextRefused = 'An empty file cannot be saved. Write some text, or remove the file instead.';

export function isMarkdown(item) {
    return kMarkdownExtensions.has(extension(item?.name ?? '')) || item?.mimetype === 'text-markdown';
}

export function isText(item) {
    if (item?.type === 'dir')
        return false;
    const type = String(item?.mimetype ?? '');
    return kTextExtensions.has(extension(item?.name ?? '')) || kTextTypes.some((prefix) => type.startsWith(prefix))
        || type.endsWith('+xml') || type.endsWith('+json');
}

// The text as shown: a Markdown file rendered, any other in a <pre>.
export function renderText(item, text) {
    if (isMarkdown(item))
        return el('article', { class: 'fm-markdown' }, renderMarkdown(text, itemUrl(parentPath(item.path))));
    return el('pre', { class: 'fm-viewer-text' }, text);
}

export async function showText(shell, ctx, item) {
    shell.body.classList.add('fm-viewer-document');
    const writable = item.rights?.writable !== false;
    let text;
    try {
        text = await getContent(item.path);
    } catch (error) {
        if (isGone(error)) {
            shell.showGone(item);
            return;
        }
        shell.body.append(el('div', { class: 'fm-viewer-message' },
            el('p', { class: 'alert alert-warning', role: 'alert' }, error.message),
            el('a', { class: 'btn btn-primary', href: itemUrl(item.path) + '?saveAs', download: item.name }, 'Download')));
        return;
    }

    let editor = null;
    const editButton = shell.addButton('Edit', 'btn-outline-light', startEditing);
    const saveButton = shell.addButton('Save', 'btn-primary', save);
    editButton.hidden = !writable;
    saveButton.hidden = true;

    const dirty = () => editor !== null && editor.value !== text;
    const beforeUnload = (event) => {
        if (dirty())
            event.preventDefault();
    };
    window.addEventListener('beforeunload', beforeUnload);
    shell.onClose(() => window.removeEventListener('beforeunload', beforeUnload));
    shell.guardClose(() => !dirty() || ctx.dialogs.confirmDialog({
        title: 'Discard changes?',
        text: `The changes to "${item.name}" are not saved.`,
        ok: 'Discard',
        danger: true,
    }));

    function showView() {
        editor = null;
        clear(shell.body).append(renderText(item, text));
        editButton.hidden = !writable;
        saveButton.hidden = true;
    }

    function startEditing() {
        editor = el('textarea', { class: 'fm-viewer-editor form-control', 'aria-label': 'Content', spellcheck: false });
        editor.value = text;
        // Ctrl+S (Cmd+S) saves here, not the page through the browser.
        editor.addEventListener('keydown', (event) => {
            if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
                event.preventDefault();
                if (!saveButton.disabled)
                    save();
            }
        });
        clear(shell.body).append(editor);
        editButton.hidden = true;
        saveButton.hidden = false;
        editor.focus();
    }

    async function save() {
        const content = editor.value;
        if (content === '') {
            ctx.dialogs.showError(kEmptyTextRefused);
            return;
        }
        saveButton.disabled = true;
        try {
            await edit(item.path, content, { keepPage: true });
        } catch (error) {
            if (error.sessionEnded)
                showSessionEnded();
            else
                ctx.dialogs.showError(error.message);
            return;
        } finally {
            saveButton.disabled = false;
        }
        text = content;
        showView();
        ctx.dialogs.notify(`Saved "${item.name}"`);
        ctx.refresh?.();
    }

    // The text stays in the editor; a sign-in in another tab gives the
    // browser a new session, which the next Save uses.
    function showSessionEnded() {
        const signIn = el('a', { href: '/', target: '_blank', rel: 'noopener' }, 'Sign in again in a new tab');
        ctx.dialogs.showError(el('span', {},
            'The session ended, so the text was not saved. Your changes are still here: ', signIn,
            ', then come back and press Save again.'));
    }

    showView();
}
