// What the cost of a decode is read from: a JPEG's markers walked as
// libjpeg walks them (and so whether Qt's reader takes the file at all),
// a PNG's ancillary chunks, an SVG's references.
#include "jpegfixtures.h"
#include "picturecost.h"
#include "pngfixtures.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtTest>

namespace {

using PictureCost::Walk;

// A picture with changing colours, so that the encoders have real detail to store. It is computed
// from the coordinates alone and therefore the same in each run: pixel (2, 1) gets red 74, green
// 53 and blue (2 ^ 1) * 11 = 33. The masks wrap larger products, as red 259 at x = 7 becomes 3.
QImage detailed(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 37) & 0xFF, (y * 53) & 0xFF, ((x ^ y) * 11) & 0xFF));
    }
    return image;
}

// Gives the bare stream that the compressed PNG chunks carry; with Qt's four length bytes left in
// front, it would not inflate as zlib data.
QByteArray zlibStream(const QByteArray &bytes)
{
    // qCompress puts the length in front of a zlib stream.
    return qCompress(bytes).mid(4);
}

// Puts chunks behind the pixel data, where a walk that stops at the pixels does not reach them.
QByteArray beforeEnd(const QByteArray &png, const QByteArray &chunks)
{
    // The closing IEND chunk has no data: 4 bytes of length, 4 of type and 4 of checksum.
    constexpr int kEndBytes = 12;
    return png.left(png.size() - kEndBytes) + chunks + png.right(kEndBytes);
}

// The segment at the frame header taken out.
QByteArray withoutFrame(const QByteArray &jpeg)
{
    const int at = JpegFixtures::frameHeaderAt(jpeg);
    // The two bytes after the marker hold the segment's length, high byte first. The uchar casts
    // are needed because a plain char may be negative from 0x80 on.
    const int length = (uchar(jpeg.at(at + 2)) << 8) | uchar(jpeg.at(at + 3));
    // The length counts its own two bytes but not the marker's two, hence the extra 2: a length of
    // 17 takes out 19 bytes.
    return jpeg.left(at) + jpeg.mid(at + 2 + length);
}

} // namespace

// Tests the PictureCost walkers in both modes. Walk::Head stops where the picture data begins,
// while Walk::Whole goes on to the end of the picture. Expected sizes are worked out from the
// fixtures, and limits are taken from the PictureCost constants, so a changed limit carries
// through to the rows.
class TestDecodeCost : public QObject
{
    Q_OBJECT

private slots:
    void jpegMarkersAsTheDecoderReadsThem_data();
    void jpegMarkersAsTheDecoderReadsThem();
    void pngAncillaryChunksAreCounted_data();
    void pngAncillaryChunksAreCounted();
    void svgIsDrawnOnlyFromItself_data();
    void svgIsDrawnOnlyFromItself();
    void ordinaryPicturesCostTheirPixels();
};

