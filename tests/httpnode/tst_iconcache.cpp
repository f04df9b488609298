/*
 * Tests an icon store that finds a PNG for a MIME type, a folder state and a size, together with
 * the value object that carries the bytes and content type. Each case starts with an empty
 * temporary directory and a new store reading from it, then writes small icons, looks them up and
 * compares bytes. Icons written by path differ in colour, so equal bytes tell which file was
 * served. Deleting files between lookups separates answers from memory from answers read from
 * disk, and the store's byte total shows what it kept.
 */
#include "cloudicon.h"
#include "iconcache.h"
#include "logcapture.h"
#include "testfiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A real PNG of the given colour, padded with zeros (which readers ignore
// after the image's end) when a length is asked for.
QByteArray png(QRgb colour, int length = 0)
{
    // The size of 4 by 4 is checked again in iconFiles, so both places change together.
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // A length can only extend the file: one shorter than the encoded image leaves the bytes
    // whole, so callers that need an exact size must ask for more than the PNG takes.
    if (length > bytes.size())
        bytes.append(QByteArray(length - bytes.size(), '\0'));
    return bytes;
}

// Each file its own colour, so that a served icon shows which file it is.
QByteArray pngFor(const QString &relativePath)
{
    // Red and green come from the two low bytes of the hash and blue from the path's length, 16
    // for "32/image-png.png". The same path gives the same bytes again, so a test can recompute
    // what a file holds instead of keeping it.
    return png(qRgb(qHash(relativePath) & 0xff, (qHash(relativePath) >> 8) & 0xff, relativePath.size()));
}

} // namespace

// QtTest finds the cases through the private slots and runs them in declaration order. A slot
// ending in _data is no case of its own: it fills the table for the slot of the same stem, which
// then runs once per row, so the two names have to match.
class TestIconCache : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void defaultIconIsInvalid();
    void iconOfBytes_data();
    void iconOfBytes();
    void assignmentCarriesValidity();
    void setIcon();

    void oneProcessStore();
    void iconFiles_data();
    void iconFiles();
    void keys_data();
    void keys();
    void secondLookupIsServedFromMemory();
    void failedLookupsAreNotKept();
    void missingDirectory_data();
    void missingDirectory();
    void emptyDirectoryWarns();
    void sizeSumsStoredBytes();
    void refusedSizes_data();
    void refusedSizes();
    void hostileMimeTypes_data();
    void hostileMimeTypes();
    void otherDirectoryDropsIcons();
    void tableIsBounded();
    void iconsOfTheWebApplication_data();
    void iconsOfTheWebApplication();

    void concurrentLookups();

private:
    // Builds the absolute path under this case's directory by plain joining; nothing is created on
    // disk.
    QString path(const QString &relative) const { return m_dir->path() + QLatin1Char('/') + relative; }
    QByteArray writeIcon(const QString &relative);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<IconCache> m_cache;
};

// QtTest calls this before every case and again before every data row, so neither files nor stored
// icons pass from one row to the next. Replacing m_dir deletes the previous directory with its
// contents.
void TestIconCache::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_cache = std::make_unique<IconCache>();
    m_cache->setIconDirPath(m_dir->path());
}

// Returns the bytes written, so that the caller can compare them with what the store serves later.
QByteArray TestIconCache::writeIcon(const QString &relative)
{
    const QByteArray bytes = pngFor(relative);
    writeFile(path(relative), bytes);
    return bytes;
}

void TestIconCache::defaultIconIsInvalid()
{
    const CloudIcon icon;
    QVERIFY(!icon.isValid());
    QVERIFY(icon.bytes().isEmpty());
    QVERIFY(icon.contentType().isEmpty());
}

void TestIconCache::iconOfBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");

    QTest::newRow("bytes") << png(qRgb(1, 2, 3)) << true;
    // Validity depends on there being bytes, not on their being a readable image: a single "x" is
    // enough.
    QTest::newRow("one byte") << QByteArray("x") << true;
    QTest::newRow("none") << QByteArray() << false;
}

