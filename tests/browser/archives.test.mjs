// Folder archives that never lie: one whose session ends midway, or whose
// link is withdrawn during a visitor's "Download all", stops and says why,
// and never holds a page in place of a file; one streamed into a real file
// of the browser's private file system comes out whole, by name, in large
// writes, with its fetches refilled as each ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import {
    base, shareName, makeTree, onDisk, launch, newContext, signIn, openFolder, select, toolbarButton, waitForRows,
    screenshot, waitUntil, privateFilePicker,
} from './harness.mjs';

const folder = 'archives';
const smallFiles = (count, prefix) =>
    Object.fromEntries(Array.from({ length: count }, (_, i) => [`${prefix}${i + 1}.txt`, `${prefix} ${i + 1}\n`.repeat(i % 9 + 1)]));
const ended = smallFiles(40, 'e');
const linked = smallFiles(40, 'l');
const streamed = { ...smallFiles(300, 'n'), 'big.bin': crypto.randomBytes(9 * 1024 * 1024) };
makeTree(folder, {
    'ended/': '', ...prefixed('ended', ended),
    'linked/': '', ...prefixed('linked', linked),
    'streamed/': '', 'streamed/sub/': '', 'streamed/sub/inner.txt': 'inside\n', 'streamed/.hidden': 'not listed\n',
    ...prefixed('streamed', streamed),
});
const kWriteBytes = 1024 * 1024;

function prefixed(name, files) {
    return Object.fromEntries(Object.entries(files).map(([file, bytes]) => [`${name}/${file}`, bytes]));
}

// Each entry of the archive's bytes, as Python's zipfile reads it (every CRC
// checked), in the archive's order: [[name, base64 bytes], ...].
async function entriesOf(bytes) {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'archive-')), 'out.zip');
    fs.writeFileSync(file, bytes);
    const script = 'import base64, json, sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n'
        + 'print(json.dumps([[n, base64.b64encode(z.read(n)).decode()] for n in z.namelist()]))';
    const { stdout } = await promisify(execFile)('python3', ['-c', script, file], { maxBuffer: 64 * 1024 * 1024 });
    return JSON.parse(stdout).map(([name, data]) => [name, Buffer.from(data, 'base64')]);
}

// No entry may differ from the file it names.
async function assertEntriesMatch(bytes) {
    for (const [name, data] of await entriesOf(bytes)) {
        if (!name.endsWith('/'))
            assert.ok(data.equals(fs.readFileSync(onDisk(folder, name))), `${name} differs from its file`);
    }
}

function transferRow(page, zipName) {
    return page.getByRole('region', { name: 'Transfers' })
        .locator('.fm-transfer-done, .fm-transfer-failed, .fm-transfer-cancelled', { hasText: zipName });
}

// Holds every file GET below the path `below` after the first `passed`,
// until `release()`; `first` resolves when the first is held.
async function holdAfter(page, below, passed) {
    let seen = 0;
    let released = false;
    const held = [];
    let heldOne;
    const first = new Promise((resolve) => { heldOne = resolve; });
    await page.route((url) => decodeURIComponent(url.pathname).startsWith(`${below}/`), async (route) => {
        if (route.request().method() !== 'GET' || released || ++seen <= passed)
            return route.continue();
        held.push(route);
        heldOne();
    });
    return {
        first,
        release: async () => {
            released = true;
            for (const route of held.splice(0))
                await route.continue();
        },
    };
}

// The archive stopped: its row failed with `sentence`, never "Done", and any
// archive that reached the person holds each file's own bytes.
async function assertStopped(page, zipName, sentence, downloads) {
    const row = transferRow(page, zipName);
    await row.waitFor();
    const text = (await row.textContent()) ?? '';
    assert.ok(text.includes(sentence), `the row says "${text}", not "${sentence}"`);
    assert.doesNotMatch(text, /\bDone\b/);
    assert.equal(await row.evaluate((node) => node.classList.contains('fm-transfer-failed')), true);
    for (const saved of downloads)
        await assertEntriesMatch(fs.readFileSync(await saved.path()));
}

