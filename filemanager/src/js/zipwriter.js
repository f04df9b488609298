// A ZIP archive written as a stream: every entry stored as it is (most large
// files are compressed already), its CRC and sizes in a data descriptor after
// its bytes, so nothing needs to be held back or written twice. Past 4 GiB
// (an entry's offset or size, the directory's place or size) or 65,535
// entries the 64-bit extension takes the fields that no longer fit, so the
// archive has no bound of its own.

const kLocalHeader = 0x04034b50;
const kDataDescriptor = 0x08074b50;
const kCentralHeader = 0x02014b50;
const kZip64EndOfCentral = 0x06064b50;
const kZip64Locator = 0x07064b50;
const kEndOfCentral = 0x06054b50;
const kZip64Extra = 0x0001;
// A 32-bit field this full says "see the 64-bit extension", as does a
// 16-bit count this full.
const kFull32 = 0xffffffff;
const kFull16 = 0xffff;
// Bit 3: sizes in the descriptor; bit 11: names in UTF-8.
const kFlags = 0x0808;
const kVersion = 20;
const kVersionZip64 = 45;
const kFileMode = 0o100644;
const kFolderMode = 0o40755;
const kDosFolder = 0x10;
// What one write into the sink gathers small pieces to.
export const kGatherBytes = 1024 * 1024;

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

function setUint64(view, at, value) {
    view.setBigUint64(at, BigInt(value), true);
}

const encoder = new TextEncoder();

// Gathers the writer's small pieces (headers, names, small files) into
// writes of about kGatherBytes: a browser's file stream pays for each write
// far more than for its bytes. Each write hands over bytes of its own, as
// a sink may keep them (the in-memory archive does).
export class GatheringSink {
    constructor(sink, size = kGatherBytes) {
        this.sink = sink;
        this.size = size;
        this.buffer = null;
        this.used = 0;
    }

    async write(bytes) {
        if (this.used + bytes.length > this.size)
            await this.flush();
        if (bytes.length >= this.size) {
            await this.sink.write(bytes);
            return;
        }
        this.buffer ??= new Uint8Array(this.size);
        this.buffer.set(bytes, this.used);
        this.used += bytes.length;
    }

