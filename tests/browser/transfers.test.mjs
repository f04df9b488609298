// Uploads through the file input and by a drop, and a download, each
// compared byte for byte with the share on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
    shareName, useSignedInPage, openFolder, row, waitForRows, select, toolbarButton, makeTree, onDisk,
    assertFileOnDisk, waitUntil, screenshot, launch, newContext, signIn, keyField,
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

// The upload throttled in the browser, so that progress comes in steps.
async function throttleUploads(page, bytesPerSecond) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
        offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond,
    });
    return cdp;
}

// An 8 MB upload at 256 KB/s, cancelled once `ready(row)` holds.
async function slowUploadCancelled(page, name, ready) {
    await openFolder(page, folderPath);
    const cdp = await throttleUploads(page, 256 * 1024);
    try {
        // From a file: a buffer would travel to the browser through the throttled pipe.
        const big = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'upload-')), name);
        fs.writeFileSync(big, crypto.randomBytes(8 * 1024 * 1024));
        await page.getByLabel('Choose files to upload').setInputFiles(big);
        const panel = page.getByRole('region', { name: 'Transfers' });
        const row = panel.locator('.fm-transfer', { hasText: name });
        await ready(row, panel);
        await row.getByRole('button', { name: 'Cancel', exact: true }).click();
        await panel.locator('.fm-transfer-cancelled', { hasText: name }).waitFor();
        return panel;
    } finally {
        await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
        await cdp.detach();
    }
}

test('a slow upload shows its speed and time left, in its row and in the total', async () => {
    const { page } = state;
    await slowUploadCancelled(page, 'paced.bin', async (row, panel) => {
        const total = panel.locator('.fm-transfer-total');
        await waitUntil(async () => /\/s, .+ left/.test(await total.textContent()), 'the speed and time left in the total');
        assert.match(await row.textContent(), /of 8\.4 MB, [\d.]+ [KM]?B\/s, .+ left/);
        await screenshot(page, 'transfers', 'slow-upload-in-progress');
    });
});

test('a cancelled upload counts in the total with what it sent, not as fully loaded', async () => {
    const { page } = state;
    const panel = await slowUploadCancelled(page, 'cancelled.bin', async (row) => {
        await waitUntil(async () => /\d+(\.\d)? [KM]B of 8\.4 MB/.test(await row.textContent()), 'the upload under way');
    });
    const total = panel.locator('.fm-transfer-total');
    const text = await total.textContent();
    assert.doesNotMatch(text, /8\.4 MB of 8\.4 MB/, text);
    assert.doesNotMatch(text, /left/, text);
    const bar = panel.getByRole('progressbar', { name: 'Total' });
    const [value, max] = await bar.evaluate((node) => [node.value, node.max]);
    assert.ok(value < max, `the total bar is full after the cancel: ${value} of ${max}`);
    assert.match(text, /\d cancelled/);
});

// Two boxes on screen overlap when both their spans cross.
function across(a, b) {
    return a.x < b.x + b.width && b.x < a.x + a.width;
}

test('at 1366 x 768 the panel lists a failure first among 40 done rows, leaves sizes and dates in view, and clears', async () => {
    const browser = await launch();
    try {
        const page = await (await newContext(browser, { viewport: { width: 1366, height: 768 } })).newPage();
        await signIn(page);
        await openFolder(page, folderPath);
        await page.route('**/last-fails.bin?jsonResponse=true', (route) => route.fulfill({
            status: 507, contentType: 'text/plain', body: 'The disk of this share is full.' }));
        const many = Array.from({ length: 40 }, (_, i) => ({
            name: `batch ${String(i).padStart(2, '0')}.bin`, mimeType: 'application/octet-stream', buffer: Buffer.from(`file ${i}\n`) }));
        await page.getByLabel('Choose files to upload').setInputFiles([...many, { name: 'last-fails.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(64) }]);
        const panel = page.getByRole('region', { name: 'Transfers' });
        await waitUntil(async () => (await panel.locator('.fm-transfer-done').count()) === many.length, 'the 40 uploads done');
        const failed = panel.locator('.fm-transfer-failed', { hasText: 'last-fails.bin' });
        await failed.waitFor();
        await waitForRows(page, [many[0].name]);
        await screenshot(page, 'transfers', 'failure-among-many');

        const inList = await panel.locator('.fm-transfer-list').boundingBox();
        const failedBox = await failed.boundingBox();
        assert.ok(failedBox.y >= inList.y && failedBox.y + failedBox.height <= inList.y + inList.height,
            `the failure is out of the panel's view: ${JSON.stringify(failedBox)} in ${JSON.stringify(inList)}`);

        const panelBox = await panel.boundingBox();
        for (const column of ['size', 'date']) {
            const cell = await page.locator(`.fm-list-header [data-sort="${column}"]`).boundingBox();
            assert.ok(!across(cell, panelBox), `the panel covers the ${column} column: ${JSON.stringify(cell)} under ${JSON.stringify(panelBox)}`);
        }

        await panel.getByRole('button', { name: 'Clear finished', exact: true }).click();
        await panel.waitFor({ state: 'detached' });
    } finally {
        await browser.close();
    }
});

test('an upload that finished before the session ended is told of on the sign-in page', async () => {
    const browser = await launch();
    try {
        const page = await (await newContext(browser)).newPage();
        await signIn(page);
        await openFolder(page, folderPath);
        await page.getByLabel('Choose files to upload').setInputFiles({ name: 'before the end.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('kept\n') });
        await page.getByRole('region', { name: 'Transfers' }).locator('.fm-transfer-done', { hasText: 'before the end.bin' }).waitFor();
        await page.context().clearCookies();
        await toolbarButton(page, 'Refresh').click();
        await keyField(page).waitFor();
        const note = page.getByRole('status').filter({ hasText: 'Before the session ended' });
        await note.waitFor();
        assert.match(await note.textContent(), /Upload of "before the end\.bin": finished\./);
        await screenshot(page, 'transfers', 'sign-in-after-upload');
    } finally {
        await browser.close();
    }
});
