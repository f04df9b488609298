/*
 * Tests how ExifImageHeader reads EXIF data, mostly from files built byte by byte here. Tiff
 * writes a header, directories and loose data in either byte order; app1 and exifSegment wrap the
 * result as a JPEG segment, and jpegWith puts that into a real encoded image. Tests write the
 * bytes to a file or a QBuffer, load them and compare single values. Besides well-formed data they
 * cover counts, offsets and lengths that do not fit, directories that point at each other and data
 * cut off at every byte. The rule behind those cases is that a bad entry is dropped while the good
 * ones around it are still read.
 */
#include "jpegfixtures.h"
#include "exifstructures.h"
#include "testfiles.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <limits>
#include <memory>

using Order = QDataStream::ByteOrder;
// Qt Test keeps column values in QVariant, which needs these types declared before addColumn and
// QFETCH can use them.
Q_DECLARE_METATYPE(QDataStream::ByteOrder)
Q_DECLARE_METATYPE(ExifValue)

namespace {

// Type codes as they stand in the file, separate from the ExifValue constants that the tests
// compare against.
constexpr quint16 kByte = 1;
constexpr quint16 kAscii = 2;
constexpr quint16 kShort = 3;
constexpr quint16 kLong = 4;
constexpr quint16 kRational = 5;
constexpr quint16 kUndefined = 7;
constexpr quint16 kSignedLong = 9;
constexpr quint16 kFloat = 11;

// One directory entry to write. Values of up to four bytes go into the
// entry; longer ones after the directory. A raw field is written as given,
// whatever the type and count claim.
struct Entry
{
    quint16 tag;
    quint16 type;
    // Counts values, not bytes: two shorts have count 2 and take four bytes.
    quint32 count;
    // Already in the byte order of the file; addIfd copies them as they are.
    QByteArray values;
    bool raw = false;
    quint32 field = 0;
};

// TIFF data as a camera writes it into a JPEG, in either byte order.
class Tiff
{
public:
    // The header takes 8 bytes: the order mark, the number 42 and the offset of IFD0. That offset
    // starts as 8, so a directory added first becomes IFD0 without a call to setIfd0.
    explicit Tiff(Order order) : m_order(order)
    {
        m_bytes = order == QDataStream::LittleEndian ? "II" : "MM";
        m_bytes += u16(42);
        m_bytes += u32(8);
    }

    QByteArray u16(quint16 value) const
    {
        char bytes[2];
        m_order == QDataStream::LittleEndian ? qToLittleEndian(value, bytes) : qToBigEndian(value, bytes);
        return QByteArray(bytes, 2);
    }
    QByteArray u32(quint32 value) const
    {
        char bytes[4];
        m_order == QDataStream::LittleEndian ? qToLittleEndian(value, bytes) : qToBigEndian(value, bytes);
        return QByteArray(bytes, 4);
    }

    Entry shorts(quint16 tag, const QVector<quint16> &values) const
    {
        QByteArray bytes;
        for (quint16 value : values)
            bytes += u16(value);
        return Entry{tag, kShort, quint32(values.size()), bytes};
    }
    // The type can be changed because a signed long has the same four bytes: quint32(-3) is
    // written as 0xFFFFFFFD and only the type makes it -3.
    Entry longs(quint16 tag, const QVector<quint32> &values, quint16 type = kLong) const
    {
        QByteArray bytes;
        for (quint32 value : values)
            bytes += u32(value);
        return Entry{tag, type, quint32(values.size()), bytes};
    }
    // Each value takes eight bytes, so even a single one is too long for the entry and lands after
    // the directory.
    Entry rationals(quint16 tag, const QVector<QPair<quint32, quint32> > &values) const
    {
        QByteArray bytes;
        for (const auto &value : values)
            bytes += u32(value.first) + u32(value.second);
        return Entry{tag, kRational, quint32(values.size()), bytes};
    }
    // The count is the number of bytes given, so a text has to bring its terminating zero: "Canon"
    // is passed with length 6.
    static Entry bytes(quint16 tag, quint16 type, const QByteArray &values)
    {
        return Entry{tag, type, quint32(values.size()), values};
    }
    // For entries that lie: count and field need not match any data, and addIfd adds none for
    // them.
    static Entry field(quint16 tag, quint16 type, quint32 count, quint32 field)
    {
        return Entry{tag, type, count, QByteArray(), true, field};
    }

    quint32 size() const { return quint32(m_bytes.size()); }

    // The returned offset counts from the start of the TIFF data, as offsets in directory entries
    // do.
    quint32 append(const QByteArray &bytes)
    {
        const quint32 at = size();
        m_bytes += bytes;
        return at;
    }

    // Writes a directory at the end and returns its offset.
    quint32 addIfd(const QVector<Entry> &entries, quint32 next = 0)
    {
        const quint32 at = size();
        QByteArray outOfLine;
        // A directory is a count of 2 bytes, 12 bytes for each entry and a 4-byte link to the next
        // one. With one entry at offset 8, the long values start at 8 + 2 + 12 + 4 = 26.
        quint32 dataAt = at + 2 + 12 * quint32(entries.size()) + 4;
        m_bytes += u16(quint16(entries.size()));
        for (const Entry &entry : entries) {
            m_bytes += u16(entry.tag) + u16(entry.type) + u32(entry.count);
            if (entry.raw) {
                m_bytes += u32(entry.field);
            } else if (entry.values.size() <= 4) {
                // Short values stand at the start of the field in both byte orders, with zeros
                // behind them. A short 6 becomes 06 00 00 00 in II and 00 06 00 00 in MM.
                m_bytes += entry.values + QByteArray(4 - entry.values.size(), '\0');
            } else {
                // The size collected so far is the distance of this value from dataAt, so values
                // follow each other without gaps.
                m_bytes += u32(dataAt + quint32(outOfLine.size()));
                outOfLine += entry.values;
            }
        }
        // The link to the next directory comes before the long values, as dataAt assumes; 0 means
        // that no directory follows.
        m_bytes += u32(next);
        m_bytes += outOfLine;
        return at;
    }

