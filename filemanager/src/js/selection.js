// Which entries of the shown list are selected, by name, plus the cursor
// (the entry that has the keyboard focus) and the anchor of Shift ranges.
// Names, not indexes, so a re-sort or a refresh keeps what is still there.

export class Selection {
    constructor(onChange) {
        this.names = new Set();
        this.cursor = -1;
        this.anchor = -1;
        this.entries = [];
        this.onChange = onChange;
    }

    // The list in display order changed (sort, filter, refresh).
    setEntries(entries) {
        const cursorName = this.entries[this.cursor]?.name;
        const anchorName = this.entries[this.anchor]?.name;
        this.entries = entries;
        const present = new Set(entries.map((item) => item.name));
        for (const name of [...this.names]) {
            if (!present.has(name))
                this.names.delete(name);
        }
        this.cursor = this.indexOf(cursorName);
        this.anchor = this.indexOf(anchorName);
        if (this.cursor < 0 && entries.length)
            this.cursor = Math.min(Math.max(this.lastCursor ?? 0, 0), entries.length - 1);
    }

    indexOf(name) {
        return name === undefined ? -1 : this.entries.findIndex((item) => item.name === name);
    }

    isSelected(item) {
        return this.names.has(item.name);
    }

    selected() {
        return this.entries.filter((item) => this.names.has(item.name));
    }

    count() {
        return this.names.size;
    }

    // A click or a key press on entry `index`: plain replaces, toggle adds or
    // drops one, range selects from the anchor (added to the rest with toggle).
    pick(index, { toggle = false, range = false } = {}) {
        if (index < 0 || index >= this.entries.length)
            return;
        if (range && this.anchor >= 0) {
            if (!toggle)
                this.names.clear();
            const [from, to] = this.anchor < index ? [this.anchor, index] : [index, this.anchor];
            for (let i = from; i <= to; ++i)
                this.names.add(this.entries[i].name);
        } else if (toggle) {
            const name = this.entries[index].name;
            if (this.names.has(name))
                this.names.delete(name);
            else
                this.names.add(name);
            this.anchor = index;
        } else {
            this.names.clear();
            this.names.add(this.entries[index].name);
            this.anchor = index;
        }
        this.setCursor(index);
        this.changed();
    }

    toggle(index) {
        this.pick(index, { toggle: true });
    }

    setCursor(index) {
        this.cursor = index;
        this.lastCursor = index;
    }

    selectAll() {
        for (const item of this.entries)
            this.names.add(item.name);
        this.changed();
    }

    clear() {
        if (!this.names.size)
            return;
        this.names.clear();
        this.changed();
    }

    // Selects exactly these names (after a change made them the interesting ones).
    selectNames(names) {
        this.names = new Set(names.filter((name) => this.indexOf(name) >= 0));
        const first = this.indexOf(names[0]);
        if (first >= 0) {
            this.setCursor(first);
            this.anchor = first;
        }
        this.changed();
    }

    changed() {
        this.onChange?.();
    }
}
