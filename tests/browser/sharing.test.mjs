// A public link made in the share dialog, opened without a session, listed
// under "shared" and withdrawn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    base, shareName, useSignedInPage, openFolder, row, select, toolbarButton, openDialog, makeTree, waitUntil,
    newContext,
} from './harness.mjs';

const folder = 'sharing';
const published = 'published.txt';
const bytes = Buffer.from('for everyone with the link\n');
makeTree(folder, { [published]: bytes, 'private.txt': 'not shared\n' });

const state = useSignedInPage(import.meta.filename);

async function shareDialogOf(page, treePath, name) {
    await openFolder(page, treePath);
    await select(page, name);
    await toolbarButton(page, 'Share').click();
    return openDialog(page);
}

async function publicLink(dialog) {
    const field = dialog.getByLabel('Public link');
    let link = '';
    await waitUntil(async () => (link = await field.inputValue()) !== '', 'the public link');
    return new URL(link, base);
}

// What a visitor without a session gets for the link: the file's bytes, or
// the page of the link.
async function visit(link) {
    const context = await newContext(state.browser);
    try {
        assert.equal((await context.cookies()).length, 0);
        const reply = await context.request.get(link.href);
        return { status: reply.status(), type: reply.headers()['content-type'] ?? '', body: await reply.body() };
    } finally {
        await context.close();
    }
}

test('Publish makes a link that opens without a session; "shared" lists it until it is withdrawn', async () => {
    const { page } = state;
    let dialog = await shareDialogOf(page, `${shareName}/${folder}`, published);
    await dialog.getByRole('button', { name: 'Publish', exact: true }).click();
    const link = await publicLink(dialog);
    assert.match(link.pathname, /^\/shared\/./);
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();

    const visitor = await visit(link);
    assert.equal(visitor.status, 200);
    if (!visitor.body.equals(bytes))
        assert.match(visitor.type, /^text\/html/, 'neither the file nor a page');

    dialog = await shareDialogOf(page, 'shared', published);
    assert.equal(await row(page, 'private.txt').count(), 0, 'an unpublished file under "shared"');
    assert.equal((await publicLink(dialog)).href, link.href);
    await dialog.getByRole('button', { name: 'Withdraw link', exact: true }).click();
    // Done when the dialog says so: leaving the page sooner would drop the request.
    await dialog.getByText('The item is not published.').waitFor();
    await openFolder(page, 'shared');
    await waitUntil(async () => (await row(page, published).count()) === 0, `${published} to leave "shared"`);
});
