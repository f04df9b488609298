// The device console of the device page against the service's own console
// port: the cloud state follows the control socket, the service's log lines
// reach the log view as text, the settings dialog writes the configuration
// file, and shares added or removed anywhere show in the tree without a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    base, share, shareName, useSignedInPage, openFolder, row, openDialog, waitUntil, control, readConfig, makeTree, onDisk,
    screenshot,
} from './harness.mjs';

// The header's sentence for each state; the errors end in their reason.
const kNotConnected = 'Cloud link off';
const kConnecting = 'Connecting to the cloud…';
const kStateSentence = /^(Cloud link off|Signing in…|Connecting to the cloud…|Could not connect(: .+| to the cloud)|Could not sign in(: .+)?|Connected to the cloud)$/;

const state = useSignedInPage(import.meta.filename);

function cloudState(page) {
    return page.getByRole('status', { name: 'Cloud state' });
}

function logView(page) {
    return page.getByRole('log', { name: 'Device log' });
}

function button(scope, name) {
    return scope.getByRole('button', { name, exact: true });
}

// The root listing with the console attached and its panel open. Every
// state name the page shows from now on is kept in window.statesSeen.
async function openConsole(page) {
    await openFolder(page, '');
    await waitUntil(async () => kStateSentence.test(await cloudState(page).textContent()), 'the console to attach');
    await page.evaluate(() => {
        const status = document.querySelector('[role="status"][aria-label="Cloud state"]');
        window.statesSeen = [status.textContent];
        new MutationObserver(() => {
            if (window.statesSeen.at(-1) !== status.textContent)
                window.statesSeen.push(status.textContent);
        }).observe(status, { subtree: true, characterData: true, childList: true });
        window.notReloaded = true;
    });
    const toggle = button(page, 'Device console');
    if ((await toggle.getAttribute('aria-expanded')) !== 'true')
        await toggle.click();
    await page.getByRole('region', { name: 'Device console' }).waitFor();
}

function statesSeen(page) {
    return page.evaluate(() => window.statesSeen);
}

async function assertNotReloaded(page) {
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page was loaded anew');
}

test('the state shown follows the service as a sentence: connect goes to connecting, disconnect to not connected', async () => {
    const { page } = state;
    await openConsole(page);
    // Connecting to no cloud goes on retrying; it shows as connecting.
    await control('-c');
    await waitUntil(async () => (await statesSeen(page)).includes(kConnecting), 'connecting after -c');
    await control('-d');
    await waitUntil(async () => (await cloudState(page).textContent()) === kNotConnected, 'not connected after -d');
    const seen = await statesSeen(page);
    assert.ok(seen.indexOf(kConnecting) < seen.lastIndexOf(kNotConnected), `states seen: ${seen.join(', ')}`);
    for (const shown of seen)
        assert.match(shown, kStateSentence, `states seen: ${seen.join(', ')}`);
    assert.match(await page.getByRole('region', { name: 'Cloud' }).textContent(), new RegExp(`Cloud${kNotConnected}`));
    await assertNotReloaded(page);
});

test('log lines reach the log view as text, newest last; a paused view holds new lines until resumed', async () => {
    const { page } = state;
    await openConsole(page);
    // Without a session the gate answers with its sign-in page and logs the refusal.
    const refused = async (name) => {
        await (await fetch(`${base}/files/${name}`, { redirect: 'manual' })).arrayBuffer();
    };
    await refused('console-refused.txt');
    await waitUntil(async () => /Auth failed for.*console-refused\.txt/.test(await logView(page).textContent()),
        'the refused request in the log');

    // A refused share logs its name as given: markup must stay text.
    const marked = '<img src=x class=fm-injected>';
    await page.getByLabel('Folder to share').fill(`${marked}:/no/such/folder`);
    await button(page, 'Add share').click();
    await waitUntil(async () => (await logView(page).textContent()).includes(`Share refused: "${marked}"`), 'the refused share in the log');
    assert.equal(await logView(page).locator('img').count(), 0, 'a log line became markup');

    const pause = button(page, 'Pause log');
    await pause.click();
    await refused('console-while-paused.txt');
    await waitUntil(async () => /new lines? while paused/.test(await page.getByRole('region', { name: 'Log' }).textContent()),
        'the paused view to count the new line');
    assert.doesNotMatch(await logView(page).textContent(), /console-while-paused/);
    await pause.click();
    await waitUntil(async () => /console-while-paused/.test(await logView(page).textContent()), 'the held line after resuming');
    const text = await logView(page).textContent();
    assert.ok(text.lastIndexOf('console-while-paused') > text.lastIndexOf('fm-injected'), 'lines out of order');
});

