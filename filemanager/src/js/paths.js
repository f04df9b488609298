// Tree paths: names joined by "/", no leading "/"; "" is the tree root.

export function splitPath(path) {
    return String(path ?? '').split('/').filter((name) => name !== '');
}

export function joinPath(...parts) {
    return parts.flatMap(splitPath).join('/');
}

export function parentPath(path) {
    return splitPath(path).slice(0, -1).join('/');
}

export function baseName(path) {
    const names = splitPath(path);
    return names.length ? names[names.length - 1] : '';
}

// "archive.tar.gz" -> "archive.tar"; a leading dot is part of the name.
export function stem(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
}

export function extension(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}
