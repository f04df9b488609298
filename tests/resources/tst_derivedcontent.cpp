/*
 * Checks the pictures, texts, style sheets and pages that a LocalResource derives from stored
 * files when a query asks for them. A fresh temporary share is set up before each test row; a
 * typical test writes its sources there, gets a node from clone() with a path and a query, and
 * compares the content type, backend, size or bytes that contentOf() reads. Log messages a test
 * expects are announced before the node is made. The memory test hands each picture to a child
 * process, which takes its job from an environment variable and answers three words on stdout.
 * Pages pass through one FakeFiller, installed once for the whole run.
 */
#include "childmain.h"
#include "jpegfixtures.h"
#include "cssblock.h"
#include "localresource.h"
#include "pagefiller.h"
#include "peakmemory.h"
#include "pngfixtures.h"
#include "testfiles.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The four corners of a test picture, so a turn or a mirror shows.
const QColor kTopLeft(255, 0, 0);
const QColor kTopRight(0, 255, 0);
const QColor kBottomLeft(0, 0, 255);
const QColor kBottomRight(255, 255, 0);

// The right and bottom quarters take what the halving leaves over, so an odd size is covered too:
// at width 5 the left part is 2 wide and the right one 3. A new QImage is uninitialised, so the
// four rectangles must leave no gap.
QImage quadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, kTopLeft);
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, kTopRight);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, kBottomLeft);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, kBottomRight);
    return image;
}

// JPEG is lossy, so colours are compared channel by channel, each less than 60 apart. Any two of
// the four corner colours differ by 255 in at least one channel, so the tolerance cannot take one
// corner for another.
bool near(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) < 60 && qAbs(a.green() - b.green()) < 60 && qAbs(a.blue() - b.blue()) < 60;
}

// Only the header of a PNG: it claims a size, which is all a reader asks first.
QByteArray pngHeaderClaiming(quint32 width, quint32 height)
{
    QByteArray ihdr;
    // QDataStream writes big-endian unless told otherwise, which is the byte order PNG wants for
    // its numbers. Width and height take 4 bytes each and the five single bytes follow, which
    // makes the 13 bytes given as the chunk's length below.
    QDataStream out(&ihdr, QIODevice::WriteOnly);
    out << width << height << quint8(8) << quint8(2) << quint8(0) << quint8(0) << quint8(0);
    QByteArray chunk("IHDR");
    chunk.append(ihdr);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    // A chunk's length counts its data alone, without the type name or the checksum.
    QDataStream(&png, QIODevice::Append) << quint32(13);
    png.append(chunk);
    // The checksum covers type and data but not the length, which is why the two are put together
    // in one array first.
    QDataStream(&png, QIODevice::Append) << PngFixtures::crc32(chunk);
    // A first data chunk, where a reader stops looking for the header.
    const QByteArray idat = QByteArray("IDAT") + QByteArray("\x78\x9c\x03\x00", 4);
    // Again the data alone is counted: 4 bytes after the type name. The array above is built with
    // an explicit length because its data holds a zero byte, which would otherwise end the string.
    QDataStream(&png, QIODevice::Append) << quint32(4);
    png.append(idat);
    QDataStream(&png, QIODevice::Append) << PngFixtures::crc32(idat);
    return png;
}

// Input that never ends and never breaks its line: a reader that reads a
// whole line, or everything, before it cuts never returns. It records the
// largest piece asked for and the bytes given.
class EndlessLine : public QIODevice
{
public:
    // Both counters are read by the test afterwards; they count what was asked of the device, not
    // what the reader kept.
    qint64 largestAsk = 0;
    qint64 given = 0;

    // A sequential device has no size or position to go by, so a reader cannot learn the length
    // beforehand and has to limit itself.
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return kGiveUpAt - given + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        largestAsk = qMax(largestAsk, maxSize);
        // The limit is checked only before a piece is given, so the last piece may run past it by
        // up to one request.
        if (given >= kGiveUpAt)
            return 0;
        // The position is counted over the whole stream, not within the piece, so the '=' comes
        // once, as the second byte, however the reads are cut. The input reads "k=kkkk...": a key
        // whose value never ends.
        for (qint64 i = 0; i < maxSize; ++i)
            data[i] = given + i == 1 ? '=' : 'k';
        given += maxSize;
        return maxSize;
    }
    // QIODevice leaves this pure virtual, so it must be defined; -1 reports that writing failed.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Far past any sane cap; only there so a faulty reader ends at all.
    static constexpr qint64 kGiveUpAt = qint64(64) * 1024 * 1024;
};

// A camera's photo, 24 megapixels: decoded whole it would take 96 MB.
constexpr int kPhotoWidth = 6000;
constexpr int kPhotoHeight = 4000;
// What a scaled decode may add to the peak, well below the whole picture.
constexpr qint64 kDecodeBound = 60LL * 1024 * 1024;
// Names the variable that carries the job. The parent sets it through runAsChild, the child reads
// it, and the main macro at the end gets it too, so all three have to use this one constant.
const char kDecodeChild[] = "VANTREL_DECODE_CHILD";

