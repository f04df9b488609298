// Pictures of hostile shapes asked for through the handler, by the owner
// and by a visitor of a folder link: each answer is a picture of the size
// asked for (or the type's picture), and each request costs the process
// what that picture shows, not what the shape would make of it. Every
// request runs in a child process of its own, so that its peak memory is
// that of the one request.
#include "childmain.h"
#include "handlertestsupport.h"
#include "peakmemory.h"

#include "localdb.h"
#include "tokencipher.h"

#include <QColor>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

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

// The child: the picture named in the environment ("file|target|owner")
// goes into a share's folder "pics", published by a link; one ordinary
// request warms what every request shares, then the one asked for is
// answered. It prints the status, content type, picture size and how far
// the peak grew.
int requestInChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList job = qEnvironmentVariable(kRequestChild).split(QLatin1Char('|'));
    if (job.size() != 3)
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
    const Reply warm = splitReply(request(server->port(), getRequest(kLink + "/warm.jpg?preview", headers)));
    if (warm.parsed.status() != 200)
        return 4;
    resetPeakResident();
    const qint64 before = peakResident();
    const Reply reply = splitReply(request(server->port(), getRequest(job.at(1).toLatin1(), headers)));
    const qint64 after = peakResident();
    const bool chunked = reply.parsed.header("transfer-encoding") == "chunked";
    const QImage picture = QImage::fromData(chunked ? dechunk(reply.body).payload : reply.body);
    const QColor middle = picture.isNull() ? QColor() : picture.pixelColor(picture.width() / 2, picture.height() / 2);
    QTextStream(stdout) << reply.parsed.status() << ' ' << reply.parsed.header("content-type") << ' '
                        << picture.width() << ' ' << picture.height() << ' ' << middle.name() << ' '
                        << (before < 0 || after < 0 ? -1 : after - before) << '\n';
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

    const QByteArray red = encoded(filled(1, 100, QImage::Format_RGB32, Qt::red), "PNG");
    const QByteArray tall = encoded(filled(1, 300, QImage::Format_RGB32, Qt::blue), "PNG");
    const QByteArray wide = encoded(filled(300, 1, QImage::Format_RGB32, Qt::green), "PNG");
    const QByteArray dot = encoded(filled(1, 1, QImage::Format_RGB32, Qt::white), "PNG");
    // 36 megapixels of nothing in a few kilobytes.
    const QByteArray claim = encoded(filled(6000, 6000, QImage::Format_Grayscale8, Qt::black), "PNG");
    const QByteArray jpeg = "image/jpeg";
    const QByteArray mime = "image/png";
    const QSize poster(1200, 628);
    const QSize cover(1200, 1200);
    const QSize typePicture(240, 240);
    const QByteArray link = kLink + "/pic.png";
    const QByteArray file = "/files/pics/pic.png";

    QTest::newRow("1 x 100, preview, visitor") << red << ".png" << link + "?preview" << "visitor" << jpeg << poster
                                              << "#ff0000";
    QTest::newRow("1 x 100, cover, owner") << red << ".png" << file + "?cover" << "owner" << jpeg << cover
                                          << "#ff0000";
    QTest::newRow("1 x 300, cover, visitor") << tall << ".png" << link + "?cover" << "visitor" << jpeg << cover
                                            << "#0000ff";
    QTest::newRow("300 x 1, poster, visitor") << wide << ".png" << link + "?poster" << "visitor" << jpeg << poster
                                             << "#00ff00";
    QTest::newRow("1 x 1, cover, visitor") << dot << ".png" << link + "?cover" << "visitor" << jpeg << cover
                                          << "#ffffff";
    QTest::newRow("huge claim, preview, visitor") << claim << ".png" << link + "?preview" << "visitor" << mime
                                                 << typePicture << "";
    QTest::newRow("huge claim, icon, owner") << claim << ".png" << file + "?getIcon=200" << "owner"
                                            << QByteArray("image/png") << QSize() << "";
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
    const QString source = m_dir.path() + "/source" + suffix;
    writeFile(source, picture);

    const ChildRun run = runAsChild(kRequestChild, source + '|' + QString::fromLatin1(target) + '|' + who, 120000);
    QVERIFY(run.ended);
    const QList<QByteArray> &answer = run.words;
    QCOMPARE(answer.size(), 6);
    QCOMPARE(answer.at(0), QByteArray("200"));
    const qint64 grown = answer.at(5).toLongLong();
    QVERIFY2(grown >= 0, "no peak memory figure");
    qInfo("peak grew by %lld KiB", grown >> 10);
    QVERIFY2(grown <= kRequestBound, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown >> 10)));
    if (size.isValid()) {
        QCOMPARE(answer.at(1), contentType);
        QCOMPARE(QSize(answer.at(2).toInt(), answer.at(3).toInt()), size);
    } else {
        // Nothing could be made: the file itself.
        QCOMPARE(answer.at(1), contentType);
        QCOMPARE(QSize(answer.at(2).toInt(), answer.at(3).toInt()), QSize(6000, 6000));
    }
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
