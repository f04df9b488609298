// Keys of the listing: arrows (and left/right among tiles), Home/End, Space
// toggles, Enter opens, Backspace goes up, Delete removes, F2 renames,
// Ctrl+A selects all, "?" shows the keys. Shift extends the selection, Ctrl moves the focus only.
// Single letters press the toolbar's buttons (their tooltips name them).

const kLetters = { r: 'refresh', n: 'newFolder', u: 'upload', d: 'download', c: 'copy', m: 'move', s: 'share',
    o: 'reverse', l: 'listView', g: 'gridView' };

function typing(target) {
    return target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName));
}

// The step a key moves the cursor by, or null for other keys.
function step(key, view, columns, count) {
    const table = {
        ArrowDown: view === 'grid' ? columns : 1,
        ArrowUp: view === 'grid' ? -columns : -1,
        ArrowRight: view === 'grid' ? 1 : null,
        ArrowLeft: view === 'grid' ? -1 : null,
        PageDown: Math.max(1, Math.floor(window.innerHeight / 44) - 2) * (view === 'grid' ? columns : 1),
        PageUp: -Math.max(1, Math.floor(window.innerHeight / 44) - 2) * (view === 'grid' ? columns : 1),
        Home: -count,
        End: count,
    };
    return table[key] ?? null;
}

// app: {listing, selection, open(index), up(), remove(), rename(), help(), view()}
export function installKeyboard(app) {
    document.addEventListener('keydown', (event) => {
        if (event.defaultPrevented || document.querySelector('dialog[open]'))
            return;
        const inListing = app.listing.hasFocus();
        // Keys on the page itself (nothing focused) act on the listing too.
        if (!inListing && !(event.target === document.body || event.target.id === 'fm-listing'))
            return;
        if (typing(event.target))
            return;
        if (handle(app, event))
            event.preventDefault();
    });
}

function handle(app, event) {
    const { listing, selection } = app;
    const count = listing.items.length;
    const ctrl = event.ctrlKey || event.metaKey;
    const delta = step(event.key, listing.view, listing.columns(), count);
    if (delta !== null && !event.altKey) {
        if (!count)
            return true;
        const from = selection.cursor >= 0 ? selection.cursor : (delta > 0 ? -1 : count);
        const to = Math.min(count - 1, Math.max(0, from + delta));
        if (event.shiftKey)
            selection.pick(to, { range: true, toggle: ctrl });
        else if (ctrl)
            selection.setCursor(to), listing.updateSelection();
        else
            selection.pick(to);
        listing.focusIndex(to);
        return true;
    }
    switch (event.key) {
    case ' ':
        if (selection.cursor >= 0 && count)
            selection.toggle(selection.cursor);
        return true;
    case 'Enter':
        if (selection.cursor >= 0 && count)
            app.open(selection.cursor);
        return true;
    case 'Backspace':
        app.up();
        return true;
    case 'Delete':
        app.remove();
        return true;
    case 'F2':
        app.rename();
        return true;
    case 'Escape':
        selection.clear();
        return true;
    case '?':
        app.help();
        return true;
    default:
        break;
    }
    if (ctrl && (event.key === 'a' || event.key === 'A')) {
        selection.selectAll();
        return true;
    }
    const letter = kLetters[event.key.toLowerCase()];
    if (letter && !ctrl && !event.altKey && !event.shiftKey)
        return app.press?.(letter) ?? false;
    return false;
}