// The child: derives one picture from the photo named in the environment
// ("path|query") and prints how far its peak grew meanwhile and the size of
// the picture made.
int deriveInChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The parts are split at every '|', so a photo path that contains one gives more than two
    // parts and ends the child with code 2.
    const QStringList job = qEnvironmentVariable(kDecodeChild).split(QLatin1Char('|'));
    if (job.size() != 2)
        return 2;
    const QFileInfo photo(job.at(0));
    // The photo's own folder becomes the root of the share, so the file name alone is the path to
    // it.
    LocalResource share(photo.absolutePath(), QStringLiteral("share"), QString(), false, nullptr);
    // The peak has to be reset before the first reading, or memory used at start-up could hide the
    // growth caused by the decode.
    resetPeakResident();
    const qint64 before = peakResident();
    std::unique_ptr<CloudResource> node(share.getChildClone({photo.fileName()}, job.at(1), false));
    QByteArray bytes;
    if (node && node->openResource(QIODevice::ReadOnly) >= 0) {
        // When the node is missing or does not open, the bytes stay empty, the picture is null and
        // the size printed is 0 x 0, which the parent's size check rejects.
        bytes = node->read(node->size());
        node->close();
    }
    // Read before the answer is decoded on the next line, so that this second decode does not
    // count towards the growth.
    const qint64 after = peakResident();
    const QSize size = QImage::fromData(bytes).size();
    // A reading below zero means there is no figure. The growth is then printed as -1, so the
    // parent can tell it from a growth of nothing.
    QTextStream(stdout) << (before < 0 || after < 0 ? -1 : after - before) << ' ' << size.width() << ' '
                        << size.height() << '\n';
    return 0;
}

// Stands in for the web service's filler: a title, and the owner of the
// session the page is read for.
class FakeFiller : public PageFiller
{
public:
    // The title is filled for every session, but {USER} only for the two known ones; with another
    // session the placeholder stays in the page and shows in the result. The third argument is not
    // used.
    QByteArray fillPage(const QString &sessionId, const QString &text, const QString &) const override
    {
        QString page = text;
        page.replace(QLatin1String("{APPTITLE}"), QLatin1String("Box &amp; Co"));
        // The session decides the name, so two sessions reading one page get different bytes, and
        // a page kept from the first reader would show up.
        if (sessionId == QLatin1String("{s1}"))
            page.replace(QLatin1String("{USER}"), QLatin1String("anna"));
        if (sessionId == QLatin1String("{s2}"))
            page.replace(QLatin1String("{USER}"), QLatin1String("ben"));
        return page.toUtf8();
    }
};

// A photo with detail in every block, the same pixels wherever it is made:
// gradients with noise seeded by the size.
QImage detailedPhoto(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A fixed seed makes the noise repeatable: 800 x 600 gives 800 * 7919 + 600 = 6335800. One
    // number is drawn per pixel, row by row, so changing the order of the loops or adding a draw
    // changes the picture and with it the stored digests.
    QRandomGenerator random(quint32(width * 7919 + height));
    for (int y = 0; y < height; ++y) {
        // Format_RGB32 keeps each pixel as one 32-bit QRgb, which is what makes this cast valid.
        // Another format would need other access.
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // All channels stay within 0 to 255: red and green end just below 255, and blue is at most
        // 63 from the noise plus 127 from the pattern, which is 190.
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 255) / width, (y * 255) / height, int(random.bounded(64)) + ((x ^ y) & 0x7F));
    }
    return image;
}

} // namespace

// Qt Test calls init() before each data row, not just before each function, so no row sees files
// or renditions left in the share by another.
class TestDerivedContent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void resizeTurnsUpright_data();
    void resizeTurnsUpright();
    void resizeProducesNothing_data();
    void resizeProducesNothing();
    void icons_data();
    void icons();
    void hugePicturesAreNotDecoded_data();
    void hugePicturesAreNotDecoded();
    void bigPhotosAreDecodedScaled_data();
    void bigPhotosAreDecodedScaled();
    // What an ordinary photo's renditions are, byte for byte.
    void ordinaryPhotosKeepTheirAnswers_data();
    void ordinaryPhotosKeepTheirAnswers();
    void renditionsCarryNoTextsOfTheirSource_data();
    void renditionsCarryNoTextsOfTheirSource();
    void coverOfFolder();
    void posterFallsBackToTypeIcon();
    void posterOfSmallPicture();
    void textKeys_data();
    void textKeys();
    void textQueriesAreNotKeptAsPictures_data();
    void textQueriesAreNotKeptAsPictures();
    void readmeReadsOnlyItsHead();
    void css();
    void cssOfHugeFilesStaysWithinItsCap_data();
    void cssOfHugeFilesStaysWithinItsCap();
    void cssReadsInBoundedPieces();
    void firstKeyWins_data();
    void firstKeyWins();
    void pagesAreFilledOnlyForTheApplication();
    void writingGoesToDisk();

