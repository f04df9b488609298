// Names from the disk stay text; a session that ends behind the page's back
// brings the sign-in page back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    base, shareName, useSignedInPage, openFolder, listing, row, toolbarButton, keyField, makeTree,
} from './harness.mjs';

const folder = 'safety';
const folderPath = `${shareName}/${folder}`;
const hostile = '<img src=x onerror=alert(1)>.txt';
makeTree(folder, { [hostile]: 'harmless\n', 'plain.txt': 'plain\n' });

const state = useSignedInPage(import.meta.filename);

test('a name holding markup is listed as text and runs nothing', async () => {
    const { page } = state;
    const dialogs = [];
    page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
    await openFolder(page, folderPath);
    await row(page, hostile).waitFor();
    assert.ok((await row(page, hostile).textContent()).includes(hostile), 'the name is not shown as text');
    await listing(page).getByText(hostile, { exact: true }).first().waitFor();
    assert.equal(await page.locator('img[src="x"], [onerror]').count(), 0, 'the name became markup');
    await row(page, hostile).click();
    await toolbarButton(page, 'Rename').click();
    await page.getByRole('dialog').getByLabel('Name').waitFor();
    assert.equal(await page.locator('img[src="x"], [onerror]').count(), 0, 'the name became markup in a dialog');
    assert.deepEqual(dialogs, [], 'a script ran');
});

test('the page runs no script and loads nothing from another host', async () => {
    const { page } = state;
    const asked = [];
    page.on('request', (request) => {
        if (new URL(request.url()).origin !== new URL(base).origin && !request.url().startsWith('data:'))
            asked.push(request.url());
    });
    await openFolder(page, folderPath);
    // Markup that reached the page anyway, as a slip in some view might
    // put it there: the page's policy refuses the foreign script and the
    // inline handler alike.
    const refused = await page.evaluate(() => new Promise((resolve) => {
        const seen = [];
        document.addEventListener('securitypolicyviolation', (event) => seen.push(event.effectiveDirective));
        const holder = document.createElement('div');
        holder.innerHTML = '<img src="/nothing-here.png" onerror="window.ranInline = true">';
        document.body.append(holder);
        const script = document.createElement('script');
        script.src = 'http://192.0.2.1/x.js';
        document.head.append(script);
        setTimeout(() => resolve({ seen, ranInline: window.ranInline === true }), 1500);
    }));
    assert.equal(refused.ranInline, false, 'an inline handler ran');
    assert.ok(refused.seen.some((directive) => directive.startsWith('script-src')), 'no policy refused the script');
    assert.deepEqual(asked.filter((url) => !url.startsWith('http://192.0.2.1/')), [], 'requests to other hosts');
});

test('a 401 after the session ended elsewhere reloads to the sign-in page', async () => {
    const { page, context } = state;
    await openFolder(page, folderPath);
    const other = await context.newPage();
    await other.goto(`${base}/`);
    const answer = await other.evaluate(async () => {
        const reply = await fetch('/', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
            body: JSON.stringify({ action: 'signout' }),
        });
        return reply.text();
    });
    assert.match(answer, /"success":true/);
    await other.close();
    await toolbarButton(page, 'Refresh').click();
    await keyField(page).waitFor();
    assert.equal(await listing(page).count(), 0);
});