test('an archive whose session ends midway stops, says so, and holds no sign-in page', async (t) => {
    const browser = await launch();
    try {
        const context = await newContext(browser, { acceptDownloads: true });
        // Made in memory: an archive that came out would be a download.
        await context.addInitScript(() => { delete window.showSaveFilePicker; });
        const page = await context.newPage();
        const downloads = [];
        page.on('download', (saved) => downloads.push(saved));
        await signIn(page);
        await openFolder(page, `${shareName}/${folder}`);
        const hold = await holdAfter(page, `/${shareName}/${folder}/ended`, 8);
        await select(page, 'ended');
        await toolbarButton(page, 'Download').click();
        await hold.first;
        // Signed out as another tab would, with this browser's cookie.
        const out = await context.request.post(`${base}/`, {
            data: { action: 'signout' }, headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        });
        assert.equal(out.status(), 200);
        await hold.release();
        await assertStopped(page, 'ended.zip', 'The session ended; the archive was not finished', downloads);
        await screenshot(page, 'archives', t.name);
    } finally {
        await browser.close();
    }
});

test('a visitor\'s "Download all" stops when the link is withdrawn, and says so', async (t) => {
    const browser = await launch();
    try {
        const owner = await newContext(browser);
        const ownerPage = await owner.newPage();
        await signIn(ownerPage);
        const item = `/${shareName}/${folder}/linked`;
        const fileApi = async (body) => {
            const reply = await owner.request.post(`${base}${item}`, { data: body, headers: { Accept: 'application/json' } });
            assert.equal(reply.status(), 200);
            return reply.json();
        };
        const link = (await fileApi({ action: 'shareByLink', item, linkData: {} }))?.result?.link;
        assert.match(link ?? '', /^\/shared\/./);

        const context = await newContext(browser, { acceptDownloads: true });
        await context.addInitScript(() => { delete window.showSaveFilePicker; });
        const page = await context.newPage();
        const downloads = [];
        page.on('download', (saved) => downloads.push(saved));
        await page.goto(new URL(link, base).href);
        await waitForRows(page, ['l1.txt']);
        // The visitor's files are fetched by their link's path.
        const hold = await holdAfter(page, link, 8);
        await page.getByRole('button', { name: 'Download all', exact: true }).click();
        await hold.first;
        await fileApi({ action: 'unshareByLink', item });
        await hold.release();
        await assertStopped(page, 'linked.zip', 'This link was withdrawn', downloads);
        await screenshot(page, 'archives', t.name);
    } finally {
        await browser.close();
    }
});

test('a folder streamed into a real file comes out whole, by name, in large writes, five fetches kept going', async (t) => {
    const browser = await launch();
    try {
        const context = await newContext(browser);
        await context.addInitScript(privateFilePicker);
        const page = await context.newPage();
        await signIn(page);
        await openFolder(page, `${shareName}/${folder}`);
        // n1.txt is held until every other small file has been asked for:
        // a place refilled only when the writing reaches it never gets there.
        const smallNames = [...Object.keys(streamed).filter((name) => name.endsWith('.txt')), 'sub/inner.txt'];
        const asked = new Set();
        let heldFirst = null;
        await page.route(`**/${shareName}/${folder}/streamed/**`, async (route) => {
            const name = decodeURIComponent(new URL(route.request().url()).pathname.split('/streamed/')[1]);
            if (route.request().method() !== 'GET')
                return route.continue();
            asked.add(name);
            if (name === 'n1.txt' && !heldFirst) {
                heldFirst = route;
                return undefined;
            }
            return route.continue();
        });
        await select(page, 'streamed');
        await toolbarButton(page, 'Download').click();
        await waitUntil(() => smallNames.every((name) => asked.has(name)), 'every small file asked for while one is held');
        await heldFirst.continue();

        const row = transferRow(page, 'streamed.zip');
        await row.waitFor();
        assert.match((await row.textContent()) ?? '', /Done; files whose names begin with a dot are left out/);
        const bytes = Buffer.from(await page.evaluate(async () => {
            const file = await (await (await navigator.storage.getDirectory()).getFileHandle('streamed.zip')).getFile();
            const reader = new FileReader();
            return new Promise((resolve) => {
                reader.onload = () => resolve(String(reader.result).split(',')[1]);
                reader.readAsDataURL(file);
            });
        }), 'base64');
        const entries = await entriesOf(bytes);
        const expected = [...Object.keys(streamed), 'sub']
            .sort((a, b) => a.localeCompare(b, undefined, { numeric: true }))
            .map((name) => (name === 'sub' ? 'streamed/sub/inner.txt' : `streamed/${name}`));
        assert.deepEqual(entries.map(([name]) => name), expected);
        await assertEntriesMatch(bytes);

        const writes = await page.evaluate(() => window.archiveWrites);
        assert.ok(writes.length <= Math.ceil(bytes.length / kWriteBytes) + 2,
            `${writes.length} writes for ${bytes.length} bytes`);
        assert.equal(writes.reduce((sum, size) => sum + size, 0), bytes.length);
        await screenshot(page, 'archives', t.name);
    } finally {
        await browser.close();
    }
});