private:
    // The path is relative to the share, and empty parts are dropped, so a leading or doubled
    // slash does no harm. The caller owns the node.
    std::unique_ptr<CloudResource> clone(const QString &path, const QString &query)
    {
        return std::unique_ptr<CloudResource>(m_share->getChildClone(path.split('/', Qt::SkipEmptyParts), query, false));
    }
    // An empty argument gives the share's own folder.
    QString path(const QString &relative) const { return m_dir->path() + "/share/" + relative; }
    // Opens, reads as many bytes as the node says it has, and closes again, so one node can be
    // read several times in a test. A node that does not open gives a text that no test expects,
    // so the comparison fails and shows why.
    QByteArray contentOf(CloudResource *node)
    {
        if (node->openResource(QIODevice::ReadOnly) < 0)
            return QByteArray("<cannot open>");
        const QByteArray bytes = node->read(node->size());
        node->close();
        return bytes;
    }

    // Declared before the share, so it is destroyed after it: the folder is removed only once the
    // share is gone.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalResource> m_shareOwner;
    // Only a view of what m_shareOwner holds; init() sets it anew together with the owner.
    LocalResource *m_share = nullptr;
    // Installed by address, so it has to live as long as pages may be filled; as a member it lasts
    // as long as the test object.
    FakeFiller m_filler;
};

void TestDerivedContent::initTestCase()
{
    PageFiller::install(&m_filler);
}

void TestDerivedContent::init()
{
    // The old share goes first, because the assignment on the next line deletes the temporary
    // folder it stands on.
    m_shareOwner.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QDir().mkpath(path(""));
    m_shareOwner.reset(new LocalResource(m_dir->path() + "/share", "share", QString(), false, nullptr));
    m_share = m_shareOwner.get();
}

// Orientations 5 to 8 swap the sides, so 160 x 120 becomes 120 x 160. For 6 the stored picture is
// turned clockwise: its bottom left corner comes to the top left and its top left to the top
// right, hence blue and red. The two upper corners are enough to tell all eight apart, and the
// rows use both byte orders of the EXIF data.
void TestDerivedContent::resizeTurnsUpright_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("bigEndian");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QColor>("topLeft");
    QTest::addColumn<QColor>("topRight");
    // What a viewer shows for each EXIF orientation of the stored picture.
    QTest::newRow("none") << 0 << false << QSize(160, 120) << kTopLeft << kTopRight;
    QTest::newRow("1 normal") << 1 << false << QSize(160, 120) << kTopLeft << kTopRight;
    QTest::newRow("2 mirrored") << 2 << true << QSize(160, 120) << kTopRight << kTopLeft;
    QTest::newRow("3 upside down") << 3 << false << QSize(160, 120) << kBottomRight << kBottomLeft;
    QTest::newRow("4 mirrored upside down") << 4 << true << QSize(160, 120) << kBottomLeft << kBottomRight;
    QTest::newRow("5 transposed") << 5 << false << QSize(120, 160) << kTopLeft << kBottomLeft;
    QTest::newRow("6 turned right") << 6 << true << QSize(120, 160) << kBottomLeft << kTopLeft;
    QTest::newRow("7 transversed") << 7 << false << QSize(120, 160) << kBottomRight << kTopRight;
    QTest::newRow("8 turned left") << 8 << true << QSize(120, 160) << kTopRight << kBottomRight;
}

void TestDerivedContent::resizeTurnsUpright()
{
    QFETCH(int, orientation);
    QFETCH(bool, bigEndian);
    QFETCH(QSize, size);
    QFETCH(QColor, topLeft);
    QFETCH(QColor, topRight);
    writeFile(path("photo.jpg"), JpegFixtures::jpeg(quadrants(800, 600), orientation, bigEndian));

    // The height of 1 is not taken as a literal limit: 800 x 600 is expected as 160 x 120, and the
    // longer side is the one that gets 160.
    auto node = clone("photo.jpg", "resize&width=160&height=1");
    // A resized picture is announced as "image/jpg", while the file itself is "image/jpeg"; the
    // two spellings are checked as they are.
    QCOMPARE(node->getContentType(), QString("image/jpg"));
    const QImage out = QImage::fromData(contentOf(node.get()), "JPEG");
    QCOMPARE(out.size(), size);
    // Samples a few pixels inside the corner, away from the edges, and prints the colour found if
    // it does not match.
    QVERIFY2(near(out.pixelColor(5, 5), topLeft), qPrintable(out.pixelColor(5, 5).name()));
    QVERIFY2(near(out.pixelColor(out.width() - 6, 5), topRight), qPrintable(out.pixelColor(out.width() - 6, 5).name()));
    // Reads the node a second time, so this also shows that the size holds after closing and
    // reopening.
    QCOMPARE(node->size(), qint64(contentOf(node.get()).size()));
    QVERIFY(node->getData().contains("bytesToCache"));
    auto plain = clone("photo.jpg", QString());
    // The rendition and the file share a path, so a client's cache can tell them apart only if
    // their tags differ.
    QVERIFY(node->ETag() != plain->ETag());
}

