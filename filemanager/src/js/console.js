// The device console of the device page: the cloud connection's state, the
// storage id, the live log, the settings and the shares, through the object
// "backend" of the service's WebChannel on the console port. Qt's own client
// script speaks the channel; a dropped console is opened again, waiting
// longer after each failure.
import { el, clear } from './dom.js';
import { LogView } from './consolelog.js';
import { settingsDialog } from './consolesettings.js';

// By the service's state numbers.
export const kStateNames = ['Disconnected', 'Authorization', 'Connecting', 'ConnectionError', 'AuthorizationError', 'Connected'];
export const kConnected = 5;
// Status texts that only repeat what the state says.
const kPlainMessages = new Set(['', 'Offline', 'Online', 'Disconnected', 'Disconnected.', 'Connecting...']);
const kChannelScript = '/qwebchannel/qwebchannel.js';
const kRetryFirstMs = 1000;
const kRetryMaxMs = 30000;
// The tree's folder of published items is no share.
const kPublishedFolder = 'shared';

let channelScript = null;

// Qt's script is a classic one that defines QWebChannel globally; it is
// loaded once, from the box itself, as the page's policy wants.
function loadChannelScript() {
    if (window.QWebChannel)
        return Promise.resolve(window.QWebChannel);
    channelScript ??= new Promise((resolve, reject) => {
        const script = el('script', { src: kChannelScript });
        script.addEventListener('load', () => resolve(window.QWebChannel));
        script.addEventListener('error', () => {
            channelScript = null;
            script.remove();
            reject(new Error('The console script could not be loaded.'));
        });
        document.head.append(script);
    });
    return channelScript;
}

