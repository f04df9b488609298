/*
 * Parses the EXIF block of a JPEG into typed tag values held in memory. A load cuts the block out
 * of the JPEG, reads its byte order and first directory, then follows the pointers found there to
 * the EXIF and GPS directories, and last the offset to the directory that describes the thumbnail.
 * One QDataStream serves all of this and is moved about by seeks, so each directory's entries are
 * read in full before any value stored elsewhere is fetched. Offsets count from the byte-order
 * mark, wherever that stands in the device. A value that cannot be read becomes a null ExifValue
 * and does not end the load.
 */
#include "exifstructures.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QGlobalStatic>
#include <QIODevice>
#include <QSet>
#include <QSharedData>
#include <QtEndian>

#include <algorithm>
#include <limits>

// The shared body of an ExifValue. Type and count are const, as are the payloads in the
// subclasses, so values that share one body cannot change each other. A conversion that a subclass
// does not override gives 0 or an empty result instead of an error, so callers check type() and
// count() when 0 could also be real data.
class ExifValuePrivate : public QSharedData
{
public:
    ExifValuePrivate(quint16 type, int count) : type(type), count(count) {}
    // Virtual because the shared pointer deletes subclasses through this base.
    virtual ~ExifValuePrivate() = default;

    virtual long toLong() const { return 0; }
    virtual QByteArray toByteArray() const { return QByteArray(); }
    virtual QString toString() const { return QString(); }

    const quint16 type;
    const int count;
};

namespace {

template <typename T>
class ExifVectorValuePrivate : public ExifValuePrivate
{
public:
    // In the initialiser list, value means the parameter, so its size can go to the base class
    // although the member of the same name is not built until afterwards.
    ExifVectorValuePrivate(quint16 type, const QVector<T> &value)
        : ExifValuePrivate(type, value.size()), value(value)
    {
    }

    const QVector<T> value;
};

class ExifByteValuePrivate : public ExifVectorValuePrivate<unsigned char>
{
public:
    explicit ExifByteValuePrivate(const QVector<unsigned char> &value)
        : ExifVectorValuePrivate(ExifValue::Byte, value)
    {
    }
    // A number comes back only for exactly one element: with none or several, toLong gives 0
    // rather than the first.
    long toLong() const override { return count == 1 ? long(value.first()) : 0; }
    QByteArray toByteArray() const override
    {
        return QByteArray(reinterpret_cast<const char *>(value.constData()), value.size());
    }
};

class ExifAsciiValuePrivate : public ExifValuePrivate
{
public:
    // The count includes the terminating zero byte that the text itself does not hold: "abc" has a
    // count of 4, and an empty text a count of 1.
    ExifAsciiValuePrivate(const QString &text, ExifValue::TextEncoding)
        : ExifValuePrivate(ExifValue::Ascii, text.size() + 1), text(text)
    {
    }
    QString toString() const override { return text; }

    const QString text;
};

class ExifShortValuePrivate : public ExifVectorValuePrivate<unsigned short>
{
public:
    explicit ExifShortValuePrivate(const QVector<unsigned short> &value)
        : ExifVectorValuePrivate(ExifValue::Short, value)
    {
    }
    long toLong() const override { return count == 1 ? long(value.first()) : 0; }
};

class ExifLongValuePrivate : public ExifVectorValuePrivate<unsigned int>
{
public:
    explicit ExifLongValuePrivate(const QVector<unsigned int> &value)
        : ExifVectorValuePrivate(ExifValue::Long, value)
    {
    }
    // Callers get a signed 32-bit number whatever the width of long.
    long toLong() const override { return count == 1 ? long(qint32(value.first())) : 0; }
};

// Overrides none of the conversions, so toLong gives 0 even for a single fraction such as 72/1.
class ExifRationalValuePrivate : public ExifVectorValuePrivate<QPair<unsigned int, unsigned int> >
{
public:
    explicit ExifRationalValuePrivate(const QVector<QPair<unsigned int, unsigned int> > &value)
        : ExifVectorValuePrivate(ExifValue::Rational, value)
    {
    }
};

class ExifUndefinedValuePrivate : public ExifValuePrivate
{
public:
    explicit ExifUndefinedValuePrivate(const QByteArray &value)
        : ExifValuePrivate(ExifValue::Undefined, value.size()), value(value)
    {
    }
    QByteArray toByteArray() const override { return value; }

