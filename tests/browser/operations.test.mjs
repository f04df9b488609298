// Rename, copy, move, remove and new folder through the dialogs, each
// checked in the share on disk; the server's refusal shown as an alert.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
    shareName, useSignedInPage, openFolder, row, waitForRows, select, toolbarButton, openDialog, makeTree,
    onDisk, assertFileOnDisk, assertGone, waitUntil,
} from './harness.mjs';

const folder = 'operations';
const folderPath = `${shareName}/${folder}`;
const content = {
    rename: Buffer.from('to be renamed\n'),
    copy: Buffer.from('to be copied\n'),
    move: Buffer.from('to be moved\n'),
    remove: Buffer.from('to be removed\n'),
};
makeTree(folder, {
    'old name.txt': content.rename, 'copied.txt': content.copy, 'moved.txt': content.move,
    'removed.txt': content.remove, 'kept.txt': content.remove, 'unconfirmed.txt': content.rename, 'copies/': '', 'moves/': '', 'existing/': '',
});

const state = useSignedInPage(import.meta.filename);

async function startOn(page, name, button) {
    await openFolder(page, folderPath);
    await select(page, name);
    await toolbarButton(page, button).click();
    return openDialog(page);
}

test('Rename gives the file its new name on disk', async () => {
    const { page } = state;
    const dialog = await startOn(page, 'old name.txt', 'Rename');
    await dialog.getByLabel('Name').fill('new name.txt');
    await dialog.getByRole('button', { name: 'Rename', exact: true }).click();
    await waitForRows(page, ['new name.txt']);
    await assertFileOnDisk(onDisk(folder, 'new name.txt'), content.rename);
    await assertGone(onDisk(folder, 'old name.txt'));
    assert.equal(await row(page, 'old name.txt').count(), 0);
});

// The box's answer to a rename whose folder sync failed (made here from the
// real answer): done, and said so, not shown as a failure.
test('A rename the disk did not confirm is done and says so', async () => {
    const { page } = state;
    const url = (target) => target.pathname.endsWith('/unconfirmed.txt');
    await page.route(url, async (route) => {
        if (route.request().method() !== 'POST')
            return route.fallback();
        const response = await route.fetch();
        const answer = await response.json();
        answer.result = { ...answer.result, synced: false, message: 'Done, but the disk did not confirm it: unconfirmed.txt' };
        await route.fulfill({ response, json: answer });
    });
    try {
        const dialog = await startOn(page, 'unconfirmed.txt', 'Rename');
        await dialog.getByLabel('Name').fill('confirmed later.txt');
        await dialog.getByRole('button', { name: 'Rename', exact: true }).click();
        await waitForRows(page, ['confirmed later.txt']);
        await page.locator('#fm-messages > .alert').filter({ hasText: 'the disk did not confirm it' }).waitFor();
        await assertFileOnDisk(onDisk(folder, 'confirmed later.txt'), content.rename);
    } finally {
        await page.unroute(url);
    }
});

const transfers = [
    { button: 'Copy', confirm: 'Copy here', name: 'copied.txt', into: 'copies', stays: true },
    { button: 'Move', confirm: 'Move here', name: 'moved.txt', into: 'moves', stays: false },
];
for (const { button, confirm, name, into, stays } of transfers) {
    test(`${button} puts the file into the folder picked${stays ? ' and keeps it' : ' and takes it away'}`, async () => {
        const { page } = state;
        const dialog = await startOn(page, name, button);
        await dialog.getByText(into, { exact: true }).click();
        await dialog.getByRole('button', { name: confirm, exact: true }).click();
        await assertFileOnDisk(onDisk(folder, into, name), content[stays ? 'copy' : 'move']);
        if (stays) {
            assert.ok(fs.readFileSync(onDisk(folder, name)).equals(content.copy), 'the original changed');
        } else {
            await assertGone(onDisk(folder, name));
            await waitUntil(async () => (await row(page, name).count()) === 0, `${name} to leave the listing`);
        }
    });
}

test('Remove takes the file off the disk after the question', async () => {
    const { page } = state;
    const dialog = await startOn(page, 'removed.txt', 'Remove');
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await assertGone(onDisk(folder, 'removed.txt'));
    await waitUntil(async () => (await row(page, 'removed.txt').count()) === 0, 'removed.txt to leave the listing');
});

async function newFolder(page, name) {
    await openFolder(page, folderPath);
    await toolbarButton(page, 'New folder').click();
    const dialog = openDialog(page);
    await dialog.getByLabel('Name').fill(name);
    await dialog.getByRole('button', { name: 'Create', exact: true }).click();
}

test('New folder makes the folder on disk', async () => {
    const { page } = state;
    await newFolder(page, 'made here');
    await waitForRows(page, ['made here']);
    assert.ok(fs.statSync(onDisk(folder, 'made here')).isDirectory());
});

test('the server refusing a folder that exists shows the page\'s own sentence, not the server\'s internal text', async () => {
    const { page } = state;
    await newFolder(page, 'existing');
    const alert = page.getByRole('alert').filter({ hasText: 'A folder named existing already exists' });
    await alert.waitFor();
    assert.doesNotMatch(await alert.textContent(), /boo-boo|Directory already exists|box said/);
});

test('Delete opens the question on Cancel: Delete then Enter removes nothing', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await select(page, 'kept.txt');
    await page.keyboard.press('Delete');
    const dialog = openDialog(page);
    await dialog.getByRole('heading', { name: 'Remove' }).waitFor();
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    assert.equal(focused, 'Cancel');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    // A later change of the same page reaches the disk after any remove would have.
    await newFolder(page, 'after the question');
    await waitForRows(page, ['after the question']);
    assert.ok(fs.existsSync(onDisk(folder, 'kept.txt')), 'kept.txt was removed');
    assert.equal(await row(page, 'kept.txt').count(), 1);
});
