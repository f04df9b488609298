// Times the web file manager in the browser; see webapp_listing.sh.
//   node webapp_listing.mjs TREE_PATH LAST_NAME ROUNDS PHOTOS_PATH
import { base, launch, newContext, signIn, listing, row, toolbarButton } from '../tests/browser/harness.mjs';

const [treePath, lastName, roundsArg, photosPath] = process.argv.slice(2);
const rounds = Number(roundsArg) || 5;
const kViewport = { width: 1280, height: 800 };

// Scrolls whatever holds the rows, the listing or a box around it, to its end.
function scrollToEnd(grid) {
    return grid.evaluate((node) => {
        let box = node;
        while (box && box.scrollHeight <= box.clientHeight)
            box = box.parentElement;
        (box || document.scrollingElement).scrollTop = Number.MAX_SAFE_INTEGER;
    });
}

async function listRound(page) {
    await page.goto('about:blank');
    const start = performance.now();
    await page.goto(`${base}/#/${treePath}`);
    await listing(page).locator('[role="row"][data-name]').first().waitFor();
    const firstRows = performance.now() - start;
    // The last row may be rendered only once the scroll reaches it.
    const last = row(page, lastName);
    const deadline = Date.now() + 60000;
    while (!(await last.isVisible())) {
        if (Date.now() > deadline)
            throw new Error(`${lastName} never showed`);
        await scrollToEnd(listing(page));
        await page.waitForTimeout(20);
    }
    const lastRow = performance.now() - start;
    const rows = await listing(page).locator('[role="row"]').count();
    return { firstRows, lastRow, rows };
}

// In the page, each frame: null until every tile touching the viewport (or,
// with `all`, every tile in the page) shows its thumbnail; a tile that fell
// back to its type icon ends the wait too.
function thumbnailsLoaded(all) {
    const tiles = [...document.querySelectorAll('[role="grid"][aria-label="Files"] [role="row"][data-name]')];
    const shown = tiles.filter((tile) => {
        const box = tile.getBoundingClientRect();
        return box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;
    });
    if (shown.length === 0)
        return null;
    for (const tile of all ? tiles : shown) {
        const img = tile.querySelector('img.fm-thumb');
        if (!img || !img.src.includes('?getIcon='))
            return { failed: tile.dataset.name };
        if (!img.complete || img.naturalWidth === 0)
            return null;
    }
    return { tiles: shown.length, rendered: tiles.length };
}

// What the page fetched for the round, from its resource timing: the
// thumbnails' count, how many came from the browser's cache, how many of the
// others were on the wire at once and how long the service took to answer.
function thumbnailRequests() {
    const entries = performance.getEntriesByType('resource');
    const thumbs = entries.filter((entry) => entry.name.includes('?getIcon='));
    const fetched = thumbs.filter((entry) => entry.transferSize > 0);
    const edges = fetched.flatMap((entry) => [[entry.requestStart, 1], [entry.responseEnd, -1]])
        .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let open = 0;
    let most = 0;
    for (const [, step] of edges)
        most = Math.max(most, (open += step));
    const list = entries.find((entry) => entry.initiatorType === 'fetch');
    return {
        count: thumbs.length,
        atOnce: most,
        waits: fetched.map((entry) => entry.responseStart - entry.requestStart),
        cached: thumbs.length - fetched.length,
        first: Math.min(...thumbs.map((entry) => entry.startTime)),
        last: Math.max(...thumbs.map((entry) => entry.responseEnd)),
        listEnd: list ? list.responseEnd : NaN,
    };
}

async function waitForThumbnails(page, all) {
    const loaded = await (await page.waitForFunction(thumbnailsLoaded, all, { polling: 'raf' })).jsonValue();
    if (loaded.failed)
        throw new Error(`the thumbnail of ${loaded.failed} did not load`);
    return loaded;
}

async function photoRound(page) {
    await page.goto('about:blank');
    const start = performance.now();
    await page.goto(`${base}/#/${photosPath}`);
    const { tiles, rendered } = await waitForThumbnails(page, false);
    const firstScreen = performance.now() - start;
    await waitForThumbnails(page, true);
    const allTiles = performance.now() - start;
    return { firstScreen, allTiles, tiles, rendered, requests: await page.evaluate(thumbnailRequests) };
}

// A browser with no thumbnail in its cache, signed in and in the grid view
// as `context` is: every thumbnail is asked of the service. The page's own
// files it has, from a look at the share first.
async function freshBrowserRound(browser, context) {
    const fresh = await newContext(browser, { viewport: kViewport, storageState: await context.storageState() });
    try {
        const page = await fresh.newPage();
        await page.goto(`${base}/#/${photosPath.split('/')[0]}`);
        await listing(page).locator('[role="row"][data-name]').first().waitFor();
        return await photoRound(page);
    } finally {
        await fresh.close();
    }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function describeRequests({ count, atOnce, waits, cached, first, last, listEnd }) {
    if (count === 0)
        return `listing in at ${listEnd.toFixed(0)} ms; no thumbnail asked`;
    const asked = `listing in at ${listEnd.toFixed(0)} ms; ${count} thumbnails asked from ${first.toFixed(0)} to `
        + `${last.toFixed(0)} ms, ${cached} of them from the browser's cache`;
    if (waits.length === 0)
        return asked;
    return `${asked}; at most ${atOnce} on the wire at once, the service's answer took `
        + `${median(waits).toFixed(0)} ms median (max ${Math.max(...waits).toFixed(0)} ms)`;
}

function report(what, results) {
    const middle = median(results.map((r) => r.firstScreen));
    const typical = results.find((r) => r.firstScreen === middle);
    const all = median(results.map((r) => r.allTiles));
    const of = results.length > 1 ? `median of ${results.length} rounds` : 'one round';
    console.log(`${what}: first screen ${middle.toFixed(0)} ms, all tiles in the page ${all.toFixed(0)} ms (${of})`);
    console.log(`  ${describeRequests(typical.requests)}`);
}

const browser = await launch();
try {
    const context = await newContext(browser, { viewport: kViewport });
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    await signIn(page);
    const results = [];
    for (let i = 0; i < rounds; ++i)
        results.push(await listRound(page));
    const ms = (key) => median(results.map((r) => r[key])).toFixed(0);
    console.log(`"${treePath}" in headless chromium, median of ${rounds} rounds`);
    console.log(`first rows shown:          ${ms('firstRows')} ms`);
    console.log(`last name shown at the end: ${ms('lastRow')} ms`);
    console.log(`row elements in the page:  ${median(results.map((r) => r.rows))} (at the end)`);

    // The view is a preference the page keeps: chosen here, outside the
    // photos, so their first open is still the first.
    await toolbarButton(page, 'Grid view').click();
    await page.locator('.fm-view-grid').waitFor({ state: 'attached' });
    const cold = await photoRound(page);
    const again = [];
    const fresh = [];
    for (let i = 0; i < rounds; ++i) {
        again.push(await photoRound(page));
        fresh.push(await freshBrowserRound(browser, context));
    }
    console.log(`"${photosPath}" in the grid view: ${cold.tiles} tiles touch the viewport, ${cold.rendered} are in the page`);
    report('cold, the first open since the start', [cold]);
    report('warm, opened again in the same browser', again);
    report('warm, opened again in a browser with nothing cached', fresh);
} finally {
    await browser.close();
}
