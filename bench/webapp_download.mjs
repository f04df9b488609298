// Times a folder's download as one ZIP in the browser, both ways (made in
// memory, and streamed into a file the browser's own file stream writes, one
// of its private file system standing in for the picked file), against the
// same browser's bare fetches of the same files five at a time, in the same
// run; see webapp_download.sh.
//   node webapp_download.mjs PARENT_PATH FOLDER FILES ROUNDS
import { base, launch, newContext, signIn, row, toolbarButton, privateFilePicker } from '../tests/browser/harness.mjs';

const [parentPath, folder, filesArg, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg) || 5;
const kTimeoutMs = 600000;

async function showFolder(page) {
    await page.goto('about:blank');
    await page.goto(`${base}/#/${parentPath}`);
    await row(page, folder).click();
}

async function inMemory(page) {
    await showFolder(page);
    const start = performance.now();
    const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: kTimeoutMs }),
        toolbarButton(page, 'Download').click(),
    ]);
    await download.path();
    return performance.now() - start;
}

async function streamed(page) {
    await showFolder(page);
    const start = performance.now();
    await toolbarButton(page, 'Download').click();
    await page.waitForFunction(() => window.archiveClosed, null, { timeout: kTimeoutMs, polling: 10 });
    return performance.now() - start;
}

// The page's own way to its files: the folder's list, then every file
// fetched with the page's header, five at a time, each place refilled as
// its fetch ends.
async function bareFetches(page) {
    await showFolder(page);
    return page.evaluate(async (folderPath) => {
        const headers = { 'X-Requested-With': 'XMLHttpRequest' };
        const start = performance.now();
        const reply = await fetch(folderPath, {
            method: 'POST', credentials: 'same-origin',
            headers: { ...headers, 'Content-Type': 'application/json', Accept: 'application/json' },
            body: JSON.stringify({ action: 'list', path: folderPath }),
        });
        const names = (await reply.json()).list.map((item) => item.name);
        let next = 0;
        const place = async () => {
            while (next < names.length) {
                const name = names[next++];
                const response = await fetch(`${folderPath}/${encodeURIComponent(name)}`, { headers, credentials: 'same-origin' });
                await response.arrayBuffer();
            }
        };
        await Promise.all(Array.from({ length: 5 }, place));
        return performance.now() - start;
    }, `/${parentPath}/${folder}`);
}

const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];
const seconds = (ms) => (ms / 1000).toFixed(2);

const browser = await launch();
try {
    const memoryContext = await newContext(browser, { acceptDownloads: true });
    await memoryContext.addInitScript(() => { delete window.showSaveFilePicker; });
    const memoryPage = await memoryContext.newPage();
    await signIn(memoryPage);
    const streamContext = await newContext(browser);
    await streamContext.addInitScript(privateFilePicker);
    const streamPage = await streamContext.newPage();
    await signIn(streamPage);

    const times = { bare: [], memory: [], streamed: [] };
    for (let i = 0; i < rounds; ++i) {
        times.bare.push(await bareFetches(memoryPage));
        times.memory.push(await inMemory(memoryPage));
        times.streamed.push(await streamed(streamPage));
    }
    const bare = median(times.bare);
    for (const [way, list] of Object.entries(times)) {
        console.log(`folder of ${filesArg} files, ${way}: median ${seconds(median(list))} s, `
            + `${(median(list) / bare).toFixed(2)} of the bare fetches (rounds: ${list.map(seconds).join(', ')})`);
    }
} finally {
    await browser.close();
}