// Nearly all rows start from the same progressive file and put something in front of its frame
// header, so a difference in the result comes from the inserted bytes.
void TestDecodeCost::jpegMarkersAsTheDecoderReadsThem_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("decodable");
    QTest::addColumn<bool>("progressive");
    QTest::addColumn<int>("scans");
    // The APP and COM bytes, or -1: past a bound.
    QTest::addColumn<qint64>("metadata");

    const QByteArray baseline = JpegFixtures::encode(detailed(64, 48), "JPEG");
    const QByteArray progressive = JpegFixtures::progressive(detailed(64, 48));
    // Qt writes a JFIF segment, libjpeg's progressive script ten scans.
    constexpr qint64 kJfif = 16;
    // Rests on the encoder using libjpeg's standard progressive script; another script would
    // change the number and the rows built on it.
    constexpr int kScans = 10;
    QByteArray comments;
    // An empty comment still counts 2 bytes, the length field itself, so 65 of them add 130 to the
    // 16 of the JFIF segment.
    for (int i = 0; i < 65; ++i)
        comments += JpegFixtures::segment(0xFE, QByteArray());
    QByteArray profiles;
    // 65533 bytes and the length field make 65535, the most a 16-bit length can state. Seventy
    // such segments come to 4,587,450 bytes.
    for (int i = 0; i < 70; ++i)
        profiles += JpegFixtures::segment(0xE2, QByteArray(65533, 'p'));
    QByteArray longComments;
    // Comments reach their limit with far less than profiles do: 25 segments are 1,638,375 bytes.
    // The test accepts either limit as passed, the one on all metadata or the one on held
    // metadata.
    for (int i = 0; i < 25; ++i)
        longComments += JpegFixtures::segment(0xFE, QByteArray(65533, 'c'));
    // The repeated file is cut from the place where the original has its end marker, so what gets
    // appended is the extra scans with their own end marker, all of it behind the first end of
    // image.
    const QByteArray afterEnd = progressive + JpegFixtures::lastScanRepeated(progressive, 3).mid(progressive.size() - 2);

    QTest::newRow("baseline") << baseline << true << false << 1 << kJfif;
    QTest::newRow("progressive") << progressive << true << true << kScans << kJfif;
    QTest::newRow("65 empty comments before the frame")
        << JpegFixtures::paddedBeforeFrame(progressive, comments) << true << true << kScans << kJfif + 65 * 2;
    // This marker and the restart marker in the next row stand alone. A walk that took the
    // following two bytes for a length would jump into the wrong place and miss the frame.
    QTest::newRow("a marker without a length before the frame")
        << JpegFixtures::paddedBeforeFrame(progressive, QByteArray("\xFF\x01", 2)) << true << true << kScans << kJfif;
    QTest::newRow("a restart marker before the frame")
        << JpegFixtures::paddedBeforeFrame(progressive, QByteArray("\xFF\xD3", 2)) << true << true << kScans << kJfif;
    // Any number of 0xFF bytes may come before a marker code; they are skipped and add nothing to
    // the metadata.
    QTest::newRow("a fill byte before the frame")
        << JpegFixtures::paddedBeforeFrame(progressive, QByteArray("\xFF", 1)) << true << true << kScans << kJfif;
    QTest::newRow("fill bytes before the frame")
        << JpegFixtures::paddedBeforeFrame(progressive, QByteArray(7, '\xFF')) << true << true << kScans << kJfif;
    // Bytes that belong to no segment are passed over until the next 0xFF, and they are not
    // counted as metadata.
    QTest::newRow("stray bytes before the frame")
        << JpegFixtures::paddedBeforeFrame(progressive, QByteArray("\x12\x34\x00", 3)) << true << true << kScans
        << kJfif;
    // For a refused file the test compares the verdict and the metadata but returns before the
    // scans, so the 0 in these rows is not checked.
    QTest::newRow("no frame header") << withoutFrame(progressive) << false << false << 0 << kJfif;
    QTest::newRow("a second start of image")
        << JpegFixtures::paddedBeforeFrame(progressive, QByteArray("\xFF\xD8", 2)) << false << false << 0 << kJfif;
    // The segment carries a valid length of 4 and could be stepped over, but libjpeg stops at the
    // unknown code, so the walk has to refuse the file as well.
    QTest::newRow("a marker the decoder does not know")
        << JpegFixtures::paddedBeforeFrame(progressive, QByteArray("\xFF\x02\x00\x04\x00\x00", 6)) << false << false
        << 0 << kJfif;
    // The file holds 50 scans, yet the expected count is one past the limit: the walk stops
    // counting as soon as the limit is passed. The file still counts as decodable.
    QTest::newRow("the last scan 40 times more")
        << JpegFixtures::lastScanRepeated(progressive, 40) << true << true << PictureCost::kMaxScans + 1 << kJfif;
    QTest::newRow("scans after the end of image") << afterEnd << true << true << kScans << kJfif;
    // With -1 as metadata the test checks only that a limit was passed; the other values in this
    // row and the next are not looked at.
    QTest::newRow("4.4 MiB of profiles") << JpegFixtures::paddedBeforeFrame(progressive, profiles) << true << true
                                         << 0 << qint64(-1);
    QTest::newRow("1.6 MiB of comments") << JpegFixtures::paddedBeforeFrame(progressive, longComments) << true
                                         << true << 0 << qint64(-1);
}

