// What a new owner runs into in a day with the page: the skip link, a save
// after the session ended, errors that pile up, a full disk, folder
// downloads, quick steps through the history, items removed elsewhere, and
// the small things: focus, task lists, counts and sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import {
    base, shareName, useSignedInPage, openFolder, row, waitForRows, select, toolbarButton, openDialog, makeTree,
    onDisk, assertFileOnDisk, waitUntil, listing, keyField, launch, newContext, signIn, screenshot, createFolder,
} from './harness.mjs';

const folder = 'newcomer';
const folderPath = `${shareName}/${folder}`;
makeTree(folder, {
    'note.txt': 'first words\n', 'tasks.md': '# Week\n\n- [x] done\n- [ ] todo\n',
    'gone.txt': 'soon gone\n', 'gone too.txt': 'soon gone\n',
    'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c',
    'child/': '', 'child/inner.txt': 'inner\n',
    'album/': '', 'album/deep/': '', 'album/empty/': '',
});
const albumFiles = Object.fromEntries(Array.from({ length: 24 }, (_, i) => [`photo ${i}.txt`, `bytes of photo ${i}\n`.repeat(i + 1)]));
for (const [name, text] of Object.entries(albumFiles))
    fs.writeFileSync(onDisk(folder, 'album', name), text);
fs.writeFileSync(onDisk(folder, 'album', 'deep', 'inside.txt'), 'deep inside\n');
// Sparse: sizes the listing shows, never read.
function sparse(file, size) {
    fs.writeFileSync(file, '');
    fs.truncateSync(file, size);
}
makeTree(`${folder}/big`, { 'small.txt': 'x' });
sparse(onDisk(folder, 'big', 'huge.bin'), 1_300_000_000);
makeTree(`${folder}/many`, {});
for (let i = 0; i < 1000; ++i)
    fs.writeFileSync(onDisk(folder, 'many', `f${i}`), '');
makeTree(`${folder}/sized`, {});
sparse(onDisk(folder, 'sized', 'half-giga.bin'), 500_000_000);

const state = useSignedInPage(import.meta.filename);

function messages(page) {
    return page.locator('#fm-messages > .alert-danger');
}

async function openViewer(page, name) {
    await row(page, name).dblclick();
    const viewer = page.getByRole('dialog', { name: 'Viewer' });
    await viewer.waitFor();
    return viewer;
}

test('the skip link moves the focus to the files and leaves the address alone', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    const address = page.url();
    await page.locator('body').focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to the files');
    await page.keyboard.press('Enter');
    await waitUntil(() => page.evaluate(() => Boolean(document.activeElement.closest('#fm-listing'))), 'the focus in the files');
    assert.equal(page.url(), address);
    await waitForRows(page, ['note.txt']);
    assert.doesNotMatch(await listing(page).textContent(), /does not exist/);
});

test('a save after the session ended keeps the text, asks nothing, says how to go on; Ctrl+S saves after a new sign-in', async () => {
    // A context of its own: its session is ended here.
    const context = await newContext(state.browser);
    const page = await context.newPage();
    await signIn(page);
    await openFolder(page, folderPath);
    const viewer = await openViewer(page, 'note.txt');
    await viewer.getByRole('button', { name: 'Edit', exact: true }).click();
    const editor = viewer.getByRole('textbox', { name: 'Content' });
    await editor.fill('words kept across the sign-in\n');
    await page.evaluate(() => { window.notReloaded = true; });
    const prompts = [];
    page.on('dialog', (dialog) => {
        prompts.push(dialog.type());
        dialog.dismiss().catch(() => {});
    });
    await page.context().clearCookies();
    await viewer.getByRole('button', { name: 'Save', exact: true }).click();
    const told = viewer.getByRole('alert').filter({ hasText: 'The session ended' });
    await told.waitFor();
    assert.match(await told.textContent(), /not saved.*Sign in again.*Save again/);
    await screenshot(page, 'newcomer', 'session-ended-save');
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page was loaded anew');
    assert.deepEqual(prompts, []);
    assert.equal(await editor.inputValue(), 'words kept across the sign-in\n');

    const other = await page.context().newPage();
    await signIn(other);
    await other.close();
    await editor.press('Control+s');
    await assertFileOnDisk(onDisk(folder, 'note.txt'), Buffer.from('words kept across the sign-in\n'));
    assert.deepEqual(prompts, []);
    await context.close();
});

