// Publishing one item under a public link, with an optional expiry date,
// copying the link and withdrawing it.
import { el } from './dom.js';

let counter = 0;

// The box answers a path ("/shared/<token>"); a link to hand on needs the host.
export function absoluteLink(link) {
    if (!link)
        return '';
    return /^[a-z][a-z0-9+.-]*:/i.test(link) ? link : location.origin + (link.startsWith('/') ? '' : '/') + link;
}

// The link data the tree stores: the expiry flag and moment. The link
// stays valid through the whole chosen day.
export function linkDataFor(date) {
    return date ? { setExpires: true, expires: `${date}T23:59:59` } : { setExpires: false, expires: '' };
}

// "yyyy-MM-dd..." of a stored expiry, "" when there is none.
function storedExpiry(item) {
    const value = item.linkData?.expires;
    return typeof value === 'string' && /^\d{4}-\d{2}-\d{2}/.test(value) ? value.slice(0, 10) : '';
}

async function copyText(input, ctx) {
    try {
        await navigator.clipboard.writeText(input.value);
    } catch {
        input.focus();
        input.select();
        if (!document.execCommand('copy')) {
            ctx.dialogs.showError('The link could not be copied; select it and copy it by hand.');
            return;
        }
    }
    ctx.dialogs.notify('Link copied');
}

export function shareDialog(ctx, item) {
    const id = ++counter;
    const headingId = `share-title-${id}`;
    const expires = el('input', { id: `share-expires-${id}`, type: 'date', class: 'form-control', value: storedExpiry(item),
        min: new Date().toISOString().slice(0, 10) });
    const linkInput = el('input', { id: `share-link-${id}`, type: 'text', class: 'form-control', readonly: true });
    const linkBox = el('div', { class: 'fm-share-link', hidden: true },
        el('label', { for: linkInput.id, class: 'form-label' }, 'Public link'),
        el('div', { class: 'input-group' }, linkInput,
            el('button', { type: 'button', class: 'btn btn-outline-primary', onclick: () => copyText(linkInput, ctx) }, 'Copy link')));
    const status = el('p', { class: 'fm-share-status', role: 'status' });
    const publish = el('button', { type: 'submit', class: 'btn btn-primary' }, 'Publish');
    const withdraw = el('button', { type: 'button', class: 'btn btn-outline-danger', hidden: true }, 'Withdraw link');
    const close = el('button', { type: 'button', class: 'btn btn-secondary' }, 'Close');
    const form = el('form', { method: 'dialog', class: 'fm-dialog-form' },
        el('h2', { id: headingId, class: 'h5' }, 'Share ', el('span', { class: 'fm-share-name' }, item.name)),
        el('div', { class: 'mb-3' },
            el('label', { for: expires.id, class: 'form-label' }, 'Expires'), expires,
            el('div', { class: 'form-text' }, 'Leave empty for a link that does not expire.')),
        linkBox, status,
        el('div', { class: 'fm-dialog-buttons' }, withdraw, close, publish));
    const dialog = el('dialog', { class: 'fm-dialog fm-share', 'aria-labelledby': headingId }, form);
    let changed = false;

    const showLink = (link) => {
        linkInput.value = absoluteLink(link);
        linkBox.hidden = !link;
        withdraw.hidden = !link;
        status.textContent = link ? 'Anyone with this link can open the item.' : 'The item is not published.';
    };
    showLink(item.link);

    const busy = async (work) => {
        for (const button of [publish, withdraw])
            button.disabled = true;
        try {
            await work();
            changed = true;
        } catch (error) {
            ctx.dialogs.showError(error.message || String(error));
        } finally {
            publish.disabled = false;
            withdraw.disabled = false;
        }
    };

    form.addEventListener('submit', (event) => {
        event.preventDefault();
        busy(async () => {
            const link = await ctx.api.shareByLink(item.path, linkDataFor(expires.value));
            if (!link)
                throw new Error('The box made no public link for this item.');
            showLink(link);
            linkInput.focus();
            linkInput.select();
        });
    });
    withdraw.addEventListener('click', () => busy(async () => {
        await ctx.api.unshareByLink(item.path);
        showLink('');
        publish.focus();
    }));
    close.addEventListener('click', () => dialog.close());

    return new Promise((resolve) => {
        dialog.addEventListener('close', async () => {
            dialog.remove();
            if (changed)
                await ctx.refresh({ select: [item.name] });
            resolve();
        });
        document.body.append(dialog);
        dialog.showModal();
        (item.link ? linkInput : expires).focus();
    });
}
