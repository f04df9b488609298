// The shell: which folder is shown (kept in location.hash, since the box
// answers 403 to a plain GET of a folder), its entries in display order, and
// the wiring of toolbar, listing, keyboard and the feature modules.
import * as api from './api.js';
import * as dialogs from './dialogs.js';
import { el } from './dom.js';
import { settings } from './settings.js';
import { baseName, parentPath, splitPath } from './paths.js';
import { isFolder } from './icons.js';
import { Selection } from './selection.js';
import { Listing, sortItems, filterItems } from './listing.js';
import { Toolbar } from './toolbar.js';
import { installKeyboard } from './keyboard.js';
import { hashFor, pathFromHash, renderBreadcrumbs } from './breadcrumbs.js';
import * as operations from './operations.js';
import { shareDialog } from './sharing.js';
import { openItem, prepareViewer } from './viewers.js';
import { showFolderReadme } from './readme.js';
import { uploadDrop, uploadFiles } from './uploads.js';
import { showShortcuts } from './shortcuts.js';
import { downloadItems } from './downloads.js';
import { startPublicLink } from './publiclink.js';
import { startConsole } from './console.js';
import { formatCount } from './units.js';

const PREFS_KEY = 'vantrel.filemanager.view';
const SHARED_FOLDER = 'shared';
const LOADING_DELAY_MS = 300;

function loadPrefs() {
    try {
        const prefs = JSON.parse(localStorage.getItem(PREFS_KEY) ?? '{}');
        return {
            view: prefs.view === 'grid' ? 'grid' : 'list',
            sortKey: ['name', 'size', 'date'].includes(prefs.sortKey) ? prefs.sortKey : 'name',
            reverse: prefs.reverse === true,
        };
    } catch {
        return { view: 'list', sortKey: 'name', reverse: false };
    }
}

export class App {
    constructor() {
        this.path = null;
        // The folder asked for last (null before the first): while its listing
        // is on the way, a refresh (a share added elsewhere) is of it, not of
        // the one shown. A failed listing leaves it at the one shown.
        this.wanted = null;
        this.folder = {};
        this.items = [];
        this.shown = [];
        this.filterText = '';
        this.request = 0;
        this.prefs = loadPrefs();
        this.pageTitle = document.title;
        // Where the shown tree begins; a public link's page roots it at the link.
        this.place = { root: '', hashFor, pathFromHash, breadcrumbs: renderBreadcrumbs };
        this.readOnly = false;
        this.ctx = this.makeContext();
    }

    makeContext() {
        return {
            api,
            settings,
            dialogs,
            currentPath: () => this.wanted ?? '',
            currentItems: () => this.items,
            refresh: (options) => this.load(this.wanted ?? '', options),
            navigate: (path) => this.navigate(path),
            selection: () => this.selection.selected(),
        };
    }

    start() {
        return settings.public ? startPublicLink(this, () => this.startShell()) : this.startShell();
    }

    startShell() {
        this.selection = new Selection(() => this.selectionChanged());
        const listingArea = document.getElementById('fm-listing');
        this.listing = new Listing(listingArea, this.selection, {
            open: (index) => this.open(index),
            pick: (index, modifiers) => this.selection.pick(index, modifiers),
            toggle: (index) => this.selection.toggle(index),
            sortBy: (key) => this.setSort(key, key === this.prefs.sortKey ? !this.prefs.reverse : false),
        });
        listingArea.addEventListener('focusin', (event) => {
            const index = this.listing.indexOf(event.target);
            if (index >= 0 && index !== this.selection.cursor) {
                this.selection.setCursor(index);
                this.listing.updateSelection();
            }
        });
        this.counts = el('p', { class: 'fm-counts', role: 'status', 'aria-live': 'polite' });
        listingArea.before(this.counts);
        this.listing.setView(this.prefs.view);
        this.toolbar = new Toolbar(document.getElementById('fm-toolbar'), document.getElementById('fm-controls'),
            document.getElementById('fm-header-end'), this.commands());
        installKeyboard({
            listing: this.listing,
            selection: this.selection,
            open: (index) => this.open(index),
            up: () => this.up(),
            remove: () => this.commands().remove(),
            rename: () => this.commands().rename(),
            help: () => showShortcuts(),
            press: (command) => this.toolbar.press(command),
        });
        if (!this.readOnly)
            this.installTransfers();
        // Back and forward: pushState entries answer popstate, typed hashes
        // hashchange. The folder asked for last is the one to compare with: the
        // one shown may be about to be replaced by a listing still on its way.
        const follow = () => {
            const path = this.place.pathFromHash(location.hash);
            if (path !== (this.wanted ?? this.path))
                this.load(path, { fresh: true });
        };
        // The skip link's target is no folder: it moves the focus, the address stays.
        document.querySelector('.fm-skip')?.addEventListener('click', (event) => {
            event.preventDefault();
            this.focusListing();
        });
        window.addEventListener('popstate', follow);
        window.addEventListener('hashchange', follow);
        startConsole(this.ctx);
        return this.load(this.place.pathFromHash(location.hash), { fresh: true });
    }