async function openSettings(page) {
    await button(page, 'Settings').click();
    const dialog = openDialog(page);
    await dialog.getByRole('heading', { name: 'Device settings' }).waitFor();
    return dialog;
}

async function settingsInFile(expected) {
    let stored = {};
    await waitUntil(() => {
        stored = readConfig().Settings ?? {};
        return Object.entries(expected).every(([key, value]) => stored[key] === value);
    }, `the configuration file to hold ${JSON.stringify(expected)}`).catch((error) => {
        assert.fail(`${error.message}; it holds ${JSON.stringify(stored)}`);
    });
}

test('settings saved in the dialog are in the configuration file; a password left empty keeps the stored one', async () => {
    const { page } = state;
    await openConsole(page);
    let dialog = await openSettings(page);
    const proxyHost = dialog.getByLabel('Proxy host');
    assert.equal(await proxyHost.isVisible(), false, 'proxy fields shown with the proxy off');
    await dialog.getByLabel('Reach the cloud through a SOCKS5 proxy').check();
    await proxyHost.fill('proxy.example');
    await dialog.getByLabel('Proxy port').fill('1081');
    await dialog.getByLabel('Proxy password').fill('s3cret');
    await dialog.getByLabel('Downscale images to (pixels)').fill('1280');
    await button(dialog, 'Save').click();
    await settingsInFile({ useProxy: 'true', proxyHost: 'proxy.example', proxyPort: '1081', proxyPassword: 's3cret', scaleTo: '1280' });

    dialog = await openSettings(page);
    assert.equal(await dialog.getByLabel('Proxy host').inputValue(), 'proxy.example');
    assert.equal(await dialog.getByLabel('Proxy password').inputValue(), '', 'a stored password came to the page');
    assert.equal(await dialog.getByLabel('Account password').inputValue(), '');
    await dialog.getByLabel('Reach the cloud through a SOCKS5 proxy').uncheck();
    assert.equal(await dialog.getByLabel('Proxy host').isVisible(), false);
    await dialog.getByLabel('Downscale images to (pixels)').fill('960');
    await button(dialog, 'Save').click();
    await settingsInFile({ useProxy: 'false', proxyHost: 'proxy.example', proxyPassword: 's3cret', scaleTo: '960' });
});

