// How the page answers a name it cannot take and an error of the box: the
// question stays open with what was typed, and the messages stand clear of
// the toolbar, once each, in the page's own words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    shareName, openFolder, row, select, toolbarButton, openDialog, makeTree, launch, newContext, signIn, screenshot,
    createFolder,
} from './harness.mjs';

const folder = 'messages';
const folderPath = `${shareName}/${folder}`;
makeTree(folder, { 'Work/': '', 'Play/': '', 'note.txt': 'a note\n' });

function messages(page) {
    return page.locator('#fm-messages > .alert-danger');
}

async function withPage(viewport, run) {
    const browser = await launch();
    try {
        const page = await (await newContext(browser, { viewport })).newPage();
        await signIn(page);
        await openFolder(page, folderPath);
        await run(page);
    } finally {
        await browser.close();
    }
}

const questions = [
    { what: 'a new folder', open: (page) => toolbarButton(page, 'New folder').click(), ok: 'Create', next: 'fresh folder' },
    {
        what: 'a rename',
        open: async (page) => {
            await select(page, 'note.txt');
            await toolbarButton(page, 'Rename').click();
        },
        ok: 'Rename',
        next: 'renamed note.txt',
    },
];

for (const { what, open, ok, next } of questions) {
    test(`a "/" in ${what}'s name keeps the question open with what was typed and says why beside the field`, async () => {
        await withPage({ width: 1366, height: 768 }, async (page) => {
            await open(page);
            const dialog = openDialog(page);
            const field = dialog.getByLabel('Name');
            await field.fill('half/way');
            await dialog.getByRole('button', { name: ok, exact: true }).click();
            const why = dialog.getByRole('alert').filter({ hasText: 'cannot contain "/"' });
            await why.waitFor();
            await screenshot(page, 'messages', `slash-in-${what}`);
            assert.equal(await field.inputValue(), 'half/way');
            const describedBy = await field.getAttribute('aria-describedby');
            assert.equal(describedBy, await why.getAttribute('id'), 'the reason is not tied to the field');
            assert.equal(await messages(page).count(), 0, 'the reason came as a separate message');

            await field.fill(next);
            await dialog.getByRole('button', { name: ok, exact: true }).click();
            await row(page, next).waitFor();
            assert.equal(await openDialog(page).count(), 0);
        });
    });
}

const screens = [
    { what: 'a laptop', viewport: { width: 1366, height: 768 } },
    { what: 'a phone', viewport: { width: 360, height: 740 } },
];

for (const { what, viewport } of screens) {
    test(`on ${what} the box's errors stand below the toolbar in the page's own words, an equal one not twice`, async () => {
        await withPage(viewport, async (page) => {
            // Every message put on screen, also those that went again since.
            await page.evaluate(() => {
                window.messagesMade = [];
                new MutationObserver((changes) => {
                    for (const change of changes)
                        for (const node of change.addedNodes)
                            window.messagesMade.push(node.textContent);
                }).observe(document.getElementById('fm-messages'), { childList: true });
            });
            await createFolder(page, 'Work');
            await messages(page).filter({ hasText: 'A folder named Work already exists' }).waitFor();
            await createFolder(page, 'Work');
            // Messages come in the order of the answers: once Play's is
            // there, the second Work answer has been shown too.
            await createFolder(page, 'Play');
            await messages(page).filter({ hasText: 'A folder named Play already exists' }).waitFor();
            await screenshot(page, 'messages', `errors-on-${what}`);
            assert.deepEqual(await page.evaluate(() => window.messagesMade),
                ['A folder named Work already exists', 'A folder named Play already exists'], 'an equal message stood twice');

            const texts = await messages(page).allTextContents();
            for (const text of texts)
                assert.doesNotMatch(text, /boo-boo|Directory already exists|box said/, 'the box\'s internal text is shown');
            const bar = await page.locator('#fm-bar').boundingBox();
            const boxes = await messages(page).evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect().toJSON()));
            for (const box of boxes)
                assert.ok(box.top >= bar.y + bar.height, `a message covers the toolbar: ${JSON.stringify(box)} over ${JSON.stringify(bar)}`);
        });
    });
}
