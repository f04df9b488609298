// Uploads through the file input and by a drop, and a download, each
// compared byte for byte with the share on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import {
    shareName, useSignedInPage, openFolder, row, waitForRows, select, toolbarButton, makeTree, onDisk,
    assertFileOnDisk,
} from './harness.mjs';

const folder = 'transfers';
const folderPath = `${shareName}/${folder}`;
const download = crypto.randomBytes(300 * 1024);
makeTree(folder, { 'to-download.bin': download });

const state = useSignedInPage(import.meta.filename);

// Every byte value, empty-ish and larger than one network read.
const chosen = [
    { name: 'every byte.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([...Array(256).keys()]) },
    { name: 'notes ä€.txt', mimeType: 'text/plain', buffer: Buffer.from('line one\r\nline two ä€\n') },
    { name: 'random.bin', mimeType: 'application/octet-stream', buffer: crypto.randomBytes(700 * 1024) },
];
const dropped = { name: 'dropped.bin', buffer: crypto.randomBytes(64 * 1024) };

test('three files through the file input and one dropped on the page arrive whole', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await page.getByLabel('Choose files to upload').setInputFiles(chosen);
    await waitForRows(page, chosen.map((f) => f.name));

    const dataTransfer = await page.evaluateHandle(({ name, bytes }) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(bytes)], name, { type: 'application/octet-stream' }));
        return transfer;
    }, { name: dropped.name, bytes: [...dropped.buffer] });
    const main = page.locator('main');
    for (const type of ['dragenter', 'dragover', 'drop'])
        await main.dispatchEvent(type, { dataTransfer });
    await waitForRows(page, [...chosen, dropped].map((f) => f.name));

    for (const file of [...chosen, dropped])
        await assertFileOnDisk(onDisk(folder, file.name), file.buffer);
});

test('Download saves the selected file byte for byte', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await select(page, 'to-download.bin');
    const [saved] = await Promise.all([
        page.waitForEvent('download'),
        toolbarButton(page, 'Download').click(),
    ]);
    assert.equal(saved.suggestedFilename(), 'to-download.bin');
    const file = await saved.path();
    assert.ok(fs.readFileSync(file).equals(download), 'the downloaded bytes differ from the file');
});
