// A dialog that browses the tree's folders and resolves the one chosen
// (a tree path), or null when cancelled.
import * as api from './api.js';
import { el, clear } from './dom.js';
import { joinPath, parentPath, splitPath } from './paths.js';
import { glyph, isFolder } from './icons.js';

let counter = 0;

export function pickFolder({ title, ok, start = '' }) {
    const headingId = `picker-title-${++counter}`;
    const where = el('p', { class: 'fm-picker-where', 'aria-live': 'polite' });
    const parent = el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary' }, glyph('up'), ' Parent folder');
    const folders = el('ul', { class: 'list-unstyled fm-picker-list', 'aria-label': 'Folders' });
    const okButton = el('button', { type: 'submit', class: 'btn btn-primary' }, ok);
    const cancel = el('button', { type: 'button', class: 'btn btn-secondary' }, 'Cancel');
    const form = el('form', { method: 'dialog', class: 'fm-dialog-form' },
        el('h2', { id: headingId, class: 'h5' }, title),
        el('div', { class: 'fm-picker-head' }, parent, where),
        folders,
        el('div', { class: 'fm-dialog-buttons' }, cancel, okButton));
    const dialog = el('dialog', { class: 'fm-dialog fm-picker', 'aria-labelledby': headingId }, form);

    let current = splitPath(start).join('/');
    let answer = null;
    let request = 0;

    async function show(path) {
        const mine = ++request;
        current = path;
        where.textContent = path ? `/${path}` : 'Home';
        parent.disabled = path === '';
        okButton.disabled = path === '' || path === 'shared';
        clear(folders).append(el('li', { class: 'text-body-secondary' }, 'Loading…'));
        let listed;
        try {
            listed = await api.list(path);
        } catch (error) {
            if (mine === request)
                clear(folders).append(el('li', { class: 'text-danger', role: 'alert' }, error.message));
            return;
        }
        if (mine !== request)
            return;
        okButton.disabled = path === '' || listed.folder?.rights?.writable === false;
        const names = listed.list.filter(isFolder).map((item) => item.name)
            .filter((name) => path !== '' || name !== 'shared')
            .sort(new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare);
        clear(folders);
        if (!names.length)
            folders.append(el('li', { class: 'text-body-secondary' }, 'No folders here'));
        for (const name of names) {
            folders.append(el('li', {},
                el('button', { type: 'button', class: 'btn btn-link fm-picker-folder', onclick: () => show(joinPath(path, name)) },
                    glyph('folder'), el('span', {}, name))));
        }
    }

    return new Promise((resolve) => {
        parent.addEventListener('click', () => show(parentPath(current)));
        cancel.addEventListener('click', () => dialog.close());
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            answer = current;
            dialog.close();
        });
        dialog.addEventListener('close', () => {
            dialog.remove();
            resolve(answer);
        });
        document.body.append(dialog);
        dialog.showModal();
        show(current);
    });
}
