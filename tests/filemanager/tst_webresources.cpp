// The embedded web application: the two collections compiled in, against the
// staged web folder they were made from and the MIME types of the system.

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QResource>
#include <QtTest>

// The resource compiler generates these two functions in the global namespace, so they are
// declared outside the unnamed one; inside it they would name other functions and not link.
int qInitResources_filemanager();
int qCleanupResources_filemanager();

namespace {

// Each number is both a folder name under mimetypes and the expected width and height in pixels.
const int kIconSizes[] = {24, 64, 128};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened from looking like an empty one; as JSON it
    // fails to parse.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot open>");
    return file.readAll();
}

// Reads one type per line and skips blank lines. A missing list gives no types, which the caller
// catches by asking for more than 100.
QStringList mimeTypes()
{
    QStringList types;
    QFile file(QStringLiteral(VANTREL_MIME_DIR "/types"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return types;
    while (!file.atEnd()) {
        const QString type = QString::fromUtf8(file.readLine()).trimmed();
        if (!type.isEmpty())
            types.append(type);
    }
    return types;
}

} // namespace

// Qt Test runs the slots in the order declared here and feeds each one the rows of the _data slot
// of the same name. The tests share the registered collections, so one that removes a collection
// has to put it back.
class TestWebResources : public QObject
{
    Q_OBJECT

private slots:
    void readableAfterStart_data();
    void readableAfterStart();
    void collectionIsTheStagedFolder();
    void collectionCanBeUnregisteredAndRegistered();
    void everyTypeHasAnIconOfEachSize();
    void genericIconsHaveEachSize_data();
    void genericIconsHaveEachSize();
    void picturesHaveTheirSizes_data();
    void picturesHaveTheirSizes();
    void siteIconHoldsSeveralSizes();
    void packageDescription();
};

void TestWebResources::readableAfterStart_data()
{
    QTest::addColumn<QString>("path");
    // The path doubles as the row name, so a failure names the file directly.
    for (const char *path : {":/filemanager/router.html", ":/filemanager/login.html", ":/filemanager/login-key.html",
                             ":/filemanager/src/js/filemanager.js", ":/filemanager/favicon.ico",
                             ":/filemanager/theme/bootswatch/vantrel/bootstrap.css",
                             ":/filemanager/theme/bootstrap/bootstrap.min.css",
                             ":/filemanager/node_modules/pdfjs-dist/build/pdf.js",
                             ":/filemanager/node_modules/pdfjs-dist/build/pdf.worker.js",
                             ":/filemanager/customtheme/colors", ":/filemanager/customtheme/mainlogo.svg",
                             ":/filemanager/customtheme/loginbackground.jpg", ":/filemanager/customtheme/logo.svg",
                             ":/filemanager/customtheme/logo.css", ":/filemanager/customtheme/favicon.ico",
                             ":/icons/vantrel.png", ":/icons/states/icon_online.png",
                             ":/icons/states/icon_disconnected.png", ":/icons/states/icon_wait_01.png",
                             ":/icons/states/icon_wait_02.png", ":/icons/states/icon_wait_03.png",
                             ":/icons/states/icon_wait_04.png"})
        QTest::newRow(path) << QString(path);
}

void TestWebResources::readableAfterStart()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    QVERIFY(file.size() > 0);
    // For a compressed entry size() gives the unpacked length, so this also shows that unpacking
    // delivers all of it.
    QCOMPARE(file.readAll().size(), int(file.size()));
}