void TestIconCache::iconOfBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);

    const CloudIcon icon(bytes, "image/png");
    QCOMPARE(icon.isValid(), valid);
    QCOMPARE(icon.bytes(), bytes);
    // The content type is kept even in the row without bytes, where the icon is invalid, so the
    // type alone says nothing about validity.
    QCOMPARE(icon.contentType(), QString("image/png"));
    const CloudIcon copy(icon);
    QCOMPARE(copy.isValid(), valid);
    QCOMPARE(copy.bytes(), bytes);
}

void TestIconCache::assignmentCarriesValidity()
{
    const CloudIcon valid(png(qRgb(9, 9, 9)), "image/png");
    CloudIcon target;
    target = valid;
    QVERIFY(target.isValid());
    QCOMPARE(target.bytes(), valid.bytes());
    QCOMPARE(target.contentType(), QString("image/png"));

    // Assigning an invalid icon has to clear the earlier state completely; a content type left
    // behind would describe bytes that are gone.
    target = CloudIcon();
    QVERIFY(!target.isValid());
    QVERIFY(target.contentType().isEmpty());
}

void TestIconCache::setIcon()
{
    CloudIcon icon;
    icon.setIcon("abc", "image/png");
    QVERIFY(icon.isValid());
    QCOMPARE(icon.bytes(), QByteArray("abc"));
    // Naming a type does not help here: empty bytes turn an icon that was valid back into an
    // invalid one.
    icon.setIcon(QByteArray(), "image/png");
    QVERIFY(!icon.isValid());
}

// Instance has to hand out one and the same object on each call, the one held in _instance. It has
// no QObject parent, so no parent's destruction can delete it.
void TestIconCache::oneProcessStore()
{
    IconCache *store = IconCache::Instance();
    QVERIFY(store);
    QCOMPARE(IconCache::Instance(), store);
    QCOMPARE(IconCache::_instance, store);
    QVERIFY(!store->parent());
}

// The other cases write icons of their own colour to tell which file was
// served; here the store reads the web application's embedded icons.
void TestIconCache::iconsOfTheWebApplication_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("served");

    QTest::newRow("own icon") << "application/pdf" << false << false << 64 << "64/application-pdf.png";
    // The expected file carries the name that was asked for, image-pjpeg, so the lookup goes by
    // the given type and not by another name for it.
    QTest::newRow("alias") << "image/pjpeg" << false << false << 24 << "24/image-pjpeg.png";
    QTest::newRow("unknown type") << "application/x-vantrel-unheard-of" << false << false << 128
                                  << "128/application-blank.png";
    // shared-mime-info knows inode/directory, so its own icon comes first.
    QTest::newRow("folder type") << "inode/directory" << true << true << 64 << "64/inode-directory.png";
    // With no icon for the type itself, the open flag decides: false gives folder.png here, true
    // gives folder-open.png in the next row.
    QTest::newRow("closed folder") << "inode/x-vantrel-folder" << true << false << 24 << "24/folder.png";
    QTest::newRow("open folder") << "inode/x-vantrel-folder" << true << true << 128 << "128/folder-open.png";
}

void TestIconCache::iconsOfTheWebApplication()
{
    QFETCH(QString, mimeType);
    QFETCH(bool, isFolder);
    QFETCH(bool, open);
    QFETCH(int, size);
    QFETCH(QString, served);

    const QString dir = QStringLiteral(":/filemanager/mimetypes");
    // A path starting with ":/" is read from Qt's resource system, so this replaces the temporary
    // directory that init has set.
    m_cache->setIconDirPath(dir);
    QFile file(dir + QLatin1Char('/') + served);
    // The expected file is opened before the lookup, so a row naming a file that does not exist
    // fails here and not as a puzzling difference in bytes.
    QVERIFY(file.open(QIODevice::ReadOnly));
    const CloudIcon icon = m_cache->getIconFor(mimeType, isFolder, open, size);
    QVERIFY(icon.isValid());
    QCOMPARE(icon.bytes(), file.readAll());
    // Decoding proves that the embedded image is as large as its folder's name says, for example
    // 64 by 64 pixels under 64/.
    QCOMPARE(QImage::fromData(icon.bytes(), "PNG").size(), QSize(size, size));
}