    commands() {
        const selected = () => this.selection.selected();
        const writableHere = () => this.folder?.rights?.writable !== false && this.path !== '';
        return {
            up: () => this.up(),
            refresh: () => this.load(this.wanted ?? ''),
            newFolder: () => writableHere() && operations.newFolder(this.ctx),
            upload: () => this.fileInput.click(),
            download: () => selected().length && downloadItems(this.ctx, selected()),
            rename: () => selected().length === 1 && writableHere() && operations.rename(this.ctx, selected()[0]),
            copy: () => operations.copy(this.ctx, selected()),
            move: () => writableHere() && operations.move(this.ctx, selected()),
            remove: () => writableHere() && operations.remove(this.ctx, selected()),
            share: () => selected().length === 1 && shareDialog(this.ctx, selected()[0]),
            view: (view) => this.setView(view),
            sort: (key) => this.setSort(key, this.prefs.reverse),
            reverse: () => this.setSort(this.prefs.sortKey, !this.prefs.reverse),
            filter: (text) => this.setFilter(text),
            signOut: () => api.signout(),
            help: () => showShortcuts(),
        };
    }

    installTransfers() {
        this.fileInput = Object.assign(document.createElement('input'), { type: 'file', multiple: true, className: 'visually-hidden' });
        this.fileInput.setAttribute('aria-label', 'Choose files to upload');
        this.fileInput.tabIndex = -1;
        this.fileInput.addEventListener('change', () => {
            const files = [...this.fileInput.files];
            this.fileInput.value = '';
            if (files.length)
                uploadFiles(this.ctx, files, this.path ?? '');
        });
        document.body.append(this.fileInput);

        const main = document.getElementById('fm-main');
        const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes('Files');
        main.addEventListener('dragover', (event) => {
            if (!carriesFiles(event))
                return;
            event.preventDefault();
            event.dataTransfer.dropEffect = this.path ? 'copy' : 'none';
            main.classList.add('fm-drop-target');
        });
        main.addEventListener('dragleave', (event) => {
            if (!main.contains(event.relatedTarget))
                main.classList.remove('fm-drop-target');
        });
        main.addEventListener('drop', (event) => {
            main.classList.remove('fm-drop-target');
            if (!carriesFiles(event))
                return;
            event.preventDefault();
            if (!this.path) {
                dialogs.showError('Open a share first: files are uploaded into a folder.');
                return;
            }
            uploadDrop(this.ctx, event.dataTransfer, this.path);
        });
    }

    navigate(path, options = {}) {
        const target = splitPath(path).join('/');
        if (location.hash !== this.place.hashFor(target))
            history.pushState(null, '', this.place.hashFor(target));
        return this.load(target, { fresh: true, ...options });
    }

    up() {
        if ((this.path ?? '') === this.place.root)
            return Promise.resolve();
        return this.navigate(parentPath(this.path), { select: [baseName(this.path)] });
    }

    // The entry under the cursor, or the listing itself when it is empty.
    focusListing() {
        const cursor = Math.min(Math.max(this.selection.cursor, 0), this.shown.length - 1);
        if (cursor >= 0)
            this.listing.focusIndex(cursor);
        else
            document.getElementById('fm-listing')?.focus();
    }

    // The grid says when it is being filled, for assistive technology.
    setBusy(busy) {
        document.body.classList.toggle('fm-busy', busy);
        document.querySelector('[role="grid"]')?.setAttribute('aria-busy', String(busy));
    }