// In each row the file itself must come back. The source is 1000 x 700, so a width of 800 fits its
// width but not its height of 700, and the picture is left alone.
void TestDerivedContent::resizeProducesNothing_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("no height") << "resize&width=160";
    QTest::newRow("picture smaller than the square") << "resize&width=800&height=1";
    QTest::newRow("width not a number") << "resize&width=abc&height=1";
    QTest::newRow("width zero") << "resize&width=0&height=1";
    QTest::newRow("width negative") << "resize&width=-5&height=1";
    QTest::newRow("width too large") << "resize&width=20000&height=1";
    QTest::newRow("height too large") << "resize&width=100&height=20000";
    QTest::newRow("parts of only '='") << "===&&resize&width=2000&height=1";
}

void TestDerivedContent::resizeProducesNothing()
{
    QFETCH(QString, query);
    const QByteArray original = JpegFixtures::jpeg(quadrants(1000, 700));
    writeFile(path("photo.jpg"), original);
    auto node = clone("photo.jpg", query);
    // The backend tells that the file is being served, not a copy in memory that merely has the
    // same bytes.
    QCOMPARE(static_cast<LocalResource *>(node.get())->getCurrentBackendType(), int(LocalFile));
    QCOMPARE(contentOf(node.get()), original);
    QCOMPARE(node->getContentType(), QString("image/jpeg"));
}

// 640 x 480 in a square of 64 shrinks to a tenth, 64 x 48. An invalid size marks the rows where no
// icon is made and the original is expected.
void TestDerivedContent::icons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QSize>("size");
    QTest::newRow("PNG") << "shot.png" << "getIcon=64" << QSize(64, 48);
    QTest::newRow("refused size") << "shot.png" << "getIcon=0" << QSize();
    QTest::newRow("not an image") << "paper.pdf" << "getIcon=64" << QSize();
}

void TestDerivedContent::icons()
{
    QFETCH(QString, name);
    QFETCH(QString, query);
    QFETCH(QSize, size);
    const QByteArray original = name.endsWith(".png") ? JpegFixtures::encode(quadrants(640, 480), "PNG") : QByteArray("%PDF-1.4 x");
    writeFile(path(name), original);
    // Has to be announced before the node is made. Qt Test also fails the test if an announced
    // message never comes, so this checks that the warning is given.
    if (!size.isValid())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("Could not resize \"%1\"").arg(name)));
    auto node = clone(name, query);
    if (!size.isValid()) {
        QCOMPARE(contentOf(node.get()), original);
        return;
    }
    QCOMPARE(node->getContentType(), QString("image/png"));
    QCOMPARE(QImage::fromData(contentOf(node.get()), "PNG").size(), size);
}

void TestDerivedContent::hugePicturesAreNotDecoded_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("resized") << "resize&width=100&height=100";
    QTest::newRow("icon") << "getIcon=100";
}

// Refused, a picture answers its type's picture, never the file itself.
void TestDerivedContent::hugePicturesAreNotDecoded()
{
    QFETCH(QString, query);
    // 20000 x 6000 is 120 million pixels, 480 MB at 4 bytes each, yet the file is only a few dozen
    // bytes. The size in the header alone must lead to the refusal.
    writeFile(path("huge.png"), pngHeaderClaiming(20000, 6000));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large"));
    QTest::ignoreMessage(QtWarningMsg, "Can not save resized image to cache \"huge.png\"");
    if (query.startsWith("getIcon"))
        QTest::ignoreMessage(QtWarningMsg, "Could not resize \"huge.png\"");
    auto node = clone("huge.png", query);
    // Here the answer must come from memory: with the file as backend, the broken PNG itself would
    // be served.
    QCOMPARE(static_cast<LocalResource *>(node.get())->getCurrentBackendType(), int(Memory));
    QCOMPARE(node->getContentType(), QString("image/png"));
    // 240 x 240 is the size of the type's picture, whatever size the query asked for.
    QCOMPARE(QImage::fromData(contentOf(node.get()), "PNG").size(), QSize(240, 240));
}

// The photo is 6000 x 4000, so 960 wide gives 640 high at the same proportions. The cover and the
// preview have fixed sizes of their own, cut to another shape.
void TestDerivedContent::bigPhotosAreDecodedScaled_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QSize>("size");
    QTest::newRow("resized") << "resize&width=960&height=1" << QSize(960, 640);
    QTest::newRow("icon") << "getIcon=960" << QSize(960, 640);
    QTest::newRow("cover") << "cover" << QSize(1200, 1200);
    QTest::newRow("preview") << "preview" << QSize(1200, 628);
}

