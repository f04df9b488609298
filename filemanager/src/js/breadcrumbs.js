// The folder's place in the tree: "Home" (the shares) and one link per name.
import { el, clear } from './dom.js';
import { splitPath } from './paths.js';

// "#/files/My%20docs": each name encoded, so "/" and "#" inside names survive.
export function hashFor(path) {
    return '#/' + splitPath(path).map(encodeURIComponent).join('/');
}

export function pathFromHash(hash) {
    const text = String(hash ?? '').replace(/^#\/?/, '');
    return text.split('/').filter(Boolean).map((name) => {
        try {
            return decodeURIComponent(name);
        } catch {
            return name;
        }
    }).join('/');
}

export function renderBreadcrumbs(container, path) {
    const names = splitPath(path);
    const list = el('ol', { class: 'breadcrumb fm-breadcrumb' });
    const crumb = (label, target, last) => el('li', { class: `breadcrumb-item${last ? ' active' : ''}` },
        el('a', { href: hashFor(target), 'aria-current': last ? 'page' : null }, label));
    list.append(crumb('Home', '', names.length === 0));
    names.forEach((name, index) =>
        list.append(crumb(name, names.slice(0, index + 1).join('/'), index === names.length - 1)));
    clear(container).append(el('nav', { 'aria-label': 'Breadcrumb' }, list));
}
