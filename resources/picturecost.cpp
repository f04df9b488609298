#include "picturecost.h"

#include <QImageReader>
#include <QIODevice>
#include <QSize>
#include <QXmlStreamReader>

#include <zlib.h>

#include <cstring>

namespace {

// What one decode may hold: any picture this much, more only for a file
// with the data for it, nothing beyond kMaxDecodeBytes. A header is free
// to claim any size: a few bytes that claim millions of pixels are
// refused before anything is decoded. Compressed pixels of a real picture
// take at least a byte for every kMaxExpansion decoded bytes (deflate's
// best is about 1000; a flat JPEG holds some 100 pixels a byte).
constexpr qint64 kDecodeFloor = 8 * 1024 * 1024;
constexpr qint64 kMaxExpansion = 128;
constexpr qint64 kMaxJpegPixelsPerByte = 512;
constexpr qint64 kMaxDecodeBytes = 64 * 1024 * 1024;
// Bytes of a decoded pixel.
constexpr qint64 kPixelBytes = 4;
// What the readers keep of ancillary data, measured: libpng's texts and
// Qt's strings of them; libjpeg's saved segments, Qt's copy and, for a
// comment, its texts.
constexpr qint64 kPngTextCopies = 6;
constexpr qint64 kJpegSegmentCopies = 2;
constexpr qint64 kJpegCommentCopies = 6;
// Qt's SVG reader holds the document and its tree; a drawing larger than
// this is not read at all.
constexpr qint64 kMaxSvgBytes = 4 * 1024 * 1024;
constexpr qint64 kSvgTreeCopies = 8;
constexpr qint64 kBlockBytes = 64 * 1024;

qint64 pixels(const QSize &size)
{
    return qint64(qMax(0, size.width())) * qint64(qMax(0, size.height()));
}

// A device read forward in blocks: a picture's bytes are looked at once,
// large runs skipped by seeking and searched with memchr.
class ForwardReader
{
public:
    // The block is on the heap: connection threads have small stacks.
    explicit ForwardReader(QIODevice *device)
        : m_device(device), m_bytes(int(kBlockBytes), Qt::Uninitialized),
          m_block(reinterpret_cast<uchar *>(m_bytes.data()))
    {
    }

    bool next(uchar *byte)
    {
        if (m_at == m_end && !fill())
            return false;
        *byte = m_block[m_at++];
        return true;
    }

    bool read16(int *value)
    {
        uchar high = 0;
        uchar low = 0;
        if (!next(&high) || !next(&low))
            return false;
        *value = (high << 8) | low;
        return true;
    }

    bool read32(quint32 *value)
    {
        int high = 0;
        int low = 0;
        if (!read16(&high) || !read16(&low))
            return false;
        *value = (quint32(high) << 16) | quint32(low);
        return true;
    }

    // Up to count bytes into out; how many there were.
    qint64 read(uchar *out, qint64 count)
    {
        qint64 done = 0;
        while (done < count && (m_at < m_end || fill())) {
            const qint64 piece = qMin(count - done, qint64(m_end - m_at));
            std::memcpy(out + done, m_block + m_at, size_t(piece));
            m_at += int(piece);
            done += piece;
        }
        return done;
    }

    bool skip(qint64 count)
    {
        const qint64 buffered = m_end - m_at;
        if (count <= buffered) {
            m_at += int(count);
            return true;
        }
        m_at = m_end = 0;
        return m_device->seek(m_device->pos() + count - buffered);
    }

    // Moves to the next 0xFF byte; false at the end of the device.
    bool toNextFF()
    {
        for (;;) {
            if (m_at == m_end && !fill())
                return false;
            const void *found = std::memchr(m_block + m_at, 0xFF, size_t(m_end - m_at));
            if (found) {
                m_at = int(static_cast<const uchar *>(found) - m_block);
                return true;
            }
            m_at = m_end;
        }
    }

private:
    bool fill()
    {
        const qint64 got = m_device->read(reinterpret_cast<char *>(m_block), kBlockBytes);
        m_at = 0;
        m_end = int(qMax<qint64>(0, got));
        return m_end > 0;
    }

