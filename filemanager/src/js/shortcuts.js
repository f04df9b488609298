// The keys of the page, shown on "?" or from the header's button. The table
// is a view template of ours, not text from the box's files.
import shortcutsTemplate from '../templates/shortcuts.html';
import { chooseDialog } from './dialogs.js';

export function showShortcuts() {
    const holder = document.createElement('div');
    holder.innerHTML = shortcutsTemplate;
    return chooseDialog({ title: 'Keyboard shortcuts', text: [], body: [holder], buttons: ['Close'] });
}
