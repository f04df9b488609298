// The viewer as one pages through it: a file gone from the box offers
// nothing more, a PDF turns by Page Down and Page Up, and on a phone a
// sideways swipe goes to the next or previous picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
    shareName, useSignedInPage, openFolder, row, waitForRows, makeTree, onDisk, launch, newContext, signIn, screenshot, pixelPng,
} from './harness.mjs';

const folder = 'viewers';
const folderPath = `${shareName}/${folder}`;

// A PDF of `pages` blank pages, wider than tall, so that each fits the
// viewer without scrolling.
function blankPdf(pages) {
    const kids = Array.from({ length: pages }, (_, i) => `${i + 3} 0 R`).join(' ');
    const objects = ['<< /Type /Catalog /Pages 2 0 R >>', `<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`,
        ...Array.from({ length: pages }, () => '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 150] >>')];
    let text = '%PDF-1.4\n';
    const offsets = objects.map((body, i) => {
        const at = text.length;
        text += `${i + 1} 0 obj\n${body}\nendobj\n`;
        return at;
    });
    const xref = text.length;
    text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`
        + offsets.map((at) => `${String(at).padStart(10, '0')} 00000 n \n`).join('')
        + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return Buffer.from(text, 'latin1');
}

makeTree(folder, {
    'gone.txt': 'soon gone\n', 'gone.pdf': blankPdf(1), 'pages.pdf': blankPdf(3),
    'one.png': pixelPng, 'two.png': pixelPng, 'three.png': pixelPng,
});

const state = useSignedInPage(import.meta.filename);

async function openViewer(page, name) {
    await row(page, name).dblclick();
    const viewer = page.getByRole('dialog', { name: 'Viewer' });
    await viewer.waitFor();
    return viewer;
}

function position(viewer) {
    return viewer.locator('.fm-viewer-position');
}

// Presses key until the viewer's position reads `wanted`; a key that does
// nothing leaves it as it is, and the presses run out.
async function pressUntil(page, viewer, key, wanted) {
    const kMostPresses = 20;
    for (let i = 0; i < kMostPresses; ++i) {
        if ((await position(viewer).textContent()) === wanted)
            return;
        await page.keyboard.press(key);
    }
    assert.equal(await position(viewer).textContent(), wanted, `${key} did not reach ${wanted}`);
}

// Each viewer that reads the file itself learns that it is gone.
for (const name of ['gone.txt', 'gone.pdf']) {
    test(`a removed file's viewer offers neither Download nor "Add description": ${name}`, async () => {
        const { page } = state;
        await openFolder(page, folderPath);
        await waitForRows(page, [name]);
        fs.rmSync(onDisk(folder, name));
        const viewer = await openViewer(page, name);
        await viewer.getByRole('alert').filter({ hasText: `"${name}" is gone` }).waitFor();
        await screenshot(page, 'viewers', `gone-${name}`);
        assert.equal(await viewer.getByRole('link', { name: 'Download' }).count(), 0, 'Download offered for a file that is gone');
        assert.equal(await viewer.getByRole('button', { name: 'Add description' }).count(), 0,
            '"Add description" offered for a file that is gone');
        await viewer.getByRole('button', { name: 'Close', exact: true }).click();
        await row(page, name).waitFor({ state: 'detached' });
    });
}

test('Page Down and Page Up turn the pages of a PDF', async () => {
    const { page } = state;
    await openFolder(page, folderPath);
    const viewer = await openViewer(page, 'pages.pdf');
    await viewer.locator('.fm-viewer-position', { hasText: 'Page 1 of 3' }).waitFor();
    await pressUntil(page, viewer, 'PageDown', 'Page 3 of 3');
    await pressUntil(page, viewer, 'PageUp', 'Page 1 of 3');
    await viewer.getByRole('button', { name: 'Close', exact: true }).click();
});

test('on a phone a sideways swipe over the picture goes to the next and the previous one', async () => {
    const browser = await launch();
    try {
        const context = await newContext(browser, { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true });
        const page = await context.newPage();
        await signIn(page);
        await openFolder(page, folderPath);
        const viewer = await openViewer(page, 'one.png');
        await viewer.locator('.fm-viewer-position', { hasText: '1 / 3' }).waitFor();
        const picture = await viewer.locator('.fm-viewer-body').boundingBox();
        const y = picture.y + picture.height / 2;
        const cdp = await context.newCDPSession(page);
        const swipe = async (fromX, toX) => {
            const kSteps = 6;
            await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: fromX, y }] });
            for (let step = 1; step <= kSteps; ++step)
                await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: fromX + ((toX - fromX) * step) / kSteps, y }] });
            await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
        };
        const left = picture.x + picture.width * 0.15;
        const right = picture.x + picture.width * 0.85;
        await swipe(right, left);
        await viewer.locator('.fm-viewer-position', { hasText: '2 / 3' }).waitFor();
        assert.match(await viewer.locator('.fm-viewer-title').textContent(), /^(three|two)\.png$/);
        await swipe(left, right);
        await viewer.locator('.fm-viewer-position', { hasText: '1 / 3' }).waitFor();
        await screenshot(page, 'viewers', 'phone-swipe');
    } finally {
        await browser.close();
    }
});