    const QByteArray value;
};

class ExifSignedLongValuePrivate : public ExifVectorValuePrivate<int>
{
public:
    explicit ExifSignedLongValuePrivate(const QVector<int> &value)
        : ExifVectorValuePrivate(ExifValue::SignedLong, value)
    {
    }
    long toLong() const override { return count == 1 ? long(value.first()) : 0; }
};

class ExifSignedRationalValuePrivate : public ExifVectorValuePrivate<QPair<int, int> >
{
public:
    explicit ExifSignedRationalValuePrivate(const QVector<QPair<int, int> > &value)
        : ExifVectorValuePrivate(ExifValue::SignedRational, value)
    {
    }
};

// The holder keeps one reference, so the shared null object is never
// deleted by the last value that lets go of it.
struct NullValue
{
    // An empty Byte value in form, so type() and count() work on a null value without a special
    // case: they give Byte and 0. What makes it null is being this very object, see isNull.
    QExplicitlySharedDataPointer<ExifValuePrivate> d{new ExifByteValuePrivate(QVector<unsigned char>())};
};

// Tag (2 bytes), type (2), count (4) and the value or its offset (4).
constexpr int kEntrySize = 12;

// Bytes per element of a supported type, 0 for any other type.
qint64 elementSize(quint16 type)
{
    // The 0 for other types doubles as the support test in readIfdValue, so a type added here
    // needs a case in the switch there too.
    switch (type) {
    case ExifValue::Byte:
    case ExifValue::Ascii:
    case ExifValue::Undefined:
        return 1;
    case ExifValue::Short:
        return 2;
    case ExifValue::Long:
    case ExifValue::SignedLong:
        return 4;
    case ExifValue::Rational:
    case ExifValue::SignedRational:
        return 8;
    default:
        return 0;
    }
}

// Moves the stream to startPos + offset when that many bytes are there.
// The file's offsets and lengths are not trusted: the sum is taken in 64
// bits and checked against the data before anything is sized from it.
bool seekInside(QDataStream &stream, qint64 startPos, quint32 offset, qint64 bytes)
{
    QIODevice *device = stream.device();
    // Compared as at > size - bytes, so nothing is added to a large offset. In 100 bytes, 12 bytes
    // at offset 88 pass (88 > 88 is false) and at 89 they do not. When bytes exceeds the size, the
    // right side is negative and every position from 0 up is refused.
    const qint64 at = startPos + qint64(offset);
    if (bytes < 0 || at > device->size() - bytes || !device->seek(at))
        return false;
    // A stream keeps its first error until it is reset. Without this, one read past the end, such
    // as a missing next-directory offset, would make readIfdHeaders reject each directory after
    // it.
    stream.resetStatus();
    return true;
}

// A sub-directory or thumbnail pointer: a single Long.
bool isPointer(const ExifValue &value)
{
    // An absent tag arrives here as the null value, whose type is Byte, so it fails this test
    // without a check of its own.
    return value.type() == ExifValue::Long && value.count() == 1;
}

quint32 pointerOf(const ExifValue &value)
{
    // Undoes the sign that toLong gives to large numbers: 0x80000000 comes out of toLong as
    // -2147483648 and is turned back into 0x80000000 here.
    return quint32(value.toLong());
}

template <typename T>
QVector<T> readNumbers(QDataStream &stream, int count)
{
    // Allocates for count elements at once, so the caller must first have had seekInside confirm
    // that they are in the data.
    QVector<T> numbers(count);
    for (T &number : numbers)
        stream >> number;
    return numbers;
}

template <typename T>
QVector<QPair<T, T> > readPairs(QDataStream &stream, int count)
{
    QVector<QPair<T, T> > pairs(count);
    for (QPair<T, T> &pair : pairs)
        stream >> pair.first >> pair.second;
    return pairs;
}

} // namespace

// Made on first use. Qt returns a null pointer once the global is destroyed at exit, so no
// ExifValue may be default-constructed, or asked isNull, after that.
Q_GLOBAL_STATIC(NullValue, nullValue)

