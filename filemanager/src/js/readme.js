// Descriptions: a folder's is its "Readme.md", a file's the side file
// "<base name>.Readme.md" next to it (base name: the name up to its first
// dot, as the box itself reads it). Both are shown rendered and edited in
// place; an emptied description removes its file, as the box cannot store
// an empty one.
import { el, clear } from './dom.js';
import { getContent, edit, remove, itemUrl } from './api.js';
import { joinPath, parentPath, splitPath, extension } from './paths.js';
import { renderMarkdown } from './markdown.js';

export const kFolderReadme = 'Readme.md';
const kSideSuffix = '.Readme.md';

export function descriptionName(fileName) {
    const dot = fileName.indexOf('.');
    return (dot > 0 ? fileName.slice(0, dot) : fileName) + kSideSuffix;
}

function folderWritable(ctx, folderPath, items) {
    if (typeof ctx.folderWritable === 'function')
        return ctx.folderWritable(folderPath) === true;
    // The tree root and the published-items folder are not folders of files.
    const names = splitPath(folderPath);
    if (!names.length || (names.length === 1 && names[0] === 'shared'))
        return false;
    return items.length === 0 || items.some((item) => item.rights?.writable === true);
}

// Renders into container the description stored at path (listed: whether
// the file exists), with its edit or add button when writable.
async function showDescriptionFile(ctx, { path, listed, writable, addLabel, container }) {
    clear(container);
    const section = el('section', { class: 'fm-readme', 'aria-label': 'Description' });
    container.append(section);
    let text = '';
    if (listed) {
        try {
            text = await getContent(path);
        } catch (error) {
            section.append(el('p', { class: 'alert alert-warning', role: 'alert' }, error.message));
            return;
        }
        section.append(el('article', { class: 'fm-markdown' }, renderMarkdown(text, itemUrl(parentPath(path)))));
    }
    if (!writable)
        return;
    const label = listed ? 'Edit description' : addLabel;
    const start = el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary fm-readme-edit' }, label);
    start.addEventListener('click', () => editDescription(ctx, { path, listed, text, section, writable, addLabel, container }));
    section.append(start);
}

function editDescription(ctx, state) {
    const { path, listed, text, section } = state;
    const editor = el('textarea', { class: 'form-control fm-readme-editor', 'aria-label': 'Description', rows: 8, spellcheck: true });
    editor.value = text;
    const save = el('button', { type: 'button', class: 'btn btn-sm btn-primary' }, 'Save');
    const cancel = el('button', { type: 'button', class: 'btn btn-sm btn-secondary' }, 'Cancel');
    clear(section).append(editor, el('div', { class: 'fm-readme-buttons' }, cancel, save));
    editor.focus();

    cancel.addEventListener('click', async () => {
        if (editor.value !== text && !await ctx.dialogs.confirmDialog({
            title: 'Discard changes?', text: 'The description is not saved.', ok: 'Discard', danger: true,
        }))
            return;
        showDescriptionFile(ctx, state);
    });
    save.addEventListener('click', async () => {
        const content = editor.value;
        const emptied = content.trim() === '';
        if (emptied && !listed) {
            showDescriptionFile(ctx, state);
            return;
        }
        save.disabled = true;
        try {
            if (emptied)
                await remove([path]);
            else
                await edit(path, content);
        } catch (error) {
            ctx.dialogs.showError(error.message);
            save.disabled = false;
            return;
        }
        await ctx.refresh?.();
        if (section.isConnected)
            showDescriptionFile(ctx, { ...state, listed: !emptied });
    });
}

export function showFolderReadme(ctx, folderPath, items, container) {
    const list = Array.from(items ?? []);
    const readme = list.find((item) => item.type !== 'dir' && item.name.toLowerCase() === kFolderReadme.toLowerCase());
    // An existing "README.md" is edited where it is, not doubled.
    const path = joinPath(folderPath, readme ? readme.name : kFolderReadme);
    const writable = readme ? readme.rights?.writable === true : folderWritable(ctx, folderPath, list);
    if (!readme && !writable) {
        clear(container);
        return Promise.resolve();
    }
    return showDescriptionFile(ctx, { path, listed: Boolean(readme), writable, addLabel: 'Add description', container });
}

export function showDescription(ctx, item, container) {
    // A Markdown file describes itself.
    if (extension(item.name) === 'md')
        return showDescriptionFile(ctx, { path: item.path, listed: true, writable: false, addLabel: '', container });
    const folder = parentPath(item.path);
    const name = descriptionName(item.name);
    const shown = splitPath(ctx.currentPath?.() ?? '').join('/') === splitPath(folder).join('/');
    const listed = shown && (ctx.currentItems?.() ?? []).some((entry) => entry.name === name);
    const writable = item.rights?.writable === true;
    if (!listed && !writable) {
        clear(container);
        return Promise.resolve();
    }
    return showDescriptionFile(ctx, { path: joinPath(folder, name), listed, writable, addLabel: 'Add description', container });
}
