// The live log of the device: newest line last, at most `limit` lines kept,
// each line as text. Paused, the view stands still while lines are still
// kept; resuming shows what came meanwhile. Lines come in bursts (the
// service sends a few hundred at a time), so they reach the page once a frame.
import { el, clear } from './dom.js';

export const kLogLimit = 500;

export class LogView {
    constructor(limit = kLogLimit) {
        this.limit = limit;
        this.lines = [];
        this.pending = [];
        this.held = 0;
        this.paused = false;
        this.flushing = false;
        this.node = el('div', { class: 'fm-log', role: 'log', 'aria-label': 'Device log', tabindex: 0 });
        this.note = el('span', { class: 'fm-log-note', role: 'status' });
    }

    add(line) {
        this.lines.push(String(line));
        if (this.lines.length > this.limit)
            this.lines.splice(0, this.lines.length - this.limit);
        if (this.paused) {
            this.held++;
            this.note.textContent = `${this.held} new ${this.held === 1 ? 'line' : 'lines'} while paused`;
            return;
        }
        this.pending.push(String(line));
        // A tab in the background gets no frames: keep only what would be shown.
        if (this.pending.length > this.limit)
            this.pending.splice(0, this.pending.length - this.limit);
        if (!this.flushing) {
            this.flushing = true;
            requestAnimationFrame(() => this.flush());
        }
    }

    flush() {
        this.flushing = false;
        if (this.paused)
            return;
        const follow = this.atBottom();
        const lines = this.pending.splice(0);
        const fragment = document.createDocumentFragment();
        for (const line of lines)
            fragment.append(el('div', { class: 'fm-log-line' }, line));
        this.node.append(fragment);
        while (this.node.childElementCount > this.limit)
            this.node.firstElementChild.remove();
        if (follow)
            this.node.scrollTop = this.node.scrollHeight;
    }

    // Someone reading older lines keeps their place; otherwise the view follows.
    atBottom() {
        return this.node.scrollHeight - this.node.scrollTop - this.node.clientHeight < 24;
    }

    setPaused(paused) {
        this.paused = paused;
        if (paused)
            return;
        this.held = 0;
        this.note.textContent = '';
        this.pending = [];
        clear(this.node);
        this.pending.push(...this.lines);
        this.flush();
        this.node.scrollTop = this.node.scrollHeight;
    }

    clear() {
        this.lines = [];
        this.pending = [];
        this.held = 0;
        this.note.textContent = '';
        clear(this.node);
    }
}
