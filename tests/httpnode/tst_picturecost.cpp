// Pictures of hostile shapes asked for through the handler, by the owner
// and by a visitor of a folder link: each answer is a picture of the size
// asked for (or the type's picture), and each request costs the process
// what that picture shows, not what the shape would make of it. Every
// request runs in a child process of its own, so that its peak memory is
// that of the one request.
#include "childmain.h"
#include "handlertestsupport.h"
#include "jpegfixtures.h"
#include "pngfixtures.h"
#include "peakmemory.h"

#include "localdb.h"
#include "tokencipher.h"

#include <QColor>
#include <QImageWriter>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>

namespace {

const char kRequestChild[] = "VANTREL_PICTURE_CHILD";
const QByteArray kLink = "/shared/pictok";
// What one request may add to the peak, the picture it answers included.
constexpr qint64 kRequestBound = 16LL * 1024 * 1024;

bool plantFolderLink(const QString &dataDir, const QString &folder)
{
    bool planted = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plant"));
        db.setDatabaseName(dataDir + "/share.db");
        if (db.open()) {
            QSqlQuery insert(db);
            planted = insert.prepare("INSERT INTO links (linkid, link, itempath, filepath, writable, discuss) "
                                     "VALUES (:linkid, :link, '/files/pics', :filepath, 0, 0)");
            insert.bindValue(":linkid", TokenCipher::stringToHash(QStringLiteral("/files/pics")));
            insert.bindValue(":link", QString::fromLatin1(kLink));
            insert.bindValue(":filepath", folder);
            planted = planted && insert.exec();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("plant"));
    return planted;
}

// The child: the picture named in the environment ("file|target|who|count")
// goes into a share's folder "pics", published by a link; one ordinary
// request warms what every request shares, then the one asked for is
// answered, count times at once. It prints the status, content type,
// picture size and middle colour of the answer, how far the peak grew and
// what the process holds more once they are answered.
int requestInChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList job = qEnvironmentVariable(kRequestChild).split(QLatin1Char('|'));
    if (job.size() != 4)
        return 2;
    QTemporaryDir dataDir;
    LocalDB::instance()->createDb(dataDir.path());
    HandlerTree tree;
    const QString pics = tree.shareFolder() + "/pics";
    QDir().mkpath(pics);
    if (!QFile::copy(job.at(0), pics + "/pic" + job.at(0).mid(job.at(0).lastIndexOf('.')))
        || !plantFolderLink(dataDir.path(), pics))
        return 3;
    writeFile(pics + "/warm.jpg", jpegBytes(640, 480));
    const auto server = handlerServer(&tree, HandlerSetup());
    const QByteArray headers = job.at(2) == "owner" ? tree.cookie() : QByteArray();
    // Each request on a connection of its own, all sent at once; the
    // answers once each is whole.
    const int count = job.at(3).toInt();
    const auto askAtOnce = [&](const QByteArray &target, QVector<QByteArray> *received) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        received->fill(QByteArray(), count);
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            if (!connectTo(*sockets.back(), server->port()))
                return false;
            sockets.back()->write(getRequest(target, headers));
        }
        return QTest::qWaitFor([&] {
            bool all = true;
            for (int i = 0; i < count; ++i) {
                (*received)[i] += sockets[i]->readAll();
                all = all && responseEnd(received->at(i), false) >= 0;
            }
            return all;
        }, 120000);
    };
    QVector<QByteArray> received;
    // As many connections as the requests warm what they all share.
    if (!askAtOnce(kLink + "/warm.jpg?preview", &received) || splitReply(received.first()).parsed.status() != 200)
        return 4;
    resetPeakResident();
    const qint64 heldBefore = residentNow();
    const qint64 before = peakResident();
    const bool answered = askAtOnce(job.at(1).toLatin1(), &received);
    const qint64 after = peakResident();
    const qint64 held = residentNow() - heldBefore;
    const Reply reply = splitReply(received.first());
    const auto sameBody = [&reply](const QByteArray &bytes) { return splitReply(bytes).body == reply.body; };
    if (!answered || !std::all_of(received.cbegin(), received.cend(), sameBody))
        return 6;
    const bool chunked = reply.parsed.header("transfer-encoding") == "chunked";
    const QImage picture = QImage::fromData(chunked ? dechunk(reply.body).payload : reply.body);
    const QColor middle = picture.isNull() ? QColor() : picture.pixelColor(picture.width() / 2, picture.height() / 2);
    QTextStream(stdout) << reply.parsed.status() << ' ' << reply.parsed.header("content-type") << ' '
                        << picture.width() << ' ' << picture.height() << ' ' << middle.name() << ' '
                        << (before < 0 || after < 0 ? -1 : after - before) << ' ' << held << '\n';
    return 0;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage filled(int width, int height, QImage::Format format, const QColor &colour)
{
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

} // namespace