    // Overwrites bytes 4 to 7 in place. Nothing moves, so offsets handed out before stay right.
    void setIfd0(quint32 offset) { m_bytes.replace(4, 4, u32(offset)); }
    // Changes only the number in the file, not the entries, so that the directory can claim more
    // than it holds.
    void setEntryCount(quint32 directory, quint16 count) { m_bytes.replace(int(directory), 2, u16(count)); }

    QByteArray bytes() const { return m_bytes; }

private:
    Order m_order;
    QByteArray m_bytes;
};

// JPEG lengths are big-endian, whatever order the TIFF data inside uses.
QByteArray be16(quint16 value)
{
    char bytes[2];
    qToBigEndian(value, bytes);
    return QByteArray(bytes, 2);
}

// The length counts its own two bytes but not the marker. It has 16 bits, so a payload can have at
// most 65533 bytes.
QByteArray app1(const QByteArray &payload)
{
    return QByteArray("\xFF\xE1", 2) + be16(quint16(payload.size() + 2)) + payload;
}

// The size is given because the two zero bytes belong to the identifier; without it the text would
// end at the first of them.
QByteArray exifSegment(const QByteArray &tiff)
{
    return app1(QByteArray("Exif\0\0", 6) + tiff);
}

QByteArray encoded(const char *format)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return JpegFixtures::encode(image, format, -1);
}

// A real JPEG with the segments right after its start-of-image marker.
QByteArray jpegWith(const QByteArray &segments)
{
    QByteArray jpeg = encoded("JPEG");
    // The start-of-image marker is two bytes long, so index 2 is the first place where a segment
    // can stand.
    jpeg.insert(2, segments);
    return jpeg;
}

QByteArray jpegWithTiff(const QByteArray &tiff)
{
    return jpegWith(exifSegment(tiff));
}

// The only directory lands at offset 8, where the header already points.
QByteArray orientationTiff(Order order, const Entry &orientation)
{
    Tiff tiff(order);
    tiff.addIfd({orientation});
    return tiff.bytes();
}

// IFD0 with Orientation 6 and a Make text, an Exif directory, a GPS
// directory and IFD1 with a thumbnail.
QByteArray fullTiff(Order order, const QByteArray &thumbnail)
{
    // Built from the back: a directory can only be pointed to once its offset is known. Exif, GPS,
    // thumbnail and IFD1 therefore come first, and IFD0, which refers to them, is written last.
    Tiff tiff(order);
    const quint32 exif = tiff.addIfd({Tiff::bytes(ExifImageHeader::ExifVersion, kUndefined, "0230"),
                                      tiff.shorts(ExifImageHeader::ColorSpace, {1}),
                                      tiff.rationals(ExifImageHeader::ExposureTime, {{1, 250}}),
                                      Tiff::bytes(ExifImageHeader::DateTimeOriginal, kAscii,
                                                  QByteArray("2021:05:04 10:11:12", 20)),
                                      Tiff::field(ExifImageHeader::InteroperabilityIfdPointer, kLong, 1, 8)});
    const quint32 gps = tiff.addIfd({Tiff::bytes(ExifImageHeader::GpsVersionId, kByte, QByteArray("\2\2\0\0", 4)),
                                     Tiff::bytes(ExifImageHeader::GpsLatitudeRef, kAscii, QByteArray("N", 2))});
    const quint32 image = tiff.append(thumbnail);
    // IFD1 has Orientation 1 and IFD0 has 6, so mixing up the two directories shows in a test.
    const quint32 ifd1 = tiff.addIfd({tiff.rationals(ExifImageHeader::XResolution, {{72, 1}}),
                                      tiff.rationals(ExifImageHeader::YResolution, {{96, 1}}),
                                      tiff.shorts(ExifImageHeader::ResolutionUnit, {2}),
                                      tiff.shorts(ExifImageHeader::Orientation, {1}),
                                      tiff.longs(ExifImageHeader::JpegInterchangeFormat, {image}),
                                      tiff.longs(ExifImageHeader::JpegInterchangeFormatLength,
                                                 {quint32(thumbnail.size())})});
    const quint32 ifd0 = tiff.addIfd({tiff.shorts(ExifImageHeader::Orientation, {6}),
                                      Tiff::bytes(ExifImageHeader::Make, kAscii, QByteArray("Canon", 6)),
                                      tiff.longs(ExifImageHeader::ExifIfdPointer, {exif}),
                                      tiff.longs(ExifImageHeader::GpsInfoIfdPointer, {gps})},
                                     ifd1);
    // The header still points to offset 8, which is the Exif directory here.
    tiff.setIfd0(ifd0);
    return tiff.bytes();
}

// Has the start and end markers of a JPEG but no picture between them, so it is good for comparing
// bytes and not for decoding. Its 20 bytes are 2 + 16 + 2.
const QByteArray kThumbnail = QByteArray("\xFF\xD8 tiny thumbnail \xFF\xD9", 20);

} // namespace