test('a full disk fails the upload in words, the total counts it not, and errors stay two, clear of the panel, going by themselves', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    // The box's answer to a PUT that runs out of space.
    await page.route('**/full.bin?jsonResponse=true', (route) => route.fulfill({
        status: 507, contentType: 'text/plain', body: 'The disk of this share is full.' }));
    await page.getByLabel('Choose files to upload').setInputFiles({ name: 'full.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(200 * 1024, 7) });
    const panel = page.getByRole('region', { name: 'Transfers' });
    const failed = panel.locator('.fm-transfer-failed', { hasText: 'full.bin' });
    await failed.waitFor();
    assert.match(await failed.textContent(), /disk of this share is full/);
    assert.equal(await failed.getByRole('button', { name: 'Cancel' }).count(), 0, 'a finished transfer offers Cancel');
    assert.equal(await panel.getByRole('button', { name: 'Cancel all' }).isVisible(), false);
    const total = await panel.locator('.fm-transfer-total').textContent();
    assert.match(total, /^Total0 B of 205 KB, 1 failed$/);
    const [value, max] = await panel.getByRole('progressbar', { name: 'Total' }).evaluate((bar) => [bar.value, bar.max]);
    assert.ok(value < max, `the total bar is full after a failure: ${value} of ${max}`);

    // Folders that are there already: each answer is an error of its own.
    const badName = (name) => createFolder(page, name);
    for (const name of ['child', 'album', 'big'])
        await badName(name);
    const newest = messages(page).filter({ hasText: 'A folder named big already exists' });
    await newest.waitFor();
    // The newest is held by the focus at once: on a busy machine the older
    // ones may already have gone by themselves.
    const held = await newest.elementHandle();
    await (await held.$('.btn-close')).focus();
    await screenshot(page, 'newcomer', 'errors-and-transfers');
    const shown = await messages(page).count();
    assert.ok(shown >= 1 && shown <= 2, `${shown} messages on screen`);
    const boxes = await messages(page).evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect().toJSON()));
    const panelBox = await panel.boundingBox();
    for (const box of boxes) {
        const apart = box.bottom <= panelBox.y || box.top >= panelBox.y + panelBox.height
            || box.right <= panelBox.x || box.left >= panelBox.x + panelBox.width;
        assert.ok(apart, `a message covers the Transfers panel: ${JSON.stringify(box)} over ${JSON.stringify(panelBox)}`);
    }
    // One made after it goes by itself, so the held one has outlived its
    // own time; it goes once the focus leaves it.
    await badName('many');
    const laterOne = messages(page).filter({ hasText: 'A folder named many already exists' });
    await laterOne.waitFor();
    const later = await laterOne.elementHandle();
    // The dialog took the focus for a moment; held again before its time is up.
    await (await held.$('.btn-close')).focus();
    const connected = (handle) => handle.evaluate((node) => node.isConnected);
    await waitUntil(async () => !(await connected(later)), 'the message not held to go by itself');
    assert.equal(await connected(held), true, 'a message holding the focus went');
    await page.evaluate(() => document.activeElement?.blur());
    await waitUntil(async () => !(await connected(held)), 'the released message to go');
    await page.unroute('**/full.bin?jsonResponse=true');
});

