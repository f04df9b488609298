// What every browser test shares: chromium with the flags we run as root,
// the browser sign-in with the device key, the page's listing by its
// accessible names, the share on disk, and a screenshot after each test.
//
// tst_browser.sh sets VANTREL_URL, VANTREL_SHARE, VANTREL_KEY_FILE,
// VANTREL_CHROMIUM, VANTREL_SHOTS, VANTREL_BIN and VANTREL_CONFIG.
import { after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

export const base = process.env.VANTREL_URL;
export const share = process.env.VANTREL_SHARE;
// The share's name in the tree; the configuration names it so.
export const shareName = 'files';

// A safety net only: a wait that never ends fails instead of hanging; a
// busy two-core box takes seconds for a step.
const kActionTimeoutMs = 60000;
const kPollMs = 50;

const kChromiumFlags = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function launch() {
    // Playwright gives each launch a fresh --user-data-dir.
    return chromium.launch({
        executablePath: process.env.VANTREL_CHROMIUM || '/usr/bin/chromium',
        args: kChromiumFlags,
    });
}

export function deviceKey() {
    return fs.readFileSync(process.env.VANTREL_KEY_FILE, 'utf8').trim();
}

export function keyField(page) {
    return page.locator('input[name="key"]');
}

// Signs in through the sign-in page the service shows at "/".
export async function signIn(page) {
    await page.goto(`${base}/`);
    await keyField(page).fill(deviceKey());
    await keyField(page).press('Enter');
    await listing(page).waitFor();
}

export async function newContext(browser, options = {}) {
    const context = await browser.newContext(options);
    context.setDefaultTimeout(kActionTimeoutMs);
    return context;
}

// One browser, one signed-in page per test file; each test's end leaves a
// screenshot named after the file and the test.
export function useSignedInPage(file) {
    const state = {};
    before(async () => {
        state.browser = await launch();
        state.context = await newContext(state.browser);
        state.page = await state.context.newPage();
        await signIn(state.page);
    });
    afterEach(async (t) => {
        if (state.page && !state.page.isClosed())
            await screenshot(state.page, file, t.name);
    });
    after(async () => {
        await state.browser?.close();
    });
    return state;
}

export async function screenshot(page, file, name) {
    const dir = process.env.VANTREL_SHOTS;
    if (!dir)
        return;
    const slug = `${path.basename(file, '.test.mjs')}-${name}`.replace(/[^A-Za-z0-9._-]+/g, '_');
    await page.screenshot({ path: path.join(dir, `${slug}.png`), fullPage: true }).catch(() => {});
}

// Shows a folder by its tree path on a fresh load of the page.
export async function openFolder(page, treePath) {
    await page.goto('about:blank');
    await page.goto(`${base}/#/${treePath}`);
    // An empty folder's grid has no height, so it counts as hidden: wait
    // for the listing to be filled instead.
    await page.locator('[role="grid"][aria-label="Files"][aria-busy="false"]').waitFor({ state: 'attached' });
}

// One pixel: too small to be scaled, but a picture the box can read.
export const pixelPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// Asks for a new folder of the folder shown; resolves once the question closed.
export async function createFolder(page, name) {
    await toolbarButton(page, 'New folder').click();
    const dialog = openDialog(page);
    await dialog.getByLabel('Name').fill(name);
    await dialog.getByRole('button', { name: 'Create', exact: true }).click();
    await waitUntil(async () => (await openDialog(page).count()) === 0, 'the question to close');
}

export function listing(page) {
    return page.getByRole('grid', { name: 'Files' });
}

function cssString(text) {
    return `"${text.replace(/["\\]/g, '\\$&')}"`;
}

export function row(page, name) {
    return listing(page).locator(`[role="row"][data-name=${cssString(name)}]`);
}

export function toolbarButton(page, name) {
    return page.getByRole('button', { name, exact: true });
}

export function openDialog(page) {
    return page.getByRole('dialog');
}

// Names listed, in display order.
export function listedNames(page) {
    return listing(page).locator('[role="row"][data-name]')
        .evaluateAll((rows) => rows.map((r) => r.dataset.name));
}

export async function waitForRows(page, names) {
    for (const name of names)
        await row(page, name).waitFor();
}

export async function select(page, name) {
    await row(page, name).click();
    await assertSelected(page, [name]);
}

export async function assertSelected(page, names) {
    await waitUntil(async () => {
        const selected = await listing(page).locator('[role="row"][aria-selected="true"]')
            .evaluateAll((rows) => rows.map((r) => r.dataset.name));
        return JSON.stringify(selected) === JSON.stringify(names);
    }, `selected: ${names.join(', ')}`);
}

// Files on disk show up a moment after the page reports success.
export async function waitUntil(predicate, what) {
    const end = Date.now() + kActionTimeoutMs;
    while (!(await predicate())) {
        if (Date.now() > end)
            assert.fail(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, kPollMs));
    }
}