class TestExif : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void orientation_data();
    void orientation();
    void noExif_data();
    void noExif();
    void loadingAgainClears();

    void subDirectories_data();
    void subDirectories();
    void inlineUndefinedKeepsFileOrder_data();
    void inlineUndefinedKeepsFileOrder();
    void thumbnail_data();
    void thumbnail();
    void noThumbnailDirectory();
    void unsupportedType();
    void offsetsCountFromTheStartPosition();
    void values_data();
    void values();

    void hostileEntries_data();
    void hostileEntries();
    void hostilePointers_data();
    void hostilePointers();
    void directoriesAreReadOnce_data();
    void directoriesAreReadOnce();
    void entryCountBeyondTheData();
    void truncatedData_data();
    void truncatedData();

private:
    QString path(const QString &name) const { return m_dir->path() + QLatin1Char('/') + name; }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before every test and every data row. The new folder also removes the old one, so the
// "missing file" row cannot find a file that an earlier row wrote.
void TestExif::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestExif::orientation_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<long>("expected");

    for (Order order : {QDataStream::LittleEndian, QDataStream::BigEndian}) {
        const Tiff t(order);
        const char *name = order == QDataStream::LittleEndian ? "II" : "MM";
        QTest::addRow("%s: short 6", name)
            << jpegWithTiff(orientationTiff(order, t.shorts(ExifImageHeader::Orientation, {6}))) << 6L;
        // toLong gives a number only for a single value; with two it gives 0, even though both are
        // 6.
        QTest::addRow("%s: short count 2", name)
            << jpegWithTiff(orientationTiff(order, t.shorts(ExifImageHeader::Orientation, {6, 6}))) << 0L;
        QTest::addRow("%s: long 8", name)
            << jpegWithTiff(orientationTiff(order, t.longs(ExifImageHeader::Orientation, {8}))) << 8L;
        // All 32 bits are set, and toLong passes them through a signed 32-bit number, hence -1.
        QTest::addRow("%s: long 4294967295", name)
            << jpegWithTiff(orientationTiff(order, t.longs(ExifImageHeader::Orientation, {4294967295u}))) << -1L;
        QTest::addRow("%s: signed long -3", name)
            << jpegWithTiff(orientationTiff(order, t.longs(ExifImageHeader::Orientation, {quint32(-3)}, kSignedLong)))
            << -3L;
        QTest::addRow("%s: byte 3", name)
            << jpegWithTiff(orientationTiff(order, Tiff::bytes(ExifImageHeader::Orientation, kByte, "\3"))) << 3L;
        QTest::addRow("%s: rational", name)
            << jpegWithTiff(orientationTiff(order, t.rationals(ExifImageHeader::Orientation, {{6, 1}}))) << 0L;

        Tiff twice(order);
        // Both entries are valid; the later one wins, so 8 is expected and not 3.
        twice.addIfd({twice.shorts(ExifImageHeader::Orientation, {3}), twice.shorts(ExifImageHeader::Orientation, {8})});
        QTest::addRow("%s: tag twice", name) << jpegWithTiff(twice.bytes()) << 8L;

        QTest::addRow("%s: with every directory", name) << jpegWithTiff(fullTiff(order, kThumbnail)) << 6L;
    }

    // Other segments before the EXIF one are skipped.
    const QByteArray app0 = QByteArray("\xFF\xE0", 2) + be16(7) + QByteArray("JFIF\0", 5);
    // Length 2 is the smallest possible: a segment with nothing in it, which must be stepped over
    // all the same.
    const QByteArray comment = QByteArray("\xFF\xFE", 2) + be16(2);
    QTest::newRow("after other segments")
        << jpegWith(app0 + comment
                    + exifSegment(orientationTiff(QDataStream::BigEndian,
                                                  Tiff(QDataStream::BigEndian).shorts(ExifImageHeader::Orientation, {5}))))
        << 5L;
}

void TestExif::orientation()
{
    QFETCH(QByteArray, file);
    QFETCH(long, expected);

    writeFile(path("photo.jpg"), file);
    ExifImageHeader header(path("photo.jpg"));
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), expected);
}

void TestExif::noExif_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("exists");
    // What loadFromJpeg returns. It is about the EXIF header, not about whether a value was found.
    QTest::addColumn<bool>("loads");

    const QByteArray tiff = orientationTiff(QDataStream::LittleEndian,
                                            Tiff(QDataStream::LittleEndian).shorts(ExifImageHeader::Orientation, {6}));
    const QByteArray xmp = app1("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>");

    QTest::newRow("jpeg without exif") << encoded("JPEG") << true << false;
    QTest::newRow("png") << encoded("PNG") << true << false;
    QTest::newRow("missing file") << QByteArray() << false << false;
    QTest::newRow("empty file") << QByteArray() << true << false;
    // The search ends at the first APP1 segment, even if it holds something other than EXIF, so
    // the valid data behind it is not reached.
    QTest::newRow("xmp first") << jpegWith(xmp + exifSegment(tiff)) << true << false;
    QTest::newRow("tiff without jpeg") << tiff << true << false;
    QTest::newRow("app1 length 8") << jpegWith(QByteArray("\xFF\xE1\0\x08Exif\0\0", 10)) << true << false;
    QTest::newRow("byte order mark") << jpegWithTiff("XX" + tiff.mid(2)) << true << false;
    // Replaces 42 with 43 in little-endian order; the rest stays valid.
    QTest::newRow("magic number")
        << jpegWithTiff(tiff.left(2) + QByteArray("\x2B\0", 2) + tiff.mid(4)) << true << false;
    // The header itself is in order, so loading succeeds. Its directory would start at 65535,
    // behind the data, and therefore gives no values.
    QTest::newRow("ifd0 past the end") << jpegWithTiff(tiff.left(4) + QByteArray("\xFF\xFF\0\0", 4) + tiff.mid(8))
                                       << true << true;
    QTest::newRow("start marker only") << QByteArray("\xFF\xD8", 2) << true << false;
    QTest::newRow("segment length past the end") << QByteArray("\xFF\xD8\xFF\xE0\xFF\xFF", 6) << true << false;
    // A length of 0 does not even cover its own two bytes. Loading has to end with a failure and
    // must not stay at the same segment.
    QTest::newRow("zero segment lengths") << QByteArray("\xFF\xD8\xFF\xE0\0\0\0\0\0\0", 10) << true << false;
}

