// What a new owner meets on a first day: tiles that ask the box only for
// pictures it draws, counts of items and of the selection, a toolbar with
// captions on a laptop and a tooltip with the key on every button, taps on
// a touch screen, and the page following the system's dark scheme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    shareName, useSignedInPage, openFolder, row, waitForRows, select, assertSelected, toolbarButton, makeTree, waitUntil,
    newContext, signIn, screenshot, pixelPng,
} from './harness.mjs';

const folder = 'firstday';
const folderPath = `${shareName}/${folder}`;
const kTiles = { 'notes.txt': 'text\n', 'film.mp4': 'not really a film', 'bundle.zip': 'PK', 'photo.png': pixelPng, 'Trip/': '' };
makeTree(folder, kTiles);
// A folder of its own, so the counts above stay as they are.
makeTree(`${folder}-viewers`, { 'paper.pdf': '%PDF-1.4\n', 'photo.png': pixelPng });

const state = useSignedInPage(import.meta.filename);

async function setView(page, view) {
    await toolbarButton(page, view === 'grid' ? 'Grid view' : 'List view').click();
}

test('grid tiles ask the box for a picture only of images; other files show their type icon', async () => {
    const { page } = state;
    const asked = [];
    const listen = (request) => {
        if (request.url().includes('getIcon'))
            asked.push(decodeURIComponent(new URL(request.url()).pathname));
    };
    page.on('request', listen);
    try {
        await openFolder(page, folderPath);
        await setView(page, 'grid');
        await waitForRows(page, Object.keys(kTiles).map((name) => name.replace(/\/$/, '')));
        const sources = await page.locator('[role="row"][data-name] img.fm-thumb').evaluateAll((images) =>
            Object.fromEntries(images.map((img) => [img.closest('[role="row"]').dataset.name, img.getAttribute('src')])));
        assert.match(sources['photo.png'], /photo\.png\?getIcon=64$/);
        for (const name of ['notes.txt', 'film.mp4', 'bundle.zip', 'Trip'])
            assert.match(sources[name] ?? '', /^\/mimetypes\/64\//, `the tile of ${name} shows ${sources[name]}`);
        // Every tile's picture has loaded or fallen back by now.
        await waitUntil(() => page.locator('[role="row"][data-name] img.fm-thumb').evaluateAll((images) =>
            images.every((img) => img.complete)), 'the tiles\' pictures');
        assert.deepEqual([...new Set(asked)], [`/${folderPath}/photo.png`]);
    } finally {
        page.off('request', listen);
        await setView(page, 'list');
    }
});

function counts(page) {
    return page.locator('.fm-counts');
}

test('the page says how many items the folder holds and how many are selected', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await waitUntil(async () => (await counts(page).textContent()) === '5 items', 'the count of the folder');
    assert.equal(await counts(page).getAttribute('role'), 'status');
    await select(page, 'photo.png');
    await waitUntil(async () => (await counts(page).textContent()) === '1 of 5 selected', 'the count of the selection');
    await row(page, 'notes.txt').click({ modifiers: ['Control'] });
    await waitUntil(async () => (await counts(page).textContent()) === '2 of 5 selected', 'two selected');
    await page.getByRole('searchbox', { name: 'Filter by name' }).fill('zip');
    await waitUntil(async () => (await counts(page).textContent()) === '1 of 5 items match', 'the count under a filter');
    await page.getByRole('searchbox', { name: 'Filter by name' }).fill('');
});

// [button, key]: the toolbar, the sort and view controls and the header's help.
const kKeys = [['Up', 'Backspace'], ['Refresh', 'R'], ['New folder', 'N'], ['Upload', 'U'], ['Download', 'D'],
    ['Rename', 'F2'], ['Copy', 'C'], ['Move', 'M'], ['Remove', 'Delete'], ['Share', 'S'], ['Reverse order', 'O'],
    ['List view', 'L'], ['Grid view', 'G'], ['Keyboard shortcuts', '?']];

test('at 1366 pixels the toolbar shows captions; every button\'s tooltip names its key, and the key works', async () => {
    const { page } = state;
    await page.setViewportSize({ width: 1366, height: 768 });
    try {
        await openFolder(page, folderPath);
        for (const [name, key] of kKeys) {
            const button = toolbarButton(page, name);
            assert.equal(await button.getAttribute('title'), `${name} (${key})`);
            assert.equal(await button.getAttribute('aria-keyshortcuts'), key);
            const box = await button.boundingBox();
            assert.ok(box && box.x >= 0 && box.x + box.width <= 1366, `"${name}" lies outside the screen`);
        }
        for (const name of ['Up', 'Refresh', 'New folder', 'Upload', 'Download', 'Rename', 'Copy', 'Move', 'Remove', 'Share'])
            assert.ok(await toolbarButton(page, name).locator('.fm-tool-text').isVisible(), `"${name}" has no caption`);
        await screenshot(page, 'firstday', 'toolbar-1366');
        // A letter presses its button: G shows the grid, L the list again.
        await row(page, 'notes.txt').click();
        await page.keyboard.press('g');
        await waitUntil(async () => (await toolbarButton(page, 'Grid view').getAttribute('aria-pressed')) === 'true', 'the grid after G');
        await page.keyboard.press('l');
        await waitUntil(async () => (await toolbarButton(page, 'List view').getAttribute('aria-pressed')) === 'true', 'the list after L');
    } finally {
        await page.setViewportSize({ width: 1280, height: 720 });
    }
});