// With the cloud link off, a save of preferences leaves it off; only the
// account, its proxy or a reset sign in, and the dialog says so first.
test('with the link off, saving a preference leaves it off and says nothing of the cloud; the account\'s fields would sign in', async () => {
    const { page } = state;
    await control('-d');
    await openConsole(page);
    await waitUntil(async () => (await cloudState(page).textContent()) === kNotConnected, 'the link off after -d');
    const before = readConfig().Settings ?? {};
    const dialog = await openSettings(page);
    // Hidden while there is nothing to say, so found by its class.
    const effect = dialog.locator('.fm-settings-effect');
    assert.equal(await effect.isVisible(), false, await effect.textContent());
    // An account or a reset names what saving would do; taking them back leaves nothing to say.
    const reset = dialog.getByLabel('Drop the device identity and enrol again');
    await reset.check();
    assert.match(await effect.textContent(), /drops the device identity/);
    await reset.uncheck();
    await dialog.getByLabel('Account password').fill('new password');
    assert.match(await effect.textContent(), /signs the device in/);
    await screenshot(page, 'console', 'settings-saving-signs-in');
    await dialog.getByLabel('Account password').fill('');
    assert.equal(await effect.isVisible(), false);
    const scaleTo = String(Number(before.scaleTo ?? 960) === 1600 ? 1700 : 1600);
    await dialog.getByLabel('Downscale images to (pixels)').fill(scaleTo);
    await button(dialog, 'Save').click();
    await settingsInFile({ scaleTo });
    const after = readConfig().Settings;
    for (const key of new Set([...Object.keys(before), ...Object.keys(after)])) {
        if (key !== 'scaleTo')
            assert.equal(after[key], before[key], `"${key}" changed though only the size was`);
    }
    // A log line that leaves the box after the save: a sign-in would have shown by then.
    await (await fetch(`${base}/files/console-after-save.txt`, { redirect: 'manual' })).arrayBuffer();
    await waitUntil(async () => /console-after-save\.txt/.test(await logView(page).textContent()), 'the log line after the save');
    assert.deepEqual(await statesSeen(page), [kNotConnected]);
    assert.doesNotMatch(await logView(page).textContent(), /Connecting\.\.\./);
});

test('a share added or removed through the control socket shows in the tree without a reload', async () => {
    const { page } = state;
    makeTree('console-extra', { 'inside.txt': 'x\n' });
    await openConsole(page);
    await control('-a', `extra:${onDisk('console-extra')}`);
    await row(page, 'extra').waitFor();
    await control('-r', 'extra');
    await row(page, 'extra').waitFor({ state: 'detached' });
    await assertNotReloaded(page);
});

test('a share added and removed in the console shows in the tree without a reload', async () => {
    const { page } = state;
    makeTree('console-mine', { 'inside.txt': 'x\n' });
    await openConsole(page);
    await page.getByLabel('Folder to share').fill(`mine:${onDisk('console-mine')}`);
    await button(page, 'Add share').click();
    await row(page, 'mine').waitFor();
    await button(page, 'Remove share mine').click();
    await button(openDialog(page), 'Stop sharing').click();
    await row(page, 'mine').waitFor({ state: 'detached' });
    await assertNotReloaded(page);
});

// The console's list of shares, as name and folder per share.
async function consoleShares(page) {
    const items = page.getByRole('list', { name: 'Shares' }).getByRole('listitem');
    return items.evaluateAll((nodes) => Object.fromEntries(nodes.map((node) => [
        node.querySelector('.fm-console-share-name')?.textContent ?? node.textContent,
        node.querySelector('.fm-console-share-path')?.textContent ?? '',
    ])));
}

test('the console lists each share with its folder, and follows adding and removing one', async () => {
    const { page } = state;
    makeTree('console-paths', { 'inside.txt': 'x\n' });
    await openConsole(page);
    const folder = onDisk('console-paths');
    let shown = {};
    const listed = (want) => waitUntil(async () => want(shown = await consoleShares(page)), 'the console\'s shares')
        .catch((error) => assert.fail(`${error.message}; it lists ${JSON.stringify(shown)}`));
    await listed((shares) => shares[shareName] === share);

    await page.getByLabel('Folder to share').fill(`paths:${folder}`);
    await button(page, 'Add share').click();
    await listed((shares) => shares.paths === folder);
    assert.equal(shown[shareName], share);
    const item = page.getByRole('list', { name: 'Shares' }).getByRole('listitem').filter({ hasText: folder });
    assert.match(await item.textContent(), /^paths/, 'the folder is not beside its share\'s name');
    await screenshot(page, 'console', 'shares-with-folders');

    await control('-r', 'paths');
    await listed((shares) => !('paths' in shares));
    assert.equal(shown[shareName], share);
    await assertNotReloaded(page);
});

