// A ZIP archive written as a stream: every entry stored as it is (most large
// files are compressed already), its CRC and sizes in a data descriptor after
// its bytes, so nothing needs to be held back or written twice. Without the
// 64-bit extension an archive ends at 4 GiB and 65,535 entries.
export const kZipMaxBytes = 0xffffffff;
export const kZipMaxEntries = 0xffff;

const kLocalHeader = 0x04034b50;
const kDataDescriptor = 0x08074b50;
const kCentralHeader = 0x02014b50;
const kEndOfCentral = 0x06054b50;
// Bit 3: sizes in the descriptor; bit 11: names in UTF-8.
const kFlags = 0x0808;
const kVersion = 20;
const kMadeByUnix = (3 << 8) | kVersion;
const kFileMode = 0o100644;
const kFolderMode = 0o40755;
const kDosFolder = 0x10;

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

export function crc32(bytes, crc = 0) {
    let c = ~crc >>> 0;
    for (let i = 0; i < bytes.length; ++i)
        c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return ~c >>> 0;
}

function dosTime(date) {
    const year = Math.max(1980, date.getFullYear());
    return {
        time: (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
        date: ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate(),
    };
}

const encoder = new TextEncoder();

// sink: { write(Uint8Array) -> Promise }; the writer says what it wrote.
export class ZipWriter {
    constructor(sink) {
        this.sink = sink;
        this.offset = 0;
        this.central = [];
    }

    async put(bytes) {
        await this.sink.write(bytes);
        this.offset += bytes.length;
    }

    // Starts an entry; returns { write(Uint8Array), end() } for a file's bytes.
    async begin(path, { date = new Date(), folder = false } = {}) {
        const name = encoder.encode(folder ? path.replace(/\/?$/, '/') : path);
        const stamp = dosTime(date);
        const entry = { name, stamp, folder, crc: 0, size: 0, offset: this.offset };
        const head = new DataView(new ArrayBuffer(30));
        head.setUint32(0, kLocalHeader, true);
        head.setUint16(4, kVersion, true);
        head.setUint16(6, kFlags, true);
        head.setUint16(8, 0, true);
        head.setUint16(10, stamp.time, true);
        head.setUint16(12, stamp.date, true);
        head.setUint16(26, name.length, true);
        await this.put(new Uint8Array(head.buffer));
        await this.put(name);
        this.central.push(entry);
        return {
            write: async (bytes) => {
                entry.crc = crc32(bytes, entry.crc);
                entry.size += bytes.length;
                await this.put(bytes);
            },
            end: async () => {
                const tail = new DataView(new ArrayBuffer(16));
                tail.setUint32(0, kDataDescriptor, true);
                tail.setUint32(4, entry.crc, true);
                tail.setUint32(8, entry.size, true);
                tail.setUint32(12, entry.size, true);
                await this.put(new Uint8Array(tail.buffer));
            },
        };
    }

    async finish() {
        const start = this.offset;
        for (const entry of this.central) {
            const head = new DataView(new ArrayBuffer(46));
            head.setUint32(0, kCentralHeader, true);
            head.setUint16(4, kMadeByUnix, true);
            head.setUint16(6, kVersion, true);
            head.setUint16(8, kFlags, true);
            head.setUint16(12, entry.stamp.time, true);
            head.setUint16(14, entry.stamp.date, true);
            head.setUint32(16, entry.crc, true);
            head.setUint32(20, entry.size, true);
            head.setUint32(24, entry.size, true);
            head.setUint16(28, entry.name.length, true);
            head.setUint32(38, (((entry.folder ? kFolderMode : kFileMode) << 16) | (entry.folder ? kDosFolder : 0)) >>> 0, true);
            head.setUint32(42, entry.offset, true);
            await this.put(new Uint8Array(head.buffer));
            await this.put(entry.name);
        }
        const end = new DataView(new ArrayBuffer(22));
        end.setUint32(0, kEndOfCentral, true);
        end.setUint16(8, this.central.length, true);
        end.setUint16(10, this.central.length, true);
        end.setUint32(12, this.offset - start, true);
        end.setUint32(16, start, true);
        await this.put(new Uint8Array(end.buffer));
    }
}