    QIODevice *m_device;
    QByteArray m_bytes;
    uchar *m_block;
    int m_at = 0;
    int m_end = 0;
};

// The code of the next marker: past any bytes up to an 0xFF and past fill
// bytes. False at the end of the device.
bool nextCode(ForwardReader &in, uchar *code)
{
    if (!in.toNextFF())
        return false;
    do {
        if (!in.next(code))
            return false;
    } while (*code == 0xFF);
    return true;
}

enum JpegMarker : uchar {
    kTem = 0x01,
    kSof0 = 0xC0,
    kSof1 = 0xC1,
    kSof2 = 0xC2,
    kDht = 0xC4,
    kDac = 0xCC,
    kSof9 = 0xC9,
    kSof10 = 0xCA,
    kRst0 = 0xD0,
    kRst7 = 0xD7,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
    kDnl = 0xDC,
    kDri = 0xDD,
    kApp0 = 0xE0,
    kApp1 = 0xE1,
    kApp2 = 0xE2,
    kApp15 = 0xEF,
    kCom = 0xFE,
};

bool isFrame(int code)
{
    return code >= 0xC0 && code <= 0xCF && code != kDht && code != 0xC8 && code != kDac;
}

// The frames libjpeg decodes; every other one stops it.
bool isSupportedFrame(int code)
{
    return code == kSof0 || code == kSof1 || code == kSof2 || code == kSof9 || code == kSof10;
}

// The frame header's size, components and, for a progressive frame, the
// coefficients kept for the whole picture.
bool readFrame(ForwardReader &in, int code, int length, PictureCost::JpegMarkers *m)
{
    constexpr qint64 kCoefficientBlockBytes = 64 * 2;
    uchar header[6 + 3 * 255];
    const int wanted = qMin(qMax(0, length - 2), int(sizeof header));
    if (in.read(header, wanted) != wanted || wanted < 6 || !in.skip(length - 2 - wanted))
        return false;
    m->height = (header[1] << 8) | header[2];
    m->width = (header[3] << 8) | header[4];
    m->components = header[5];
    if (wanted < 6 + 3 * m->components)
        return false;
    m->progressive = code == kSof2 || code == kSof10;
    if (!m->progressive)
        return true;
    int maxH = 1;
    int maxV = 1;
    for (int c = 0; c < m->components; ++c) {
        maxH = qMax(maxH, header[7 + 3 * c] >> 4);
        maxV = qMax(maxV, header[7 + 3 * c] & 0x0F);
    }
    for (int c = 0; c < m->components; ++c) {
        const qint64 h = qMax(1, header[7 + 3 * c] >> 4);
        const qint64 v = qMax(1, header[7 + 3 * c] & 0x0F);
        m->coefficientBytes += ((m->width * h / maxH + 7) / 8) * ((m->height * v / maxV + 7) / 8) * kCoefficientBlockBytes;
    }
    return true;
}

// The held and raw bytes of a segment libjpeg reads past or keeps.
void countMetadata(int code, int length, PictureCost::JpegMarkers *m)
{
    m->metadataBytes += length;
    if (code == kCom)
        m->heldMetadataBytes += qint64(length) * kJpegCommentCopies;
    else if (code == kApp1 || code == kApp2)
        m->heldMetadataBytes += qint64(length) * kJpegSegmentCopies;
}

// The bytes the zlib stream in the next *left bytes inflates to, counted
// in a small window; reading stops once past limit.
qint64 inflatedBytes(ForwardReader &in, quint32 *left, qint64 limit)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK)
        return limit + 1;
    uchar input[4096];
    uchar output[16384];
    qint64 total = 0;
    int status = Z_OK;
    while (*left > 0 && status == Z_OK && total <= limit) {
        const qint64 got = in.read(input, qMin<qint64>(*left, sizeof input));
        if (got <= 0)
            break;
        *left -= quint32(got);
        stream.next_in = input;
        stream.avail_in = uInt(got);
        do {
            stream.next_out = output;
            stream.avail_out = sizeof output;
            status = inflate(&stream, Z_NO_FLUSH);
            total += qint64(sizeof output - stream.avail_out);
        } while (status == Z_OK && stream.avail_out == 0 && total <= limit);
    }
    inflateEnd(&stream);
    return total;
}

// Reads past a NUL-ended field of a chunk; false when the chunk ends first.
bool skipField(ForwardReader &in, quint32 *left)
{
    uchar byte = 1;
    while (*left > 0 && in.next(&byte)) {
        --*left;
        if (byte == 0)
            return true;
    }
    return false;
}

