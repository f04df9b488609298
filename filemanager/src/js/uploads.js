// Stand-in until the transfer panel arrives: one PUT per file, in turn.
import { itemUrl, requestHeaders } from './api.js';
import { joinPath } from './paths.js';

export async function uploadFiles(ctx, files, folderPath) {
    for (const file of files) {
        try {
            const response = await fetch(`${itemUrl(joinPath(folderPath, file.name))}?jsonResponse=true`, {
                method: 'PUT',
                headers: { ...requestHeaders(), 'Content-Type': file.type || 'application/octet-stream', Prefer: 'processing' },
                body: file,
                credentials: 'same-origin',
            });
            if (!response.ok)
                ctx.dialogs.showError(`${file.name}: ${(await response.text()).trim() || response.status}`);
        } catch (error) {
            ctx.dialogs.showError(`${file.name}: ${error.message}`);
        }
    }
    await ctx.refresh();
}
