// The service's JSON file API: every action is a POST of one JSON object to
// the path of the item concerned. Answers are JSON; failures come back with
// status 200 and an error member, so success is read from the body.
import md5 from 'blueimp-md5';
import { splitPath } from './paths.js';

export class ApiError extends Error {
    constructor(message, status = 0) {
        super(message);
        this.name = 'ApiError';
        this.status = status;
    }
}

// "/" plus each name encoded: names may hold "#", "?", "%" or spaces.
export function itemUrl(path) {
    return '/' + splitPath(path).map(encodeURIComponent).join('/');
}

// A public link's page: its calls name the link's session, not a user's.
export function isLinkPage() {
    return location.pathname.startsWith('/shared/');
}

// Headers every call carries. On a public-link page under "/shared" the
// link's session is found by the MD5 of the path after "/shared/".
export function requestHeaders() {
    const headers = { 'X-Requested-With': 'XMLHttpRequest' };
    if (isLinkPage())
        headers.authorization = 'token:' + md5(location.pathname.slice('/shared/'.length)).toLowerCase();
    return headers;
}

export const kSessionEndedText = 'The session ended';

// What a failed GET of an item says when the person lost the right to it
// (a viewer's, the archive's, which keep the page): '' for any other answer.
// A link page's calls get 401 once the link's session went with its link.
export function lostAccessText(status) {
    if (status === 410 || (status === 401 && isLinkPage()))
        return 'This link was withdrawn';
    if (status === 401)
        return kSessionEndedText;
    return '';
}

let whenSessionEnded = null;

// A page that has no sign-in page to go to (a public link's) says what a
// 401 means itself; the handler's promise should not settle either.
export function onSessionEnded(handler) {
    whenSessionEnded = handler;
}

const beforeSignIn = [];

// fn runs just before the page turns into the sign-in page, to leave word
// of what the person would otherwise lose sight of.
export function onLeavingForSignIn(fn) {
    beforeSignIn.push(fn);
}

// A 401 means the session is gone: reloading shows the sign-in page. The
// promise never settles, so no caller reports an error meanwhile.
export function sessionEnded() {
    if (whenSessionEnded)
        return whenSessionEnded();
    for (const fn of beforeSignIn)
        fn();
    location.reload();
    return new Promise(() => {});
}

export function errorText(answer) {
    if (!answer || typeof answer !== 'object')
        return '';
    const result = answer.result;
    if (result && typeof result === 'object' && result.error)
        return String(result.error);
    const error = answer.error;
    if (error && typeof error === 'object' && error.message)
        return String(error.message);
    if (typeof error === 'string' && error)
        return error;
    return '';
}

// keepPage: a 401 is thrown as an ApiError with `sessionEnded` set, for a
// caller that holds what a reload would lose (an edited text).
export async function call(path, body, { keepPage = false } = {}) {
    let response;
    try {
        response = await fetch(itemUrl(path), {
            method: 'POST',
            headers: { ...requestHeaders(), 'Content-Type': 'application/json', Accept: 'application/json' },
            body: JSON.stringify(body),
            credentials: 'same-origin',
        });
    } catch (failure) {
        throw new ApiError('The box cannot be reached: ' + failure.message);
    }
    if (response.status === 401) {
        if (!keepPage)
            return sessionEnded();
        const error = new ApiError(kSessionEndedText, 401);
        error.sessionEnded = true;
        throw error;
    }
    const text = await response.text();
    let answer;
    try {
        answer = JSON.parse(text);
    } catch {
        throw new ApiError(text.trim() || `${response.status} ${response.statusText}`, response.status);
    }
    const message = errorText(answer);
    if (message)
        throw new ApiError(message, response.status);
    return answer;
}

export async function list(path, options) {
    const answer = await call(path, { action: 'list', path: '/' + splitPath(path).join('/') }, options);
    const base = splitPath(path).join('/');
    const items = Array.isArray(answer.list) ? answer.list : [];
    for (const item of items)
        item.path = base ? `${base}/${item.name}` : item.name;
    return { folder: answer.folder ?? {}, list: items, path: base };
}

export async function getContent(item) {
    const answer = await call(item, { action: 'getContent', item: '/' + splitPath(item).join('/') });
    return typeof answer.result === 'string' ? answer.result : '';
}

export async function getAttributes(item) {
    const answer = await call(item, { action: 'getAttributes', item: '/' + splitPath(item).join('/') });
    return answer.result ?? {};
}

export function edit(item, content, options) {
    return call(item, { action: 'edit', item: '/' + splitPath(item).join('/'), content }, options);
}

export function rename(item, newItemPath) {
    return call(item, { action: 'rename', item: absolute(item), newItemPath: absolute(newItemPath) });
}

export function copy(items, newPath, singleFilename) {
    const body = { action: 'copy', items: items.map(absolute), newPath: absolute(newPath) };
    if (singleFilename !== undefined)
        body.singleFilename = singleFilename;
    return call(items[0], body);
}

export function move(items, newPath) {
    return call(items[0], { action: 'move', items: items.map(absolute), newPath: absolute(newPath) });
}

export function remove(items) {
    return call(items[0], { action: 'remove', items: items.map(absolute) });
}

export function createFolder(newPath) {
    return call(newPath, { action: 'createFolder', newPath: absolute(newPath) });
}

// Resolves the published link ("" when the box made none).
export async function shareByLink(item, linkData) {
    const answer = await call(item, { action: 'shareByLink', item: absolute(item), linkData });
    return answer?.result?.link ?? '';
}

export function unshareByLink(item) {
    return call(item, { action: 'unshareByLink', item: absolute(item) });
}

// Posted to the page's own URL; the page reloads to the sign-in page after.
export async function signout() {
    await call(location.pathname, { action: 'signout' }).catch(() => {});
    location.reload();
}

function absolute(path) {
    return '/' + splitPath(path).join('/');
}
