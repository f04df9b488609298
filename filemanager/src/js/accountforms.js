// The sign-in and account pages. Each form still works as a plain HTML
// form; with this script it posts itself and shows the answer on the page.
// A page words its own messages in data-* attributes of its form.
import { takeNote } from './signinnote.js';

const kAnswerTimeoutMs = 60000;

// Sign-in answers a refusal as it answers a success, with a redirect to the
// site root, and sets the cookie only on success. Asking for JSON makes the
// root tell the two apart: without a session the gate answers it 401.
const kRefusedStatus = 401;
const kThrottledStatus = 429;

function messageBox(form) {
    return form.querySelector('[data-message]');
}

function showMessage(form, text, kind) {
    const box = messageBox(form);
    if (!box)
        return;
    box.textContent = text;
    box.classList.remove('alert-danger', 'alert-success');
    box.classList.add(kind === 'success' ? 'alert-success' : 'alert-danger');
    box.hidden = false;
}

function hideMessage(form) {
    const box = messageBox(form);
    if (box)
        box.hidden = true;
}

function setBusy(form, busy) {
    form.setAttribute('aria-busy', String(busy));
    for (const button of form.querySelectorAll('button[type="submit"]'))
        button.disabled = busy;
}

function formBody(form) {
    return new URLSearchParams(new FormData(form));
}

async function post(form, headers) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), kAnswerTimeoutMs);
    try {
        return await fetch(form.action, {
            method: 'POST',
            headers: { Accept: 'application/json', ...headers },
            body: formBody(form),
            credentials: 'same-origin',
            signal: controller.signal,
        });
    } finally {
        clearTimeout(timer);
    }
}

function unreachable(form) {
    return form.dataset.unreachable || 'The device did not answer. Try again.';
}

async function signIn(form) {
    let response;
    try {
        response = await post(form, {});
    } catch {
        showMessage(form, unreachable(form), 'error');
        return;
    }
    if (response.status === kRefusedStatus) {
        showMessage(form, form.dataset.refused || 'Sign-in refused.', 'error');
        for (const secret of form.querySelectorAll('input[type="password"]'))
            secret.value = '';
        form.querySelector('input[type="password"]')?.focus();
        return;
    }
    if (response.status === kThrottledStatus) {
        showMessage(form, form.dataset.throttled || 'Too many failed sign-ins. Wait a minute and try again.', 'error');
        return;
    }
    if (!response.ok || !response.redirected) {
        showMessage(form, `Sign-in failed: the device answered ${response.status}.`, 'error');
        return;
    }
    // Where the server sent the signed-in browser: the file manager.
    window.location.assign(response.url);
}

// The account forms' answer: {"result":{"success":true}} or a message.
async function answerText(response) {
    let answer = null;
    try {
        answer = await response.json();
    } catch {
        // Not JSON: the status tells what went wrong.
    }
    if (answer?.result?.success === true)
        return { success: true, text: '' };
    const text = answer?.error?.message || answer?.result?.message
        || `The request was refused (status ${response.status}).`;
    return { success: false, text: String(text) };
}

function passwordsDiffer(form) {
    const password = form.elements.namedItem('password');
    const confirmation = form.elements.namedItem('confirm_password');
    return password && confirmation && password.value !== confirmation.value;
}

async function sendAccountForm(form) {
    if (passwordsDiffer(form)) {
        showMessage(form, form.dataset.mismatch || 'The two passwords differ.', 'error');
        form.elements.namedItem('confirm_password').focus();
        return;
    }
    let response;
    try {
        // The device answers for itself, not for a signed-in user.
        response = await post(form, { authorization: 'device:none' });
    } catch {
        showMessage(form, unreachable(form), 'error');
        return;
    }
    const { success, text } = await answerText(response);
    if (!success) {
        showMessage(form, text, 'error');
        return;
    }
    showMessage(form, form.dataset.success || 'Done.', 'success');
    for (const secret of form.querySelectorAll('input[type="password"]'))
        secret.value = '';
}

// A link from a mail may bring the form's value, e.g. /confirm?key=...
function prefillFromQuery(form) {
    const query = new URLSearchParams(window.location.search);
    for (const name of (form.dataset.prefill || '').split(/\s+/).filter(Boolean)) {
        const field = form.elements.namedItem(name);
        if (field && !field.value && query.has(name))
            field.value = query.get(name);
    }
}

const kHandlers = { signin: signIn, account: sendAccountForm };

function attach(form) {
    const handler = kHandlers[form.dataset.form];
    if (!handler)
        return;
    prefillFromQuery(form);
    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        if (form.getAttribute('aria-busy') === 'true')
            return;
        hideMessage(form);
        setBusy(form, true);
        try {
            await handler(form);
        } finally {
            setBusy(form, false);
        }
    });
}

// What the device page had to say when the session ended under it.
function showLeftNote() {
    const lines = takeNote();
    const form = document.querySelector('form[data-form="signin"]');
    if (!lines.length || !form)
        return;
    const note = document.createElement('div');
    note.className = 'alert alert-info acc-note';
    note.setAttribute('role', 'status');
    for (const line of lines) {
        const p = document.createElement('p');
        p.textContent = line;
        note.append(p);
    }
    form.before(note);
}

for (const form of document.querySelectorAll('form[data-form]'))
    attach(form);
showLeftNote();
