// Stand-in until the zip download arrives: one file at a time.
import { itemUrl } from './api.js';

export function downloadItems(ctx, items) {
    const file = items.find((item) => item.type !== 'dir');
    if (!file) {
        ctx.dialogs.showError('Folders can be downloaded once the transfer module is in place.');
        return Promise.resolve();
    }
    location.assign(`${itemUrl(file.path)}?saveAs`);
    return Promise.resolve();
}
