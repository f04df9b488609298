// The device settings dialog: the nineteen settings the console exchanges.
// The box never sends the two passwords, so their fields start empty, and
// an empty password field keeps the stored one. The proxy's fields show only
// while the proxy is on.
import { el } from './dom.js';

// [key, label, kind]; kinds: text, password, number, check, shown (read only).
const kSections = [
    ['Cloud', [
        ['server', 'Cloud server', 'text'],
        ['user', 'Account', 'text'],
        ['password', 'Account password', 'password'],
        ['resetId', 'Drop the device identity and enrol again', 'check'],
    ]],
    ['Device', [
        ['hostname', 'Host name', 'text'],
        ['storageId', 'Storage id', 'shown'],
        ['validTo', 'Certificate valid to', 'shown'],
    ]],
    ['Proxy', [
        ['useProxy', 'Reach the cloud through a SOCKS5 proxy', 'check'],
        ['proxyHost', 'Proxy host', 'text'],
        ['proxyPort', 'Proxy port', 'number', { min: 1, max: 65535 }],
        ['proxyUser', 'Proxy user', 'text'],
        ['proxyPassword', 'Proxy password', 'password'],
    ]],
    ['Preferences', [
        ['language', 'Language', 'text'],
        ['generateThumbs', 'Make thumbnails', 'check'],
        ['downscaleImages', 'Show images downscaled', 'check'],
        ['scaleTo', 'Downscale images to (pixels)', 'number', { min: 1, max: 100000 }],
        ['automount', 'Mount drives when they are plugged in', 'check'],
        ['updateSamba', 'Update the Samba configuration when a drive goes', 'check'],
        ['updateDlna', 'Update the DLNA configuration when a drive goes', 'check'],
    ]],
];
const kProxyFields = ['proxyHost', 'proxyPort', 'proxyUser', 'proxyPassword'];

let counter = 0;

function control(id, key, kind, value, limits) {
    switch (kind) {
    case 'check':
        return el('input', { id, type: 'checkbox', class: 'form-check-input', checked: value === true });
    case 'number':
        return el('input', { id, type: 'number', class: 'form-control', step: 1, required: true, ...limits,
            value: Number.isFinite(value) ? String(value) : '' });
    case 'password':
        return el('input', { id, type: 'password', class: 'form-control', value: '', autocomplete: 'new-password',
            placeholder: 'Unchanged when left empty' });
    case 'shown':
        return el('input', { id, type: 'text', class: 'form-control-plaintext', readonly: true, value: value ? String(value) : '(none)' });
    default:
        return el('input', { id, type: 'text', class: 'form-control', value: value == null ? '' : String(value),
            autocomplete: 'off', spellcheck: false, name: key === 'user' ? 'username' : undefined });
    }
}

function row(id, label, kind, input) {
    if (kind === 'check')
        return el('div', { class: 'form-check' }, input, el('label', { for: id, class: 'form-check-label' }, label));
    return el('div', { class: 'fm-setting' }, el('label', { for: id, class: 'form-label' }, label), input);
}

function fieldValue(kind, input) {
    return kind === 'check' ? input.checked : input.value;
}

// The settings with what the person changed in the fields; every other key,
// the ones the dialog does not know included, travels back as it came.
function collect(current, inputs) {
    const next = { ...current };
    for (const [key, { kind, input, initial }] of inputs) {
        if (kind === 'shown' || fieldValue(kind, input) === initial)
            continue;
        if (kind === 'check')
            next[key] = input.checked;
        else if (kind === 'number')
            next[key] = Math.trunc(Number(input.value));
        else
            next[key] = input.value;
    }
    return next;
}

// What saving does to the cloud link besides storing the settings. The box
// links anew only for a change of the account or its proxy, and drops its
// identity for a reset or another server; preferences, the host name and the
// drives leave the link as it is. Say so before the person saves.
export function savingEffect(current, next, connected) {
    if (next.resetId === true || next.server !== current.server)
        return 'Saving drops the device identity: the device enrols with the cloud anew and its public links stop working.';
    const linkChanged = ['user', 'useProxy', 'proxyHost', 'proxyPort', 'proxyUser'].some((key) => next[key] !== current[key])
        || Boolean(next.password) || Boolean(next.proxyPassword);
    if (!linkChanged)
        return '';
    if (connected)
        return 'Saving connects the device to the cloud anew.';
    return 'Saving also signs the device in to the cloud: it is not connected now, and it starts signing in.';
}

// Resolves the settings to write, or null when cancelled.
export function settingsDialog(current, { confirmReset, connected = () => false }) {
    const id = ++counter;
    const headingId = `settings-title-${id}`;
    const inputs = new Map();
    const rows = new Map();
    const sections = kSections.map(([title, fields]) => el('fieldset', { class: 'fm-settings-group' },
        el('legend', { class: 'h6' }, title),
        fields.map(([key, label, kind, limits]) => {
            const inputId = `setting-${key}-${id}`;
            const input = control(inputId, key, kind, current[key], limits);
            inputs.set(key, { kind, input, initial: fieldValue(kind, input) });
            const node = row(inputId, label, kind, input);
            rows.set(key, node);
            return node;
        })));
    const useProxy = inputs.get('useProxy').input;
    const showProxy = () => {
        for (const key of kProxyFields)
            rows.get(key).hidden = !useProxy.checked;
    };
    useProxy.addEventListener('change', showProxy);
    showProxy();

    const effect = el('p', { class: 'fm-settings-effect', role: 'note', 'aria-live': 'polite' });
    const showEffect = () => {
        effect.textContent = savingEffect(current, collect(current, inputs), connected());
        effect.hidden = !effect.textContent;
    };

    const cancel = el('button', { type: 'button', class: 'btn btn-secondary' }, 'Cancel');
    const save = el('button', { type: 'submit', class: 'btn btn-primary' }, 'Save');
    const form = el('form', { method: 'dialog', class: 'fm-dialog-form' },
        el('h2', { id: headingId, class: 'h5' }, 'Device settings'),
        el('div', { class: 'fm-settings-body' }, sections),
        effect,
        el('div', { class: 'fm-dialog-buttons' }, cancel, save));
    form.addEventListener('input', showEffect);
    form.addEventListener('change', showEffect);
    showEffect();
    const dialog = el('dialog', { class: 'fm-dialog fm-settings', 'aria-labelledby': headingId }, form);

    return new Promise((resolve) => {
        let answer = null;
        cancel.addEventListener('click', () => dialog.close());
        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            const next = collect(current, inputs);
            if (next.resetId && !(await confirmReset()))
                return;
            answer = next;
            dialog.close();
        });
        dialog.addEventListener('close', () => {
            dialog.remove();
            resolve(answer);
        });
        document.body.append(dialog);
        dialog.showModal();
        inputs.get('server').input.focus();
    });
}
