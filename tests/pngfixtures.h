#ifndef PNGFIXTURES_H
#define PNGFIXTURES_H

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

// PNG files put together chunk by chunk, with the checksums readers check.
namespace PngFixtures {

inline quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One chunk: its length, type, data and checksum.
inline QByteArray chunk(const QByteArray &type, const QByteArray &data)
{
    QByteArray bytes;
    QDataStream(&bytes, QIODevice::WriteOnly) << quint32(data.size());
    const QByteArray body = type + data;
    bytes.append(body);
    QDataStream(&bytes, QIODevice::Append) << crc32(body);
    return bytes;
}

// The data of a text chunk: its key, a NUL and the text.
inline QByteArray text(const QByteArray &key, const QByteArray &value)
{
    return key + '\0' + value;
}

// The PNG with chunks put in right after its header (signature and IHDR).
inline QByteArray withChunks(const QByteArray &png, const QByteArray &chunks)
{
    constexpr int kHeaderBytes = 8 + 4 + 4 + 13 + 4;
    return png.left(kHeaderBytes) + chunks + png.mid(kHeaderBytes);
}

} // namespace PngFixtures

#endif // PNGFIXTURES_H
