// The page's ZIP writer in node, near and past 4 GiB without writing 4 GiB:
// file data is counted, not handed over, and the rest goes to its place in
// a sparse file, which Python's zipfile then reads as any unpacker would
// find it (directory, 64-bit records, each local header by its offset).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ZipWriter, GatheringSink, crc32 } from '../../filemanager/src/js/zipwriter.js';

const kGiB = 1024 * 1024 * 1024;

// A sink that writes each piece at its offset; counted data leaves a hole.
function sparseSink(file) {
    const fd = fs.openSync(file, 'w');
    const sink = {
        writes: 0,
        write: async (bytes) => {
            fs.writeSync(fd, bytes, 0, bytes.length, sink.zip.offset);
            sink.writes += 1;
        },
        close: () => fs.closeSync(fd),
    };
    return sink;
}

// What zipfile finds: each entry's name, size, header offset, and whether
// its local header at that offset names it.
function unpackerView(file) {
    const script = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    out = []
    for info in z.infolist():
        with z.open(info) as f:
            pass
        out.append([info.filename, info.file_size, info.header_offset])
    print(json.dumps(out))
`;
    return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

// Zeros have a CRC of their own for each length; the unpacker only opens
// the entries here, so any CRC will do for the counted ones.
const cases = [
    { name: 'a small archive keeps the 32-bit records', files: [['a.txt', 5], ['b/c.txt', 7]], zip64: false },
    // The directory of the archive began at 94 when it wrapped.
    { name: 'data of 0xfffffff0 bytes puts the directory past 4 GiB', files: [['big.bin', 0xfffffff0], ['after.txt', 3]], zip64: true },
    { name: 'an entry of 5 GiB', files: [['huge.bin', 5 * kGiB], ['tail.txt', 4]], zip64: true },
    { name: 'entries just under 4 GiB together', files: [['one.bin', 2 * kGiB], ['two.bin', 2 * kGiB - 100], ['three.txt', 1]], zip64: true },
];

for (const { name, files, zip64 } of cases) {
    test(name, async () => {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zipwriter-'));
        const file = path.join(dir, 'out.zip');
        const sink = sparseSink(file);
        const zip = new ZipWriter(sink);
        sink.zip = zip;
        const expected = [];
        try {
            for (const [entryName, size] of files) {
                expected.push([entryName, size, zip.offset]);
                const entry = await zip.begin(entryName, { size, date: new Date(2024, 0, 2) });
                if (size < 64) {
                    const bytes = new Uint8Array(size).fill(65);
                    await entry.write(bytes);
                } else {
                    entry.count(size, crc32(new Uint8Array(0)));
                }
                await entry.end();
            }
            await zip.finish();
        } finally {
            sink.close();
        }
        assert.equal(fs.statSync(file).size, zip.offset);
        assert.deepEqual(unpackerView(file), expected);
        const tail = Buffer.alloc(22 + 20 + 56);
        const fd = fs.openSync(file, 'r');
        fs.readSync(fd, tail, 0, tail.length, Math.max(0, zip.offset - tail.length));
        fs.closeSync(fd);
        const hasZip64End = tail.readUInt32LE(0) === 0x06064b50;
        assert.equal(hasZip64End, zip64);
        fs.rmSync(dir, { recursive: true, force: true });
    });
}

test('65,535 entries take the 64-bit end record', async () => {
    const pieces = [];
    const zip = new ZipWriter({ write: async (bytes) => { pieces.push(bytes); } });
    for (let i = 0; i < 0xffff; ++i)
        await (await zip.begin(`f${i}`, { folder: true })).end();
    await zip.finish();
    const all = Buffer.concat(pieces);
    const end = all.subarray(-22);
    assert.equal(end.readUInt16LE(10), 0xffff);
    const end64 = all.subarray(-22 - 20 - 56);
    assert.equal(end64.readUInt32LE(0), 0x06064b50);
    assert.equal(Number(end64.readBigUInt64LE(32)), 0xffff);
});

test('an entry that grows past 4 GiB after a smaller size was expected fails it', async () => {
    const zip = new ZipWriter({ write: async () => {} });
    const entry = await zip.begin('grew.bin', { size: 10 });
    entry.count(4 * kGiB, 0);
    await assert.rejects(entry.end(), /grew past 4 GiB/);
});

test('small pieces reach the sink gathered, in order, larger ones whole', async () => {
    const writes = [];
    const sink = new GatheringSink({ write: async (bytes) => { writes.push(Uint8Array.from(bytes)); } }, 16);
    const pieces = [[1, 2, 3], [4, 5, 6, 7, 8, 9, 10, 11, 12, 13], [14, 15, 16, 17], Array.from({ length: 20 }, (_, i) => 100 + i), [7]];
    for (const piece of pieces)
        await sink.write(Uint8Array.from(piece));
    await sink.flush();
    assert.deepEqual(writes.map((w) => w.length), [13, 4, 20, 1]);
    assert.deepEqual(Array.from(Buffer.concat(writes)), pieces.flat());
});
