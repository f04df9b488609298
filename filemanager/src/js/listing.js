// The folder's entries as a list or as tiles. Only the rows in and near the
// viewport exist in the DOM (fixed row height, the page itself scrolls), so a
// folder of ten thousand entries costs no more than one of thirty.
import { el, clear } from './dom.js';
import { glyph, isFolder, typeIcon, thumbnail } from './icons.js';
import { formatBytes as formatSize } from './units.js';

const ROW_HEIGHT = 44;
const TILE_HEIGHT = 164;
const TILE_MIN_WIDTH = 136;
const OVERSCAN = 6;
// A touch held this long selects instead of opening.
const LONG_PRESS_MS = 500;
const LONG_PRESS_SLOP_PX = 10;

// A tap on a touch screen; a mouse click reports "mouse".
function isTap(event) {
    if (event.pointerType)
        return event.pointerType === 'touch' || event.pointerType === 'pen';
    return window.matchMedia?.('(pointer: coarse)').matches ?? false;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const comparators = {
    name: (a, b) => collator.compare(a.name, b.name),
    size: (a, b) => (Number(a.size) || 0) - (Number(b.size) || 0),
    date: (a, b) => String(a.date).localeCompare(String(b.date)),
};

// Folders first whatever the order; ties fall back to the name.
export function sortItems(items, key = 'name', reverse = false) {
    const compare = comparators[key] ?? comparators.name;
    const direction = reverse ? -1 : 1;
    return [...items].sort((a, b) => {
        const folders = Number(isFolder(b)) - Number(isFolder(a));
        if (folders)
            return folders;
        return direction * (compare(a, b) || comparators.name(a, b));
    });
}

export function filterItems(items, text) {
    const needle = text.trim().toLocaleLowerCase();
    return needle ? items.filter((item) => item.name.toLocaleLowerCase().includes(needle)) : items;
}

// "yyyy-MM-dd hh:mm:ss" from the box; minutes are precise enough to show.
export function formatDate(date) {
    return String(date ?? '').slice(0, 16);
}

function linkBadge(item) {
    if (!item.link)
        return null;
    return el('span', { class: 'fm-link-badge', role: 'img', 'aria-label': 'Published', title: 'Published' }, glyph('link'));
}

export class Listing {
    // handlers: open(index), pick(index, modifiers), toggle(index)
    constructor(container, selection, handlers) {
        this.container = container;
        this.selection = selection;
        this.handlers = handlers;
        this.items = [];
        this.view = 'list';
        this.rows = new Map();
        this.emptyText = '';
        this.build();
        this.scheduled = false;
        const schedule = () => this.schedule();
        window.addEventListener('scroll', schedule, { passive: true });
        window.addEventListener('resize', schedule);
        // The listing narrows without the window doing so (the Transfers panel's column).
        new ResizeObserver(schedule).observe(this.container);
    }

    build() {
        this.selectAll = el('input', { type: 'checkbox', class: 'form-check-input', 'aria-label': 'Select all' });
        this.selectAll.addEventListener('change', () => {
            if (this.selectAll.checked)
                this.selection.selectAll();
            else
                this.selection.clear();
        });
        this.header = el('div', { class: 'fm-list-header' },
            el('span', { class: 'fm-cell-check' }, this.selectAll),
            el('span', { class: 'fm-cell-name', 'aria-hidden': 'true', dataset: { sort: 'name' } }, 'Name'),
            el('span', { class: 'fm-cell-size', 'aria-hidden': 'true', dataset: { sort: 'size' } }, 'Size'),
            el('span', { class: 'fm-cell-date', 'aria-hidden': 'true', dataset: { sort: 'date' } }, 'Modified'));
        this.header.addEventListener('click', (event) => {
            const key = event.target.closest('[data-sort]')?.dataset.sort;
            if (key)
                this.handlers.sortBy?.(key);
        });
        this.body = el('div', { class: 'fm-body', role: 'grid', 'aria-label': 'Files', 'aria-multiselectable': 'true' });
        this.empty = el('p', { class: 'fm-empty', hidden: true });
        this.body.addEventListener('mousedown', (event) => {
            if (event.shiftKey)
                event.preventDefault(); // no text selection on range clicks
        });
        this.body.addEventListener('click', (event) => this.onClick(event));
        this.installLongPress();
        this.body.addEventListener('dblclick', (event) => {
            const index = this.indexOf(event.target);
            if (index >= 0 && !event.target.closest('input'))
                this.handlers.open(index);
        });
        this.container.append(this.header, this.body, this.empty);
    }

    // On a touch screen a tap opens (a double tap is awkward there); the
    // check boxes and a long press select.
    onClick(event) {
        const index = this.indexOf(event.target);
        if (this.pressed) {
            this.pressed = false;
            return;
        }
        if (index < 0)
            return;
        if (event.target.closest('input[type=checkbox]')) {
            this.handlers.toggle(index);
            return;
        }
        const modifiers = { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey };
        if (isTap(event) && !modifiers.toggle && !modifiers.range) {
            this.selection.setCursor(index);
            this.handlers.open(index);
            return;
        }
        this.handlers.pick(index, modifiers);
    }

    installLongPress() {
        let timer = 0;
        let start = null;
        const stop = () => {
            clearTimeout(timer);
            timer = 0;
        };
        this.body.addEventListener('pointerdown', (event) => {
            stop();
            this.pressed = false;
            if (event.pointerType !== 'touch' || event.target.closest('input'))
                return;
            const index = this.indexOf(event.target);
            if (index < 0)
                return;
            start = { x: event.clientX, y: event.clientY };
            timer = setTimeout(() => {
                timer = 0;
                this.pressed = true;
                this.handlers.toggle(index);
            }, LONG_PRESS_MS);
        });
        this.body.addEventListener('pointermove', (event) => {
            if (timer && Math.hypot(event.clientX - start.x, event.clientY - start.y) > LONG_PRESS_SLOP_PX)
                stop();
        });
        for (const type of ['pointerup', 'pointercancel'])
            this.body.addEventListener(type, stop);
        // The browser's own menu of a long press would cover the selection.
        this.body.addEventListener('contextmenu', (event) => {
            if (this.pressed)
                event.preventDefault();
        });
    }

    indexOf(node) {
        const row = node.closest?.('[role=row]');
        return row && this.body.contains(row) ? Number(row.dataset.index) : -1;
    }

    setView(view) {
        this.view = view === 'grid' ? 'grid' : 'list';
        this.container.classList.toggle('fm-view-grid', this.view === 'grid');
        this.container.classList.toggle('fm-view-list', this.view === 'list');
        this.reset();
    }

    setItems(items, emptyText) {
        this.items = items;
        this.emptyText = emptyText;
        this.reset();
    }

    reset() {
        for (const row of this.rows.values())
            row.remove();
        this.rows.clear();
        this.body.setAttribute('aria-rowcount', String(this.items.length));
        this.empty.hidden = this.items.length > 0;
        this.empty.textContent = this.emptyText;
        this.render();
    }

    columns() {
        if (this.view !== 'grid')
            return 1;
        return Math.max(1, Math.floor(this.body.clientWidth / TILE_MIN_WIDTH));
    }

    rowHeight() {
        return this.view === 'grid' ? TILE_HEIGHT : ROW_HEIGHT;
    }

    schedule() {
        if (this.scheduled)
            return;
        this.scheduled = true;
        requestAnimationFrame(() => {
            this.scheduled = false;
            this.render();
        });
    }

    // The indexes whose rows touch the viewport, widened by a few rows.
    visibleRange() {
        const columns = this.columns();
        const height = this.rowHeight();
        const lines = Math.ceil(this.items.length / columns);
        const top = this.body.getBoundingClientRect().top;
        const first = Math.max(0, Math.floor(-top / height) - OVERSCAN);
        const last = Math.min(lines, Math.ceil((window.innerHeight - top) / height) + OVERSCAN);
        return [first * columns, Math.min(this.items.length, last * columns)];
    }

    render() {
        const columns = this.columns();
        if (columns !== this.lastColumns && this.view === 'grid') {
            this.lastColumns = columns;
            for (const row of this.rows.values())
                row.remove();
            this.rows.clear();
        }
        this.body.style.height = `${Math.ceil(this.items.length / columns) * this.rowHeight()}px`;
        this.body.style.setProperty('--fm-columns', String(columns));
        const [from, to] = this.visibleRange();
        for (const [index, row] of this.rows) {
            if (index < from || index >= to) {
                if (row.contains(document.activeElement))
                    continue; // keep the focused row until focus moves on
                row.remove();
                this.rows.delete(index);
            }
        }
        for (let index = from; index < to; ++index) {
            if (!this.rows.has(index)) {
                const row = this.makeRow(index, columns);
                this.rows.set(index, row);
                this.body.append(row);
            }
        }
        this.updateSelection();
    }

    makeRow(index, columns) {
        const item = this.items[index];
        const check = el('input', { type: 'checkbox', class: 'form-check-input fm-check', tabindex: '-1', 'aria-label': `Select ${item.name}` });
        const name = el('span', { class: 'fm-name' }, item.name);
        let row;
        if (this.view === 'grid') {
            row = el('div', { class: 'fm-tile', role: 'row' },
                el('div', { role: 'gridcell', class: 'fm-tile-cell' },
                    check, el('span', { class: 'fm-thumb-box' }, thumbnail(item, 64)),
                    el('span', { class: 'fm-tile-name' }, name, linkBadge(item))));
            const line = Math.floor(index / columns);
            row.style.top = `${line * TILE_HEIGHT}px`;
            row.style.left = `${(index % columns) * (100 / columns)}%`;
            row.style.width = `${100 / columns}%`;
        } else {
            row = el('div', { class: 'fm-row', role: 'row' },
                el('div', { role: 'gridcell', class: 'fm-cell-check' }, check),
                el('div', { role: 'gridcell', class: 'fm-cell-name' }, typeIcon(item, 24), name, linkBadge(item)),
                el('div', { role: 'gridcell', class: 'fm-cell-size' }, isFolder(item) ? '' : formatSize(item.size)),
                el('div', { role: 'gridcell', class: 'fm-cell-date' }, formatDate(item.date)));
            row.style.top = `${index * ROW_HEIGHT}px`;
        }
        // The row's name is said once, with what it is; its cells would repeat it.
        row.setAttribute('aria-label', isFolder(item) ? `${item.name}, folder`
            : `${item.name}, ${formatSize(item.size)}, modified ${formatDate(item.date)}`);
        row.dataset.name = item.name;
        row.dataset.index = String(index);
        row.setAttribute('aria-rowindex', String(index + 1));
        if (isFolder(item))
            row.classList.add('fm-folder');
        return row;
    }

    // Marks the rendered rows; one row is the grid's tab stop (roving focus).
    updateSelection() {
        const cursor = this.selection.cursor;
        const stop = this.rows.has(cursor) ? cursor : Math.min(...this.rows.keys());
        for (const [index, row] of this.rows) {
            const selected = this.selection.isSelected(this.items[index]);
            row.setAttribute('aria-selected', String(selected));
            row.classList.toggle('fm-selected', selected);
            row.classList.toggle('fm-cursor', index === cursor);
            row.tabIndex = index === stop ? 0 : -1;
            const check = row.querySelector('.fm-check');
            if (check)
                check.checked = selected;
        }
        const count = this.selection.count();
        this.selectAll.checked = count > 0 && count === this.items.length;
        this.selectAll.indeterminate = count > 0 && count < this.items.length;
        this.selectAll.disabled = this.items.length === 0;
    }

    // Scrolls entry `index` into the viewport, renders it and focuses it.
    focusIndex(index) {
        if (index < 0 || index >= this.items.length)
            return;
        const columns = this.columns();
        const height = this.rowHeight();
        const top = this.body.getBoundingClientRect().top + window.scrollY + Math.floor(index / columns) * height;
        const stickyOffset = this.stickyHeight();
        // Instant: the row must be in place before it is rendered and focused.
        if (index < columns)
            window.scrollTo({ top: 0, behavior: 'instant' });
        else if (top < window.scrollY + stickyOffset)
            window.scrollTo({ top: top - stickyOffset, behavior: 'instant' });
        else if (top + height > window.scrollY + window.innerHeight)
            window.scrollTo({ top: top + height - window.innerHeight, behavior: 'instant' });
        this.render();
        this.rows.get(index)?.focus({ preventScroll: true });
    }

    stickyHeight() {
        const bar = document.getElementById('fm-bar');
        return (bar?.getBoundingClientRect().height ?? 0) + (this.view === 'list' ? this.header.offsetHeight : 0);
    }

    focusedIndex() {
        return this.indexOf(document.activeElement ?? document.body);
    }

    hasFocus() {
        return this.body.contains(document.activeElement);
    }

    clear() {
        this.items = [];
        clear(this.body);
        this.rows.clear();
    }
}