class TestPictureCost : public QObject
{
    Q_OBJECT

private slots:
    void hostileShapesCostWhatTheyShow_data();
    void hostileShapesCostWhatTheyShow();

private:
    QTemporaryDir m_dir;
};

void TestPictureCost::hostileShapesCostWhatTheyShow_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("who");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("middle");
    QTest::addColumn<int>("count");

    const QByteArray red = encoded(filled(1, 100, QImage::Format_RGB32, Qt::red), "PNG");
    const QByteArray tall = encoded(filled(1, 300, QImage::Format_RGB32, Qt::blue), "PNG");
    const QByteArray wide = encoded(filled(300, 1, QImage::Format_RGB32, Qt::green), "PNG");
    const QByteArray dot = encoded(filled(1, 1, QImage::Format_RGB32, Qt::white), "PNG");
    // 36 megapixels of nothing in a few kilobytes.
    const QByteArray claim = encoded(filled(6000, 6000, QImage::Format_Grayscale8, Qt::black), "PNG");
    // A progressive decoder keeps every coefficient of all 16 megapixels.
    const QByteArray progressive = JpegFixtures::progressive(filled(4000, 4000, QImage::Format_RGB32, Qt::gray));
    const QByteArray jpeg = "image/jpeg";
    const QByteArray mime = "image/png";
    const QSize poster(1200, 628);
    const QSize cover(1200, 1200);
    const QSize typePicture(240, 240);
    const QByteArray link = kLink + "/pic.png";
    const QByteArray file = "/files/pics/pic.png";

    QTest::newRow("1 x 100, preview, visitor") << red << ".png" << link + "?preview" << "visitor" << jpeg << poster
                                              << "#ff0000" << 1;
    QTest::newRow("1 x 100, cover, owner") << red << ".png" << file + "?cover" << "owner" << jpeg << cover
                                          << "#ff0000" << 1;
    QTest::newRow("1 x 300, cover, visitor") << tall << ".png" << link + "?cover" << "visitor" << jpeg << cover
                                            << "#0000ff" << 1;
    QTest::newRow("300 x 1, poster, visitor") << wide << ".png" << link + "?poster" << "visitor" << jpeg << poster
                                             << "#00ff00" << 1;
    QTest::newRow("1 x 1, cover, visitor") << dot << ".png" << link + "?cover" << "visitor" << jpeg << cover
                                          << "#ffffff" << 1;
    QTest::newRow("huge claim, preview, visitor") << claim << ".png" << link + "?preview" << "visitor" << mime
                                                 << typePicture << "" << 1;
    QTest::newRow("huge claim, icon, owner") << claim << ".png" << file + "?getIcon=200" << "owner" << mime
                                            << typePicture << "" << 1;
    QTest::newRow("progressive claim, cover, visitor") << progressive << ".jpg" << kLink + "/pic.jpg?cover" << "visitor"
                                                     << mime << typePicture << "" << 1;
    // Texts are kept in memory several times over as they are read, and a
    // rendition would carry them.
    QByteArray texts;
    for (int i = 0; i < 300; ++i)
        texts += PngFixtures::chunk("tEXt", PngFixtures::text("Comment", QByteArray(60 * 1000, 'x')));
    const QByteArray texted = PngFixtures::withChunks(encoded(filled(640, 640, QImage::Format_RGB32, Qt::red), "PNG"), texts);
    QTest::newRow("300 text chunks of 60 KB, preview, visitor") << texted << ".png" << link + "?preview" << "visitor"
                                                                << mime << typePicture << "" << 1;
    // Every scan is a pass over all coefficients, and one read cannot be
    // stopped: only refusing it keeps this from costing minutes of CPU.
    const QByteArray scans = JpegFixtures::lastScanRepeated(
        JpegFixtures::progressive(filled(1000, 750, QImage::Format_RGB32, Qt::gray)), 20000);
    QTest::newRow("last scan 20,000 times, preview, visitor") << scans << ".jpg" << kLink + "/pic.jpg?preview"
                                                               << "visitor" << mime << typePicture << "" << 1;
    // What libjpeg passes over before the frame header must not hide a
    // progressive frame's coefficients, 81 megapixels of them.
    const QByteArray huge = JpegFixtures::progressive(filled(9000, 9000, QImage::Format_Grayscale8, Qt::gray));
    QByteArray comments;
    for (int i = 0; i < 65; ++i)
        comments += JpegFixtures::segment(0xFE, QByteArray());
    const struct {
        const char *name;
        QByteArray padding;
    } paddings[] = {{"65 empty comments", comments},
                    {"a marker without a length", QByteArray("\xFF\x01", 2)},
                    {"a fill byte", QByteArray("\xFF", 1)}};
    for (const auto &padding : paddings)
        QTest::addRow("9000 x 9000 progressive after %s, preview, visitor", padding.name)
            << JpegFixtures::paddedBeforeFrame(huge, padding.padding) << ".jpg" << kLink + "/pic.jpg?preview"
            << "visitor" << mime << typePicture << "" << 1;
    // A header's claim without the data for it.
    const QByteArray claimed = JpegFixtures::claimingSize(encoded(filled(64, 64, QImage::Format_RGB32, Qt::red), "JPEG"), 9000, 9000);
    QTest::newRow("baseline claim, preview, visitor") << claimed << ".jpg" << kLink + "/pic.jpg?preview" << "visitor"
                                                      << mime << typePicture << "" << 1;
    // A drawing that names a picture outside every share must not show it.
    const QString outside = m_dir.path() + "/outside.png";
    writeFile(outside, encoded(filled(64, 64, QImage::Format_RGB32, Qt::magenta), "PNG"));
    const QByteArray drawing = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                               "width=\"1000\" height=\"750\"><image x=\"0\" y=\"0\" width=\"1000\" height=\"750\" "
                               "xlink:href=\"" + outside.toUtf8() + "\"/></svg>";
    QTest::newRow("SVG of a picture outside, preview, visitor") << drawing << ".svg" << kLink + "/pic.svg?preview"
                                                                << "visitor" << mime << typePicture << "" << 1;
    const QByteArray ownDrawing = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"750\">"
                                  "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#0000ff\"/></linearGradient>"
                                  "</defs><rect width=\"1000\" height=\"750\" fill=\"url(#g)\"/></svg>";
    QTest::newRow("SVG of its own shapes, preview, visitor") << ownDrawing << ".svg" << kLink + "/pic.svg?preview"
                                                             << "visitor" << jpeg << poster << "#0000ff" << 1;
    QTest::newRow("four 1 x 100 at once, preview, visitor") << red << ".png" << link + "?preview" << "visitor" << jpeg
                                                           << poster << "#ff0000" << 4;
    QTest::newRow("four huge claims at once, cover, visitor") << claim << ".png" << link + "?cover" << "visitor"
                                                             << mime << typePicture << "" << 4;
}

