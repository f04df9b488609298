// The buttons above the listing and the filter/sort/view controls. Each
// button has its name as aria-label and as a caption that narrow screens
// hide; the bar wraps rather than hiding any button.
import { el } from './dom.js';
import { glyph } from './icons.js';

// Groups of [command, label, icon, key]; keyboard.js answers the keys.
const groups = [
    [['up', 'Up', 'up', 'Backspace'], ['refresh', 'Refresh', 'refresh', 'R']],
    [['newFolder', 'New folder', 'newFolder', 'N'], ['upload', 'Upload', 'upload', 'U']],
    [['download', 'Download', 'download', 'D'], ['rename', 'Rename', 'rename', 'F2'], ['copy', 'Copy', 'copy', 'C'],
        ['move', 'Move', 'move', 'M'], ['remove', 'Remove', 'remove', 'Delete'], ['share', 'Share', 'share', 'S']],
];

// The tooltip names the key; assistive technology reads it from aria-keyshortcuts.
function button(label, icon, extra = {}, key = '') {
    return el('button', { type: 'button', class: 'btn fm-tool', 'aria-label': label, title: key ? `${label} (${key})` : label,
        'aria-keyshortcuts': key || undefined, ...extra },
        glyph(icon), el('span', { class: 'fm-tool-text', 'aria-hidden': 'true' }, label));
}

export class Toolbar {
    // commands: name -> function; the app calls update(state) after changes.
    constructor(bar, controls, headerEnd, commands) {
        this.buttons = {};
        for (const group of groups) {
            const node = el('div', { class: 'fm-tool-group' });
            for (const [command, label, icon, key] of group) {
                const b = button(label, icon, { onclick: () => commands[command]() }, key);
                this.buttons[command] = b;
                node.append(b);
            }
            bar.append(node);
        }

        this.filter = el('input', { type: 'search', class: 'form-control form-control-sm fm-filter', 'aria-label': 'Filter by name',
            placeholder: 'Filter by name', autocomplete: 'off', spellcheck: false });
        this.filter.addEventListener('input', () => commands.filter(this.filter.value));
        this.filter.addEventListener('keydown', (event) => {
            if (event.key === 'Escape' && this.filter.value) {
                event.preventDefault();
                this.filter.value = '';
                commands.filter('');
            }
        });
        this.sort = el('select', { class: 'form-select form-select-sm fm-sort', 'aria-label': 'Sort by' },
            el('option', { value: 'name' }, 'Name'), el('option', { value: 'size' }, 'Size'), el('option', { value: 'date' }, 'Date'));
        this.sort.addEventListener('change', () => commands.sort(this.sort.value));
        this.reverse = button('Reverse order', 'reverse', { onclick: () => commands.reverse() }, 'O');
        this.listView = button('List view', 'listView', { onclick: () => commands.view('list') }, 'L');
        this.gridView = button('Grid view', 'gridView', { onclick: () => commands.view('grid') }, 'G');
        this.buttons.reverse = this.reverse;
        this.buttons.listView = this.listView;
        this.buttons.gridView = this.gridView;
        controls.append(
            el('div', { class: 'fm-filter-box' }, glyph('search', 'fm-glyph fm-filter-icon'), this.filter),
            el('div', { class: 'fm-tool-group fm-sort-group' }, this.sort, this.reverse),
            el('div', { class: 'fm-tool-group fm-view-group' }, this.listView, this.gridView));

        this.signOut = button('Sign out', 'signOut', { onclick: () => commands.signOut(), class: 'btn fm-tool fm-signout' });
        this.help = button('Keyboard shortcuts', 'keyboard', { onclick: () => commands.help(), class: 'btn fm-tool fm-signout' }, '?');
        headerEnd.append(this.help, this.signOut);
    }

    // A key of the listing acts as its button would, when that is usable.
    press(command) {
        const target = this.buttons[command];
        if (!target || target.disabled || !target.isConnected)
            return false;
        target.click();
        return true;
    }

    // state: {atRoot, writable, selected (count), view, sortKey, reverse, canShare}
    update(state) {
        const enable = (command, on) => {
            this.buttons[command].disabled = !on;
        };
        const one = state.selected === 1;
        const some = state.selected > 0;
        enable('up', !state.atRoot);
        enable('newFolder', state.writable);
        enable('upload', state.writable);
        enable('download', some);
        enable('rename', one && state.writable);
        enable('copy', some);
        enable('move', some && state.writable);
        enable('remove', some && state.writable);
        enable('share', one && state.canShare);
        this.listView.setAttribute('aria-pressed', String(state.view === 'list'));
        this.gridView.setAttribute('aria-pressed', String(state.view === 'grid'));
        this.sort.value = state.sortKey;
        this.reverse.setAttribute('aria-pressed', String(state.reverse));
    }
}