// Each picture is made in a child process of its own, so that its peak
// memory is that of the one decode.
void TestDerivedContent::bigPhotosAreDecodedScaled()
{
    QFETCH(QString, query);
    QFETCH(QSize, size);
    const QString photo = path("camera.jpg");
    if (!QFileInfo::exists(photo)) {
        QImage flat(kPhotoWidth, kPhotoHeight, QImage::Format_RGB32);
        flat.fill(QColor(90, 140, 200));
        writeFile(photo, JpegFixtures::encode(flat, "JPEG", 10));
    }
    // The job has the form the child splits: the photo's full path, a '|' and the query.
    const ChildRun run = runAsChild(kDecodeChild, photo + QLatin1Char('|') + query, 60000);
    QVERIFY(run.ended);
    const QList<QByteArray> &answer = run.words;
    // The words are the growth, the width and the height. The count is checked first because at()
    // must not be called beyond the end of the list.
    QCOMPARE(answer.size(), 3);
    QCOMPARE(QSize(answer.at(1).toInt(), answer.at(2).toInt()), size);
    const qint64 grown = answer.at(0).toLongLong();
    // A missing figure arrives as -1, which would pass the upper bound below, so it has to be
    // refused here.
    QVERIFY2(grown >= 0, "no peak memory figure");
    // The shift by 20 turns bytes into MB for the message only; the comparison is made on the
    // exact bytes.
    QVERIFY2(grown < kDecodeBound, qPrintable(QStringLiteral("peak grew by %1 MB").arg(grown >> 20)));
}

// The digests cover the encoded bytes, not just the pixels, so a change in scaling, cropping,
// encoder or quality shows, and so does a change to detailedPhoto().
void TestDerivedContent::ordinaryPhotosKeepTheirAnswers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("sha1");
    const QString jpeg = QStringLiteral("image/jpeg");
    // Digests of the answers as first made: what a picture costs may
    // change, what it shows may not.
    QTest::newRow("resized") << "photo.jpg" << QSize(2000, 1500) << "resize&width=800&height=1" << "image/jpg"
        << QByteArray("7e945c97e3b2d30860dd33412f157aa45d6e01d8");
    QTest::newRow("icon") << "photo.jpg" << QSize(2000, 1500) << "getIcon=256" << "image/png"
        << QByteArray("e3694e5fc691a6d2f03c50a06b5335b00e2fcb05");
    QTest::newRow("cover") << "photo.jpg" << QSize(2400, 1800) << "cover" << jpeg
        << QByteArray("176d20496cdd70f35b40a9f4df306f8f394815ad");
    QTest::newRow("poster") << "photo.jpg" << QSize(2400, 1800) << "poster" << jpeg
        << QByteArray("65cb8a701a6c6d4cfd56eead8f2023c5409b691a");
    QTest::newRow("portrait cover") << "photo.jpg" << QSize(1800, 2400) << "cover" << jpeg
        << QByteArray("54f73e67c50a8d7984371f0b427b895f628f6803");
    QTest::newRow("small cover") << "photo.jpg" << QSize(800, 600) << "cover" << jpeg
        << QByteArray("a0f402136a0fc4fa29a09008debae9eef1a636b1");
    QTest::newRow("small preview") << "photo.jpg" << QSize(800, 600) << "preview" << jpeg
        << QByteArray("5a93b305a550eba11a6a8c8d6e28d2f59689474d");
    QTest::newRow("small portrait poster") << "photo.jpg" << QSize(500, 700) << "poster" << jpeg
        << QByteArray("ae1582159dd1e29ebf769d105635332687aa8abb");
    QTest::newRow("PNG icon") << "shot.png" << QSize(640, 480) << "getIcon=64" << "image/png"
        << QByteArray("f6fadfaf01759558c9823096ec3cc2dd451f8df3");
    QTest::newRow("PNG preview") << "shot.png" << QSize(400, 300) << "preview" << jpeg
        << QByteArray("2836392e365af1fa4225396828d8325b3ff54c79");
}

void TestDerivedContent::ordinaryPhotosKeepTheirAnswers()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(QString, query);
    QFETCH(QString, contentType);
    QFETCH(QByteArray, sha1);
    const QImage photo = detailedPhoto(size.width(), size.height());
    const bool png = name.endsWith(".png");
    // The arguments of this call are part of what the digests stand on: a source encoded in
    // another way decodes to other pixels and gives other answers.
    writeFile(path(name), png ? JpegFixtures::encode(photo, "PNG") : JpegFixtures::encode(photo, "JPEG", 92));
    auto node = clone(name, query);
    QCOMPARE(node->getContentType(), contentType);
    const QByteArray answer = contentOf(node.get());
    QCOMPARE(QCryptographicHash::hash(answer, QCryptographicHash::Sha1).toHex(), sha1);
}

