// Entry of the device page: starts the shell, and loads the document
// editor's script only when the box names an editor.
import { settings } from './settings.js';
import { App } from './app.js';

function loadDocumentEditor() {
    if (!settings.docServerEnabled || !settings.docServer)
        return;
    const script = document.createElement('script');
    script.src = `${settings.docServer.replace(/\/+$/, '')}/web-apps/apps/api/documents/api.js`;
    script.async = true;
    document.head.append(script);
}

function start() {
    loadDocumentEditor();
    const app = new App();
    app.start();
}

if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', start, { once: true });
else
    start();
