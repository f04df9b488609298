// Times the listing of a large folder in the browser; see webapp_listing.sh.
//   node webapp_listing.mjs TREE_PATH LAST_NAME ROUNDS
import { base, launch, newContext, signIn, listing, row } from '../tests/browser/harness.mjs';

const [treePath, lastName, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg) || 5;

// Scrolls whatever holds the rows, the listing or a box around it, to its end.
function scrollToEnd(grid) {
    return grid.evaluate((node) => {
        let box = node;
        while (box && box.scrollHeight <= box.clientHeight)
            box = box.parentElement;
        (box || document.scrollingElement).scrollTop = Number.MAX_SAFE_INTEGER;
    });
}

async function round(page) {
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

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const browser = await launch();
try {
    const context = await newContext(browser, { viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    await signIn(page);
    const results = [];
    for (let i = 0; i < rounds; ++i)
        results.push(await round(page));
    const ms = (key) => median(results.map((r) => r[key])).toFixed(0);
    console.log(`"${treePath}" in headless chromium, median of ${rounds} rounds`);
    console.log(`first rows shown:          ${ms('firstRows')} ms`);
    console.log(`last name shown at the end: ${ms('lastRow')} ms`);
    console.log(`row elements in the page:  ${median(results.map((r) => r.rows))} (at the end)`);
} finally {
    await browser.close();
}