ExifValue::ExifValue() : d(nullValue()->d) {}

ExifValue::ExifValue(const QVector<unsigned char> &value) : d(new ExifByteValuePrivate(value)) {}

ExifValue::ExifValue(const QString &value, TextEncoding encoding)
    : d(new ExifAsciiValuePrivate(value, encoding))
{
}

ExifValue::ExifValue(const QVector<unsigned short> &value) : d(new ExifShortValuePrivate(value)) {}

ExifValue::ExifValue(const QVector<unsigned int> &value) : d(new ExifLongValuePrivate(value)) {}

ExifValue::ExifValue(const QVector<QPair<unsigned int, unsigned int> > &value)
    : d(new ExifRationalValuePrivate(value))
{
}

ExifValue::ExifValue(const QByteArray &value) : d(new ExifUndefinedValuePrivate(value)) {}

ExifValue::ExifValue(const QVector<int> &value) : d(new ExifSignedLongValuePrivate(value)) {}

ExifValue::ExifValue(const QVector<QPair<int, int> > &value) : d(new ExifSignedRationalValuePrivate(value)) {}

ExifValue::ExifValue(const ExifValue &other) = default;

ExifValue &ExifValue::operator=(const ExifValue &other) = default;

ExifValue::~ExifValue() = default;

bool ExifValue::isNull() const
{
    // Compares identity, not content: a Byte value built from an empty vector also has count 0 but
    // is not null.
    return d == nullValue()->d;
}

int ExifValue::type() const
{
    return d->type;
}

int ExifValue::count() const
{
    return d->count;
}

long ExifValue::toLong() const
{
    return d->toLong();
}

QByteArray ExifValue::toByteArray() const
{
    return d->toByteArray();
}

QString ExifValue::toString() const
{
    return d->toString();
}

QDataStream &operator>>(QDataStream &stream, ExifIfdHeader &header)
{
    // Takes exactly kEntrySize bytes whichever branch runs, which keeps the entries after it
    // aligned.
    stream >> header.tag >> header.type >> header.count;
    header.offset = 0;
    header.shortValues[0] = header.shortValues[1] = 0;
    std::fill(header.byteValues, header.byteValues + 4, '\0');

    // These limits must match the inline cases in readIfdValue. A single Long or SignedLong and up
    // to four Undefined bytes also sit in the entry itself, but take the last branch, so offset
    // then holds the value and not a position.
    const bool inlineBytes = (header.type == ExifValue::Byte || header.type == ExifValue::Ascii) && header.count <= 4;
    const bool inlineShorts = header.type == ExifValue::Short && header.count <= 2;
    if (inlineBytes) {
        if (stream.readRawData(header.byteValues, 4) != 4)
            stream.setStatus(QDataStream::ReadPastEnd);
    } else if (inlineShorts) {
        // Read as two numbers because the byte order applies to each one. A big-endian 6 is stored
        // as 00 06 00 00; read as one 32-bit number it would be 0x00060000.
        stream >> header.shortValues[0] >> header.shortValues[1];
    } else {
        stream >> header.offset;
    }
    return stream;
}

class ExifImageHeaderPrivate
{
public:
    QDataStream::ByteOrder byteOrder = QDataStream::LittleEndian;
    QMap<ExifImageHeader::ImageTag, ExifValue> imageIfdValues;
    QMap<ExifImageHeader::ExifExtendedTag, ExifValue> exifIfdValues;
    QMap<ExifImageHeader::GpsTag, ExifValue> gpsIfdValues;
    QByteArray thumbnailData;
    ExifValue thumbnailXResolution;
    ExifValue thumbnailYResolution;
    ExifValue thumbnailResolutionUnit;
    ExifValue thumbnailOrientation;
};

ExifImageHeader::ExifImageHeader() : d(new ExifImageHeaderPrivate) {}

ExifImageHeader::ExifImageHeader(const QString &fileName) : d(new ExifImageHeaderPrivate)
{
    // The result is dropped: after a failed load the object simply holds no tags.
    loadFromJpeg(fileName);
}

ExifImageHeader::~ExifImageHeader()
{
    clear();
    delete d;
}

