// A ZIP archive of stored (uncompressed) entries, built as a Blob from the
// files' own Blobs, so nothing is copied but the headers. Pictures, music
// and video do not compress anyway, and storing keeps a small box's
// browser responsive. Sizes stay below 4 GiB (no 64-bit extension).

const kLocalHeader = 0x04034b50;
const kCentralHeader = 0x02014b50;
const kEndOfDirectory = 0x06054b50;
const kVersion = 20;
const kUtf8Names = 0x0800;
const kDirectoryAttribute = 0x10;

const crcTable = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; ++n) {
        let c = n;
        for (let k = 0; k < 8; ++k)
            c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c >>> 0;
    }
    return table;
})();

async function crc32(blob) {
    let crc = 0xffffffff;
    const reader = blob.stream().getReader();
    for (;;) {
        const { done, value } = await reader.read();
        if (done)
            break;
        for (let i = 0; i < value.length; ++i)
            crc = crcTable[(crc ^ value[i]) & 0xff] ^ (crc >>> 8);
    }
    return (crc ^ 0xffffffff) >>> 0;
}

// "yyyy-MM-dd hh:mm:ss" of the listing to MS-DOS time and date.
function dosDateTime(text) {
    const match = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)/.exec(text ?? '');
    const [year, month, day, hour, minute, second] = match ? match.slice(1).map(Number)
        : [1980, 1, 1, 0, 0, 0];
    return {
        time: (hour << 11) | (minute << 5) | (second >> 1),
        date: ((Math.max(year, 1980) - 1980) << 9) | (month << 5) | day,
    };
}

export class ZipWriter {
    constructor() {
        this.parts = [];
        this.central = [];
        this.offset = 0;
        this.encoder = new TextEncoder();
    }

    header(signature, name, fields, central) {
        const size = (central ? 46 : 30) + name.length;
        const view = new DataView(new ArrayBuffer(size));
        let at = 0;
        const u16 = (value) => { view.setUint16(at, value, true); at += 2; };
        const u32 = (value) => { view.setUint32(at, value >>> 0, true); at += 4; };
        u32(signature);
        if (central)
            u16(kVersion);
        u16(kVersion);
        u16(kUtf8Names);
        u16(0);
        u16(fields.time);
        u16(fields.date);
        u32(fields.crc);
        u32(fields.size);
        u32(fields.size);
        u16(name.length);
        u16(0);
        if (central) {
            u16(0);
            u16(0);
            u16(0);
            u32(fields.attributes);
            u32(fields.offset);
        }
        new Uint8Array(view.buffer).set(name, at);
        return view.buffer;
    }

    add(path, blob, date, attributes) {
        const name = this.encoder.encode(path);
        const fields = { ...dosDateTime(date), crc: 0, size: blob ? blob.size : 0, attributes, offset: this.offset };
        return { name, fields };
    }

    push(name, fields, blob) {
        const local = this.header(kLocalHeader, name, fields, false);
        this.parts.push(local);
        if (blob)
            this.parts.push(blob);
        this.offset += local.byteLength + (blob ? blob.size : 0);
        this.central.push(this.header(kCentralHeader, name, fields, true));
    }

    async addFile(path, blob, date) {
        const { name, fields } = this.add(path, blob, date, 0);
        fields.crc = await crc32(blob);
        this.push(name, fields, blob);
    }

    addFolder(path, date) {
        const { name, fields } = this.add(path.replace(/\/?$/, '/'), null, date, kDirectoryAttribute);
        this.push(name, fields, null);
    }

    finish() {
        const directorySize = this.central.reduce((sum, part) => sum + part.byteLength, 0);
        const end = new DataView(new ArrayBuffer(22));
        end.setUint32(0, kEndOfDirectory, true);
        end.setUint16(8, this.central.length, true);
        end.setUint16(10, this.central.length, true);
        end.setUint32(12, directorySize, true);
        end.setUint32(16, this.offset >>> 0, true);
        return new Blob([...this.parts, ...this.central, end.buffer], { type: 'application/zip' });
    }
}