void TestExif::noExif()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, exists);
    QFETCH(bool, loads);

    if (exists)
        writeFile(path("file"), file);
    ExifImageHeader header(path("file"));
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 0L);
    // toLong gives 0 for a null value as well as for some present ones, so only isNull proves that
    // there is nothing.
    QVERIFY(header.value(ExifImageHeader::Orientation).isNull());
    QVERIFY(header.thumbnailData().isEmpty());
    // The constructor has loaded the file already but returns no result, so it is loaded again for
    // the return value.
    QCOMPARE(header.loadFromJpeg(path("file")), loads);
}

void TestExif::loadingAgainClears()
{
    writeFile(path("turned.jpg"), jpegWithTiff(fullTiff(QDataStream::BigEndian, kThumbnail)));
    writeFile(path("plain.jpg"), encoded("JPEG"));

    ExifImageHeader header(path("turned.jpg"));
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
    QCOMPARE(header.thumbnailData(), kThumbnail);
    // The second load fails, and yet everything from the first file must be gone, from each
    // directory and the thumbnail.
    QVERIFY(!header.loadFromJpeg(path("plain.jpg")));
    QVERIFY(header.value(ExifImageHeader::Orientation).isNull());
    QVERIFY(header.value(ExifImageHeader::ExifVersion).isNull());
    QVERIFY(header.value(ExifImageHeader::GpsLatitudeRef).isNull());
    QVERIFY(header.thumbnailData().isEmpty());
}

void TestExif::subDirectories_data()
{
    QTest::addColumn<Order>("order");
    QTest::newRow("II") << QDataStream::LittleEndian;
    QTest::newRow("MM") << QDataStream::BigEndian;
}

void TestExif::subDirectories()
{
    QFETCH(Order, order);

    writeFile(path("photo.jpg"), jpegWithTiff(fullTiff(order, kThumbnail)));
    ExifImageHeader header(path("photo.jpg"));
    QCOMPARE(header.byteOrder(), order);

    const ExifValue make = header.value(ExifImageHeader::Make);
    QCOMPARE(make.type(), int(ExifValue::Ascii));
    // The terminating zero counts, so five letters give 6, while toString leaves it out.
    QCOMPARE(make.count(), 6);
    QCOMPARE(make.toString(), QStringLiteral("Canon"));

    // The directory pointers are not values of IFD0.
    QVERIFY(header.value(ExifImageHeader::ExifIfdPointer).isNull());
    QVERIFY(header.value(ExifImageHeader::GpsInfoIfdPointer).isNull());

    QCOMPARE(header.value(ExifImageHeader::ExifVersion).toByteArray(), QByteArray("0230"));
    QCOMPARE(header.value(ExifImageHeader::ColorSpace).toLong(), 1L);
    const ExifValue exposure = header.value(ExifImageHeader::ExposureTime);
    QCOMPARE(exposure.type(), int(ExifValue::Rational));
    QCOMPARE(exposure.count(), 1);
    // toLong does not divide a rational; it gives 0, as it also does for 6/1 in orientation_data.
    QCOMPARE(exposure.toLong(), 0L);
    QCOMPARE(header.value(ExifImageHeader::DateTimeOriginal).toString(), QStringLiteral("2021:05:04 10:11:12"));
    // This entry points at offset 8, the Exif directory itself. It is a pointer as well and does
    // not show up as a value.
    QVERIFY(header.value(ExifImageHeader::InteroperabilityIfdPointer).isNull());

    const ExifValue version = header.value(ExifImageHeader::GpsVersionId);
    QCOMPARE(version.type(), int(ExifValue::Byte));
    QCOMPARE(version.toByteArray(), QByteArray("\2\2\0\0", 4));
    const ExifValue latitudeRef = header.value(ExifImageHeader::GpsLatitudeRef);
    QCOMPARE(latitudeRef.toString(), QStringLiteral("N"));
    QCOMPARE(latitudeRef.count(), 2);
}

// Up to four bytes stand in the entry's own field. Read there as one little-endian number and
// written out the other way round, 01 02 03 04 would come back as 04 03 02 01.
void TestExif::inlineUndefinedKeepsFileOrder_data()
{
    QTest::addColumn<Order>("order");
    QTest::addColumn<QByteArray>("bytes");
    for (Order order : {QDataStream::LittleEndian, QDataStream::BigEndian}) {
        const char *name = order == QDataStream::LittleEndian ? "II" : "MM";
        QTest::addRow("%s: four", name) << order << QByteArray("\x01\x02\x03\x04", 4);
        QTest::addRow("%s: two", name) << order << QByteArray("\xAB\xCD", 2);
        // A count of 0 is still a value: it is not null and keeps its type.
        QTest::addRow("%s: none", name) << order << QByteArray();
    }
}