void TestDecodeCost::jpegMarkersAsTheDecoderReadsThem()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, decodable);
    QFETCH(bool, progressive);
    QFETCH(int, scans);
    QFETCH(qint64, metadata);
    QBuffer device(&bytes);
    QVERIFY(device.open(QIODevice::ReadOnly));
    const PictureCost::JpegMarkers markers = PictureCost::walkJpeg(&device, Walk::Whole);
    // Past a limit the walk may stop early, so the remaining fields have no value that could be
    // compared.
    if (metadata < 0) {
        QVERIFY(markers.metadataBytes > PictureCost::kMaxJpegMetadata
                || markers.heldMetadataBytes > PictureCost::kMaxHeldJpegMetadata);
        return;
    }
    QCOMPARE(markers.decodable, decodable);
    // The walk takes what libjpeg takes, and refuses what it stops at.
    QCOMPARE(!QImage::fromData(bytes, "JPEG").isNull(), decodable);
    // Compared for refused files too, since the segments in front of the stopping point have been
    // counted by then.
    QCOMPARE(markers.metadataBytes, metadata);
    if (!decodable)
        return;
    QCOMPARE(markers.progressive, progressive);
    QCOMPARE(markers.scans, scans);
    QCOMPARE(QSize(markers.width, markers.height), QSize(64, 48));
    // Y in 2 x 2 blocks of 8 pixels, each chroma in one: 8 x 6 + 2 x 4 x 3
    // blocks of 64 coefficients.
    QCOMPARE(markers.coefficientBytes, progressive ? qint64(8 * 6 + 2 * 4 * 3) * 64 * 2 : qint64(0));
    // The whole walk has moved the device, and the next one must begin at the start of the file
    // again.
    device.seek(0);
    const PictureCost::JpegMarkers head = PictureCost::walkJpeg(&device, Walk::Head);
    // The head walk ends at the first scan, so it reports 1 even for the file with 50. The
    // metadata is the same because the fixtures put all of it before the frame.
    QCOMPARE(head.scans, 1);
    QCOMPARE(head.metadataBytes, metadata);
}