    // Lists `path` and shows it. fresh: another folder (filter and selection
    // start over); select: names to select afterwards.
    async load(path, { fresh = false, select, focus = false } = {}) {
        const mine = ++this.request;
        this.wanted = splitPath(path).join('/');
        this.setBusy(true);
        if (fresh && path !== this.path)
            this.showLoading(mine);
        let listed;
        try {
            listed = await api.list(path);
        } catch (error) {
            if (mine === this.request) {
                this.wanted = this.path;
                this.setBusy(false);
                dialogs.showError(error.message);
            }
            return;
        }
        if (mine !== this.request)
            return;
        this.setBusy(false);
        const moved = fresh && path !== this.path;
        this.path = listed.path;
        this.folder = listed.folder ?? {};
        this.items = sortItems(listed.list, this.prefs.sortKey, this.prefs.reverse);
        if (moved) {
            this.filterText = '';
            this.toolbar.filter.value = '';
            this.selection.names.clear();
            this.selection.cursor = -1;
            this.selection.anchor = -1;
            this.selection.lastCursor = 0;
            this.selection.entries = [];
        }
        this.place.breadcrumbs(document.getElementById('fm-breadcrumbs'), this.path);
        const name = this.path === this.place.root ? '' : baseName(this.path);
        document.title = name ? `${name} – ${this.pageTitle}` : this.pageTitle;
        this.show();
        if (select)
            this.selection.selectNames(select);
        if (moved) {
            window.scrollTo({ top: 0, behavior: 'instant' });
            if (select?.length || this.listing.hasFocus())
                this.listing.focusIndex(this.selection.cursor);
        } else if (focus) {
            this.focusListing();
        }
        this.showReadme();
    }

    // A big folder takes the box a while to list: say so instead of showing the old one.
    showLoading(request) {
        setTimeout(() => {
            if (request === this.request && document.body.classList.contains('fm-busy'))
                this.listing.setItems([], 'Loading…');
        }, LOADING_DELAY_MS);
    }

    showReadme() {
        const container = document.getElementById('fm-readme');
        try {
            Promise.resolve(showFolderReadme(this.ctx, this.path, this.items, container)).catch((error) => console.warn(error));
        } catch (error) {
            console.warn(error);
        }
    }

    emptyText() {
        if (this.filterText)
            return 'No names match the filter.';
        if (this.path === '')
            return 'No shares are set up on this box.';
        if (this.path === SHARED_FOLDER)
            return 'Nothing is published. Choose an item and "Share" to make a public link.';
        if (!this.folder?.type)
            return 'This folder does not exist.';
        if (this.readOnly)
            return 'This folder is empty.';
        return 'This folder is empty. Drop files here or use "Upload".';
    }

    // Re-applies filter and order to the listed entries.
    show() {
        this.shown = filterItems(this.items, this.filterText);
        this.selection.setEntries(this.shown);
        this.listing.setItems(this.shown, this.emptyText());
        this.selectionChanged();
    }

    // "120 items", "12 of 120 items match", "3 of 120 selected".
    showCounts() {
        if (!this.counts)
            return;
        const total = this.items.length;
        const shown = this.shown.length;
        const selected = this.selection.count();
        let text = total === 1 ? '1 item' : `${formatCount(total)} items`;
        if (selected)
            text = `${formatCount(selected)} of ${formatCount(shown)} selected`;
        else if (shown !== total)
            text = `${formatCount(shown)} of ${text} match`;
        this.counts.textContent = this.path === null ? '' : text;
    }

    selectionChanged() {
        this.listing.updateSelection();
        this.showCounts();
        if (this.selection.count() === 1)
            prepareViewer(this.selection.selected()[0]);
        this.toolbar.update({
            atRoot: this.path === this.place.root,
            writable: this.path !== '' && this.path !== SHARED_FOLDER && this.folder?.rights?.writable !== false,
            selected: this.selection.count(),
            view: this.prefs.view,
            sortKey: this.prefs.sortKey,
            reverse: this.prefs.reverse,
            canShare: this.path !== '',
        });
    }

    open(index) {
        const item = this.shown[index];
        if (!item)
            return;
        if (isFolder(item)) {
            this.navigate(item.path);
            return;
        }
        const siblings = this.shown.filter((entry) => !isFolder(entry));
        Promise.resolve(openItem(this.ctx, item, siblings)).catch((error) => dialogs.showError(error.message || String(error)));
    }

    savePrefs() {
        try {
            localStorage.setItem(PREFS_KEY, JSON.stringify(this.prefs));
        } catch {
            // private windows may refuse storage; the choice lasts the visit
        }
    }

    setView(view) {
        this.prefs.view = view;
        this.savePrefs();
        this.listing.setView(view);
        this.selectionChanged();
    }

    setSort(key, reverse) {
        this.prefs.sortKey = key;
        this.prefs.reverse = reverse;
        this.savePrefs();
        this.items = sortItems(this.items, key, reverse);
        this.show();
    }

    setFilter(text) {
        this.filterText = text;
        this.show();
    }
}