// Reads the fields before a text's or profile's zlib stream: true when the
// rest of the chunk (*left bytes) is one.
bool compressedRest(ForwardReader &in, const char type[4], quint32 *left)
{
    const bool international = !std::memcmp(type, "iTXt", 4);
    if (!international && std::memcmp(type, "zTXt", 4) && std::memcmp(type, "iCCP", 4))
        return false;
    uchar flag = 1;
    uchar method = 0;
    if (!skipField(in, left))
        return false;
    if (international && (*left < 2 || !in.next(&flag) || !in.next(&method)))
        return false;
    if (international)
        *left -= 2;
    else if (*left < 1 || !in.next(&method))
        return false;
    else
        --*left;
    return flag != 0 && (!international || (skipField(in, left) && skipField(in, left)));
}

// The bytes an ancillary chunk costs: as stored, and a compressed text's
// or profile's as inflated too. Reads the chunk's data, not its CRC.
qint64 ancillaryChunkBytes(ForwardReader &in, const char type[4], quint32 length, qint64 limit)
{
    quint32 left = length;
    const qint64 inflated = compressedRest(in, type, &left) ? inflatedBytes(in, &left, limit) : 0;
    return in.skip(left) ? length + inflated : limit + 1;
}

// Whether an IRI names this document or carries its data.
bool isOwnReference(const QStringRef &target)
{
    const QStringRef trimmed = target.trimmed();
    return trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1String("data:"), Qt::CaseInsensitive);
}

// Whether every url(...) and @import of a style text is to this document.
bool styleOnlyOwn(const QStringRef &text)
{
    if (text.contains(QLatin1String("@import"), Qt::CaseInsensitive))
        return false;
    int at = 0;
    while ((at = text.indexOf(QLatin1String("url("), at, Qt::CaseInsensitive)) >= 0) {
        at += 4;
        const int close = text.indexOf(QLatin1Char(')'), at);
        QStringRef target = text.mid(at, close < 0 ? -1 : close - at).trimmed();
        if (target.startsWith(QLatin1Char('"')) || target.startsWith(QLatin1Char('\'')))
            target = target.mid(1);
        if (!isOwnReference(target))
            return false;
    }
    return true;
}

} // namespace

namespace PictureCost {

JpegMarkers walkJpeg(QIODevice *device, Walk walk)
{
    JpegMarkers m;
    if (!device->seek(0))
        return m;
    ForwardReader in(device);
    uchar first = 0;
    uchar second = 0;
    if (!in.next(&first) || !in.next(&second) || first != 0xFF || second != kSoi)
        return m;
    bool frame = false;
    // Between two markers lie a scan's coded data or stray bytes, which
    // libjpeg passes over as it passes over fill bytes, stuffed zeros and
    // the markers without a length.
    uchar code = 0;
    while (nextCode(in, &code)) {
        if (code == 0x00 || code == kTem || (code >= kRst0 && code <= kRst7))
            continue;
        if (code == kEoi)
            break;
        int length = 0;
        if (code == kSoi || !in.read16(&length))
            return m;
        if (isFrame(code)) {
            if (frame || !isSupportedFrame(code) || !readFrame(in, code, length, &m))
                return m;
            frame = true;
            continue;
        }
        if (code == kSos) {
            if (!frame)
                return m;
            if (++m.scans > kMaxScans || walk == Walk::Head)
                break;
        } else if ((code >= kApp0 && code <= kApp15) || code == kCom) {
            countMetadata(code, length, &m);
            if (m.metadataBytes > kMaxJpegMetadata || m.heldMetadataBytes > kMaxHeldJpegMetadata)
                break;
        } else if (code != kDht && code != kDac && code != kDqt && code != kDnl && code != kDri) {
            return m;
        }
        if (!in.skip(qMax(0, length - 2)))
            break;
    }
    m.decodable = frame;
    return m;
}

qint64 pngAncillaryBytes(QIODevice *device, Walk walk)
{
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (!device->seek(0))
        return -1;
    ForwardReader in(device);
    uchar signature[8];
    if (in.read(signature, 8) != 8 || std::memcmp(signature, kSignature, 8))
        return -1;
    qint64 total = 0;
    quint32 length = 0;
    char type[4];
    while (in.read32(&length) && in.read(reinterpret_cast<uchar *>(type), 4) == 4
           && std::memcmp(type, "IEND", 4) && (walk == Walk::Whole || std::memcmp(type, "IDAT", 4))) {
        // The case of a type's first letter says whether the chunk is ancillary.
        const bool ancillary = (type[0] & 0x20) != 0;
        if (ancillary)
            total += ancillaryChunkBytes(in, type, length, kMaxPngAncillary - total);
        else if (!in.skip(length))
            break;
        if (total > kMaxPngAncillary)
            return kMaxPngAncillary + 1;
        if (!in.skip(4))
            break;
    }
    return total;
}

bool svgDrawsOnlyItself(QIODevice *device)
{
    QXmlStreamReader xml(device);
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            for (const QXmlStreamAttribute &attribute : xml.attributes()) {
                const bool reference = attribute.name() == QLatin1String("href");
                if ((reference && !isOwnReference(attribute.value())) || !styleOnlyOwn(attribute.value()))
                    return false;
            }
            break;
        case QXmlStreamReader::Characters:
            if (!styleOnlyOwn(xml.text()))
                return false;
            break;
        case QXmlStreamReader::DTD:
            for (const QXmlStreamEntityDeclaration &entity : xml.entityDeclarations()) {
                if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty())
                    return false;
            }
            break;
        case QXmlStreamReader::ProcessingInstruction:
        case QXmlStreamReader::EntityReference:
            return false;
        default:
            break;
        }
    }
    return !xml.hasError();
}

} // namespace PictureCost