void TestDerivedContent::renditionsCarryNoTextsOfTheirSource_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("query");
    // 20014 bytes in all, which still fits into one JPEG segment, whose 16-bit length ends at
    // 65535.
    const QByteArray secret = QByteArray("Owner's note: ").append(QByteArray(20000, 'n'));
    const QByteArray png = PngFixtures::withChunks(JpegFixtures::encode(detailedPhoto(640, 480), "PNG"),
                                                   PngFixtures::chunk("tEXt", PngFixtures::text("Comment", secret)));
    // 0xFE is JPEG's marker for a comment.
    const QByteArray comment = JpegFixtures::segment(0xFE, secret);
    const QByteArray jpeg
        = JpegFixtures::paddedBeforeFrame(JpegFixtures::encode(detailedPhoto(2000, 1500), "JPEG", 92), comment);
    // Crops of a smaller picture are cut from the whole of it.
    const QByteArray small
        = JpegFixtures::paddedBeforeFrame(JpegFixtures::encode(detailedPhoto(1000, 750), "JPEG", 92), comment);
    QTest::newRow("PNG's text, icon") << "shot.png" << png << "getIcon=64";
    QTest::newRow("PNG's text, preview") << "shot.png" << png << "preview";
    QTest::newRow("PNG's text, cover") << "shot.png" << png << "cover";
    QTest::newRow("JPEG's comment, resized") << "photo.jpg" << jpeg << "resize&width=800&height=1";
    QTest::newRow("JPEG's comment, icon") << "photo.jpg" << jpeg << "getIcon=256";
    QTest::newRow("JPEG's comment, poster") << "photo.jpg" << small << "poster";
}

void TestDerivedContent::renditionsCarryNoTextsOfTheirSource()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, source);
    QFETCH(QString, query);
    writeFile(path(name), source);
    auto node = clone(name, query);
    // Makes sure a rendition was made at all, before its content is judged.
    QCOMPARE(static_cast<LocalResource *>(node.get())->getCurrentBackendType(), int(Memory));
    const QByteArray answer = contentOf(node.get());
    const QImage picture = QImage::fromData(answer);
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.textKeys(), QStringList());
    // Searches the raw bytes as well, because textKeys() lists only what Qt's reader reports as
    // text.
    QVERIFY(!answer.contains("Owner's note"));
}

void TestDerivedContent::coverOfFolder()
{
    QDir().mkpath(path("empty"));
    auto plain = clone("empty", "cover");
    QCOMPARE(plain->getContentType(), QString("image/png"));
    const QImage icon = QImage::fromData(contentOf(plain.get()), "PNG");
    QCOMPARE(icon.size(), QSize(240, 240));
    // The corner lies outside the icon, so it must be fully transparent.
    QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
    // The web application's folder icon, unscaled in the middle of the canvas.
    const QImage folder(":/filemanager/mimetypes/128/folder.png");
    QCOMPARE(folder.size(), QSize(128, 128));
    // Centres the icon: (240 - 128) / 2 leaves 56 pixels on each side.
    const int offset = (240 - 128) / 2;
    int differing = 0;
    for (int y = 0; y < folder.height(); ++y) {
        for (int x = 0; x < folder.width(); ++x) {
            const QColor expected = folder.pixelColor(x, y);
            const QColor drawn = icon.pixelColor(x + offset, y + offset);
            // Colour is compared only where the icon is more than half opaque; in fainter pixels
            // rounding can shift it, so there the alpha alone has to agree, within 4.
            const bool opaque = expected.alpha() > 128;
            if (qAbs(drawn.alpha() - expected.alpha()) > 4 || (opaque && !near(drawn, expected)))
                ++differing;
        }
    }
    QCOMPARE(differing, 0);

    QDir().mkpath(path("album"));
    writeFile(path("album/folder.jpg"), JpegFixtures::jpeg(quadrants(2400, 1800)));
    auto covered = clone("album", "cover");
    QCOMPARE(covered->getContentType(), QString("image/jpeg"));
    const QImage cover = QImage::fromData(contentOf(covered.get()), "JPEG");
    // Scaled to 1600 x 1200, the cover loses 200 pixels on the left and right. Pixel (10, 10) is
    // then (210, 10) of the scaled picture and about (315, 15) of the original, well inside the
    // red quarter.
    QCOMPARE(cover.size(), QSize(1200, 1200));
    // Cut from the middle of the cover scaled to 1600 x 1200.
    QVERIFY(near(cover.pixelColor(10, 10), kTopLeft));
    QVERIFY(near(cover.pixelColor(1190, 1190), kBottomRight));
    // The item is a folder, but with a cover query it has to present itself as a file, since it
    // has bytes to read.
    QVERIFY(covered->isFile() && !covered->isDir());
}

void TestDerivedContent::posterFallsBackToTypeIcon()
{
    writeFile(path("wide.jpg"), JpegFixtures::jpeg(quadrants(1920, 1080)));
    // Announced twice because each call accounts for one message only, and two are expected on the
    // way to the type's picture.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Failed to resize"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Failed to resize"));
    auto node = clone("wide.jpg", "poster");
    QCOMPARE(node->getContentType(), QString("image/png"));
    QCOMPARE(QImage::fromData(contentOf(node.get()), "PNG").size(), QSize(240, 240));
}

void TestDerivedContent::posterOfSmallPicture()
{
    writeFile(path("small.jpg"), JpegFixtures::jpeg(quadrants(800, 600)));
    auto node = clone("small.jpg", "poster");
    QCOMPARE(node->getContentType(), QString("image/jpeg"));
    const QImage poster = QImage::fromData(contentOf(node.get()), "JPEG");
    // The source is only 800 wide, so here the poster is enlarged to its fixed size. The two
    // corners below show that the picture fills it.
    QCOMPARE(poster.size(), QSize(1200, 628));
    QVERIFY(near(poster.pixelColor(10, 10), kTopLeft));
    QVERIFY(near(poster.pixelColor(1190, 620), kBottomRight));
}

