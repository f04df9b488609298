// Sign-in with the device key, browsing by mouse and by keyboard, the
// narrow screen, and sign-out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    base, shareName, deviceKey, keyField, useSignedInPage, openFolder, listing, row, listedNames,
    waitForRows, select, assertSelected, toolbarButton, makeTree, launch, newContext, screenshot,
} from './harness.mjs';

const folder = 'browse';
const folderPath = `${shareName}/${folder}`;
makeTree(folder, { 'docs/': '', 'docs/inner/': '', 'docs/note.txt': 'a note\n', 'alpha.txt': 'a\n', 'beta.txt': 'b\n',
    'zeta/': '' });

const kToolbar = ['Up', 'Refresh', 'New folder', 'Upload', 'Download', 'Rename', 'Copy', 'Move', 'Remove', 'Share',
    'List view', 'Grid view', 'Sign out'];

const state = useSignedInPage(import.meta.filename);

test('the sign-in page takes the device key and shows the shares', async () => {
    const browser = await launch();
    try {
        const page = await (await newContext(browser)).newPage();
        await page.goto(`${base}/`);
        await keyField(page).waitFor();
        assert.equal(await listing(page).count(), 0, 'no listing before sign-in');
        await keyField(page).fill(deviceKey());
        await keyField(page).press('Enter');
        await row(page, shareName).waitFor();
        assert.equal(await keyField(page).count(), 0);
        await screenshot(page, 'browse', 'signin-listing');
    } finally {
        await browser.close();
    }
});

test('double-click opens a folder; the breadcrumb shows where the page is', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await row(page, 'docs').dblclick();
    await waitForRows(page, ['inner', 'note.txt']);
    assert.match(decodeURIComponent(new URL(page.url()).hash), /^#\/files\/browse\/docs\/?$/);
    const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' });
    assert.equal(await crumbs.getByRole('link').first().textContent().then((t) => t.trim()), 'Home');
    for (const name of [shareName, folder, 'docs'])
        await crumbs.getByText(name, { exact: true }).waitFor();
    await crumbs.getByRole('link', { name: folder, exact: true }).click();
    await waitForRows(page, ['docs', 'alpha.txt']);
    assert.equal(await row(page, 'note.txt').count(), 0);
});

test('the keyboard alone: arrows move the selection, Enter opens, Backspace goes up', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await waitForRows(page, ['docs', 'alpha.txt', 'beta.txt', 'zeta']);
    const names = await listedNames(page);
    await select(page, names[0]);
    await page.keyboard.press('ArrowDown');
    await assertSelected(page, [names[1]]);
    await page.keyboard.press('ArrowUp');
    await assertSelected(page, [names[0]]);
    for (let i = 0; i < names.indexOf('docs'); ++i)
        await page.keyboard.press('ArrowDown');
    await assertSelected(page, ['docs']);
    await page.keyboard.press('Enter');
    await waitForRows(page, ['inner', 'note.txt']);
    await page.keyboard.press('Backspace');
    await waitForRows(page, ['docs', 'zeta']);
    assert.equal(await row(page, 'note.txt').count(), 0);
    // The keys are listed for whoever asks with "?".
    await page.keyboard.press('?');
    const help = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await help.getByRole('cell', { name: 'Rename', exact: true }).waitFor();
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
});

test('at 360 pixels the listing and the toolbar fit without scrolling sideways', async () => {
    const { page } = state;
    const width = 360;
    await page.setViewportSize({ width, height: 740 });
    try {
        await openFolder(page, folderPath);
        await waitForRows(page, ['docs', 'zeta']);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow} px`);
        const grid = await listing(page).boundingBox();
        assert.ok(grid.x >= 0 && grid.x + grid.width <= width, `the listing spans ${grid.x}..${grid.x + grid.width}`);
        // A narrow toolbar may fold buttons away, but what it shows lies on the screen.
        for (const name of kToolbar) {
            const button = toolbarButton(page, name);
            const mustShow = ['Up', 'New folder', 'Upload'].includes(name);
            if (!mustShow && !(await button.isVisible()))
                continue;
            const box = await button.boundingBox();
            assert.ok(box && box.x >= 0 && box.x + box.width <= width, `toolbar button "${name}" lies outside the screen`);
        }
        const first = await row(page, 'docs').boundingBox();
        assert.ok(first.x >= 0 && first.x + first.width <= width, 'a row lies outside the screen');
    } finally {
        await screenshot(page, 'browse', 'narrow-screen');
        await page.setViewportSize({ width: 1280, height: 720 });
    }
});

test('sign out shows the sign-in page, also on the next load', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    await toolbarButton(page, 'Sign out').click();
    await keyField(page).waitFor();
    await page.reload();
    await keyField(page).waitFor();
    assert.equal(await listing(page).count(), 0);
});