// Every staged file is embedded under its own path, byte for byte, whether
// stored plain or compressed; and nothing else is.
void TestWebResources::collectionIsTheStagedFolder()
{
    const QString stage = QStringLiteral(VANTREL_WEB_STAGE);
    QDirIterator staged(stage, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    int compressed = 0;
    while (staged.hasNext()) {
        const QString relative = staged.next().mid(stage.size());
        const QResource resource(":/filemanager" + relative);
        QVERIFY2(resource.isValid(), qPrintable(relative));
        // Zstandard is an optional feature of Qt, and a Qt built without it cannot unpack such
        // entries.
        QVERIFY2(resource.compressionAlgorithm() != QResource::ZstdCompression, qPrintable(relative));
        if (resource.compressionAlgorithm() == QResource::ZlibCompression)
            ++compressed;
        QVERIFY2(readAll(":/filemanager" + relative) == readAll(staged.filePath()), qPrintable(relative));
        ++files;
    }
    // Both kinds of storage must occur, or the byte comparison above would have tried only one way
    // of reading.
    QVERIFY(compressed > 0);
    QVERIFY(compressed < files);

    // The loop above found every staged file embedded, so equal counts leave no room for an extra
    // entry.
    int embedded = 0;
    QDirIterator resources(":/filemanager", QDir::Files, QDirIterator::Subdirectories);
    while (resources.hasNext()) {
        resources.next();
        ++embedded;
    }
    QCOMPARE(embedded, files);
}

void TestWebResources::collectionCanBeUnregisteredAndRegistered()
{
    QCOMPARE(qCleanupResources_filemanager(), 1);
    QVERIFY(!QFile::exists(":/filemanager/router.html"));
    // The icons under :/icons belong to the other collection and must stay when this one is
    // removed.
    QVERIFY(QFile::exists(":/icons/states/icon_online.png"));
    // Registering again is part of the test and also needed by the tests after it, which read from
    // this collection.
    QCOMPARE(qInitResources_filemanager(), 1);
    QVERIFY(QFile::exists(":/filemanager/router.html"));
}

void TestWebResources::everyTypeHasAnIconOfEachSize()
{
    const QStringList types = mimeTypes();
    // With an empty or cut-off list the loops below would pass without checking much.
    QVERIFY(types.size() > 100);
    for (int size : kIconSizes) {
        // The type is taken by value because replace() changes the string itself, and the list is
        // used again for the next size.
        for (QString type : types) {
            // For image/png at size 24 this gives :/filemanager/mimetypes/24/image-png.png.
            const QString path = QStringLiteral(":/filemanager/mimetypes/%1/%2.png").arg(size).arg(type.replace('/', '-'));
            // An image that is missing or cannot be decoded is null and has size 0 x 0, so one
            // comparison catches that as well as a wrong size.
            QVERIFY2(QImage(path).size() == QSize(size, size), qPrintable(path));
        }
    }
}

// Names that the loop over the system's types does not reach: icons that stand for no single type,
// and an alias.
void TestWebResources::genericIconsHaveEachSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("blank document") << "application-blank";
    QTest::newRow("folder") << "folder";
    QTest::newRow("open folder") << "folder-open";
    // An alias takes the icon of the type it stands for.
    QTest::newRow("alias") << "application-x-pdf";
}

void TestWebResources::genericIconsHaveEachSize()
{
    QFETCH(QString, name);
    for (int size : kIconSizes) {
        const QString path = QStringLiteral(":/filemanager/mimetypes/%1/%2.png").arg(size).arg(name);
        QCOMPARE(QImage(path).size(), QSize(size, size));
    }
}

void TestWebResources::picturesHaveTheirSizes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("link preview") << ":/filemanager/customtheme/logo-og.jpg" << QSize(1200, 630);
    QTest::newRow("sign-in background") << ":/filemanager/customtheme/loginbackground.jpg" << QSize(1920, 1080);
    QTest::newRow("white background") << ":/filemanager/customtheme/whitebackground.png" << QSize(64, 64);
    QTest::newRow("home background") << ":/filemanager/img/home-back-b.jpg" << QSize(1920, 600);
    QTest::newRow("online") << ":/icons/states/icon_online.png" << QSize(32, 32);
    QTest::newRow("waiting") << ":/icons/states/icon_wait_04.png" << QSize(32, 32);
}

void TestWebResources::picturesHaveTheirSizes()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    // A picture that fails to load reports 0 x 0 and so fails here too.
    QCOMPARE(QImage(path).size(), size);
}

void TestWebResources::siteIconHoldsSeveralSizes()
{
    for (const char *path : {":/filemanager/favicon.ico", ":/filemanager/customtheme/favicon.ico"}) {
        // Naming the format makes the reader use the icon decoder instead of choosing one itself.
        QImageReader reader(path, "ico");
        QVERIFY2(reader.imageCount() >= 3, path);
        QList<int> widths;
        // A new reader already stands at the first image, so each round reads before it moves on;
        // jumpToNextImage() returns false after the last one.
        do {
            const QImage frame = reader.read();
            QVERIFY2(!frame.isNull(), qPrintable(reader.errorString()));
            QCOMPARE(frame.height(), frame.width());
            widths.append(frame.width());
        } while (reader.jumpToNextImage());
        // Only 16 and 32 are required; the remaining images may have any square size.
        QVERIFY(widths.contains(16) && widths.contains(32));
    }
}

void TestWebResources::packageDescription()
{
    QJsonParseError error;
    const QJsonDocument package = QJsonDocument::fromJson(readAll(":/filemanager/package.json"), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    // A missing member converts to an empty string, so it fails the comparison just as a wrong
    // value does.
    QCOMPARE(package.object().value("name").toString(), QString("vantrel-filemanager"));
    QCOMPARE(package.object().value("version").toString(), QString("2.0.0"));
}

// QImage works without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestWebResources)
#include "tst_webresources.moc"
