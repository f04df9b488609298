// The page of a public link, as a visitor without an account sees it: a
// file to preview and download, a folder to browse read-only, the notice of
// a withdrawn link, and the preview card a crawler reads from the head.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import {
    base, shareName, useSignedInPage, makeTree, onDisk, readIfThere, listing, row, select, toolbarButton,
    newContext, screenshot, waitForRows,
} from './harness.mjs';

const folder = 'publiclink';
const fileBytes = crypto.randomBytes(200 * 1024);
const deepBytes = Buffer.from('found it beneath the link\n');
// The smallest PNG: one transparent pixel.
const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
makeTree(folder, {
    'report.bin': fileBytes,
    'withdrawn.txt': 'gone soon\n',
    'picture.png': pixel,
    'album/': null,
    'album/top.txt': 'at the top\n',
    'album/inner/': null,
    'album/inner/deep.txt': deepBytes,
    'private.txt': 'never through the link\n',
});
const treePath = (name) => `/${shareName}/${folder}/${name}`;

const state = useSignedInPage(import.meta.filename);

// The signed-in page's file API, as the share dialog uses it.
async function fileApi(body, path = body.item) {
    const reply = await state.context.request.post(`${base}${encodeURI(path)}`, {
        data: body, headers: { Accept: 'application/json' },
    });
    assert.equal(reply.status(), 200);
    return reply.json();
}

async function publish(name) {
    const answer = await fileApi({ action: 'shareByLink', item: treePath(name), linkData: {} });
    const link = answer?.result?.link;
    assert.match(link ?? '', /^\/shared\/./, `no link for ${name}`);
    return new URL(link, base);
}

// A fresh browser context: no cookie, no session, downloads allowed.
async function visitor(t, run) {
    const context = await newContext(state.browser, { acceptDownloads: true });
    const page = await context.newPage();
    try {
        assert.equal((await context.cookies()).length, 0);
        await run(page, context);
    } finally {
        await screenshot(page, import.meta.filename, `${t.name}-visitor`);
        await context.close();
    }
}

async function downloaded(page, click) {
    const [saved] = await Promise.all([page.waitForEvent('download'), click()]);
    return { name: saved.suggestedFilename(), bytes: fs.readFileSync(await saved.path()) };
}

test('A file link shows the file and downloads it byte for byte', async (t) => {
    const link = await publish('report.bin');
    await visitor(t, async (page) => {
        await page.goto(link.href);
        await page.getByRole('heading', { name: 'report.bin' }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Upload' }).count(), 0);
        const saved = await downloaded(page, () => page.getByRole('button', { name: 'Download', exact: true }).click());
        assert.equal(saved.name, 'report.bin');
        assert.ok(saved.bytes.equals(fileBytes), 'the downloaded bytes differ from the file');
    });
});

test('A folder link browses into a subfolder and back, downloads a file, and changes nothing', async (t) => {
    const link = await publish('album');
    await visitor(t, async (page) => {
        await page.goto(link.href);
        await waitForRows(page, ['top.txt', 'inner']);
        for (const name of ['Upload', 'New folder', 'Rename', 'Move', 'Remove', 'Share', 'Sign out'])
            assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, `"${name}" on a link's page`);

        await row(page, 'inner').dblclick();
        await waitForRows(page, ['deep.txt']);
        await select(page, 'deep.txt');
        const saved = await downloaded(page, () => toolbarButton(page, 'Download').click());
        assert.equal(saved.name, 'deep.txt');
        assert.ok(saved.bytes.equals(deepBytes), 'the downloaded bytes differ from the file');

        await page.getByRole('navigation', { name: 'Breadcrumb' }).getByRole('link', { name: 'album' }).click();
        await waitForRows(page, ['top.txt', 'inner']);
        assert.equal(await row(page, 'deep.txt').count(), 0);
        assert.equal(await toolbarButton(page, 'Up').isDisabled(), true, 'Up above the link');
    });
});