void TestExif::inlineUndefinedKeepsFileOrder()
{
    QFETCH(Order, order);
    QFETCH(QByteArray, bytes);

    Tiff tiff(order);
    const quint32 exif = tiff.addIfd({Tiff::bytes(ExifImageHeader::ExifVersion, kUndefined, bytes)});
    // The inner addIfd runs first, and its offset then goes into the header, since IFD0 stands
    // behind the Exif directory here.
    tiff.setIfd0(tiff.addIfd({tiff.longs(ExifImageHeader::ExifIfdPointer, {exif})}));
    writeFile(path("photo.jpg"), jpegWithTiff(tiff.bytes()));

    ExifImageHeader header(path("photo.jpg"));
    const ExifValue version = header.value(ExifImageHeader::ExifVersion);
    QVERIFY(!version.isNull());
    QCOMPARE(version.type(), int(ExifValue::Undefined));
    QCOMPARE(version.count(), bytes.size());
    QCOMPARE(version.toByteArray(), bytes);
}

void TestExif::thumbnail_data()
{
    subDirectories_data();
}

void TestExif::thumbnail()
{
    QFETCH(Order, order);

    writeFile(path("photo.jpg"), jpegWithTiff(fullTiff(order, kThumbnail)));
    ExifImageHeader header(path("photo.jpg"));
    QCOMPARE(header.thumbnailData(), kThumbnail);
    QCOMPARE(header.thumbnailXResolution().type(), int(ExifValue::Rational));
    QCOMPARE(header.thumbnailYResolution().count(), 1);
    QCOMPARE(header.thumbnailResolutionUnit().toLong(), 2L);
    QCOMPARE(header.thumbnailOrientation().toLong(), 1L);
    // The thumbnail's own orientation is not the picture's.
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
}

void TestExif::noThumbnailDirectory()
{
    Tiff tiff(QDataStream::LittleEndian);
    // With no next directory there is no IFD1, so every getter for the thumbnail has to come back
    // empty.
    tiff.addIfd({tiff.shorts(ExifImageHeader::Orientation, {6})}, 0);
    writeFile(path("photo.jpg"), jpegWithTiff(tiff.bytes()));

    ExifImageHeader header(path("photo.jpg"));
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
    QVERIFY(header.thumbnailData().isEmpty());
    QVERIFY(header.thumbnailXResolution().isNull());
    QVERIFY(header.thumbnailYResolution().isNull());
    QVERIFY(header.thumbnailResolutionUnit().isNull());
    QVERIFY(header.thumbnailOrientation().isNull());
}

void TestExif::unsupportedType()
{
    Tiff tiff(QDataStream::BigEndian);
    // The entry with the unsupported type comes first, so the orientation behind it shows that
    // reading goes on.
    tiff.addIfd({Tiff::field(ExifImageHeader::XResolution, kFloat, 1, 0x42900000),
                 tiff.shorts(ExifImageHeader::Orientation, {6})});
    writeFile(path("photo.jpg"), jpegWithTiff(tiff.bytes()));

    // Has to be set before the header is loaded. The test also fails if this warning does not
    // appear.
    QTest::ignoreMessage(QtWarningMsg, "Invalid Ifd Type 11");
    ExifImageHeader header(path("photo.jpg"));
    const ExifValue resolution = header.value(ExifImageHeader::XResolution);
    QVERIFY(resolution.isNull());
    // A null value reports type Byte and count 0, the same as a default ExifValue in values_data.
    QCOMPARE(resolution.type(), int(ExifValue::Byte));
    QCOMPARE(resolution.count(), 0);
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
}

void TestExif::offsetsCountFromTheStartPosition()
{
    // The ten bytes in front shift everything in the buffer, while the offsets in the data still
    // count from the order mark. A reader that took them from the start of the buffer would land
    // ten bytes too early.
    QByteArray data = QByteArray(10, 'x') + fullTiff(QDataStream::LittleEndian, kThumbnail);
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QVERIFY(buffer.seek(10));

    ExifImageHeader header;
    // read takes bare TIFF data, with no JPEG or segment around it.
    QVERIFY(header.read(&buffer));
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
    QCOMPARE(header.value(ExifImageHeader::Make).toString(), QStringLiteral("Canon"));
    QCOMPARE(header.thumbnailData(), kThumbnail);
}