export function consoleUrl(pageLocation, port) {
    const scheme = pageLocation.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${pageLocation.hostname}:${port}`;
}

export function stateName(state) {
    return kStateNames[state] ?? `State ${state}`;
}

// The state as a person reads it; an error state carries its reason.
export function stateSentence(state, message) {
    const reason = kPlainMessages.has(message ?? '') ? '' : String(message);
    switch (state) {
    case 0: return 'Cloud link off';
    case 1: return 'Signing in…';
    case 2: return 'Connecting to the cloud…';
    case 3: return reason ? `Could not connect: ${reason}` : 'Could not connect to the cloud';
    case 4: return reason ? `Could not sign in: ${reason}` : 'Could not sign in';
    case 5: return 'Connected to the cloud';
    default: return `Cloud state ${state}`;
    }
}

// What the status text adds to the sentence: a sign-in's progress, or the
// failure a retry follows.
function stateDetail(state, message) {
    if (state !== 1 && state !== 2)
        return '';
    return kPlainMessages.has(message ?? '') ? '' : String(message);
}

// One console connection at a time: attached(backend) when the channel is
// up, detached() when it went, refused() when it never came up; then it
// tries again after a back-off.
class ConsoleLink {
    constructor(url, { attached, detached, refused }) {
        this.url = url;
        this.attached = attached;
        this.detached = detached;
        this.refused = refused;
        this.retryMs = kRetryFirstMs;
        this.socket = null;
        this.timer = 0;
    }

    async open() {
        this.timer = 0;
        let QWebChannel;
        try {
            QWebChannel = await loadChannelScript();
        } catch (error) {
            console.warn(error.message);
            this.retry();
            return;
        }
        const socket = new WebSocket(this.url);
        this.socket = socket;
        let up = false;
        socket.addEventListener('open', () => {
            // The channel takes the socket's onmessage for itself.
            new QWebChannel(socket, (channel) => {
                if (this.socket !== socket)
                    return;
                const backend = channel.objects.backend;
                if (!backend) {
                    socket.close();
                    return;
                }
                up = true;
                this.retryMs = kRetryFirstMs;
                this.attached(backend);
            });
        });
        socket.addEventListener('close', () => {
            if (this.socket !== socket)
                return;
            this.socket = null;
            if (up)
                this.detached();
            else
                this.refused?.();
            this.retry();
        });
    }

    retry() {
        if (this.timer)
            return;
        this.timer = setTimeout(() => this.open(), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, kRetryMaxMs);
    }
}

function fact(label, value) {
    return [el('dt', {}, label), el('dd', {}, value)];
}

class DeviceConsole {
    constructor(ctx, panel, headerEnd) {
        this.ctx = ctx;
        this.panel = panel;
        this.backend = null;
        this.settings = {};
        this.state = null;
        this.shareRequest = 0;
        // The tree root's shares as last listed, and each one's folder as the
        // backend tells it (remote folders have none).
        this.listed = [];
        this.sharePaths = {};
        this.log = new LogView();

        this.stateDot = el('span', { class: 'fm-state-dot', 'aria-hidden': 'true' });
        this.stateText = el('span', { class: 'fm-state-name' }, 'Console offline');
        this.indicator = el('span', { class: 'fm-cloud-state', role: 'status', 'aria-label': 'Cloud state', dataset: { state: 'offline' } },
            this.stateDot, this.stateText);
        this.toggle = el('button', { type: 'button', class: 'btn fm-tool fm-console-toggle', 'aria-expanded': 'false',
            'aria-controls': panel.id, 'aria-label': 'Device console', title: 'Device console',
            onclick: () => this.setOpen(panel.hidden) }, 'Console');
        headerEnd.prepend(this.indicator, this.toggle);

        this.message = el('span', { class: 'fm-console-message' });
        this.storageId = el('span', {}, '');
        this.validTo = el('span', {}, '');
        this.settingsButton = el('button', { type: 'button', class: 'btn btn-sm btn-outline-primary', disabled: true,
            onclick: () => this.editSettings() }, 'Settings');
        this.shareList = el('ul', { class: 'fm-console-shares', 'aria-label': 'Shares' });
        this.sharePath = el('input', { id: 'fm-console-share', type: 'text', class: 'form-control form-control-sm', required: true,
            autocomplete: 'off', spellcheck: false, placeholder: '/media/usb/photos or photos:/media/usb/photos' });
        this.addButton = el('button', { type: 'submit', class: 'btn btn-sm btn-outline-primary', disabled: true }, 'Add share');
        this.pauseButton = el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', 'aria-pressed': 'false',
            onclick: () => this.setPaused(!this.log.paused) }, 'Pause log');
        this.render();
    }

    render() {
        // The box keeps a share added here in memory only; the configuration
        // file's shares are the lasting ones.
        const addForm = el('form', { class: 'fm-console-add', onsubmit: (event) => this.addShare(event) },
            el('label', { for: this.sharePath.id, class: 'form-label' }, 'Folder to share'),
            el('div', { class: 'input-group input-group-sm' }, this.sharePath, this.addButton),
            el('p', { id: 'fm-console-share-note', class: 'fm-console-note' },
                'A share added here lasts until the box restarts.'));
        this.sharePath.setAttribute('aria-describedby', 'fm-console-share-note');
        this.panel.append(
            el('div', { class: 'fm-console-head' },
                el('h2', { class: 'h6' }, 'Device console'),
                el('div', { class: 'fm-console-actions' }, this.settingsButton,
                    el('button', { type: 'button', class: 'btn-close', 'aria-label': 'Close the console', onclick: () => this.setOpen(false) }))),
            el('div', { class: 'fm-console-body' },
                el('section', { class: 'fm-console-part', 'aria-label': 'Cloud' },
                    el('dl', { class: 'fm-console-facts' },
                        fact('Cloud', this.message), fact('Storage id', this.storageId), fact('Valid to', this.validTo))),
                el('section', { class: 'fm-console-part', 'aria-label': 'Shares' },
                    el('h3', { class: 'h6' }, 'Shares'), this.shareList, addForm),
                el('section', { class: 'fm-console-part fm-console-logpart', 'aria-label': 'Log' },
                    el('div', { class: 'fm-console-loghead' }, el('h3', { class: 'h6' }, 'Log'), this.log.note,
                        this.pauseButton,
                        el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', onclick: () => this.log.clear() }, 'Clear log')),
                    this.log.node)));
    }

    setOpen(open) {
        this.panel.hidden = !open;
        this.toggle.setAttribute('aria-expanded', String(open));
        if (open)
            this.listShares();
    }

    setPaused(paused) {
        this.log.setPaused(paused);
        this.pauseButton.setAttribute('aria-pressed', String(paused));
    }

    attach(backend) {
        this.backend = backend;
        this.showState(backend.state, backend.statusMessage);
        this.takeSettings(backend.settings);
        backend.stateChanged.connect((state, message) => this.showState(state, message));
        backend.storageIdChanged.connect((storageId, validTo) => this.showStorageId(storageId, validTo));
        // The notify of "settings": the channel has the new value by now.
        backend.settingsChanged.connect(() => this.takeSettings(backend.settings));
        backend.log.connect((line) => this.log.add(line));
        backend.shareAdded.connect((name) => this.sharesChanged(name, true));
        backend.shareRemoved.connect((name) => this.sharesChanged(name, false));
        this.takeSharePaths(backend.shares);
        // The notify of "shares": the channel has the new value by now. A
        // backend without the folders still lists the names.
        backend.sharesChanged?.connect(() => {
            this.takeSharePaths(backend.shares);
            this.showShares();
        });
        this.settingsButton.disabled = false;
        this.addButton.disabled = false;
        this.listShares();
    }

    detach() {
        this.backend = null;
        this.takeSharePaths({});
        this.settingsButton.disabled = true;
        this.addButton.disabled = true;
        this.indicator.dataset.state = 'offline';
        this.stateText.textContent = 'Console offline';
        this.message.textContent = 'The console is not connected; it tries again shortly.';
        this.listShares();
        this.checkSession();
    }

    // A box that restarted has forgotten every session: say that, not only
    // that the console is gone.
    async checkSession() {
        try {
            await this.ctx.api.call('', { action: 'list', path: '/' }, { keepPage: true });
        } catch (error) {
            if (!error.sessionEnded || this.backend)
                return;
            this.indicator.dataset.state = 'signedout';
            this.stateText.textContent = 'Signed out: reload the page to sign in again';
            this.message.textContent = 'The box ended this session (it may have restarted). Reload the page to sign in again.';
        }
    }

    showState(state, message) {
        this.state = state;
        const sentence = stateSentence(state, message);
        const detail = stateDetail(state, message);
        this.indicator.dataset.state = stateName(state);
        this.stateText.textContent = sentence;
        this.indicator.title = detail || sentence;
        this.message.textContent = detail ? `${sentence} (${detail})` : sentence;
    }

    showStorageId(storageId, validTo) {
        this.storageId.textContent = storageId || '(none)';
        this.validTo.textContent = validTo || '(unknown)';
    }

    takeSettings(value) {
        this.settings = value && typeof value === 'object' ? { ...value } : {};
        this.showStorageId(this.settings.storageId, this.settings.validTo);
        // The page's image preferences follow the device's.
        if (typeof this.settings.downscaleImages === 'boolean')
            this.ctx.settings.downscaleImages = this.settings.downscaleImages;
        if (Number(this.settings.scaleTo) > 0)
            this.ctx.settings.scaleTo = Number(this.settings.scaleTo);
    }

    takeSharePaths(value) {
        this.sharePaths = value && typeof value === 'object' ? { ...value } : {};
    }

    async editSettings() {
        const next = await settingsDialog(this.settings, {
            connected: () => this.state === kConnected,
            confirmReset: () => this.ctx.dialogs.confirmDialog({
                title: 'Enrol the device again?',
                text: 'The device forgets its identity and signs in to the cloud anew; its public links stop working.',
                ok: 'Enrol again', danger: true,
            }),
        });
        if (!next)
            return;
        if (!this.backend) {
            this.ctx.dialogs.showError('The console is not connected: the settings were not saved.');
            return;
        }
        this.backend.settings = next;
        // The box's own copy comes later, with the channel's next update:
        // until then the dialog opens with what was written.
        this.takeSettings({ ...next, password: '', proxyPassword: '', resetId: false });
        this.ctx.dialogs.notify('Settings saved');
    }

    addShare(event) {
        event.preventDefault();
        const share = this.sharePath.value.trim();
        if (!share || !this.backend)
            return;
        this.backend.requestAddShare(share);
        this.sharePath.value = '';
    }

    async removeShare(name) {
        const sure = await this.ctx.dialogs.confirmDialog({
            title: `Stop sharing "${name}"?`,
            text: 'The folder stays on the disk; it is no longer offered here or to the cloud.',
            ok: 'Stop sharing', danger: true,
        });
        if (sure && this.backend)
            this.backend.requestRemoveShare(name);
    }

    // A share added or removed anywhere (here, the control socket, the cloud)
    // shows in the tree at once.
    sharesChanged(name, added) {
        this.ctx.dialogs.notify(added ? `Share "${name}" added` : `Share "${name}" removed`);
        const current = this.ctx.currentPath();
        if (current === '')
            this.ctx.refresh();
        else if (!added && current.split('/')[0] === name)
            this.ctx.navigate('');
        this.listShares();
    }

    async listShares() {
        if (this.panel.hidden)
            return;
        const mine = ++this.shareRequest;
        let shares = [];
        try {
            shares = (await this.ctx.api.list('')).list.filter((item) => item.name !== kPublishedFolder);
        } catch (error) {
            console.warn(error);
        }
        if (mine !== this.shareRequest)
            return;
        this.listed = shares;
        this.showShares();
    }

    showShares() {
        clear(this.shareList);
        if (!this.listed.length)
            this.shareList.append(el('li', { class: 'fm-console-none' }, 'No shares'));
        for (const share of this.listed) {
            const path = Object.hasOwn(this.sharePaths, share.name) ? String(this.sharePaths[share.name]) : '';
            this.shareList.append(el('li', {},
                el('span', { class: 'fm-console-share-text' },
                    el('span', { class: 'fm-console-share-name' }, share.name),
                    path ? el('span', { class: 'fm-console-share-path', title: path }, path) : null),
                el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger', disabled: !this.backend,
                    'aria-label': `Remove share ${share.name}`, onclick: () => this.removeShare(share.name) }, 'Remove')));
        }
    }
}

// Only the device page has a console; a public-link page has no session for it.
export function startConsole(ctx) {
    const panel = document.getElementById('fm-console');
    const headerEnd = document.getElementById('fm-header-end');
    if (ctx.settings.public || !panel || !headerEnd)
        return null;
    const deviceConsole = new DeviceConsole(ctx, panel, headerEnd);
    const link = new ConsoleLink(consoleUrl(location, ctx.settings.wsPort), {
        attached: (backend) => deviceConsole.attach(backend),
        detached: () => deviceConsole.detach(),
        refused: () => deviceConsole.checkSession(),
    });
    link.open();
    return deviceConsole;
}