bool ExifImageHeader::loadFromJpeg(const QString &fileName)
{
    clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The values are copied into memory, so nothing depends on the file once it closes here.
    return loadFromJpeg(&file);
}

bool ExifImageHeader::loadFromJpeg(QIODevice *device)
{
    clear();
    // The block is copied out so that its byte-order mark is at position 0 of the buffer, and so
    // that seekInside checks offsets against the block's own size, not the whole file's.
    QByteArray data = extractExif(device);
    if (data.isEmpty())
        return false;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    return read(&buffer);
}

QByteArray ExifImageHeader::extractExif(QIODevice *device) const
{
    // Segments are skipped by seeking.
    if (!device || !device->isReadable() || device->isSequential())
        return QByteArray();

    // The stream and direct device reads can be mixed because QDataStream keeps no read-ahead.
    // JPEG lengths are big-endian whatever order the EXIF block uses.
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);

    char marker[2];
    if (device->read(marker, 2) != 2 || uchar(marker[0]) != 0xFF || uchar(marker[1]) != 0xD8)
        return QByteArray();

    // Every turn moves at least two bytes on, so the scan ends.
    forever {
        if (device->read(marker, 2) != 2)
            return QByteArray();
        if (uchar(marker[0]) == 0xFF && uchar(marker[1]) == 0xE1)
            break;
        if (device->atEnd())
            return QByteArray();
        quint16 length = 0;
        stream >> length;
        if (stream.status() != QDataStream::Ok)
            return QByteArray();
        const qint64 next = device->pos() + length - 2;
        if (next > device->size() || !device->seek(next))
            return QByteArray();
    }

    // The segment length counts its own 2 bytes, the 4 of the name and the 2 after it, hence the 8
    // taken off below: a length of 108 leaves 100 bytes of EXIF data, and one of 8 or less leaves
    // none.
    quint16 length = 0;
    stream >> length;
    char name[4];
    if (stream.status() != QDataStream::Ok || device->read(name, 4) != 4 || qstrncmp(name, "Exif", 4) != 0)
        return QByteArray();
    char padding[2];
    if (device->read(padding, 2) != 2 || length <= 8)
        return QByteArray();
    return device->read(length - 8);
}

template <typename T>
QMap<T, ExifValue> ExifImageHeader::readIfdValues(QDataStream &stream, int startPos,
                                                  const QList<ExifIfdHeader> &headers) const
{
    QMap<T, ExifValue> values;
    // A tag that occurs twice keeps its last value. An unreadable one is stored as a null value,
    // which value() returns just as it does for an absent tag.
    for (const ExifIfdHeader &header : headers)
        values.insert(T(header.tag), readIfdValue(stream, startPos, header));
    return values;
}