// The rows fix the order of choice. The type's own file in the folder of the asked size comes
// first, with the slash turned into a dash: image/png at 32 is 32/image-png.png. After it comes
// one generic icon, folder-open.png or folder.png for folders and application-blank.png for files.
// If that is absent too, the icon is invalid.
void TestIconCache::iconFiles_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("served"); // empty: an invalid icon

    const QStringList generic{"16/application-blank.png", "16/folder.png", "16/folder-open.png",
                              "32/application-blank.png", "32/folder.png", "32/folder-open.png"};
    // The type has a file in both sizes, so only a lookup that respects the size can pass this row
    // and the next.
    QTest::newRow("type file") << "image/png" << false << false << 32
                               << generic + QStringList{"32/image-png.png", "16/image-png.png"}
                               << "32/image-png.png";
    QTest::newRow("type file of its size") << "image/png" << false << false << 16
                                           << generic + QStringList{"32/image-png.png", "16/image-png.png"}
                                           << "16/image-png.png";
    QTest::newRow("blank document") << "text/plain" << false << false << 32 << generic
                                    << "32/application-blank.png";
    QTest::newRow("open folder") << "inode/directory" << true << true << 16 << generic << "16/folder-open.png";
    QTest::newRow("closed folder") << "inode/directory" << true << false << 16 << generic << "16/folder.png";
    QTest::newRow("folder type file") << "inode/directory" << true << true << 16
                                      << generic + QStringList{"16/inode-directory.png"}
                                      << "16/inode-directory.png";
    // A type icon of another size is not borrowed; the blank icon of the right size is preferred
    // to it.
    QTest::newRow("type file only at another size") << "image/png" << false << false << 32
                                                    << generic + QStringList{"16/image-png.png"}
                                                    << "32/application-blank.png";
    QTest::newRow("no blank document") << "text/plain" << false << false << 32
                                       << QStringList{"32/folder.png", "32/folder-open.png"} << "";
    // The generic icons do not stand in for each other: an open folder gets neither the closed
    // folder nor the blank document, although both are there.
    QTest::newRow("open folder without its icon") << "inode/directory" << true << true << 16
                                                  << QStringList{"16/folder.png", "16/application-blank.png"}
                                                  << "";
    QTest::newRow("closed folder without its icon") << "inode/directory" << true << false << 16
                                                    << QStringList{"16/folder-open.png"} << "";
    QTest::newRow("no size folder") << "image/png" << false << false << 48 << generic << "";
}

