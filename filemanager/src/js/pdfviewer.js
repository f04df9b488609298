// PDF pages rendered by pdf.js to a canvas fitted to the viewer's width.
// pdf.js is big, so its script is loaded on the first PDF only; it reads
// the file with range requests, page by page.
import { el } from './dom.js';
import { itemUrl, requestHeaders, lostAccessText } from './api.js';

const kPdfScript = '/node_modules/pdfjs-dist/build/pdf.js';
const kPdfWorker = '/node_modules/pdfjs-dist/build/pdf.worker.js';

let loading = null;

export function loadPdfJs() {
    if (window.pdfjsLib)
        return Promise.resolve(window.pdfjsLib);
    loading ??= new Promise((resolve, reject) => {
        const script = el('script', { src: kPdfScript });
        script.addEventListener('load', () => {
            if (!window.pdfjsLib) {
                reject(new Error('The PDF viewer did not start.'));
                return;
            }
            window.pdfjsLib.GlobalWorkerOptions.workerSrc = kPdfWorker;
            resolve(window.pdfjsLib);
        });
        script.addEventListener('error', () => {
            loading = null;
            reject(new Error('The PDF viewer cannot be loaded.'));
        });
        document.head.append(script);
    });
    return loading;
}

export async function showPdf(shell, ctx, item) {
    const canvas = el('canvas', { class: 'fm-viewer-canvas', role: 'img', 'aria-label': item.name });
    const status = el('p', { class: 'fm-viewer-message', role: 'status' }, window.pdfjsLib ? 'Loading…' : 'Loading the PDF viewer…');
    shell.body.classList.add('fm-viewer-pdf');
    shell.body.append(status, canvas);

    const pdfjs = await loadPdfJs();
    const task = pdfjs.getDocument({ url: itemUrl(item.path), httpHeaders: requestHeaders(), withCredentials: true });
    status.textContent = 'Loading…';
    task.onProgress = ({ loaded, total }) => {
        if (total > 0)
            status.textContent = `Loading… ${Math.min(100, Math.round((loaded * 100) / total))} %`;
    };
    let closed = false;
    shell.onClose(() => {
        closed = true;
        task.destroy();
    });
    let pdf;
    try {
        pdf = await task.promise;
    } catch (error) {
        if (closed)
            return;
        // pdf.js names a file the box answered 404 for so.
        if (error?.name === 'MissingPDFException') {
            shell.showGone(item);
            return;
        }
        const lost = lostAccessText(error?.status);
        status.textContent = lost ? `${lost}; the PDF cannot be shown` : `This PDF cannot be shown: ${error?.message ?? error}`;
        status.setAttribute('role', 'alert');
        return;
    }
    status.remove();

    let pageNumber = 1;
    let rendering = null;
    let pending = false;

    async function render() {
        if (rendering) {
            pending = true;
            return;
        }
        const page = await pdf.getPage(pageNumber);
        if (closed)
            return;
        const width = Math.max(shell.body.clientWidth - 16, 100);
        const unscaled = page.getViewport({ scale: 1 });
        const viewport = page.getViewport({ scale: width / unscaled.width });
        const ratio = window.devicePixelRatio || 1;
        canvas.width = Math.floor(viewport.width * ratio);
        canvas.height = Math.floor(viewport.height * ratio);
        canvas.style.width = `${Math.floor(viewport.width)}px`;
        canvas.style.height = `${Math.floor(viewport.height)}px`;
        canvas.setAttribute('aria-label', `${item.name}, page ${pageNumber} of ${pdf.numPages}`);
        rendering = page.render({
            canvasContext: canvas.getContext('2d'),
            viewport,
            transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : null,
        });
        try {
            await rendering.promise;
        } catch {
            // A render replaced by the next one.
        }
        rendering = null;
        if (pending) {
            pending = false;
            render();
        }
    }

    function go(number) {
        pageNumber = number;
        shell.updatePager();
        shell.body.scrollTop = 0;
        render();
    }

    shell.setPager({
        pageKeys: true,
        hasPrevious: () => pageNumber > 1,
        hasNext: () => pageNumber < pdf.numPages,
        previous: () => { if (pageNumber > 1) go(pageNumber - 1); },
        next: () => { if (pageNumber < pdf.numPages) go(pageNumber + 1); },
        label: () => `Page ${pageNumber} of ${pdf.numPages}`,
    });
    let shownWidth = shell.body.clientWidth;
    const resize = new ResizeObserver(() => {
        if (shell.body.clientWidth === shownWidth)
            return;
        shownWidth = shell.body.clientWidth;
        render();
    });
    resize.observe(shell.body);
    shell.onClose(() => resize.disconnect());
    go(1);
}