// A folder without a readme answers with a count of its entries, here the two files in docs. With
// one, the title is its first line, the description is the rest without the final line break, and
// the readme is the whole text.
void TestDerivedContent::textKeys_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("readme of a folder without one") << "docs" << "readme" << QByteArray("2 files");
    QTest::newRow("readme of a folder") << "album" << "readme" << QByteArray("Holiday\nAt the sea.\n");
    QTest::newRow("description") << "album" << "description" << QByteArray("At the sea.");
    QTest::newRow("title") << "album" << "title" << QByteArray("Holiday");
    QTest::newRow("readme as a link to elsewhere") << "linked" << "readme" << QByteArray("linked");
}

void TestDerivedContent::textKeys()
{
    QFETCH(QString, item);
    QFETCH(QString, query);
    QFETCH(QByteArray, body);
    writeFile(path("docs/a"), "a");
    writeFile(path("docs/b"), "b");
    writeFile(path("album/Readme.md"), "Holiday\nAt the sea.\n");
    // Lies beside the share's folder, not in it, so the link made below leads out of the share.
    writeFile(m_dir->path() + "/secret.txt", "secret");
    QDir().mkpath(path("linked"));
    QFile::link(m_dir->path() + "/secret.txt", path("linked/Readme.md"));
    auto node = clone(item, query);
    QCOMPARE(node->getContentType(), QString("text/plain; charset=UTF-8"));
    // For the linked readme only the absence of the outside text is checked; the body given in its
    // row is not compared.
    if (item == "linked") {
        QVERIFY(!contentOf(node.get()).contains("secret")); // the description of a linked readme is not read
        return;
    }
    QCOMPARE(contentOf(node.get()), body);
}

// One text key is enough to keep a query out of the table, whether it stands before or after the
// picture key.
void TestDerivedContent::textQueriesAreNotKeptAsPictures_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("kept");
    QTest::newRow("preview") << "album" << "preview" << true;
    QTest::newRow("readme") << "album" << "readme&preview" << false;
    QTest::newRow("description") << "album" << "description&preview" << false;
    QTest::newRow("title") << "album" << "title&preview" << false;
    QTest::newRow("title of a photo") << "album/folder.jpg" << "preview&title" << false;
}

// The tag table knows only pictures made of the files' versions: a text
// (a readme's, a description) may change with no version to tell it.
void TestDerivedContent::textQueriesAreNotKeptAsPictures()
{
    QFETCH(QString, item);
    QFETCH(QString, query);
    QFETCH(bool, kept);
    writeFile(path("album/Readme.md"), "Holiday\nAt the sea.\n");
    writeFile(path("album/folder.jpg"), JpegFixtures::encode(detailedPhoto(800, 600), "JPEG", 92));
    // The rendition has to be made first, since the lookup below asks what is already known about
    // this query.
    auto made = clone(item, query);
    QVERIFY(made->exists());
    // The lookup goes through a second node without a query, so what it finds cannot come from the
    // first node's own state.
    auto plain = clone(item, QString());
    QString etag;
    QDateTime lastModified;
    QCOMPARE(static_cast<LocalResource *>(plain.get())->knownRendition(query, &etag, &lastModified), kept);
}

void TestDerivedContent::readmeReadsOnlyItsHead()
{
    QByteArray text("Big\n");
    text.append(QByteArray(300 * 1024, 'x'));
    writeFile(path("big/Readme.md"), text);
    auto node = clone("big", "readme");
    // The file has 4 + 300 * 1024 = 307204 bytes, and the answer must stop at exactly 65536.
    QCOMPARE(node->size(), qint64(64 * 1024));
}

void TestDerivedContent::css()
{
    writeFile(path("theme.conf"), "a = 1\n# note\nb=x=y\n");
    auto node = clone("theme.conf", "css");
    QCOMPARE(node->getContentType(), QString("text/css"));
    // Spaces around key and value are dropped, the line starting with '#' is skipped, and a line
    // is split at its first '=' only, so "b=x=y" gives b the value "x=y".
    QCOMPARE(contentOf(node.get()), QByteArray(":root {\n\ta: 1;\n\tb: x=y;\n}"));
}

void TestDerivedContent::cssOfHugeFilesStaysWithinItsCap_data()
{
    constexpr int kHuge = 8 * 1024 * 1024;
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("head");
    // The value never ends within what is read, so no declaration is written for it and the block
    // stays empty, not filled with a cut-off value.
    QTest::newRow("one line, no break") << QByteArray("k=").append(QByteArray(kHuge, 'v')) << QByteArray(":root {\n}");
    QByteArray lines;
    lines.reserve(kHuge);
    while (lines.size() < kHuge)
        lines.append("k=v\n");
    // Each line grows on the way, from 4 bytes ("k=v" and its break) to 7 in the block, so a limit
    // on the input alone would not hold the output within the cap.
    QTest::newRow("many short lines") << lines << QByteArray(":root {\n\tk: v;\n\tk: v;\n");
}