void TestIconCache::iconFiles()
{
    QFETCH(QString, mimeType);
    QFETCH(bool, isFolder);
    QFETCH(bool, open);
    QFETCH(int, size);
    QFETCH(QStringList, present);
    QFETCH(QString, served);

    for (const QString &file : present)
        writeIcon(file);
    // An announced message is also a required one: QtTest fails the case if the warning does not
    // come.
    if (served.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Can not load icon "));

    const CloudIcon icon = m_cache->getIconFor(mimeType, isFolder, open, size);
    if (served.isEmpty()) {
        QVERIFY(!icon.isValid());
        // A failed lookup leaves nothing in the store, not even an empty entry that would count as
        // an answer later.
        QCOMPARE(m_cache->size(), 0);
        return;
    }
    QVERIFY(icon.isValid());
    QCOMPARE(icon.bytes(), pngFor(served));
    QCOMPARE(icon.contentType(), QString("image/png"));
    // One lookup stores one icon, so the total equals the length of that icon. The generic files
    // lying beside it are not loaded in advance.
    QCOMPARE(m_cache->size(), icon.bytes().size());
    QCOMPARE(QImage::fromData(icon.bytes(), "PNG").size(), QSize(4, 4));
}

// loadIcon stores under the key it is given; a lookup that finds the icon
// with the files gone has used that same key.
void TestIconCache::keys_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("found");

    // A file's key is the type and the size, "image/png_32". A folder's key has the open state
    // between them, "inode/directory_open-1_16".
    QTest::newRow("type") << "image/png" << false << false << 32 << "image/png_32" << true;
    // Files look the same open or closed, so a differing flag must reach the same entry rather
    // than load the icon twice.
    QTest::newRow("open flag of a file is no part") << "image/png" << false << true << 32 << "image/png_32" << true;
    QTest::newRow("open folder") << "inode/directory" << true << true << 16 << "inode/directory_open-1_16" << true;
    QTest::newRow("closed folder") << "inode/directory" << true << false << 16 << "inode/directory_open-0_16"
                                   << true;
    QTest::newRow("open is not closed") << "inode/directory" << true << true << 16 << "inode/directory_open-0_16"
                                        << false;
    QTest::newRow("folder is not file") << "inode/directory" << true << false << 16 << "inode/directory_16"
                                        << false;
    QTest::newRow("other size") << "image/png" << false << false << 16 << "image/png_32" << false;
    // The type must enter the key as it stands. Filling "%1_%2" with one arg call after another
    // would put the size into the type's own marker and give "image/x32_%2".
    QTest::newRow("marker in type") << "image/x%1" << false << false << 32 << "image/x%1_32" << true;
}

void TestIconCache::keys()
{
    QFETCH(QString, mimeType);
    QFETCH(bool, isFolder);
    QFETCH(bool, open);
    QFETCH(int, size);
    QFETCH(QString, key);
    QFETCH(bool, found);

    const QByteArray bytes = png(qRgb(7, 7, 7));
    // All three generic icons exist in both sizes, so loadIcon succeeds in every row and only the
    // key can decide the outcome.
    for (const char *file : {"application-blank.png", "folder.png", "folder-open.png"}) {
        writeFile(path(QString("16/") + file), bytes);
        writeFile(path(QString("32/") + file), bytes);
    }
    QVERIFY(m_cache->loadIcon(mimeType, isFolder, open, size, key));
    // From here on an icon can come only from memory. The directory above stays, because without
    // it a failed lookup would be silent and the expected warning would not come.
    QVERIFY(QDir(path("32")).removeRecursively());
    QVERIFY(QDir(path("16")).removeRecursively());

    if (!found)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Can not load icon "));
    const CloudIcon icon = m_cache->getIconFor(mimeType, isFolder, open, size);
    QCOMPARE(icon.isValid(), found);
    if (found)
        QCOMPARE(icon.bytes(), bytes);
}

void TestIconCache::secondLookupIsServedFromMemory()
{
    const QByteArray bytes = writeIcon("32/image-png.png");
    writeIcon("32/application-blank.png");
    QCOMPARE(m_cache->getIconFor("image/png", false, false, 32).bytes(), bytes);

    QVERIFY(QFile::remove(path("32/image-png.png")));
    // The blank icon has to go as well, or a store that went back to disk would still return a
    // valid icon and fail only on its bytes.
    QVERIFY(QFile::remove(path("32/application-blank.png")));
    const CloudIcon again = m_cache->getIconFor("image/png", false, false, 32);
    QVERIFY(again.isValid());
    QCOMPARE(again.bytes(), bytes);
    QCOMPARE(m_cache->size(), bytes.size());
}

