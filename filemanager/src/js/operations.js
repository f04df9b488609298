// The changes a user makes to the tree: new folder, rename, copy, move,
// remove. Each asks first, sends one call, shows the box's own error text,
// then re-lists and selects what the change produced.
import { joinPath, parentPath, stem } from './paths.js';
import { pickFolder } from './folderpicker.js';
import { isGone, kUnconfirmedSentence } from './errors.js';

const MAX_NAMES_SHOWN = 5;

// A name the box can store as one path element.
function nameProblem(name) {
    if (!name.trim())
        return 'The name is empty.';
    if (name.includes('/'))
        return 'A name cannot contain "/".';
    if (name === '.' || name === '..')
        return 'That name is reserved.';
    return '';
}

async function askName(ctx, options) {
    const name = await ctx.dialogs.promptDialog({ ...options, check: nameProblem });
    return name === null ? null : name.trim();
}

// Runs a call; on failure shows the server's text and resolves false. An
// item removed elsewhere is gone from the listing too. A change the disk
// did not confirm is done, and said so.
async function attempt(ctx, work) {
    try {
        const answer = await work();
        if (answer?.result?.synced === false)
            ctx.dialogs.showError(kUnconfirmedSentence);
        return true;
    } catch (error) {
        ctx.dialogs.showError(error.message || String(error));
        if (isGone(error))
            await ctx.refresh();
        return false;
    }
}

export function describeItems(items) {
    if (items.length === 1)
        return items[0].name;
    const shown = items.slice(0, MAX_NAMES_SHOWN).map((item) => item.name).join(', ');
    return `${items.length} items: ${shown}${items.length > MAX_NAMES_SHOWN ? ', …' : ''}`;
}

export async function newFolder(ctx) {
    const name = await askName(ctx, { title: 'New folder', label: 'Name', ok: 'Create' });
    if (name === null)
        return;
    if (await attempt(ctx, () => ctx.api.createFolder(joinPath(ctx.currentPath(), name))))
        await ctx.refresh({ select: [name] });
}

export async function rename(ctx, item) {
    const name = await askName(ctx, { title: 'Rename', label: 'Name', ok: 'Rename', value: item.name, selectStem: true });
    if (name === null || name === item.name)
        return;
    if (await attempt(ctx, () => ctx.api.rename(item.path, joinPath(parentPath(item.path), name))))
        await ctx.refresh({ select: [name] });
}

export async function remove(ctx, items) {
    if (!items.length)
        return;
    const sure = await ctx.dialogs.confirmDialog({
        title: 'Remove',
        text: [`Remove ${describeItems(items)}?`, 'This cannot be undone.'],
        ok: 'Remove',
        danger: true,
    });
    if (!sure)
        return;
    await attempt(ctx, () => ctx.api.remove(items.map((item) => item.path)));
    // Items before a failing one are gone even when the call failed. The
    // focus goes on to the entry that took the removed one's place.
    await ctx.refresh({ select: [], focus: true });
}

export async function copy(ctx, items) {
    return transfer(ctx, items, { title: `Copy ${describeItems(items)} to`, ok: 'Copy here', copying: true });
}

export async function move(ctx, items) {
    return transfer(ctx, items, { title: `Move ${describeItems(items)} to`, ok: 'Move here', copying: false });
}

async function transfer(ctx, items, { title, ok, copying }) {
    if (!items.length)
        return;
    const here = ctx.currentPath();
    const target = await pickFolder({ title, ok, start: here });
    if (target === null)
        return;
    const sameFolder = target === parentPath(items[0].path) || target === here;
    if (!copying && sameFolder)
        return; // moving into the same folder changes nothing
    let singleFilename;
    if (copying && items.length === 1) {
        singleFilename = items[0].name;
        if (sameFolder) {
            const name = await askName(ctx, { title: 'Copy as', label: 'Name', ok: 'Copy here', value: copyName(items[0].name), selectStem: true });
            if (name === null)
                return;
            singleFilename = name;
        }
    }
    const paths = items.map((item) => item.path);
    const done = await attempt(ctx, () => (copying ? ctx.api.copy(paths, target, singleFilename) : ctx.api.move(paths, target)));
    const selected = target === here && singleFilename ? [singleFilename] : copying ? items.map((item) => item.name) : [];
    await ctx.refresh({ select: done ? selected : [] });
}

// "report.pdf" -> "report copy.pdf"
function copyName(name) {
    const base = stem(name);
    return `${base} copy${name.slice(base.length)}`;
}