// The cost of a chunk is its data without the 12 bytes of framing. A compressed chunk costs the
// stored bytes plus what they inflate to, and the two expected values differ only where a chunk
// lies behind the pixels.
void TestDecodeCost::pngAncillaryChunksAreCounted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("head");
    QTest::addColumn<qint64>("whole");

    const QByteArray plain = JpegFixtures::encode(detailed(64, 48), "PNG");
    QBuffer plainDevice;
    plainDevice.setData(plain);
    plainDevice.open(QIODevice::ReadOnly);
    // Qt writes the resolution (pHYs) of every picture.
    const qint64 own = PictureCost::pngAncillaryBytes(&plainDevice, Walk::Whole);
    // A count that passes the limit is reported as the limit plus one, whatever the full amount
    // would have been.
    const qint64 past = PictureCost::kMaxPngAncillary + 1;
    const QByteArray text = PngFixtures::text("Comment", QByteArray(1000, 't'));
    const QByteArray words = QByteArray(50 * 1000, 'w');
    // The zTXt layout: keyword, a zero byte to end it, the compression method 0, then the stream.
    const QByteArray compressed = QByteArray("Comment") + '\0' + '\0' + zlibStream(words);
    // The iTXt layout has a compression flag before the method: 1 and 0 here. The language and the
    // translated keyword follow, each ended by a zero byte, and then the text.
    const QByteArray international = QByteArray("Comment") + '\0' + '\1' + '\0' + "en" + '\0' + "Kommentar" + '\0'
                                     + zlibStream(words);
    // The flag is 0, so the words lie in the chunk as they are and must be counted once. The
    // translated keyword is empty, which leaves two zero bytes in a row after "en" and its own
    // end.
    const QByteArray plainInternational = QByteArray("Comment") + '\0' + '\0' + '\0' + "en" + '\0' + '\0' + words;
    const QByteArray profile = QByteArray("ICC") + '\0' + '\0' + zlibStream(QByteArray(3000, 'i'));
    // Zeros compress extremely well, so the chunk is small in the file, and the limit can only be
    // passed by counting what it inflates to.
    const QByteArray bomb = QByteArray("Comment") + '\0' + '\0' + zlibStream(QByteArray(8 * 1024 * 1024, '\0'));
    QByteArray texts;
    // Each chunk is modest by itself; it is the sum, over 18 million bytes, that has to pass the
    // limit.
    for (int i = 0; i < 300; ++i)
        texts += PngFixtures::chunk("tEXt", PngFixtures::text("Comment", QByteArray(60 * 1000, 'x')));

    QTest::newRow("plain") << plain << own << own;
    QTest::newRow("a text") << PngFixtures::withChunks(plain, PngFixtures::chunk("tEXt", text)) << own + text.size()
                            << own + text.size();
    QTest::newRow("a compressed text") << PngFixtures::withChunks(plain, PngFixtures::chunk("zTXt", compressed))
                                       << own + compressed.size() + words.size()
                                       << own + compressed.size() + words.size();
    QTest::newRow("a compressed international text")
        << PngFixtures::withChunks(plain, PngFixtures::chunk("iTXt", international))
        << own + international.size() + words.size() << own + international.size() + words.size();
    QTest::newRow("an international text") << PngFixtures::withChunks(plain, PngFixtures::chunk("iTXt", plainInternational))
                                           << own + plainInternational.size() << own + plainInternational.size();
    QTest::newRow("a colour profile") << PngFixtures::withChunks(plain, PngFixtures::chunk("iCCP", profile))
                                      << own + profile.size() + 3000 << own + profile.size() + 3000;
    // The head walk stops before this text and reports the picture's own chunks alone; the whole
    // walk adds the text.
    QTest::newRow("a text after the pixels") << beforeEnd(plain, PngFixtures::chunk("tEXt", text)) << own
                                             << own + text.size();
    QTest::newRow("300 texts of 60 KB") << PngFixtures::withChunks(plain, texts) << past << past;
    QTest::newRow("8 MiB of zeros in a compressed text")
        << PngFixtures::withChunks(plain, PngFixtures::chunk("zTXt", bomb)) << past << past;
    // -1 marks a file that is not a PNG and cannot be mistaken for a count of 0.
    QTest::newRow("not a PNG") << QByteArray("GIF89a") << qint64(-1) << qint64(-1);
}

void TestDecodeCost::pngAncillaryChunksAreCounted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, head);
    QFETCH(qint64, whole);
    QBuffer device(&bytes);
    QVERIFY(device.open(QIODevice::ReadOnly));
    // The two calls follow each other with no seek between them, so the first must not leave the
    // device in a state that spoils the second.
    QCOMPARE(PictureCost::pngAncillaryBytes(&device, Walk::Head), head);
    QCOMPARE(PictureCost::pngAncillaryBytes(&device, Walk::Whole), whole);
}