// The same lookup fails, then succeeds once the file exists. Remembering the failure would hide
// icons that are added while the program runs.
void TestIconCache::failedLookupsAreNotKept()
{
    QVERIFY(QDir().mkpath(path("32")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Can not load icon "));
    QVERIFY(!m_cache->getIconFor("image/png", false, false, 32).isValid());

    const QByteArray bytes = writeIcon("32/image-png.png");
    QCOMPARE(m_cache->getIconFor("image/png", false, false, 32).bytes(), bytes);
}

void TestIconCache::missingDirectory_data()
{
    QTest::addColumn<QString>("dir");

    QTest::newRow("not there") << "missing";
    QTest::newRow("unset") << "";
}

// Silently invalid, even where the files would be found from another folder.
void TestIconCache::missingDirectory()
{
    QFETCH(QString, dir);

    writeIcon("32/image-png.png");
    writeIcon("32/application-blank.png");
    m_cache->setIconDirPath(dir.isEmpty() ? dir : path(dir));
    QCOMPARE(m_cache->iconDirPath(), dir.isEmpty() ? dir : path(dir));

    // The log is captured because ignoreMessage can only demand a message, while here the absence
    // of any has to be shown.
    LogCapture log;
    QVERIFY(!m_cache->getIconFor("image/png", false, false, 32).isValid());
    QVERIFY(!m_cache->getIconFor("inode/directory", true, true, 32).isValid());
    QVERIFY(!m_cache->loadIcon("image/png", false, false, 32, "image/png_32"));
    QCOMPARE(m_cache->size(), 0);
    QCOMPARE(log.messages(), QStringList());
}

// The directory exists but holds no icons, and that is worth a warning, unlike a directory that is
// not there. The path named is the last one tried, the generic icon, not the type's own file.
void TestIconCache::emptyDirectoryWarns()
{
    const QString blank = path("32/application-blank.png");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("Can not load icon \"%1\"").arg(blank)));
    QVERIFY(!m_cache->getIconFor("image/png", false, false, 32).isValid());
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("Can not load icon \"%1\"").arg(path("16/folder.png"))));
    QVERIFY(!m_cache->getIconFor("inode/directory", true, false, 16).isValid());
    QCOMPARE(m_cache->size(), 0);
}

void TestIconCache::sizeSumsStoredBytes()
{
    QCOMPARE(m_cache->size(), 0);
    // The padding gives round lengths that are easy to add up: 100 and 250 bytes make 350.
    writeFile(path("32/image-png.png"), png(qRgb(1, 1, 1), 100));
    writeFile(path("32/text-plain.png"), png(qRgb(2, 2, 2), 250));
    QCOMPARE(m_cache->getIconFor("image/png", false, false, 32).bytes().size(), 100);
    QCOMPARE(m_cache->getIconFor("text/plain", false, false, 32).bytes().size(), 250);
    QCOMPARE(m_cache->size(), 350);

    // A lookup answered from memory must not count its icon a second time.
    QVERIFY(m_cache->getIconFor("image/png", false, false, 32).isValid());
    QCOMPARE(m_cache->size(), 350);

    // Loading a key again replaces its icon.
    writeFile(path("32/image-png.png"), png(qRgb(1, 1, 1), 120));
    // getIconFor would return the stored 100 bytes, so loadIcon is called directly to read the
    // changed file. The old length has to leave the total: 350 - 100 + 120 = 370.
    QVERIFY(m_cache->loadIcon("image/png", false, false, 32, "image/png_32"));
    QCOMPARE(m_cache->size(), 370);
    QCOMPARE(m_cache->getIconFor("image/png", false, false, 32).bytes().size(), 120);
}

// Sizes from 1 to 10000 are accepted, both ends included. The rows take the values next to each
// end and the extremes of int.
void TestIconCache::refusedSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("valid");

    QTest::newRow("zero") << 0 << false;
    QTest::newRow("negative") << -16 << false;
    QTest::newRow("smallest int") << INT_MIN << false;
    QTest::newRow("above limit") << 10001 << false;
    QTest::newRow("largest int") << INT_MAX << false;
    QTest::newRow("one") << 1 << true;
    QTest::newRow("limit") << 10000 << true;
}