// A save-file picker that writes into the page's memory, as Chromium's
// writes to disk; the bytes are read back from window.savedArchive.
function pickerStandIn() {
    window.showSaveFilePicker = async ({ suggestedName }) => ({
        createWritable: async () => {
            const parts = [];
            return {
                write: async (bytes) => { parts.push(new Uint8Array(bytes)); },
                close: async () => {
                    const blob = new Blob(parts);
                    window.savedArchive = { name: suggestedName, bytes: [...new Uint8Array(await blob.arrayBuffer())] };
                },
                abort: async () => { window.savedArchive = { aborted: true }; },
            };
        },
    });
}

test('a folder downloads as one archive streamed to the picked file, several files fetched at once', async () => {
    const browser = await launch();
    try {
        const context = await newContext(browser);
        await context.addInitScript(pickerStandIn);
        const page = await context.newPage();
        await signIn(page);
        await openFolder(page, folderPath);
        // The first file is held until three more are asked for: fetched one
        // by one, the archive never ends.
        const held = [];
        let released = false;
        await page.route(`**/${shareName}/${folder}/album/**`, async (route) => {
            if (route.request().method() !== 'GET' || released)
                return route.continue();
            held.push(route);
            if (held.length >= 4) {
                released = true;
                for (const waiting of held)
                    await waiting.continue();
            }
        });
        await select(page, 'album');
        await toolbarButton(page, 'Download').click();
        await page.waitForFunction(() => window.savedArchive, null, { timeout: 60000 });
        const saved = await page.evaluate(() => window.savedArchive);
        assert.equal(saved.name, 'album.zip');
        const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'archive-')), 'album.zip');
        fs.writeFileSync(file, Buffer.from(saved.bytes));
        // Python's own reader checks every entry's CRC.
        const check = 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n'
            + 'print("\\n".join(sorted(z.namelist())))\nfor n in z.namelist():\n    sys.stderr.buffer.write(z.read(n) if not n.endswith("/") else b"")';
        const { stdout } = await promisify(execFile)('python3', ['-c', check, file]);
        const names = stdout.trim().split('\n');
        const expected = ['album/deep/inside.txt', 'album/empty/', ...Object.keys(albumFiles).map((name) => `album/${name}`)].sort();
        assert.deepEqual(names, expected);
        const { stdout: photo } = await promisify(execFile)('unzip', ['-p', file, 'album/photo 7.txt']);
        assert.equal(photo, albumFiles['photo 7.txt']);
        await page.getByRole('region', { name: 'Transfers' }).locator('.fm-transfer-done', { hasText: 'album.zip' }).waitFor();
    } finally {
        await browser.close();
    }
});

test('a folder too big to pack in memory is refused before a byte is fetched, in a sentence that says what to do', async () => {
    const browser = await launch();
    try {
        const context = await newContext(browser);
        // A browser that cannot write a stream to disk.
        await context.addInitScript(() => { delete window.showSaveFilePicker; });
        const page = await context.newPage();
        await signIn(page);
        await openFolder(page, folderPath);
        const fetched = [];
        page.on('request', (request) => {
            if (request.method() === 'GET' && request.url().includes(`/${folder}/big/`))
                fetched.push(request.url());
        });
        await select(page, 'big');
        await toolbarButton(page, 'Download').click();
        const refused = page.locator('#fm-messages > .alert-danger', { hasText: 'too much for this browser to pack' });
        await refused.waitFor();
        assert.match(await refused.textContent(), /1\.3 GB.*one by one/);
        assert.deepEqual(fetched, []);
        assert.equal(await page.getByRole('region', { name: 'Transfers' }).count(), 0);
    } finally {
        await browser.close();
    }
});

