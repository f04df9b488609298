// Sizes and counts as a person reads them: sizes in decimal units, as disks
// and other systems label them (500,000,000 bytes are "500 MB"), counts
// with thousands separators ("10,000 items").
const kUnits = ['B', 'KB', 'MB', 'GB', 'TB'];
const kStep = 1000;
const counts = new Intl.NumberFormat('en-US');

export function formatBytes(bytes) {
    let value = Number(bytes) || 0;
    let unit = 0;
    while (value >= kStep && unit < kUnits.length - 1) {
        value /= kStep;
        ++unit;
    }
    return unit === 0 ? `${value} B` : `${value.toFixed(value < 10 ? 1 : 0)} ${kUnits[unit]}`;
}

export function formatCount(count) {
    return counts.format(Number(count) || 0);
}