void TestIconCache::refusedSizes()
{
    QFETCH(int, size);
    QFETCH(bool, valid);

    // The folder is written for refused sizes too, such as "-16" or "10001", so a refusal comes
    // from the number and not from a file that cannot be found.
    const QString folder = QString::number(size);
    writeIcon(folder + "/image-png.png");
    writeIcon(folder + "/application-blank.png");
    writeIcon(folder + "/folder-open.png");

    LogCapture log;
    QCOMPARE(m_cache->getIconFor("image/png", false, false, size).isValid(), valid);
    QCOMPARE(m_cache->getIconFor("inode/directory", true, true, size).isValid(), valid);
    // loadIcon is public to this test and takes its key from the caller, so it has to check the
    // size itself and not rely on getIconFor.
    QCOMPARE(m_cache->loadIcon("image/png", false, false, size, "image/png_x"), valid);
    QCOMPARE(m_cache->size() > 0, valid);
    QCOMPARE(log.messages(), QStringList());
}

void TestIconCache::hostileMimeTypes_data()
{
    QTest::addColumn<QString>("mimeType");

    QTest::newRow("parent") << "..";
    QTest::newRow("climbing") << "../../outside";
    QTest::newRow("climbing inside a type") << "image/../../outside";
    // Two dots are refused wherever they stand, even here, where they do not form a path step.
    QTest::newRow("dots inside") << "image/x..png";
    QTest::newRow("backslash") << "..\\outside";
    QTest::newRow("backslash alone") << "image\\outside";
    // The null character is added as a QChar because a C string literal would end at it and lose
    // the rest of the type.
    QTest::newRow("nul") << QString("image/png") + QChar(0) + QString("/../outside");
    QTest::newRow("nul alone") << QString("image/png") + QChar(0);
    // The type is 256 characters long: 6 for "image/" and 250 more.
    QTest::newRow("too long") << "image/" + QString(250, QLatin1Char('x'));
}

// A blank document icon is there, so anything not refused would get one.
void TestIconCache::hostileMimeTypes()
{
    QFETCH(QString, mimeType);

    // The store reads from icons, one level below the temporary directory. Joined to icons/32/ as
    // plain text, "../../outside.png" would name the outer outside.png and
    // "image/../../outside.png" the one in icons. Both exist, so a lookup that climbed would find
    // something.
    writeIcon("icons/32/application-blank.png");
    writeIcon("icons/32/folder.png");
    writeIcon("outside.png");
    writeIcon("icons/outside.png");
    m_cache->setIconDirPath(path("icons"));

    LogCapture log;
    QVERIFY(!m_cache->getIconFor(mimeType, false, false, 32).isValid());
    QVERIFY(!m_cache->getIconFor(mimeType, true, false, 32).isValid());
    QVERIFY(!m_cache->loadIcon(mimeType, false, false, 32, mimeType + "_32"));
    QCOMPARE(m_cache->size(), 0);
    QCOMPARE(log.messages(), QStringList());

    // An ordinary unknown type still gets the blank icon from the same store, which shows that the
    // refusals above were due to the types and not to the setup.
    QVERIFY(m_cache->getIconFor("image/x-png", false, false, 32).isValid());
}

void TestIconCache::otherDirectoryDropsIcons()
{
    writeIcon("a/32/image-png.png");
    // The two files share the name below their directories but differ in colour, since the colour
    // comes from the whole relative path.
    const QByteArray second = writeIcon("b/32/image-png.png");
    m_cache->setIconDirPath(path("a"));
    QVERIFY(m_cache->getIconFor("image/png", false, false, 32).isValid());

    m_cache->setIconDirPath(path("b"));
    // Keys do not contain the directory, so without dropping the entries "image/png_32" would go
    // on serving the icon from a.
    QCOMPARE(m_cache->size(), 0);
    QCOMPARE(m_cache->getIconFor("image/png", false, false, 32).bytes(), second);
}