test('to the parent and back at once: the folder shown follows the address', async () => {
    const { page } = state;
    await openFolder(page, `${folderPath}/child`);
    await waitForRows(page, ['inner.txt']);
    // The parent's listing is held until the page went back to the child.
    let release;
    const parentListed = new Promise((resolve) => { release = resolve; });
    let asked;
    const parentAsked = new Promise((resolve) => { asked = resolve; });
    const parentUrl = `${base}/${shareName}/${folder}`;
    const isParent = (url) => url.href === parentUrl;
    await page.route(isParent, async (route) => {
        asked();
        await parentListed;
        await route.continue();
    });
    try {
        await toolbarButton(page, 'Up').click();
        await parentAsked;
        const childAgain = page.waitForResponse((response) => response.url().endsWith(`/${folder}/child`));
        await page.goBack();
        await childAgain;
        const parentDone = page.waitForResponse((response) => response.url() === parentUrl);
        release();
        await parentDone;
    } finally {
        release();
        await page.unroute(isParent);
    }
    await page.locator('[role="grid"][aria-label="Files"][aria-busy="false"]').waitFor({ state: 'attached' });
    assert.match(page.url(), /\/child$/);
    await waitForRows(page, ['inner.txt']);
    assert.equal(await row(page, 'note.txt').count(), 0, 'the parent is shown while the address names the child');
});

test('a file removed elsewhere: opening it or renaming it says it is gone and lists the folder anew', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await waitForRows(page, ['gone.txt', 'gone too.txt']);
    fs.rmSync(onDisk(folder, 'gone.txt'));

    const viewer = await openViewer(page, 'gone.txt');
    await viewer.getByRole('alert').filter({ hasText: '"gone.txt" is gone' }).waitFor();
    assert.equal(await viewer.locator('.fm-viewer-body').getByRole('link', { name: 'Download' }).count(), 0);
    await viewer.getByRole('button', { name: 'Close', exact: true }).click();
    await row(page, 'gone.txt').waitFor({ state: 'detached' });

    await select(page, 'gone too.txt');
    fs.rmSync(onDisk(folder, 'gone too.txt'));
    await toolbarButton(page, 'Rename').click();
    const dialog = openDialog(page);
    await dialog.getByLabel('Name').fill('renamed.txt');
    await dialog.getByRole('button', { name: 'Rename', exact: true }).click();
    await messages(page).filter({ hasText: 'That item is gone' }).waitFor();
    await row(page, 'gone too.txt').waitFor({ state: 'detached' });
});

test('after Remove the focus is on the entry that took the removed one\'s place', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await select(page, 'b.txt');
    await page.keyboard.press('Delete');
    await openDialog(page).getByRole('button', { name: 'Remove', exact: true }).click();
    await row(page, 'b.txt').waitFor({ state: 'detached' });
    await waitUntil(() => page.evaluate(() => document.activeElement?.dataset?.name === 'c.txt'), 'the focus on c.txt');
});

test('a Markdown task list keeps its boxes, ticked as written and not editable', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    const viewer = await openViewer(page, 'tasks.md');
    const boxes = viewer.locator('.fm-markdown input[type="checkbox"]');
    await boxes.first().waitFor();
    assert.equal(await boxes.count(), 2);
    assert.deepEqual(await boxes.evaluateAll((nodes) => nodes.map((n) => [n.checked, n.disabled])), [[true, true], [false, true]]);
    await screenshot(page, 'newcomer', 'task-list');
    await viewer.getByRole('button', { name: 'Close', exact: true }).click();
});

test('the sign-in page starts with the focus in the key field', async () => {
    const browser = await launch();
    try {
        const page = await (await newContext(browser)).newPage();
        await page.goto(`${base}/`);
        await keyField(page).waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.name), 'key');
    } finally {
        await browser.close();
    }
});

const shownFigures = [
    { where: 'many', text: '1,000 items', what: 'a count with its thousands separator' },
    { where: 'sized', text: '500 MB', what: 'a size in the units its label says' },
];
for (const { where, text, what } of shownFigures) {
    test(`the page shows ${what}`, async () => {
        const { page } = state;
        await openFolder(page, `${folderPath}/${where}`);
        await page.getByText(text, { exact: true }).first().waitFor();
    });
}