export function onDisk(...parts) {
    return path.join(share, ...parts);
}

export function readIfThere(file) {
    try {
        return fs.readFileSync(file);
    } catch {
        return null;
    }
}

export async function assertFileOnDisk(file, bytes) {
    await waitUntil(() => {
        const there = readIfThere(file);
        return there !== null && there.equals(bytes);
    }, `${file} with the expected ${bytes.length} bytes`);
}

export async function assertGone(file) {
    await waitUntil(() => !fs.existsSync(file), `${file} to be gone`);
}

// Writes a folder of the share: names ending in "/" are folders.
export function makeTree(root, entries) {
    fs.mkdirSync(onDisk(root), { recursive: true });
    for (const [name, content] of Object.entries(entries)) {
        if (name.endsWith('/'))
            fs.mkdirSync(onDisk(root, name), { recursive: true });
        else
            fs.writeFileSync(onDisk(root, name), content);
    }
}

// A second start of the service's binary, a client of the running one over
// the control socket (-c, -d, -a NAME:PATH, -r NAME).
export async function control(...args) {
    try {
        await promisify(execFile)(process.env.VANTREL_BIN, args, { timeout: kActionTimeoutMs });
    } catch (error) {
        // How it ended says whether it was cut off or failed on its own.
        const how = error.killed ? `killed by ${error.signal} after ${kActionTimeoutMs} ms` : `exit ${error.code}`;
        throw new Error(`vantrel ${args.join(' ')}: ${how}\n${error.stdout ?? ''}${error.stderr ?? ''}`);
    }
}

// The service's configuration file as {group: {key: value}}; keys before
// any group are under "General".
export function readConfig() {
    const groups = {};
    let group = groups.General = {};
    for (const line of fs.readFileSync(process.env.VANTREL_CONFIG, 'utf8').split('\n')) {
        const header = /^\[(.+)\]\s*$/.exec(line);
        if (header) {
            group = groups[header[1]] ??= {};
            continue;
        }
        const eq = line.indexOf('=');
        if (eq > 0)
            group[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
    }
    return groups;
}

// An init script standing in for the save-file picker: the file is a real
// one of the browser's private file system, written by the browser's own
// file stream, whose writes are counted (window.archiveWrites, their sizes)
// and whose close is marked (window.archiveClosed).
export function privateFilePicker() {
    window.showSaveFilePicker = async ({ suggestedName }) => {
        const handle = await (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });
        return {
            createWritable: async () => {
                const stream = await handle.createWritable();
                const write = stream.write.bind(stream);
                const close = stream.close.bind(stream);
                window.archiveWrites = [];
                window.archiveClosed = false;
                stream.write = (data) => {
                    window.archiveWrites.push(data.byteLength ?? data.size ?? 0);
                    return write(data);
                };
                stream.close = async () => {
                    await close();
                    window.archiveClosed = true;
                };
                return stream;
            },
        };
    };
}