// Every type below falls back to the one blank icon, each under its own key.
void TestIconCache::tableIsBounded()
{
    const QByteArray blank = writeIcon("32/application-blank.png");
    for (int i = 0; i < IconCache::kMaxIcons; ++i)
        QVERIFY(m_cache->getIconFor(QString("x/type%1").arg(i), false, false, 32).isValid());
    QCOMPARE(m_cache->size(), IconCache::kMaxIcons * blank.size());

    // A full table still answers for a key it holds, and such a hit must not empty it.
    QVERIFY(m_cache->getIconFor("x/type0", false, false, 32).isValid());
    QCOMPARE(m_cache->size(), IconCache::kMaxIcons * blank.size());

    // One new key beyond kMaxIcons clears the whole table before it is stored, so the total falls
    // to the length of a single icon.
    QVERIFY(m_cache->getIconFor("x/one-more", false, false, 32).isValid());
    QCOMPARE(m_cache->size(), blank.size());

    // With the file gone, the newest key is still answered from memory, while x/type0 was cleared,
    // goes to disk and fails with the warning.
    QVERIFY(QFile::remove(path("32/application-blank.png")));
    QVERIFY(m_cache->getIconFor("x/one-more", false, false, 32).isValid());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Can not load icon "));
    QVERIFY(!m_cache->getIconFor("x/type0", false, false, 32).isValid());
}

// Connection and link threads look up icons and the total at once.
void TestIconCache::concurrentLookups()
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    struct Lookup
    {
        QString mimeType;
        bool isFolder;
        bool open;
        QByteArray bytes;
    };
    const QByteArray blank = writeIcon("16/application-blank.png");
    // Each entry has a key of its own. Two of them fall back to the blank icon, and image/jpeg
    // sets the open flag, which must make no difference to a file.
    const std::vector<Lookup> lookups{
        {"image/png", false, false, writeIcon("16/image-png.png")},
        {"image/jpeg", false, true, writeIcon("16/image-jpeg.png")},
        {"text/plain", false, false, blank},
        {"application/pdf", false, false, blank},
        {"inode/directory", true, false, writeIcon("16/folder.png")},
        {"inode/directory", true, true, writeIcon("16/folder-open.png")},
    };

    // Each thread writes only its own element, so the counters need no lock. The test macros stay
    // out of the threads, since on failure they would merely return from the lambda.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &lookups, &wrong] {
            for (int round = 0; round < kRounds; ++round) {
                // The offset spreads the threads over the table: in round 0 thread 2 takes entry
                // 2, and in round 4 it takes (4 + 2) % 6 = 0. Different keys are thus loaded at
                // the same time.
                const Lookup &lookup = lookups.at((round + t) % lookups.size());
                const CloudIcon icon = m_cache->getIconFor(lookup.mimeType, lookup.isFolder, lookup.open, 16);
                if (icon.bytes() != lookup.bytes || icon.contentType() != QLatin1String("image/png"))
                    ++wrong[t];
                // This thread's icon has been stored by now, so a total of zero would mean a sum
                // read halfway through a change.
                if (m_cache->size() <= 0)
                    ++wrong[t];
            }
        });
    }
    // The counters may be read only after all threads have been joined.
    for (std::thread &thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t)
        QCOMPARE(wrong[t], 0);
    int expected = 0;
    // The blank icon counts twice, as its bytes are summed per key. An icon that two threads
    // loaded at once must still count once.
    for (const Lookup &lookup : lookups)
        expected += lookup.bytes.size();
    QCOMPARE(m_cache->size(), expected);
}

// QImage needs no GUI application, so a QCoreApplication is enough and the test runs without a
// display.
QTEST_GUILESS_MAIN(TestIconCache)
#include "tst_iconcache.moc"