void TestDerivedContent::cssOfHugeFilesStaysWithinItsCap()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, head);
    writeFile(path("huge.conf"), content);
    auto node = clone("huge.conf", "css");
    QCOMPARE(node->getContentType(), QString("text/css"));
    QVERIFY(node->size() <= CssBlock::kMaxSize);
    const QByteArray css = contentOf(node.get());
    QVERIFY(css.startsWith(head));
    // A block that was cut short must still be closed, and after a whole line.
    QVERIFY(css.endsWith("\n}"));
}

void TestDerivedContent::cssReadsInBoundedPieces()
{
    EndlessLine input;
    // Unbuffered matters: otherwise QIODevice would fill a buffer of its own, and largestAsk would
    // record the size of that request and not the reader's.
    QVERIFY(input.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QCOMPARE(CssBlock::fromKeyValues(&input), QByteArray(":root {\n}"));
    QVERIFY(input.largestAsk <= CssBlock::kReadPiece);
    // Bounded pieces are not enough: their sum must stay within the cap too, well before the
    // device gives up.
    QVERIFY(input.given <= CssBlock::kMaxSize);
}

// Each query names the losing key first, so the rows show that a fixed order of precedence decides
// and not the order in the query.
void TestDerivedContent::firstKeyWins_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("contentType");
    QTest::newRow("cover before readme") << "album" << "readme&cover" << "image/jpeg";
    QTest::newRow("css before cover") << "theme.conf" << "cover&css" << "text/css";
    QTest::newRow("icon before cover") << "photo.jpg" << "cover&getIcon=64" << "image/png";
}

void TestDerivedContent::firstKeyWins()
{
    QFETCH(QString, item);
    QFETCH(QString, query);
    QFETCH(QString, contentType);
    writeFile(path("album/folder.jpg"), JpegFixtures::jpeg(quadrants(1700, 1700)));
    writeFile(path("album/Readme.md"), "Holiday\n");
    writeFile(path("theme.conf"), "a=1\n");
    writeFile(path("photo.jpg"), JpegFixtures::jpeg(quadrants(1700, 1700)));
    auto node = clone(item, query);
    QCOMPARE(node->getContentType(), contentType);
}

// Pages of the web application are filled for the session that reads them;
// a user's own page in a share is served as it is.
void TestDerivedContent::pagesAreFilledOnlyForTheApplication()
{
    const QByteArray page("<title>{APPTITLE}</title><p>{USER}</p>");
    writeFile(path("app/index.html"), page);
    writeFile(path("app/INDEX.HTML"), page);
    writeFile(path("mine/notes.html"), page);
    LocalResource app(path("app"), "app", QString(), true, nullptr);
    // Filling is switched on for this resource alone; the share made in init() does not get this
    // call, which is what the last check relies on.
    app.setFillsPages(true);

    std::unique_ptr<CloudResource> first(app.getChildClone({"index.html"}, QString(), false));
    first->setSessionId("{s1}");
    QCOMPARE(contentOf(first.get()), QByteArray("<title>Box &amp; Co</title><p>anna</p>"));
    QCOMPARE(first->getContentType(), QString("text/html; charset=UTF-8"));
    // The same node is read again for another session, so the text filled for the first one must
    // not be kept.
    first->setSessionId("{s2}");
    QCOMPARE(contentOf(first.get()), QByteArray("<title>Box &amp; Co</title><p>ben</p>"));

    // The name in capitals is not taken for a page to fill, so its placeholders must come back
    // untouched.
    std::unique_ptr<CloudResource> upper(app.getChildClone({"INDEX.HTML"}, QString(), false));
    upper->setSessionId("{s1}");
    QCOMPARE(contentOf(upper.get()), page);

    auto shared = clone("mine/notes.html", QString());
    shared->setSessionId("{s1}");
    QCOMPARE(contentOf(shared.get()), page);
}

void TestDerivedContent::writingGoesToDisk()
{
    writeFile(path("photo.jpg"), JpegFixtures::jpeg(quadrants(800, 600)));
    auto node = clone("photo.jpg", "resize&width=100&height=1");
    // The node starts out with the rendition in memory, so the write below has to switch it over
    // to the file.
    QCOMPARE(static_cast<LocalResource *>(node.get())->getCurrentBackendType(), int(Memory));
    QVERIFY(node->openResource(QIODevice::WriteOnly) > 100);
    QCOMPARE(node->write("replaced"), qint64(8));
    node->close();
    // The file holds exactly the 8 bytes written: they replaced the whole photo, not just its
    // beginning, and did not end up in the rendition.
    QCOMPARE(readFile(path("photo.jpg")), QByteArray("replaced"));
}

VANTREL_TEST_MAIN_WITH_CHILD(TestDerivedContent, kDecodeChild, deriveInChild)
#include "tst_derivedcontent.moc"
