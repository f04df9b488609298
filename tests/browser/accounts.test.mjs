// The sign-in and account pages: a refused sign-in says so on the page, the
// device key opens the file manager, and the account forms post their
// fields with the device's header and show the answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
    base, launch, newContext, signIn, deviceKey, keyField, listing, screenshot,
} from './harness.mjs';

const file = import.meta.filename;
const kForm = 'application/x-www-form-urlencoded';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A page of a fresh browser, signed in when asked.
async function freshPage({ signedIn = false } = {}) {
    const context = await newContext(browser);
    const page = await context.newPage();
    if (signedIn)
        await signIn(page);
    return page;
}

async function finish(page, name) {
    await screenshot(page, file, name);
    await page.context().close();
}

function alertOf(page) {
    return page.getByRole('alert');
}

const kRefusals = [
    {
        name: 'a wrong device key',
        path: '/',
        fill: async (page) => { await page.getByLabel('Device key').fill('not-the-key'); },
        refusal: 'This device key was not accepted.',
    },
    {
        name: 'a wrong password',
        path: '/login',
        fill: async (page) => {
            await page.getByLabel('User name').fill('anna');
            await page.getByLabel('Password').fill('wrong');
        },
        refusal: 'Wrong user name or password.',
    },
];

for (const row of kRefusals) {
    test(`${row.name} is refused on the page`, async () => {
        const page = await freshPage();
        try {
            await page.goto(`${base}${row.path}`);
            await row.fill(page);
            await page.getByRole('button', { name: 'Sign in' }).click();
            await alertOf(page).filter({ hasText: row.refusal }).waitFor();
            assert.equal(new URL(page.url()).pathname, row.path, 'the page was left');
            assert.equal(await page.locator('input[type="password"]').first().inputValue(), '',
                'the refused secret stays in the field');
            const cookies = await page.context().cookies();
            assert.deepEqual(cookies.map((c) => c.name), [], 'a refused sign-in left a cookie');
        } finally {
            await finish(page, row.name);
        }
    });
}

test('the device key opens the file manager', async () => {
    const page = await freshPage();
    try {
        await page.goto(`${base}/key`);
        await page.getByLabel('Device key').fill(deviceKey());
        await page.getByRole('button', { name: 'Sign in' }).click();
        await listing(page).waitFor();
        assert.equal(new URL(page.url()).pathname, '/');
        assert.equal(await keyField(page).count(), 0);
    } finally {
        await finish(page, 'key sign-in');
    }
});

// The device's registration form, filled alike for each answer.
const kRegistration = {
    path: '/register',
    target: '/rest/createaccount',
    fill: { 'User name': 'anna', Email: 'anna@example.org', Password: 's3cret', 'Password again': 's3cret' },
    check: ['I accept the terms of service'],
    button: 'Create the account',
    fields: (server) => ({
        server, login: 'anna', email: 'anna@example.org', password: 's3cret', confirm_password: 's3cret', tos: 'on',
    }),
};

// What a form posts, and what the page shows of the answer. The pages of
// the server mode are read under their own names by a signed-in browser.
const kForms = [
    {
        ...kRegistration,
        name: 'registration, created',
        answer: { result: { success: true } },
        shown: 'Your account is created.',
    },
    {
        ...kRegistration,
        name: 'registration, refused with markup in the message',
        answer: { error: { message: 'Used already <img src=x onerror="window.ran=1">' }, result: { success: false } },
        shown: 'Used already <img src=x onerror="window.ran=1">',
    },
    {
        name: 'password reset',
        path: '/reset.html',
        signedIn: true,
        target: '/rest/reset',
        fill: { Email: 'anna@example.org' },
        button: 'Send the link',
        fields: () => ({ email: 'anna@example.org' }),
        answer: { result: { success: true } },
        shown: 'Check your mail',
    },
    {
        name: 'new password, key from the link',
        path: '/confirm?key=k%2B1',
        signedIn: true,
        target: '/rest/confirm',
        fill: { 'New password': 'n3w', 'New password again': 'n3w' },
        button: 'Set the password',
        fields: () => ({ key: 'k+1', password: 'n3w', confirm_password: 'n3w' }),
        answer: { error: { message: 'The key has expired.' }, result: { success: false } },
        shown: 'The key has expired.',
    },
];

for (const row of kForms) {
    test(`the ${row.name} form posts its fields and shows the answer`, async () => {
        const page = await freshPage({ signedIn: row.signedIn });
        try {
            const posted = [];
            await page.route(`${base}${row.target}`, async (route) => {
                const request = route.request();
                posted.push({
                    method: request.method(),
                    headers: await request.allHeaders(),
                    fields: Object.fromEntries(new URLSearchParams(request.postData() ?? '')),
                });
                await route.fulfill({ status: 200, contentType: 'text/json; charset="utf-8"', body: JSON.stringify(row.answer) });
            });
            await page.goto(`${base}${row.path}`);
            // The device form brings the cloud host filled in.
            const serverField = page.locator('input[name="server"]');
            const server = (await serverField.count()) ? await serverField.inputValue() : undefined;
            for (const [label, value] of Object.entries(row.fill))
                await page.getByLabel(label, { exact: true }).fill(value);
            for (const label of row.check ?? [])
                await page.getByLabel(label).check();
            await page.getByRole('button', { name: row.button }).click();
            await alertOf(page).filter({ hasText: row.shown }).waitFor();

            assert.equal(posted.length, 1);
            const [request] = posted;
            assert.equal(request.method, 'POST');
            assert.equal(request.headers.authorization, 'device:none');
            assert.ok(request.headers['content-type'].startsWith(kForm), request.headers['content-type']);
            assert.deepEqual(request.fields, row.fields(server));
            if (server !== undefined)
                assert.ok(server && !server.includes('{'), `the server is not filled in: "${server}"`);
            assert.equal(await page.locator('main img[src="x"]').count(), 0, 'the answer became markup');
            assert.equal(await page.evaluate(() => window.ran), undefined, 'the answer ran a script');
        } finally {
            await finish(page, row.name);
        }
    });
}

test('a registration whose passwords differ is not sent', async () => {
    const page = await freshPage();
    try {
        let posted = 0;
        await page.route(`${base}/rest/createaccount`, (route) => {
            posted += 1;
            return route.fulfill({ status: 200, contentType: 'text/json', body: '{"result":{"success":true}}' });
        });
        await page.goto(`${base}/register`);
        await page.getByLabel('User name').fill('anna');
        await page.getByLabel('Email').fill('anna@example.org');
        await page.getByLabel('Password', { exact: true }).fill('one');
        await page.getByLabel('Password again').fill('two');
        await page.getByLabel('I accept the terms of service').check();
        await page.getByRole('button', { name: 'Create the account' }).click();
        await alertOf(page).filter({ hasText: 'The two passwords differ.' }).waitFor();
        assert.equal(posted, 0);
    } finally {
        await finish(page, 'passwords differ');
    }
});
