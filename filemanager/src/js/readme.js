// Stand-in until the readme view arrives: folders show no description.

export function showFolderReadme(ctx, folderPath, items, container) {
    return Promise.resolve();
}

export function showDescription(ctx, item, container) {
    return Promise.resolve();
}
