// Stand-in until the viewers arrive: a file opens in a new tab.
import { itemUrl } from './api.js';

export function openItem(ctx, item, siblings) {
    window.open(itemUrl(item.path), '_blank', 'noopener');
    return Promise.resolve();
}