// The channel's description of the objects, as a box whose backend has no
// "shares" sends it; its notify signal goes with it.
function withoutSharesProperty(message, dropped) {
    if (typeof message !== 'string')
        return message;
    const parsed = JSON.parse(message);
    const backend = parsed.data?.backend;
    if (!Array.isArray(backend?.properties))
        return message;
    const kept = backend.properties.filter((property) => property[1] !== 'shares');
    if (kept.length === backend.properties.length)
        return message;
    backend.properties = kept;
    dropped.push('shares');
    return JSON.stringify(parsed);
}

test('a backend without the shares\' folders still gives a working console that lists the shares by name', async () => {
    const page = await state.context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const dropped = [];
    await page.routeWebSocket(/^wss?:/, (ws) => {
        const server = ws.connectToServer();
        server.onMessage((message) => ws.send(withoutSharesProperty(message, dropped)));
    });
    try {
        makeTree('console-bare', { 'inside.txt': 'x\n' });
        await openConsole(page);
        const add = button(page, 'Add share');
        await waitUntil(() => add.isEnabled(), 'the console to take a share');
        assert.deepEqual(dropped, ['shares'], 'the channel described no "shares" to drop');
        let shown = {};
        const listed = (want) => waitUntil(async () => want(shown = await consoleShares(page)), 'the console\'s shares')
            .catch((error) => assert.fail(`${error.message}; it lists ${JSON.stringify(shown)}`));
        await listed((shares) => shareName in shares);
        assert.equal(shown[shareName], '', 'a folder shown that the backend did not give');

        await page.getByLabel('Folder to share').fill(`bare:${onDisk('console-bare')}`);
        await add.click();
        await row(page, 'bare').waitFor();
        await listed((shares) => shares.bare === '');
        await screenshot(page, 'console', 'shares-without-folders');
        await control('-r', 'bare');
        await row(page, 'bare').waitFor({ state: 'detached' });
        await listed((shares) => !('bare' in shares));
        assert.deepEqual(errors, [], 'the page threw');
    } finally {
        await page.close();
    }
});

test('a share added while a linked folder is still loading leaves the page on that folder', async () => {
    const page = await state.context.newPage();
    // Every message the page shows, however briefly.
    await page.addInitScript(() => {
        window.messagesSeen = [];
        new MutationObserver((changes) => {
            for (const change of changes)
                for (const node of change.addedNodes)
                    if (node.nodeType === Node.ELEMENT_NODE && node.getAttribute('role') === 'status')
                        window.messagesSeen.push(node.textContent);
        }).observe(document, { subtree: true, childList: true });
    });
    makeTree('console-linked', { 'inside.txt': 'x\n' });
    makeTree('console-late', { 'late.txt': 'x\n' });
    // The folder's first listing is held until the page has heard of the share.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let listings = 0;
    await page.route(new RegExp(`/${shareName}/console-linked$`), async (route) => {
        if (route.request().method() === 'POST' && (route.request().postData() ?? '').includes('"list"') && ++listings === 1)
            await held;
        await route.continue();
    });
    try {
        await page.goto(`${base}/#/${shareName}/console-linked`);
        await waitUntil(() => listings === 1, 'the folder\'s listing');
        await waitUntil(async () => kStateSentence.test(await cloudState(page).textContent()), 'the console to attach');
        await control('-a', `late:${onDisk('console-late')}`);
        await waitUntil(async () => (await page.evaluate(() => window.messagesSeen)).includes('Share "late" added'),
            'the page to hear of the share');
        release();
        await row(page, 'inside.txt').waitFor();
        assert.equal(new URL(page.url()).hash, `#/${shareName}/console-linked`);
        assert.equal(await page.locator('[role="grid"][aria-label="Files"]').getAttribute('aria-busy'), 'false');
        await screenshot(page, 'console', 'share-added-while-loading');
    } finally {
        release();
        await page.close();
        await control('-r', 'late');
    }
});