// A page of its own in a fresh context, signed in.
async function withPage(options, work) {
    const context = await newContext(state.browser, options);
    try {
        const page = await context.newPage();
        await signIn(page);
        await work(page);
    } finally {
        await context.close();
    }
}

test('on a touch screen a tap opens a folder, and the check box selects without opening', async () => {
    await withPage({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true }, async (page) => {
        await openFolder(page, folderPath);
        await row(page, 'notes.txt').getByRole('checkbox').tap();
        await assertSelected(page, ['notes.txt']);
        assert.match(decodeURIComponent(new URL(page.url()).hash), /firstday\/?$/, 'the check box opened something');
        await screenshot(page, 'firstday', 'phone-selected');
        await row(page, 'Trip').locator('.fm-name').tap();
        await waitUntil(async () => /firstday\/Trip\/?$/.test(decodeURIComponent(new URL(page.url()).hash)), 'the tap to open Trip');
    });
});

function luminance(color) {
    const [r, g, b] = color.match(/[\d.]+/g).slice(0, 3).map(Number);
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
}

for (const scheme of ['light', 'dark']) {
    test(`the page follows the system's ${scheme} scheme, dialogs included`, async () => {
        await withPage({ colorScheme: scheme }, async (page) => {
            await openFolder(page, folderPath);
            await toolbarButton(page, 'New folder').click();
            const dialog = page.getByRole('dialog');
            await dialog.getByLabel('Name').waitFor();
            const colours = await page.evaluate(() => {
                const style = (node) => getComputedStyle(node);
                const grid = document.querySelector('.fm-listing-area');
                const dialogNode = document.querySelector('dialog[open]');
                const input = dialogNode.querySelector('input');
                return {
                    page: [style(document.body).backgroundColor, style(document.body).color],
                    listing: [style(grid).backgroundColor, style(grid.querySelector('.fm-name')).color],
                    dialog: [style(dialogNode).backgroundColor, style(dialogNode).color],
                    input: [style(input).backgroundColor, style(input).color],
                };
            });
            await screenshot(page, 'firstday', `${scheme}-scheme`);
            await page.keyboard.press('Escape');
            await dialog.waitFor({ state: 'detached' });
            await row(page, 'notes.txt').dblclick();
            const text = page.getByRole('dialog', { name: 'Viewer' }).locator('.fm-viewer-text');
            await text.waitFor();
            colours.text = await text.evaluate((node) => [getComputedStyle(node.closest('.fm-viewer-document')).backgroundColor,
                getComputedStyle(node).color]);
            await screenshot(page, 'firstday', `${scheme}-scheme-text`);
            for (const [part, [background, text]] of Object.entries(colours)) {
                const dark = luminance(background) < 0.3;
                assert.equal(dark, scheme === 'dark', `${part}: ${background} behind ${text}`);
                assert.ok(Math.abs(luminance(background) - luminance(text)) > 0.5, `${part}: ${text} on ${background} is hard to read`);
            }
        });
    });
}

test('rows are named once, folders as folders', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await page.getByRole('row', { name: 'Trip, folder', exact: true }).waitFor();
    const name = await row(page, 'notes.txt').getAttribute('aria-label');
    assert.match(name, /^notes\.txt, 5 B, modified \d{4}-\d\d-\d\d \d\d:\d\d$/);
});

test('a selected PDF starts loading the PDF viewer; a picture offers its full size, fetched only then', async () => {
    const { page } = state;
    const asked = [];
    const listen = (request) => asked.push(decodeURIComponent(new URL(request.url()).pathname + new URL(request.url()).search));
    page.on('request', listen);
    try {
        await openFolder(page, `${shareName}/${folder}-viewers`);
        await select(page, 'paper.pdf');
        await waitUntil(() => asked.some((url) => url.endsWith('/pdfjs-dist/build/pdf.js')), 'pdf.js to load on the selection');

        await row(page, 'photo.png').dblclick();
        const viewer = page.getByRole('dialog', { name: 'Viewer' });
        const fullSize = viewer.getByRole('button', { name: 'Full size', exact: true });
        await fullSize.waitFor();
        const original = `/${shareName}/${folder}-viewers/photo.png`;
        assert.ok(!asked.includes(original), 'the original was fetched before it was asked for');
        await fullSize.click();
        await waitUntil(async () => (await viewer.locator('img.fm-viewer-image').getAttribute('src')) === original, 'the original');
        await viewer.getByRole('button', { name: 'Close', exact: true }).click();
    } finally {
        page.off('request', listen);
    }
});