// What a visitor could try with the link in hand: every change is refused,
// and nothing outside the published folder can be reached.
test('Through a folder link the file API only reads what lies beneath it', async () => {
    const link = await publish('album');
    const linkPath = link.pathname;
    const context = await newContext(state.browser);
    try {
        const post = async (body) => {
            const reply = await context.request.post(`${base}${linkPath}`, { data: body, headers: { Accept: 'application/json' } });
            return { status: reply.status(), answer: await reply.json().catch(() => null) };
        };
        const listed = await post({ action: 'list', path: `${linkPath}/inner` });
        assert.deepEqual(listed.answer.list.map((item) => item.name), ['deep.txt']);
        assert.equal(listed.answer.list[0].rights.writable, false);

        const refused = [
            { action: 'remove', items: [`${linkPath}/top.txt`] },
            { action: 'rename', item: `${linkPath}/top.txt`, newItemPath: `${linkPath}/renamed.txt` },
            { action: 'edit', item: `${linkPath}/top.txt`, content: 'changed' },
            { action: 'createFolder', newPath: `${linkPath}/made` },
            { action: 'shareByLink', item: `${linkPath}/top.txt`, linkData: {} },
        ];
        for (const body of refused) {
            const { answer } = await post(body);
            assert.equal(answer?.result?.success, false, `${body.action} through the link`);
        }
        assert.equal(readIfThere(onDisk(folder, 'album', 'top.txt'))?.toString(), 'at the top\n');
        assert.equal(fs.existsSync(onDisk(folder, 'album', 'made')), false);

        const outside = [`/${shareName}/${folder}/private.txt`, `${linkPath}/../private.txt`, '/shared'];
        for (const item of outside) {
            const { answer } = await post({ action: 'getContent', item });
            assert.notEqual(answer?.result, 'never through the link\n', `${item} read through the link`);
        }
        const upload = await context.request.put(`${base}${linkPath}/dropped.txt`, { data: 'dropped' });
        assert.notEqual(upload.status(), 201);
        assert.equal(fs.existsSync(onDisk(folder, 'album', 'dropped.txt')), false);
    } finally {
        await context.close();
    }
});

test('A withdrawn link says so on its page', async (t) => {
    const link = await publish('withdrawn.txt');
    await fileApi({ action: 'unshareByLink', item: treePath('withdrawn.txt') });
    await visitor(t, async (page) => {
        await page.goto(link.href);
        await page.getByRole('heading', { name: 'This link has expired or was withdrawn' }).waitFor();
        assert.equal(await listing(page).count(), 0);
        const file = await page.request.get(`${link.href}?saveAs`);
        assert.notEqual(await file.text(), 'gone soon\n', 'the withdrawn file still downloads');
    });
});

// What a link preview shows: the crawler reads the filled head.
const cards = [
    { name: 'picture.png', card: 'summary_large_image', width: '1200', height: '628' },
    { name: 'album', card: 'summary', width: '240', height: '240' },
];
for (const expected of cards) {
    test(`The crawler gets the preview card of ${expected.name}`, async () => {
        const link = await publish(expected.name);
        const reply = await state.browser.newContext().then(async (context) => {
            const answer = await context.request.get(link.href, { headers: { 'User-Agent': 'Nextcloud Server Crawler' } });
            const result = { status: answer.status(), type: answer.headers()['content-type'], html: await answer.text() };
            await context.close();
            return result;
        });
        assert.equal(reply.status, 200);
        assert.match(reply.type, /^text\/html/);
        const meta = (key) => {
            const found = new RegExp(`<meta (?:property|name)="${key}" content="([^"]*)"`).exec(reply.html);
            return found?.[1];
        };
        assert.equal(meta('og:title'), expected.name);
        assert.equal(meta('og:url'), link.href);
        assert.equal(meta('og:image'), `${link.href}?preview`);
        assert.equal(meta('twitter:card'), expected.card);
        assert.equal(meta('og:image:width'), expected.width);
        assert.equal(meta('og:image:height'), expected.height);
        assert.doesNotMatch(reply.html, /\{[A-Z_]+\}/, 'a placeholder left unfilled');
    });
}

test('A folder link says when it expires and downloads the whole folder as one ZIP', async (t) => {
    const answer = await fileApi({ action: 'shareByLink', item: treePath('album'),
        linkData: { setExpires: true, expires: '2031-05-17T23:59:59' } });
    const link = new URL(answer.result.link, base);
    await visitor(t, async (page) => {
        // A browser that cannot write a stream to disk: the archive is made in memory.
        await page.addInitScript(() => { delete window.showSaveFilePicker; });
        await page.goto(link.href);
        await waitForRows(page, ['top.txt', 'inner']);
        await page.getByText(/^This link expires on .*2031/).waitFor();
        assert.match(await page.locator('.fm-link-expiry').textContent(), /17/);
        await screenshot(page, 'publiclink', 'folder-link-expires');
        const saved = await downloaded(page, () => page.getByRole('button', { name: 'Download all', exact: true }).click());
        assert.equal(saved.name, 'album.zip');
        const text = saved.bytes.toString('latin1');
        for (const entry of ['album/top.txt', 'album/inner/deep.txt'])
            assert.ok(text.includes(entry), `${entry} is not in the ZIP`);
        assert.ok(saved.bytes.includes(deepBytes), 'the deep file\'s bytes are not in the ZIP');
    });
    // Published without an end, the page says that too.
    const again = await fileApi({ action: 'shareByLink', item: treePath('album'), linkData: { setExpires: false, expires: '' } });
    await visitor(t, async (page) => {
        await page.goto(new URL(again.result.link, base).href);
        await waitForRows(page, ['top.txt', 'inner']);
        await page.getByText('This link does not expire.').waitFor();
    });
});