    async flush() {
        if (!this.used)
            return;
        const full = this.used === this.size ? this.buffer : this.buffer.slice(0, this.used);
        this.buffer = null;
        this.used = 0;
        await this.sink.write(full);
    }
}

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

    // Starts an entry; returns { write(Uint8Array), end() } for a file's
    // bytes. `size` is what the entry is expected to hold: from 4 GiB on its
    // descriptor has 64-bit sizes, which its local header announces.
    async begin(path, { date = new Date(), folder = false, size = 0 } = {}) {
        const name = encoder.encode(folder ? path.replace(/\/?$/, '/') : path);
        const stamp = dosTime(date);
        const zip64 = size >= kFull32;
        const entry = { name, stamp, folder, crc: 0, size: 0, offset: this.offset };
        const head = new DataView(new ArrayBuffer(30 + name.length + (zip64 ? 20 : 0)));
        head.setUint32(0, kLocalHeader, true);
        head.setUint16(4, zip64 ? kVersionZip64 : kVersion, true);
        head.setUint16(6, kFlags, true);
        head.setUint16(8, 0, true);
        head.setUint16(10, stamp.time, true);
        head.setUint16(12, stamp.date, true);
        head.setUint16(26, name.length, true);
        new Uint8Array(head.buffer).set(name, 30);
        if (zip64) {
            head.setUint32(18, kFull32, true);
            head.setUint32(22, kFull32, true);
            head.setUint16(28, 20, true);
            head.setUint16(30 + name.length, kZip64Extra, true);
            head.setUint16(32 + name.length, 16, true);
        }
        await this.put(new Uint8Array(head.buffer));
        this.central.push(entry);
        return {
            write: async (bytes) => {
                entry.crc = crc32(bytes, entry.crc);
                entry.size += bytes.length;
                await this.put(bytes);
            },
            // Bytes counted without being handed over: for tests of sizes
            // no test can write.
            count: (length, crc) => {
                entry.crc = crc;
                entry.size += length;
                this.offset += length;
            },
            end: async () => {
                if (!zip64 && entry.size >= kFull32)
                    throw new Error(`${path} grew past 4 GiB while it was read`);
                const tail = new DataView(new ArrayBuffer(zip64 ? 24 : 16));
                tail.setUint32(0, kDataDescriptor, true);
                tail.setUint32(4, entry.crc, true);
                if (zip64) {
                    setUint64(tail, 8, entry.size);
                    setUint64(tail, 16, entry.size);
                } else {
                    tail.setUint32(8, entry.size, true);
                    tail.setUint32(12, entry.size, true);
                }
                await this.put(new Uint8Array(tail.buffer));
            },
        };
    }

    async finish() {
        const start = this.offset;
        for (const entry of this.central)
            await this.put(centralHeader(entry));
        const size = this.offset - start;
        const count = this.central.length;
        const zip64 = count >= kFull16 || size >= kFull32 || start >= kFull32;
        if (zip64) {
            const at = this.offset;
            const end64 = new DataView(new ArrayBuffer(56 + 20));
            end64.setUint32(0, kZip64EndOfCentral, true);
            setUint64(end64, 4, 56 - 12);
            end64.setUint16(12, (3 << 8) | kVersionZip64, true);
            end64.setUint16(14, kVersionZip64, true);
            setUint64(end64, 24, count);
            setUint64(end64, 32, count);
            setUint64(end64, 40, size);
            setUint64(end64, 48, start);
            end64.setUint32(56, kZip64Locator, true);
            setUint64(end64, 64, at);
            end64.setUint32(72, 1, true);
            await this.put(new Uint8Array(end64.buffer));
        }
        const end = new DataView(new ArrayBuffer(22));
        end.setUint32(0, kEndOfCentral, true);
        end.setUint16(8, Math.min(count, kFull16), true);
        end.setUint16(10, Math.min(count, kFull16), true);
        end.setUint32(12, Math.min(size, kFull32), true);
        end.setUint32(16, Math.min(start, kFull32), true);
        await this.put(new Uint8Array(end.buffer));
    }
}

// An entry's record in the directory; sizes and an offset that do not fit
// in 32 bits go into its 64-bit extension, in the order the format sets.
function centralHeader(entry) {
    const wide = [];
    if (entry.size >= kFull32)
        wide.push(entry.size, entry.size);
    if (entry.offset >= kFull32)
        wide.push(entry.offset);
    const extra = wide.length ? 4 + 8 * wide.length : 0;
    const head = new DataView(new ArrayBuffer(46 + entry.name.length + extra));
    head.setUint32(0, kCentralHeader, true);
    head.setUint16(4, (3 << 8) | (extra ? kVersionZip64 : kVersion), true);
    head.setUint16(6, extra ? kVersionZip64 : kVersion, true);
    head.setUint16(8, kFlags, true);
    head.setUint16(12, entry.stamp.time, true);
    head.setUint16(14, entry.stamp.date, true);
    head.setUint32(16, entry.crc, true);
    head.setUint32(20, Math.min(entry.size, kFull32), true);
    head.setUint32(24, Math.min(entry.size, kFull32), true);
    head.setUint16(28, entry.name.length, true);
    head.setUint16(30, extra, true);
    head.setUint32(38, (((entry.folder ? kFolderMode : kFileMode) << 16) | (entry.folder ? kDosFolder : 0)) >>> 0, true);
    head.setUint32(42, Math.min(entry.offset, kFull32), true);
    new Uint8Array(head.buffer).set(entry.name, 46);
    if (extra) {
        let at = 46 + entry.name.length;
        head.setUint16(at, kZip64Extra, true);
        head.setUint16(at + 2, extra - 4, true);
        for (const value of wide) {
            setUint64(head, at + 4, value);
            at += 8;
        }
    }
    return new Uint8Array(head.buffer);
}
