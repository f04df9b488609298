// Times a folder's download as one ZIP in the browser; see webapp_download.sh.
//   node webapp_download.mjs PARENT_PATH FOLDER FILES ROUNDS
import { base, launch, newContext, signIn, row, toolbarButton } from '../tests/browser/harness.mjs';

const [parentPath, folder, filesArg, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg) || 5;

async function round(page) {
    await page.goto('about:blank');
    await page.goto(`${base}/#/${parentPath}`);
    await row(page, folder).click();
    const start = performance.now();
    const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 600000 }),
        toolbarButton(page, 'Download').click(),
    ]);
    await download.path();
    return performance.now() - start;
}

const browser = await launch();
try {
    const context = await newContext(browser, { acceptDownloads: true });
    // Headless chromium shows no save-file picker: the archive is made in memory.
    await context.addInitScript(() => { delete window.showSaveFilePicker; });
    const page = await context.newPage();
    await signIn(page);
    const times = [];
    for (let i = 0; i < rounds; ++i)
        times.push(await round(page));
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    console.log(`folder of ${filesArg} files as one ZIP: median ${(median / 1000).toFixed(2)} s `
        + `(rounds: ${times.map((t) => (t / 1000).toFixed(2)).join(', ')})`);
} finally {
    await browser.close();
}
