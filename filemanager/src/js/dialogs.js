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
                if (!button.cancel && options.refused?.())
                    return;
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
            if (options.refused?.())
                return;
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

// Resolves the text entered, or null when cancelled. check(text) gives the
// reason a text cannot be taken ('' when it can): the question stays open
// with the text as typed and says why beside the field.
export async function promptDialog({ title, label, value = '', ok = 'OK', type = 'text', selectStem = false, check }) {
    const inputId = `dialog-input-${counter + 1}`;
    const problemId = `${inputId}-problem`;
    const input = el('input', { id: inputId, class: 'form-control', type, value, required: true, autocomplete: 'off' });
    const problem = el('p', { id: problemId, class: 'invalid-feedback fm-field-problem', role: 'alert' });
    const body = [el('label', { for: inputId, class: 'form-label' }, label), input, problem];
    const collect = (choice) => (choice === ok ? input.value : null);
    const refused = () => {
        const reason = check?.(input.value) ?? '';
        problem.textContent = reason;
        input.classList.toggle('is-invalid', Boolean(reason));
        if (reason) {
            input.setAttribute('aria-invalid', 'true');
            input.setAttribute('aria-describedby', problemId);
            input.focus();
        } else {
            input.removeAttribute('aria-invalid');
            input.removeAttribute('aria-describedby');
        }
        return Boolean(reason);
    };
    const answer = openDialog(title, body, [
        { label: 'Cancel', value: null, cancel: true },
        { label: ok, primary: true, submit: true },
    ], { collect, submitLabel: ok, focus: input, refused });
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
    placeBelowBar(area);
    return area;
}

// The page's messages stand just below the toolbar, never over its
// controls; the sticky bar moves as the page scrolls, and they with it.
const kGapBelowBarPx = 8;
let followingBar = false;

function placeBelowBar(area) {
    const bar = document.getElementById('fm-bar');
    const bottom = bar && !bar.hidden ? bar.getBoundingClientRect().bottom : 0;
    area.style.top = `${Math.max(bottom, 0) + kGapBelowBarPx}px`;
    if (followingBar)
        return;
    followingBar = true;
    const follow = () => {
        if (area.isConnected && area.childElementCount)
            placeBelowBar(area);
    };
    window.addEventListener('scroll', follow, { passive: true });
    window.addEventListener('resize', follow, { passive: true });
}

// At most this many error messages on screen, the newest; each goes by
// itself after a while, unless the pointer or the focus is on it. One equal
// to a message on screen renews that one instead of standing twice.
const kMostErrors = 2;
const kErrorShownMs = 10000;

function dismissLater(message) {
    let timer = 0;
    let held = 0;
    const start = () => {
        clearTimeout(timer);
        if (!held)
            timer = setTimeout(() => message.remove(), kErrorShownMs);
    };
    const hold = () => {
        ++held;
        clearTimeout(timer);
    };
    const release = () => {
        held = Math.max(0, held - 1);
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
    return start;
}

const renewals = new WeakMap();

// text: the box's text (as its sentence) or a node of the page's own.
export function showError(text) {
    const sentence = text instanceof Node ? text : explainError(text);
    const said = sentence instanceof Node ? sentence.textContent : sentence;
    const area = messageArea();
    const same = [...area.querySelectorAll(':scope > .alert-danger')].find((old) => old.dataset.said === said);
    if (same) {
        renewals.get(same)?.();
        return same;
    }
    const close = el('button', { type: 'button', class: 'btn-close', 'aria-label': 'Dismiss' });
    const message = el('div', { class: 'alert alert-danger fm-message', role: 'alert', dataset: { said } },
        el('div', { class: 'fm-message-text' }, el('span', {}, sentence)), close);
    close.addEventListener('click', () => message.remove());
    area.append(message);
    const errors = [...area.querySelectorAll(':scope > .alert-danger')];
    for (const old of errors.slice(0, Math.max(0, errors.length - kMostErrors)))
        old.remove();
    renewals.set(message, dismissLater(message));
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