bool ExifImageHeader::read(QIODevice *device)
{
    clear();
    // Offsets need seeks.
    if (!device || !device->isReadable() || device->isSequential())
        return false;
    // The block may start anywhere in the device. The position is limited to int because the
    // reading methods take it as one.
    const qint64 start = device->pos();
    if (start < 0 || start > std::numeric_limits<int>::max())
        return false;
    const int startPos = int(start);

    QDataStream stream(device);
    char mark[2];
    if (device->read(mark, 2) != 2)
        return false;
    if (mark[0] == 'I' && mark[1] == 'I')
        d->byteOrder = QDataStream::LittleEndian;
    else if (mark[0] == 'M' && mark[1] == 'M')
        d->byteOrder = QDataStream::BigEndian;
    else
        return false;
    // Must come before the magic number is read: 42 read in the wrong order would be 10752.
    stream.setByteOrder(d->byteOrder);

    quint16 magic = 0;
    quint32 ifd0Offset = 0;
    stream >> magic >> ifd0Offset;
    if (stream.status() != QDataStream::Ok || magic != 42)
        return false;

    // Each directory is read once: a pointer back to one already read
    // would only repeat it.
    QSet<quint32> visited;
    auto enterDirectory = [&](quint32 offset) {
        if (visited.contains(offset))
            return false;
        visited.insert(offset);
        // Asks for 2 bytes, the entry count; readIfdHeaders checks the room for the entries
        // themselves.
        return seekInside(stream, startPos, offset, 2);
    };

    quint32 ifd1Offset = 0;
    if (enterDirectory(ifd0Offset)) {
        const QList<ExifIfdHeader> headers = readIfdHeaders(stream);
        // The next directory's offset follows the last entry directly, so it has to be read before
        // readIfdValues seeks away to fetch values. A missing one becomes 0, which means there is
        // no such directory.
        stream >> ifd1Offset;
        if (stream.status() != QDataStream::Ok)
            ifd1Offset = 0;
        d->imageIfdValues = readIfdValues<ImageTag>(stream, startPos, headers);
    }

    // Taken out, not looked up, so that callers of value() do not see file positions as if they
    // were picture data.
    const ExifValue exifPointer = d->imageIfdValues.take(ExifIfdPointer);
    const ExifValue gpsPointer = d->imageIfdValues.take(GpsInfoIfdPointer);
    if (isPointer(exifPointer) && enterDirectory(pointerOf(exifPointer))) {
        d->exifIfdValues = readIfdValues<ExifExtendedTag>(stream, startPos, readIfdHeaders(stream));
        d->exifIfdValues.remove(InteroperabilityIfdPointer);
    }
    if (isPointer(gpsPointer) && enterDirectory(pointerOf(gpsPointer)))
        d->gpsIfdValues = readIfdValues<GpsTag>(stream, startPos, readIfdHeaders(stream));

    if (ifd1Offset != 0 && enterDirectory(ifd1Offset)) {
        // Kept under plain numbers in a local map: this directory describes the thumbnail, and its
        // resolution and orientation must not overwrite the main picture's entries under the same
        // tags.
        const QMap<quint16, ExifValue> values = readIfdValues<quint16>(stream, startPos, readIfdHeaders(stream));
        const ExifValue offset = values.value(JpegInterchangeFormat);
        const ExifValue length = values.value(JpegInterchangeFormatLength);
        if (isPointer(offset) && isPointer(length)) {
            // The length comes from the data, so it is checked before the read is sized from it.
            // If the check fails, the thumbnail stays empty while its resolution and orientation
            // are still taken.
            if (seekInside(stream, startPos, pointerOf(offset), pointerOf(length)))
                d->thumbnailData = device->read(pointerOf(length));
            d->thumbnailXResolution = values.value(XResolution);
            d->thumbnailYResolution = values.value(YResolution);
            d->thumbnailResolutionUnit = values.value(ResolutionUnit);
            d->thumbnailOrientation = values.value(Orientation);
        }
    }
    // Reached once the byte-order mark and magic number are right, even if no directory could be
    // read. True therefore does not promise that any tag is present.
    return true;
}

void ExifImageHeader::clear()
{
    d->imageIfdValues.clear();
    d->exifIfdValues.clear();
    d->gpsIfdValues.clear();
    d->thumbnailData.clear();
}

ExifValue ExifImageHeader::value(ImageTag tag) const
{
    // An absent tag gives a default-constructed value, for which isNull() is true.
    return d->imageIfdValues.value(tag);
}

ExifValue ExifImageHeader::value(ExifExtendedTag tag) const
{
    return d->exifIfdValues.value(tag);
}

ExifValue ExifImageHeader::value(GpsTag tag) const
{
    return d->gpsIfdValues.value(tag);
}

QDataStream::ByteOrder ExifImageHeader::byteOrder() const
{
    return d->byteOrder;
}

QByteArray ExifImageHeader::thumbnailData() const
{
    return d->thumbnailData;
}

ExifValue ExifImageHeader::thumbnailXResolution() const
{
    return d->thumbnailXResolution;
}

ExifValue ExifImageHeader::thumbnailYResolution() const
{
    return d->thumbnailYResolution;
}

ExifValue ExifImageHeader::thumbnailResolutionUnit() const
{
    return d->thumbnailResolutionUnit;
}

ExifValue ExifImageHeader::thumbnailOrientation() const
{
    return d->thumbnailOrientation;
}