void TestPictureCost::hostileShapesCostWhatTheyShow()
{
    QFETCH(QByteArray, picture);
    QFETCH(QString, suffix);
    QFETCH(QByteArray, target);
    QFETCH(QString, who);
    QFETCH(QByteArray, contentType);
    QFETCH(QSize, size);
    QFETCH(QString, middle);
    QFETCH(int, count);
    const QString source = m_dir.path() + "/source" + suffix;
    writeFile(source, picture);

    const ChildRun run = runAsChild(kRequestChild, source + '|' + QString::fromLatin1(target) + '|' + who + '|' + QString::number(count), 240000);
    QVERIFY(run.ended);
    const QList<QByteArray> &answer = run.words;
    QCOMPARE(answer.size(), 7);
    QCOMPARE(answer.at(0), QByteArray("200"));
    const qint64 grown = answer.at(5).toLongLong();
    QVERIFY2(grown >= 0, "no peak memory figure");
    qInfo("peak grew by %lld KiB, %lld KiB held once answered", grown >> 10, answer.at(6).toLongLong() >> 10);
    QVERIFY2(grown <= count * kRequestBound, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown >> 10)));
    QCOMPARE(answer.at(1), contentType);
    QCOMPARE(QSize(answer.at(2).toInt(), answer.at(3).toInt()), size);
    if (!middle.isEmpty()) {
        const QColor seen(QString::fromLatin1(answer.at(4)));
        const QColor expected(middle);
        QVERIFY2(qAbs(seen.red() - expected.red()) < 16 && qAbs(seen.green() - expected.green()) < 16
                     && qAbs(seen.blue() - expected.blue()) < 16,
                 answer.at(4).constData());
    }
}

VANTREL_TEST_MAIN_WITH_CHILD(TestPictureCost, kRequestChild, requestInChild)
#include "tst_picturecost.moc"
