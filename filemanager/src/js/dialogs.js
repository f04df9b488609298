// Modal questions on native <dialog> elements, and the page's message area.
// Every dialog resolves once: a button, Escape or closing gives its answer.
import { el, clear } from './dom.js';
import { stem } from './paths.js';
import { explainError } from './errors.js';

let counter = 0;

function openDialog(title, body, buttons, options = {}) {
    const headingId = `dialog-title-${++counter}`;
    const form = el('form', { method: 'dialog', class: 'fm-dialog-form' });
    const heading = el('h2', { id: headingId, class: 'h5' }, title);
    const footer = el('div', { class: 'fm-dialog-buttons' });
    const dialog = el('dialog', { class: 'fm-dialog', 'aria-labelledby': headingId }, form);
    form.append(heading, ...body, footer);

    return new Promise((resolve) => {
        let answer = null;
        let cancelNode = null;
        for (const button of buttons) {
            const node = el('button', {
                type: button.submit ? 'submit' : 'button',
                class: `btn ${button.primary ? 'btn-primary' : button.danger ? 'btn-danger' : 'btn-secondary'}`,
            }, button.label);
            node.addEventListener('click', (event) => {
                event.preventDefault();
                answer = button.value !== undefined ? button.value : button.label;
                if (button.value === undefined && options.collect)
                    answer = options.collect(button.label);
                dialog.close();
            });
            if (button.cancel)
                cancelNode = node;
            footer.append(node);
        }
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            answer = options.collect ? options.collect(options.submitLabel) : options.submitLabel ?? null;
            dialog.close();
        });
        dialog.addEventListener('close', () => {
            dialog.remove();
            resolve(answer);
        });
        document.body.append(dialog);
        dialog.showModal();
        // A destructive question starts on Cancel: Enter alone must not destroy.
        const danger = footer.querySelector('.btn-danger');
        (options.focus ?? (danger ? cancelNode : null) ?? footer.querySelector('.btn-primary') ?? footer.lastChild)?.focus();
    });
}

// Resolves true when the user chose `ok`.
export async function confirmDialog({ title, text, ok = 'OK', danger = false }) {
    const lines = Array.isArray(text) ? text : [text];
    const body = lines.map((line) => el('p', {}, line));
    const answer = await openDialog(title, body, [
        { label: 'Cancel', value: false, cancel: true },
        { label: ok, value: true, primary: !danger, danger },
    ]);
    return answer === true;
}

// Resolves the text entered, or null when cancelled.
export async function promptDialog({ title, label, value = '', ok = 'OK', type = 'text', selectStem = false }) {
    const inputId = `dialog-input-${counter + 1}`;
    const input = el('input', { id: inputId, class: 'form-control', type, value, required: true, autocomplete: 'off' });
    const body = [el('label', { for: inputId, class: 'form-label' }, label), input];
    const collect = (choice) => (choice === ok ? input.value : null);
    const answer = openDialog(title, body, [
        { label: 'Cancel', value: null, cancel: true },
        { label: ok, primary: true, submit: true },
    ], { collect, submitLabel: ok, focus: input });
    // The dialog is open and the input focused by now: preselect the part to retype.
    if (selectStem)
        input.setSelectionRange(0, stem(value).length);
    else
        input.select();
    return answer;
}

// Offers several buttons; resolves the chosen label, or null when dismissed.
export function chooseDialog({ title, text, buttons, body = [] }) {
    const lines = (Array.isArray(text) ? text : [text]).filter(Boolean).map((line) => el('p', {}, line));
    return openDialog(title, [...lines, ...body], buttons.map((label, index) =>
        (typeof label === 'string' ? { label, value: label, primary: index === buttons.length - 1 } : label)));
}

// The message area sits in the page (router.html: #fm-messages); made on
// first use when a page has none. While a modal dialog is open the page
// is inert behind it, so messages go into the dialog instead.
function messageArea() {
    const modal = [...document.querySelectorAll('dialog[open]')].filter((dialog) => dialog.matches(':modal')).pop();
    if (modal) {
        let inner = modal.querySelector(':scope > .fm-messages');
        if (!inner) {
            inner = el('div', { class: 'fm-messages' });
            modal.append(inner);
        }
        return inner;
    }
    let area = document.getElementById('fm-messages');
    if (!area) {
        area = el('div', { id: 'fm-messages', class: 'fm-messages' });
        document.body.append(area);
    }
    return area;
}

// At most this many error messages on screen, the newest; each goes by
// itself after a while, unless the pointer or the focus is on it.
const kMostErrors = 2;
const kErrorShownMs = 10000;

function dismissLater(message) {
    let timer = 0;
    let held = 0;
    const start = () => {
        clearTimeout(timer);
        timer = setTimeout(() => message.remove(), kErrorShownMs);
    };
    const hold = () => {
        ++held;
        clearTimeout(timer);
    };
    const release = () => {
        held = Math.max(0, held - 1);
        if (!held)
            start();
    };
    message.addEventListener('mouseenter', hold);
    message.addEventListener('mouseleave', release);
    message.addEventListener('focusin', hold);
    message.addEventListener('focusout', (event) => {
        if (!message.contains(event.relatedTarget))
            release();
    });
    start();
}

// text: the box's text (explained) or a node of the page's own.
export function showError(text) {
    const close = el('button', { type: 'button', class: 'btn-close', 'aria-label': 'Dismiss' });
    const { sentence, detail } = text instanceof Node ? { sentence: text, detail: '' } : explainError(text);
    const message = el('div', { class: 'alert alert-danger fm-message', role: 'alert' },
        el('div', { class: 'fm-message-text' }, el('span', {}, sentence),
            detail ? el('small', { class: 'fm-message-detail' }, `The box said: ${detail}`) : null),
        close);
    close.addEventListener('click', () => message.remove());
    const area = messageArea();
    area.append(message);
    const errors = [...area.querySelectorAll(':scope > .alert-danger')];
    for (const old of errors.slice(0, Math.max(0, errors.length - kMostErrors)))
        old.remove();
    dismissLater(message);
    return message;
}

export function notify(text, timeout = 4000) {
    const message = el('div', { class: 'alert alert-success fm-message', role: 'status' }, String(text));
    messageArea().append(message);
    if (timeout > 0)
        setTimeout(() => message.remove(), timeout);
    return message;
}

export function clearMessages() {
    clear(messageArea());
}
