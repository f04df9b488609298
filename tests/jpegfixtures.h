#ifndef JPEGFIXTURES_H
#define JPEGFIXTURES_H

#include <QBuffer>
#include <QImageWriter>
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

inline QByteArray progressive(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return bytes;
}

// The segment of the marker code with data: marker, length, data.
inline QByteArray segment(uchar code, const QByteArray &data)
{
    QByteArray bytes("\xFF", 1);
    bytes.append(char(code));
    const quint16 length = quint16(2 + data.size());
    bytes.append(char(length >> 8)).append(char(length & 0xFF));
    return bytes + data;
}

// Where the first frame header (SOFn) of a JPEG as Qt writes it starts:
// segments with a length follow one another from the start of image.
inline int frameHeaderAt(const QByteArray &jpeg)
{
    int at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg.at(at)) == 0xFF) {
        const uchar code = uchar(jpeg.at(at + 1));
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC)
            return at;
        at += 2 + ((uchar(jpeg.at(at + 2)) << 8) | uchar(jpeg.at(at + 3)));
    }
    return -1;
}

// The JPEG with bytes put in before its frame header.
inline QByteArray paddedBeforeFrame(const QByteArray &jpeg, const QByteArray &padding)
{
    const int at = frameHeaderAt(jpeg);
    return jpeg.left(at) + padding + jpeg.mid(at);
}

// A progressive JPEG whose last scan comes times more before the end of
// image. Coded data stuffs every 0xFF, so FF DA is a scan's start.
inline QByteArray lastScanRepeated(const QByteArray &jpeg, int times)
{
    const int last = jpeg.lastIndexOf(QByteArray("\xFF\xDA", 2));
    const QByteArray scan = jpeg.mid(last, jpeg.size() - 2 - last);
    QByteArray bytes = jpeg.left(jpeg.size() - 2);
    bytes.reserve(bytes.size() + scan.size() * times + 2);
    for (int i = 0; i < times; ++i)
        bytes.append(scan);
    return bytes + jpeg.right(2);
}

// A JPEG whose frame header claims width x height while its data is that
// of a small picture's first scan, cut short.
inline QByteArray claimingSize(const QByteArray &small, int width, int height)
{
    QByteArray bytes = small;
    const int frame = frameHeaderAt(bytes);
    bytes[frame + 5] = char(height >> 8);
    bytes[frame + 6] = char(height & 0xFF);
    bytes[frame + 7] = char(width >> 8);
    bytes[frame + 8] = char(width & 0xFF);
    const int scan = bytes.indexOf(QByteArray("\xFF\xDA", 2));
    return bytes.left(scan + 64) + QByteArray("\xFF\xD9", 2);
}

} // namespace JpegFixtures

#endif // JPEGFIXTURES_H