namespace {

bool metadataWithinBounds(const PictureCost::JpegMarkers &markers)
{
    return markers.metadataBytes <= PictureCost::kMaxJpegMetadata
           && markers.heldMetadataBytes <= PictureCost::kMaxHeldJpegMetadata;
}

} // namespace

bool mayReadSize(QImageReader &reader)
{
    using PictureCost::Walk;
    QIODevice *device = reader.device();
    const QByteArray format = reader.format();
    if (!device)
        return false;
    const qint64 start = device->pos();
    bool may = true;
    if (format == "jpeg") {
        may = metadataWithinBounds(PictureCost::walkJpeg(device, Walk::Head));
    } else if (format == "png") {
        const qint64 ancillary = PictureCost::pngAncillaryBytes(device, Walk::Head);
        may = ancillary >= 0 && ancillary <= PictureCost::kMaxPngAncillary;
    } else if (format == "svg" || format == "svgz") {
        // A compressed drawing's references cannot be read without inflating it whole.
        may = format == "svg" && device->size() <= kMaxSvgBytes && device->seek(0)
              && PictureCost::svgDrawsOnlyItself(device);
    }
    return device->seek(start) && may;
}

qint64 decodeCost(QImageReader &reader, const QSize &stored, const QSize &scaled, qint64 fileSize)
{
    QIODevice *device = reader.device();
    if (!device)
        return -1;
    const QByteArray format = reader.format();
    const qint64 start = device->pos();
    const bool jpeg = format == "jpeg";
    qint64 held = 0;
    qint64 cost = pixels(stored) * kPixelBytes;
    bool refused = false;
    if (jpeg) {
        const PictureCost::JpegMarkers markers = PictureCost::walkJpeg(device, PictureCost::Walk::Whole);
        refused = !markers.decodable || markers.scans > PictureCost::kMaxScans || !metadataWithinBounds(markers);
        held = markers.heldMetadataBytes;
        if (markers.progressive) {
            cost += markers.coefficientBytes;
        } else if (scaled.isValid() && !scaled.isEmpty()) {
            // A baseline decoder reduces by 1/2, 1/4 or 1/8 as it reads (as
            // Qt's handler picks the factor).
            const int ratio = qMin(stored.width() / scaled.width(), stored.height() / scaled.height());
            const int factor = ratio >= 8 ? 8 : ratio >= 4 ? 4 : ratio >= 2 ? 2 : 1;
            const QSize reduced((stored.width() + factor - 1) / factor, (stored.height() + factor - 1) / factor);
            cost = (pixels(reduced) + pixels(scaled)) * kPixelBytes;
        }
    } else if (format == "svg" || format == "svgz") {
        // The renderer holds the document and its tree while it draws.
        refused = !mayReadSize(reader);
        held = device->size() * kSvgTreeCopies;
    } else if (format == "png") {
        const qint64 ancillary = PictureCost::pngAncillaryBytes(device, PictureCost::Walk::Whole);
        refused = ancillary < 0 || ancillary > PictureCost::kMaxPngAncillary;
        held = qMax<qint64>(0, ancillary) * kPngTextCopies;
    }
    device->seek(start);
    if (refused || cost > kMaxDecodeBytes)
        return -1;
    if (cost > kDecodeFloor) {
        const bool backedByData = jpeg ? pixels(stored) / kMaxJpegPixelsPerByte <= fileSize
                                       : cost / kMaxExpansion <= fileSize;
        if (!backedByData)
            return -1;
    }
    return cost + held <= kMaxDecodeBytes ? cost + held : -1;
}