QList<ExifIfdHeader> ExifImageHeader::readIfdHeaders(QDataStream &stream) const
{
    QList<ExifIfdHeader> headers;
    quint16 count = 0;
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return headers;
    // A count beyond the data is cut to the entries that are there.
    QIODevice *device = stream.device();
    // With 30 bytes left, 30 / 12 gives 2, so a claimed count of 1000 reads two entries and also
    // reserves room for only two.
    const qint64 fitting = qMax<qint64>(0, (device->size() - device->pos()) / kEntrySize);
    const int entries = int(qMin<qint64>(count, fitting));
    headers.reserve(entries);
    for (int i = 0; i < entries; ++i) {
        ExifIfdHeader header;
        stream >> header;
        headers.append(header);
    }
    return headers;
}

ExifValue ExifImageHeader::readIfdValue(QDataStream &stream, int startPos, const ExifIfdHeader &header) const
{
    const qint64 size = elementSize(header.type);
    if (size == 0) {
        qWarning() << "Invalid Ifd Type" << header.type;
        return ExifValue();
    }
    // Counts of 2^31 and more cannot be held; the rest must fit the data.
    if (header.count > quint32(std::numeric_limits<int>::max()))
        return ExifValue();
    const int count = int(header.count);
    // To be used only where the value did not fit into the entry, since only then is offset a
    // position. The product is taken in 64 bits: the largest count times 8 bytes is far beyond an
    // int.
    auto seekValues = [&]() { return seekInside(stream, startPos, header.offset, qint64(count) * size); };

    switch (header.type) {
    case ExifValue::Byte:
        if (count <= 4) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(header.byteValues);
            return ExifValue(QVector<unsigned char>(bytes, bytes + count));
        }
        if (seekValues()) {
            const QByteArray bytes = stream.device()->read(count);
            const auto *first = reinterpret_cast<const unsigned char *>(bytes.constData());
            return ExifValue(QVector<unsigned char>(first, first + bytes.size()));
        }
        break;
    case ExifValue::Ascii:
        // The last byte is dropped as the terminator: a count of 4 holding "abc" and a zero byte
        // gives "abc". qMax keeps a count of 0 from becoming a length of -1.
        if (count <= 4)
            return ExifValue(QString::fromLatin1(header.byteValues, qMax(0, count - 1)));
        if (seekValues()) {
            const QByteArray bytes = stream.device()->read(count);
            return ExifValue(QString::fromLatin1(bytes.constData(), qMax(0, bytes.size() - 1)));
        }
        break;
    case ExifValue::Short:
        if (count <= 2)
            return ExifValue(QVector<unsigned short>(header.shortValues, header.shortValues + count));
        if (seekValues())
            return ExifValue(readNumbers<unsigned short>(stream, count));
        break;
    case ExifValue::Long:
        // A single number is in offset already, in the right byte order. A count of 0 gives an
        // empty Long value, which is not null.
        if (count <= 1)
            return ExifValue(count == 1 ? QVector<unsigned int>{header.offset} : QVector<unsigned int>());
        if (seekValues())
            return ExifValue(readNumbers<unsigned int>(stream, count));
        break;
    case ExifValue::SignedLong:
        if (count <= 1)
            return ExifValue(count == 1 ? QVector<int>{int(header.offset)} : QVector<int>());
        if (seekValues())
            return ExifValue(readNumbers<int>(stream, count));
        break;
    case ExifValue::Rational:
        // There is no inline case: one fraction takes 8 bytes and the entry has room for 4.
        if (seekValues())
            return ExifValue(readPairs<unsigned int>(stream, count));
        break;
    case ExifValue::SignedRational:
        if (seekValues())
            return ExifValue(readPairs<int>(stream, count));
        break;
    case ExifValue::Undefined:
        if (count <= 4) {
            // The field was read as one number; its bytes go back in file order.
            char bytes[4];
            // The bytes 01 02 03 00 were read as 0x01020300 from a big-endian file or 0x00030201
            // from a little-endian one; both are written back as 01 02 03 00, and a count of 3
            // then keeps 01 02 03.
            if (stream.byteOrder() == QDataStream::BigEndian)
                qToBigEndian(header.offset, bytes);
            else
                qToLittleEndian(header.offset, bytes);
            return ExifValue(QByteArray(bytes, count));
        }
        if (seekValues())
            return ExifValue(stream.device()->read(count));
        break;
    }
    // Reached when the values would lie outside the data: the tag becomes null and the other
    // entries are still read.
    return ExifValue();
}
