#ifndef JPEGFIXTURES_H
#define JPEGFIXTURES_H

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QtEndian>

// Photos as cameras write them: a JPEG with an EXIF block that holds one
// orientation, in either byte order.
namespace JpegFixtures {

inline QByteArray tiffWithOrientation(int orientation, bool bigEndian)
{
    QByteArray tiff;
    auto put16 = [&tiff, bigEndian](quint16 v) {
        uchar b[2];
        bigEndian ? qToBigEndian(v, b) : qToLittleEndian(v, b);
        tiff.append(reinterpret_cast<const char *>(b), 2);
    };
    auto put32 = [&tiff, bigEndian](quint32 v) {
        uchar b[4];
        bigEndian ? qToBigEndian(v, b) : qToLittleEndian(v, b);
        tiff.append(reinterpret_cast<const char *>(b), 4);
    };
    tiff.append(bigEndian ? "MM" : "II");
    put16(42);
    put32(8);      // IFD0 right after the header
    put16(1);      // one entry
    put16(0x0112); // Orientation
    put16(3);      // Short
    put32(1);
    put16(quint16(orientation));
    put16(0);
    put32(0); // no IFD1
    return tiff;
}

inline QByteArray encode(const QImage &image, const char *format, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// The JPEG encoding of image with an APP1 "Exif" segment after its start marker.
inline QByteArray jpeg(const QImage &image, int orientation = 0, bool bigEndian = false)
{
    const QByteArray bytes = encode(image, "JPEG");
    if (orientation <= 0)
        return bytes;
    const QByteArray tiff = tiffWithOrientation(orientation, bigEndian);
    QByteArray app1("\xFF\xE1", 2);
    const quint16 length = quint16(2 + 6 + tiff.size());
    app1.append(char(length >> 8)).append(char(length & 0xFF));
    app1.append("Exif\0\0", 6).append(tiff);
    return bytes.left(2) + app1 + bytes.mid(2);
}

} // namespace JpegFixtures

#endif // JPEGFIXTURES_H