void TestExif::values_data()
{
    QTest::addColumn<ExifValue>("value");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("count");
    QTest::addColumn<long>("number");

    QTest::newRow("null") << ExifValue() << int(ExifValue::Byte) << 0 << 0L;
    QTest::newRow("byte") << ExifValue(QVector<unsigned char>{200}) << int(ExifValue::Byte) << 1 << 200L;
    QTest::newRow("bytes") << ExifValue(QVector<unsigned char>{1, 2}) << int(ExifValue::Byte) << 2 << 0L;
    // The count includes a terminating zero that the string does not have: 3 for "ab" and 1 for an
    // empty text.
    QTest::newRow("text") << ExifValue(QStringLiteral("ab")) << int(ExifValue::Ascii) << 3 << 0L;
    QTest::newRow("empty text") << ExifValue(QString()) << int(ExifValue::Ascii) << 1 << 0L;
    QTest::newRow("short") << ExifValue(QVector<unsigned short>{65535}) << int(ExifValue::Short) << 1 << 65535L;
    QTest::newRow("long") << ExifValue(QVector<unsigned int>{2147483647u}) << int(ExifValue::Long) << 1
                          << 2147483647L;
    // 2147483648 is one more than a signed 32-bit number can hold, so it comes back as
    // -2147483648.
    QTest::newRow("long above 2^31") << ExifValue(QVector<unsigned int>{2147483648u}) << int(ExifValue::Long) << 1
                                     << long(std::numeric_limits<qint32>::min());
    QTest::newRow("no longs") << ExifValue(QVector<unsigned int>()) << int(ExifValue::Long) << 0 << 0L;
    QTest::newRow("rational") << ExifValue(QVector<QPair<unsigned int, unsigned int> >{{1, 2}})
                              << int(ExifValue::Rational) << 1 << 0L;
    QTest::newRow("undefined") << ExifValue(QByteArray("\1", 1)) << int(ExifValue::Undefined) << 1 << 0L;
    QTest::newRow("signed long") << ExifValue(QVector<int>{-7}) << int(ExifValue::SignedLong) << 1 << -7L;
    QTest::newRow("signed rational") << ExifValue(QVector<QPair<int, int> >{{-1, 2}, {3, 4}})
                                     << int(ExifValue::SignedRational) << 2 << 0L;
}

void TestExif::values()
{
    QFETCH(ExifValue, value);
    QFETCH(int, type);
    QFETCH(int, count);
    QFETCH(long, number);

    // All checks go through a copy, which has to carry type, count and content along.
    const ExifValue copy = value;
    QCOMPARE(copy.type(), type);
    QCOMPARE(copy.count(), count);
    QCOMPARE(copy.toLong(), number);
}

// Counts and offsets from the file that would size storage beyond the data.
void TestExif::hostileEntries_data()
{
    QTest::addColumn<Order>("order");
    QTest::addColumn<quint16>("type");
    QTest::addColumn<quint32>("count");
    QTest::addColumn<quint32>("offset");

    struct Row
    {
        const char *name;
        quint16 type;
        quint32 count;
        quint32 offset;
    };
    // Offset 8 lies within the data, so in those rows the count alone is wrong. A check done in 32
    // bits would be fooled: 0x40000000 longs of 4 bytes make 2^32, which wraps to 0, and
    // 0xFFFFFFF0 + 0x20 wraps to 0x10, which is inside the data again. The last row needs 400
    // bytes where the whole TIFF data has 68.
    const Row rows[] = {
        {"byte count 2^31 - 1", kByte, 0x7FFFFFFF, 8},
        {"ascii count 2^32 - 1", kAscii, 0xFFFFFFFF, 8},
        {"short count 2^31 - 1", kShort, 0x7FFFFFFF, 8},
        {"short count 2^31", kShort, 0x80000000, 8},
        {"long count 2^31", kLong, 0x80000000, 8},
        {"long count 2^30 wraps to 0 bytes in 32 bits", kLong, 0x40000000, 8},
        {"rational count 2^29 wraps to 0 bytes in 32 bits", kRational, 0x20000000, 8},
        {"signed rational count 2^32 - 1", 10, 0xFFFFFFFF, 8},
        {"undefined count 2^32 - 1", kUndefined, 0xFFFFFFFF, 8},
        {"signed long count 2^28", kSignedLong, 0x10000000, 8},
        {"offset past the end", kByte, 16, 0xFFFF},
        {"offset 2^32 - 1", kShort, 3, 0xFFFFFFFF},
        {"offset + length overflows 32 bits", kUndefined, 0x20, 0xFFFFFFF0},
        {"values run past the end", kLong, 100, 8},
    };
    for (Order order : {QDataStream::LittleEndian, QDataStream::BigEndian}) {
        for (const Row &row : rows)
            QTest::addRow("%s: %s", order == QDataStream::LittleEndian ? "II" : "MM", row.name)
                << order << row.type << row.count << row.offset;
    }
}

void TestExif::hostileEntries()
{
    QFETCH(Order, order);
    QFETCH(quint16, type);
    QFETCH(quint32, count);
    QFETCH(quint32, offset);

    Tiff tiff(order);
    // The same claim stands in the Exif directory and in IFD0, so both have to reject it.
    const quint32 exif = tiff.addIfd({Tiff::field(ExifImageHeader::MakerNote, type, count, offset)});
    tiff.setIfd0(tiff.addIfd({Tiff::field(ExifImageHeader::ImageDescription, type, count, offset),
                              tiff.shorts(ExifImageHeader::Orientation, {6}),
                              tiff.longs(ExifImageHeader::ExifIfdPointer, {exif})}));
    writeFile(path("photo.jpg"), jpegWithTiff(tiff.bytes()));

    ExifImageHeader header(path("photo.jpg"));
    QVERIFY(header.value(ExifImageHeader::ImageDescription).isNull());
    QVERIFY(header.value(ExifImageHeader::MakerNote).isNull());
    // Orientation follows the bad entry in IFD0: that entry is skipped and does not end the
    // directory.
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
}

