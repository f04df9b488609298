// How the page reads and looks beyond the plain case: sharp thumbnails on a
// 2x screen, names with runs of spaces as they are, and what axe-core
// checks of contrast and names, in both schemes and on a visitor's page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import {
    base, shareName, useSignedInPage, openFolder, row, waitForRows, toolbarButton, makeTree, launch, newContext,
    signIn, waitUntil, screenshot, pixelPng,
} from './harness.mjs';

const folder = 'looks';
const folderPath = `${shareName}/${folder}`;
const kSpaced = 'two   spaces  here.txt';
makeTree(folder, {
    'photo.png': pixelPng, 'notes.txt': 'text\n', [kSpaced]: 'spaced\n',
    'Readme.md': '# Plans\n\n- [x] paint the fence\n- [ ] mend the gate\n',
});
const axeScript = createRequire(import.meta.url).resolve('axe-core');

const state = useSignedInPage(import.meta.filename);

async function withPage(options, run) {
    const browser = await launch();
    try {
        // axe-core runs as a script of the test, which the page's own policy would refuse.
        const page = await (await newContext(browser, { bypassCSP: true, ...options })).newPage();
        await run(page);
    } finally {
        await browser.close();
    }
}

// axe-core's findings of the rules named, within the elements `include` selects.
async function axeViolations(page, include, rules) {
    await page.addScriptTag({ path: axeScript });
    return page.evaluate(async ({ include: where, rules: only }) => {
        const result = await window.axe.run({ include: where }, { runOnly: { type: 'rule', values: only } });
        return result.violations.map((violation) => ({
            rule: violation.id,
            nodes: violation.nodes.map((node) => `${node.target.join(' ')}: ${node.failureSummary}`),
        }));
    }, { include, rules });
}

test('on a 2x screen the grid asks for thumbnails and type icons at twice their size', async () => {
    await withPage({ deviceScaleFactor: 2 }, async (page) => {
        await signIn(page);
        await openFolder(page, folderPath);
        await toolbarButton(page, 'Grid view').click();
        await waitForRows(page, ['photo.png', 'notes.txt']);
        const sources = await page.locator('[role="row"][data-name] img.fm-thumb').evaluateAll((images) =>
            Object.fromEntries(images.map((img) => [img.closest('[role="row"]').dataset.name, img.getAttribute('src')])));
        assert.match(sources['photo.png'], /photo\.png\?getIcon=128$/);
        assert.match(sources['notes.txt'], /^\/mimetypes\/128\//);
    });
});

test('a name with runs of spaces shows every space, in the listing, the grid and the viewer', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    const shown = (locator) => locator.evaluate((node) => node.innerText);
    assert.equal(await shown(row(page, kSpaced).locator('.fm-name')), kSpaced);
    await toolbarButton(page, 'Grid view').click();
    try {
        assert.equal(await shown(row(page, kSpaced).locator('.fm-name')), kSpaced);
    } finally {
        await toolbarButton(page, 'List view').click();
    }
    await row(page, kSpaced).dblclick();
    const viewer = page.getByRole('dialog', { name: 'Viewer' });
    await viewer.waitFor();
    assert.equal(await shown(viewer.locator('.fm-viewer-title')), kSpaced);
    await viewer.getByRole('button', { name: 'Close', exact: true }).click();
});

test('the README\'s task boxes are named by their tasks', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    const readme = page.getByRole('region', { name: 'Description' });
    await readme.getByRole('heading', { name: 'Plans' }).waitFor();
    assert.equal(await readme.getByRole('checkbox', { name: 'paint the fence', exact: true }).isChecked(), true);
    assert.equal(await readme.getByRole('checkbox', { name: 'mend the gate', exact: true }).isChecked(), false);
});

for (const colorScheme of ['light', 'dark']) {
    test(`the header's slogan and its buttons meet AA contrast in the ${colorScheme} scheme`, async () => {
        await withPage({ colorScheme, viewport: { width: 1366, height: 768 } }, async (page) => {
            await signIn(page);
            await openFolder(page, folderPath);
            await page.getByRole('button', { name: 'Device console' }).waitFor();
            await screenshot(page, 'looks', `header-${colorScheme}`);
            assert.deepEqual(await axeViolations(page, ['.fm-header'], ['color-contrast']), []);
        });
    });
}

test('the header of a visitor\'s page meets AA contrast', async () => {
    const reply = await state.context.request.post(`${base}/${folderPath}/notes.txt`, {
        data: { action: 'shareByLink', item: `/${folderPath}/notes.txt`, linkData: {} },
        headers: { Accept: 'application/json' },
    });
    const link = (await reply.json())?.result?.link;
    assert.match(link ?? '', /^\/shared\/./);
    for (const colorScheme of ['light', 'dark']) {
        await withPage({ colorScheme }, async (page) => {
            await page.goto(new URL(link, base).href);
            await page.locator('.fm-header .fm-slogan').waitFor();
            await screenshot(page, 'looks', `visitor-${colorScheme}`);
            assert.deepEqual(await axeViolations(page, ['.fm-header'], ['color-contrast']), []);
        });
    }
});

test('every button of the console has its visible text in its name', async () => {
    await withPage({}, async (page) => {
        await signIn(page);
        await openFolder(page, '');
        const toggle = page.getByRole('button', { name: 'Device console' });
        await toggle.click();
        const console = page.getByRole('region', { name: 'Device console' });
        const remove = console.getByRole('button', { name: `Remove share ${shareName}`, exact: true });
        await waitUntil(async () => (await remove.count()) === 1 && await remove.isEnabled(), 'the share\'s Remove button');
        assert.deepEqual(await axeViolations(page, ['#fm-console', '.fm-header'], ['label-content-name-mismatch']), []);
    });
});