// A reference counts as the picture's own when it is a bare fragment such as "#g" or a data URI. A
// file name before the fragment makes it foreign, wherever it stands: in an href, an attribute, a
// style or a style sheet.
void TestDecodeCost::svgIsDrawnOnlyFromItself_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("own");

    QTest::newRow("shapes") << QByteArray("<rect width='10' height='10' fill='red'/>") << true;
    QTest::newRow("a gradient of its own")
        << QByteArray("<defs><linearGradient id='g'/></defs><rect width='10' height='10' fill='url(#g)'/>") << true;
    QTest::newRow("a use of its own") << QByteArray("<circle id='c' r='4'/><use xlink:href='#c' x='5'/>") << true;
    QTest::newRow("a picture in a data URI")
        << QByteArray("<image width='1' height='1' xlink:href='data:image/png;base64,iVBORw0KGgo='/>") << true;
    // Spaces and quotes inside url() have to be stripped before the target is judged, or this
    // fragment would look like a foreign name.
    QTest::newRow("a style of its own") << QByteArray("<style>rect { fill: url( '#g' ) }</style>") << true;
    QTest::newRow("a picture by absolute path") << QByteArray("<image width='1' height='1' xlink:href='/etc/x.png'/>")
                                                << false;
    QTest::newRow("a picture beside it") << QByteArray("<image width='1' height='1' xlink:href='x.png'/>") << false;
    QTest::newRow("a picture by URL") << QByteArray("<image width='1' height='1' href='file:///etc/x.png'/>")
                                      << false;
    QTest::newRow("a use of another file") << QByteArray("<use xlink:href='other.svg#c'/>") << false;
    QTest::newRow("a fill from another file") << QByteArray("<rect fill='url(other.svg#g)'/>") << false;
    QTest::newRow("a style attribute from another file")
        << QByteArray("<rect style='fill: url(\"other.svg#g\")'/>") << false;
    // An import names its file without url(), so searching the style text for url() alone would
    // let this row through.
    QTest::newRow("an imported style sheet") << QByteArray("<style>@import 'x.css';</style>") << false;
    // The style text arrives as a CDATA section here and has to be examined just like plain text.
    QTest::newRow("a style sheet's picture") << QByteArray("<style><![CDATA[rect { fill: url(/x.png) }]]></style>")
                                             << false;
    QTest::newRow("a style sheet instruction") << QByteArray("<?xml-stylesheet href='x.css'?><rect/>") << false;
    // What cannot be parsed to its end is answered with false, since an unread rest might still
    // hold a reference.
    QTest::newRow("not well formed") << QByteArray("<rect>") << false;
}

void TestDecodeCost::svgIsDrawnOnlyFromItself()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, own);
    // The root declares the xlink prefix; without it the rows using xlink:href would be refused as
    // malformed and prove nothing about their target.
    QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                     "width='10' height='10'>"
                     + body + "</svg>";
    QBuffer device(&svg);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QCOMPARE(PictureCost::svgDrawsOnlyItself(&device), own);

    // The same drawing behind a document type with an external entity must be refused in every
    // row, also where the body alone is accepted and although nothing uses the entity.
    QByteArray external = "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>" + svg;
    QBuffer externalDevice(&external);
    QVERIFY(externalDevice.open(QIODevice::ReadOnly));
    QVERIFY(!PictureCost::svgDrawsOnlyItself(&externalDevice));
}

void TestDecodeCost::ordinaryPicturesCostTheirPixels()
{
    QByteArray bytes = JpegFixtures::encode(detailed(640, 480), "PNG");
    QBuffer device(&bytes);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QImageReader reader(&device);
    const QSize stored = reader.size();
    QVERIFY(mayReadSize(reader));
    // A reader asked for 64 x 48 still has to decode the stored picture, so the small target must
    // not lower the price.
    const qint64 cost = decodeCost(reader, stored, QSize(64, 48), bytes.size());
    // 640 x 480 pixels of 4 bytes are 1,228,800. The cost may exceed that by less than 64 KiB,
    // which leaves room for the file's own bytes and small chunks but not for a second copy of the
    // picture.
    QVERIFY2(cost >= qint64(640) * 480 * 4 && cost < qint64(640) * 480 * 4 + 64 * 1024, qPrintable(QString::number(cost)));
    // The reader goes on where it was.
    QCOMPARE(reader.read().size(), stored);
}

QTEST_GUILESS_MAIN(TestDecodeCost)
#include "tst_decodecost.moc"