// Directory and thumbnail pointers that lead nowhere.
void TestExif::hostilePointers_data()
{
    QTest::addColumn<QByteArray>("tiff");

    const Order order = QDataStream::LittleEndian;
    // Builds IFD0 with Orientation 6 and the given pointers. IFD1 is written before it, if there
    // is one, because IFD0 has to link to it; an empty list leaves the link at 0.
    auto withPointers = [order](const QVector<Entry> &pointers, const QVector<Entry> &ifd1) {
        Tiff tiff(order);
        quint32 next = 0;
        if (!ifd1.isEmpty())
            next = tiff.addIfd(ifd1);
        QVector<Entry> entries{tiff.shorts(ExifImageHeader::Orientation, {6})};
        entries += pointers;
        tiff.setIfd0(tiff.addIfd(entries, next));
        return tiff.bytes();
    };
    const Tiff t(order);

    QTest::newRow("exif pointer past the end")
        << withPointers({t.longs(ExifImageHeader::ExifIfdPointer, {0xFFFF})}, {});
    QTest::newRow("exif pointer 2^32 - 1")
        << withPointers({t.longs(ExifImageHeader::ExifIfdPointer, {0xFFFFFFFF})}, {});
    // IFD0 with two entries ends at byte 38: a directory at its last byte has no room for its count.
    QTest::newRow("gps pointer at the last byte")
        << withPointers({t.longs(ExifImageHeader::GpsInfoIfdPointer, {8 + 2 + 12 * 2 + 4 - 1})}, {});
    QTest::newRow("exif pointer as a short")
        << withPointers({t.shorts(ExifImageHeader::ExifIfdPointer, {8})}, {});
    QTest::newRow("exif pointer as two longs")
        << withPointers({t.longs(ExifImageHeader::ExifIfdPointer, {8, 8})}, {});
    // The end, 0xFFFFFFF0 + 0x20, wraps to 0x10 in 32 bits and would look like a place inside the
    // data.
    QTest::newRow("thumbnail offset + length overflows")
        << withPointers({}, {t.longs(ExifImageHeader::JpegInterchangeFormat, {0xFFFFFFF0}),
                             t.longs(ExifImageHeader::JpegInterchangeFormatLength, {0x20})});
    // Here 8 + 0xFFFFFFFF wraps to 7, an end that lies before the start.
    QTest::newRow("thumbnail length 2^32 - 1")
        << withPointers({}, {t.longs(ExifImageHeader::JpegInterchangeFormat, {8}),
                             t.longs(ExifImageHeader::JpegInterchangeFormatLength, {0xFFFFFFFF})});
    // 0x10000 is beyond anything a segment can hold, as its length has only 16 bits.
    QTest::newRow("thumbnail past the end")
        << withPointers({}, {t.longs(ExifImageHeader::JpegInterchangeFormat, {0x10000}),
                             t.longs(ExifImageHeader::JpegInterchangeFormatLength, {4})});

    Tiff farIfd1(order);
    // The bad offset is the link to the next directory and not an entry, which is why withPointers
    // is not used.
    farIfd1.addIfd({farIfd1.shorts(ExifImageHeader::Orientation, {6})}, 0xFFFFFFF0);
    QTest::newRow("ifd1 offset 2^32 - 16") << farIfd1.bytes();
}

void TestExif::hostilePointers()
{
    QFETCH(QByteArray, tiff);

    writeFile(path("photo.jpg"), jpegWithTiff(tiff));

    ExifImageHeader header(path("photo.jpg"));
    // A pointer that leads nowhere costs only its own directory; IFD0 stays readable.
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
    QVERIFY(header.value(ExifImageHeader::ExifVersion).isNull());
    QVERIFY(header.value(ExifImageHeader::GpsVersionId).isNull());
    QVERIFY(header.thumbnailData().isEmpty());
}

// A pointer back to a directory already read does not read it again.
void TestExif::directoriesAreReadOnce_data()
{
    QTest::addColumn<QByteArray>("tiff");
    QTest::addColumn<long>("orientation");
    QTest::addColumn<long>("colorSpace");

    const Order order = QDataStream::BigEndian;
    // IFD0 also holds tags that would show if it were read as another
    // directory: an Exif version, a GPS version and a thumbnail.
    auto looping = [order](quint16 pointer, bool ifd1Back) {
        Tiff tiff(order);
        const quint32 image = tiff.append(kThumbnail);
        // Taken before the directory is added, because addIfd writes at the current end. That way
        // IFD0 can hold its own offset: 8 + 20 bytes of thumbnail = 28.
        const quint32 ifd0 = tiff.size();
        QVector<Entry> entries{tiff.shorts(ExifImageHeader::Orientation, {6}),
                               tiff.longs(ExifImageHeader::JpegInterchangeFormat, {image}),
                               tiff.longs(ExifImageHeader::JpegInterchangeFormatLength, {quint32(kThumbnail.size())}),
                               Tiff::bytes(ExifImageHeader::ExifVersion, kUndefined, "0230"),
                               Tiff::bytes(ExifImageHeader::GpsVersionId, kByte, "\2\2\0\0")};
        if (pointer)
            entries.append(tiff.longs(pointer, {ifd0}));
        tiff.addIfd(entries, ifd1Back ? ifd0 : 0);
        tiff.setIfd0(ifd0);
        return tiff.bytes();
    };
    QTest::newRow("exif pointer to ifd0") << looping(ExifImageHeader::ExifIfdPointer, false) << 6L << 0L;
    QTest::newRow("gps pointer to ifd0") << looping(ExifImageHeader::GpsInfoIfdPointer, false) << 6L << 0L;
    QTest::newRow("ifd1 is ifd0") << looping(0, true) << 6L << 0L;

    // IFD0's Exif, GPS and IFD1 pointers all lead to one directory, which
    // points to itself as well.
    Tiff tiff(order);
    // The shared directory follows IFD0 directly: 8 + 2 + 12 * 2 + 4 = 38. Both entries of IFD0
    // are single longs and stay in their fields, so nothing comes in between.
    const quint32 exif = 8 + 2 + 12 * 2 + 4;
    tiff.addIfd({tiff.longs(ExifImageHeader::ExifIfdPointer, {exif}),
                 tiff.longs(ExifImageHeader::GpsInfoIfdPointer, {exif})},
                exif);
    // Makes sure that the computed offset is where the next directory will really start.
    QCOMPARE(tiff.size(), exif);
    // Bytes 8 to 11 do exist, so reading this directory a second time, as IFD1, would give a
    // thumbnail. Expected is one read only, as the Exif directory, which yields ColorSpace 1.
    tiff.addIfd({tiff.shorts(ExifImageHeader::ColorSpace, {1}), tiff.longs(ExifImageHeader::ExifIfdPointer, {exif}),
                 tiff.longs(ExifImageHeader::JpegInterchangeFormat, {8}),
                 tiff.longs(ExifImageHeader::JpegInterchangeFormatLength, {4})},
                exif);
    QTest::newRow("every pointer to one directory") << tiff.bytes() << 0L << 1L;
}

void TestExif::directoriesAreReadOnce()
{
    QFETCH(QByteArray, tiff);
    QFETCH(long, orientation);
    QFETCH(long, colorSpace);

    writeFile(path("photo.jpg"), jpegWithTiff(tiff));
    ExifImageHeader header(path("photo.jpg"));
    QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), orientation);
    QCOMPARE(header.value(ExifImageHeader::ColorSpace).toLong(), colorSpace);
    QVERIFY(header.value(ExifImageHeader::ExifVersion).isNull());
    QVERIFY(header.value(ExifImageHeader::GpsVersionId).isNull());
    // An empty thumbnail shows that the directory was not taken for IFD1 as well.
    QVERIFY(header.thumbnailData().isEmpty());
}

void TestExif::entryCountBeyondTheData()
{
    for (Order order : {QDataStream::LittleEndian, QDataStream::BigEndian}) {
        Tiff tiff(order);
        const quint32 ifd0 = tiff.addIfd({tiff.shorts(ExifImageHeader::Orientation, {6}),
                                          Tiff::bytes(ExifImageHeader::Make, kAscii, QByteArray("Canon", 6))});
        // Only two entries exist. They end at 10 + 2 * 12 = 34, and the data ends at 44 after the
        // six bytes of "Canon". A third entry would need the bytes up to 46, so reading has to
        // stop there.
        tiff.setEntryCount(ifd0, 65535);
        QByteArray data = tiff.bytes();
        QBuffer buffer(&data);
        QVERIFY(buffer.open(QIODevice::ReadOnly));

        // Entries read past the end would be zeros, each of them warning
        // about type 0.
        static QStringList warnings;
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &message) { warnings.append(message); });
        ExifImageHeader header;
        const bool read = header.read(&buffer);
        // Put back before the checks: one that fails returns at once, and later messages would
        // still go into the list.
        qInstallMessageHandler(previous);

        QVERIFY(read);
        QCOMPARE(warnings, QStringList());
        QCOMPARE(header.value(ExifImageHeader::Orientation).toLong(), 6L);
        QCOMPARE(header.value(ExifImageHeader::Make).toString(), QStringLiteral("Canon"));
    }
}

void TestExif::truncatedData_data()
{
    // True keeps the length of the whole segment, so it points behind the cut; false gives each
    // piece a length that fits it.
    QTest::addColumn<bool>("lengthClaimsAll");
    QTest::newRow("segment cut off with the file") << true;
    QTest::newRow("short segment") << false;
}

// Every prefix of the data: what is complete is read, nothing else.
void TestExif::truncatedData()
{
    QFETCH(bool, lengthClaimsAll);

    for (Order order : {QDataStream::LittleEndian, QDataStream::BigEndian}) {
        const QByteArray tiff = fullTiff(order, kThumbnail);
        const QByteArray whole = exifSegment(tiff);
        // Includes the full size, where everything has to be found. IFD0 stands at the end of
        // fullTiff, so in shorter pieces the header points to a directory that is cut or not
        // there.
        for (int size = 0; size <= tiff.size(); ++size) {
            QByteArray jpeg("\xFF\xD8", 2);
            if (lengthClaimsAll)
                jpeg += whole.left(10 + size);
            else
                jpeg += exifSegment(tiff.left(size));
            QBuffer buffer(&jpeg);
            QVERIFY(buffer.open(QIODevice::ReadOnly));

            ExifImageHeader header;
            // The result is not checked, since a short piece may fail to load. What counts is that
            // the values are right or absent.
            header.loadFromJpeg(&buffer);
            const long orientation = header.value(ExifImageHeader::Orientation).toLong();
            // 1 would be the orientation of the thumbnail and any other number a half-read entry.
            // The size is printed to show which piece failed.
            QVERIFY2(orientation == 0 || orientation == 6, qPrintable(QString::number(size)));
            // The thumbnail comes whole or not at all, never cut short.
            QVERIFY(header.thumbnailData().isEmpty() || header.thumbnailData() == kThumbnail);
            if (size == tiff.size()) {
                QCOMPARE(orientation, 6L);
                QCOMPARE(header.thumbnailData(), kThumbnail);
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestExif)
#include "tst_exif.moc"
