/*
 * Checks a file backend against real files: a test lays out a small tree in a temporary folder,
 * points a backend at one path in it, calls an operation, and compares the disk or the returned
 * record with what is expected. Qt Test runs the private slots in order of declaration and passes
 * the rows of a _data() slot to the test of the same name, with init() run again before each row.
 * The tests share two things: the temporary folder, which is replaced every time, and the
 * process-wide handle counter, which is not reset in between. Two tests depend on the machine and
 * skip themselves when it lacks a second volume or root rights.
 */
#include "cloudresource.h"
#include "localfilebackend.h"
#include "immutablefile.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// The order of the slots matters: a test that opens backends must not be declared before
// handlesAreProcessWide(), which expects the counter at its starting value. A table slot is tied
// to its test by name alone, so renaming one without the other leaves the test without its rows.
class TestLocalFileBackend : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void handlesAreProcessWide();
    void missingFile();
    void secondOpenAndDoubleClose();
    void seekFollowsReads();

    void remove_data();
    void remove();
    void renameCarriesSideFiles_data();
    void renameCarriesSideFiles();
    void renameOntoExistingFails();
    void copyFile();
    void copyFailureKeepsDestination();
    void copyFolder_data();
    void copyFolder();
    void moveOnOneVolumeRenames();
    void moveAcrossVolumes();
    void mkcol();

    void storageAndVolumeFigures();
    void recordOfMissingFile();
    void folderCountsVisibleEntries();
    void listedAccessIsWhatAccessSays();
    // On a mount without execution a file's execute bits run nothing.
    void noexecMountRunsNothing();
    void compiledInFilesAreReadable();
    void readme_data();
    void readme();
    void readmeIsReadOnlyAtItsHead();
    void coversAndSuffixes_data();
    void coversAndSuffixes();
    void sideFilesOfAFile();

private:
    // Takes a name without a leading slash, with sub-folders allowed, as in "sub/c.pdf".
    QString path(const QString &relative) const { return m_dir->path() + QLatin1Char('/') + relative; }
    // Owns the folder of the current test. Replacing the pointer destroys the old QTemporaryDir,
    // which deletes its tree from the disk.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLocalFileBackend::init()
{
    // The new folder is created before the assignment deletes the old one, so the two never have
    // the same path and nothing left from one row can be seen by the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Runs first: the counter starts at 100, so the first handle is 101.
void TestLocalFileBackend::handlesAreProcessWide()
{
    // The cast gives both sides of QCOMPARE the same type, which the macro needs.
    QCOMPARE(int(CloudResource::m_Handle), 100);
    writeFile(path("a"), "a");
    writeFile(path("b"), "b");
    writeFile(path("c"), "c");
    LocalFileBackend a(path("a"), "/s/a"), b(path("b"), "/s/b"), c(path("c"), "/s/c");
    QVERIFY(a.open(QIODevice::ReadOnly));
    QCOMPARE(a.fileHandle(), 101);
    QVERIFY(b.open(QIODevice::ReadOnly));
    QCOMPARE(b.fileHandle(), 102);
    a.close();
    QCOMPARE(a.fileHandle(), 0);
    QVERIFY(c.open(QIODevice::ReadOnly));
    // The counter went 100, 101, 102, then back to 101 when a closed, so c gets 102 while b still
    // holds 102. A handle is thus a count of open backends at the time of opening and must not be
    // used as a unique key.
    QCOMPARE(c.fileHandle(), 102);
    b.close();
    c.close();
    QCOMPARE(int(CloudResource::m_Handle), 100);
}

void TestLocalFileBackend::missingFile()
{
    LocalFileBackend backend(path("nothing"), "/s/nothing");
    QVERIFY(!backend.open(QIODevice::ReadOnly));
    // A failed open is told apart from a closed backend by its handle: -1 here, 0 after close().
    QCOMPARE(backend.fileHandle(), -1);
    QCOMPARE(backend.size(), qint64(0));
    QVERIFY(backend.getEntryData().isEmpty());
}

void TestLocalFileBackend::secondOpenAndDoubleClose()
{
    writeFile(path("f"), "content");
    LocalFileBackend backend(path("f"), "/s/f");
    const int before = CloudResource::m_Handle;
    QVERIFY(backend.open(QIODevice::ReadOnly));
    QVERIFY(!backend.open(QIODevice::ReadOnly));
    // The refused second open overwrites the handle with -1, though the first open is still
    // counted. The close() below must therefore give back that one count without going by the
    // handle's value, and a further close() must give back nothing, or the counter would drift for
    // the whole process.
    QCOMPARE(backend.fileHandle(), -1);
    backend.close();
    QCOMPARE(int(CloudResource::m_Handle), before);
    backend.close();
    QCOMPARE(int(CloudResource::m_Handle), before);
    QVERIFY(backend.isOpen()); // the device's own state stays, as documented
}

void TestLocalFileBackend::seekFollowsReads()
{
    QByteArray content(2000, '\0');
    // The byte pattern repeats every 251 bytes, so a read from a wrong offset shows up. Offset
    // 1000 holds 247 (1000 - 3 * 251), while offset 10, where the first read ended, holds 10.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i % 251);
    writeFile(path("f"), content);
    LocalFileBackend backend(path("f"), "/s/f");
    QVERIFY(backend.open(QIODevice::ReadOnly));
    QCOMPARE(backend.read(10), content.left(10));
    // A QIODevice may hold bytes it has read ahead, so a seek has to move the underlying file and
    // discard that buffer together. Otherwise the next read would carry on from offset 10.
    QVERIFY(backend.seek(1000));
    QCOMPARE(backend.pos(), qint64(1000));
    QCOMPARE(backend.read(5), content.mid(1000, 5));
    // 100 bytes are asked for at 1990 of 2000, so the 10 that exist come back. A start beyond the
    // end gives an empty array.
    QCOMPARE(backend.readFromPosition(1990, 100), content.mid(1990));
    QVERIFY(backend.readFromPosition(5000, 10).isEmpty());
}

// Files in "present" are written first; after rm() those in "gone" must be missing and those in
// "kept" must still be there. Side files are the Readme.md and cover.jpg that share an item's base
// name, or Readme.md and folder.jpg inside a folder.
void TestLocalFileBackend::remove_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<QStringList>("kept");

    // Here the item and its readme are the same file, so removing the side files must not trip
    // over one that has already gone.
    QTest::newRow("markdown is its own readme")
        << "notes.md" << QStringList{"notes.md", "notes.cover.jpg"} << true
        << QStringList{"notes.md", "notes.cover.jpg"} << QStringList{};
    QTest::newRow("image is its own cover")
        << "photo.jpg" << QStringList{"photo.jpg", "photo.Readme.md"} << true
        << QStringList{"photo.jpg", "photo.Readme.md"} << QStringList{};
    QTest::newRow("file with both side files")
        << "report.pdf" << QStringList{"report.pdf", "report.Readme.md", "report.cover.jpg", "other.pdf"} << true
        << QStringList{"report.pdf", "report.Readme.md", "report.cover.jpg"} << QStringList{"other.pdf"};
    // The base name ends at the first dot, so report.2023.pdf and report.pdf both lead to
    // report.Readme.md and report.cover.jpg. As long as report.pdf exists, removing the other must
    // leave them alone.
    QTest::newRow("side files another item uses stay")
        << "report.2023.pdf"
        << QStringList{"report.2023.pdf", "report.pdf", "report.Readme.md", "report.cover.jpg"} << true
        << QStringList{"report.2023.pdf"} << QStringList{"report.pdf", "report.Readme.md", "report.cover.jpg"};
    // link.pdf is missing from "present" because the test creates it itself, as a symbolic link.
    QTest::newRow("a link goes, not what it names")
        << "link.pdf" << QStringList{"target.pdf", "link.Readme.md"} << true << QStringList{"link.pdf", "link.Readme.md"}
        << QStringList{"target.pdf"};
    QTest::newRow("folder with only its side files")
        << "album" << QStringList{"album/Readme.md", "album/folder.jpg"} << true
        << QStringList{"album"} << QStringList{};
    // A hidden file counts as content. The refusal has to come before anything is deleted, since
    // the two side files must survive as well.
    QTest::newRow("folder with content")
        << "album" << QStringList{"album/Readme.md", "album/folder.jpg", "album/.hidden"} << false
        << QStringList{} << QStringList{"album/Readme.md", "album/folder.jpg", "album/.hidden"};
}

void TestLocalFileBackend::remove()
{
    QFETCH(QString, item);
    QFETCH(QStringList, present);
    QFETCH(bool, result);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, kept);
    for (const QString &name : present)
        writeFile(path(name), name.toUtf8());
    // The target is relative, so the system resolves it from the link's own folder, where
    // target.pdf was just written.
    if (item == "link.pdf")
        QVERIFY(QFile::link("target.pdf", path(item)));
    LocalFileBackend backend(path(item), "/s/" + item);
    QCOMPARE(backend.rm(), result);
    // QFileInfo::exists() follows links and would also report false for a link whose target was
    // deleted. For the link row the result therefore counts only together with the check below
    // that target.pdf is still there.
    for (const QString &name : gone)
        QVERIFY2(!QFileInfo::exists(path(name)), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFileInfo::exists(path(name)), qPrintable(name));
}

void TestLocalFileBackend::renameCarriesSideFiles_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("copies");  // "new=old": new side file holds old's bytes
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QStringList>("kept");

    // b.cover.jpg is a leftover that no item uses. It must go, or the renamed picture would pick
    // up a cover that was never its own. The readme is copied, not moved: a.Readme.md stays.
    QTest::newRow("image renamed in its folder")
        << "a.jpg" << "b.jpg" << QStringList{"a.jpg", "a.Readme.md", "b.cover.jpg"}
        << QStringList{"b.Readme.md=a.Readme.md"} << QStringList{"b.cover.jpg", "a.jpg"}
        << QStringList{"a.Readme.md", "b.jpg"};
    // sub/x has no part in the rename; it is there so that the folder sub exists.
    QTest::newRow("file moved to another folder")
        << "a.pdf" << "sub/c.pdf" << QStringList{"a.pdf", "a.Readme.md", "a.cover.jpg", "sub/x"}
        << QStringList{"sub/c.Readme.md=a.Readme.md", "sub/c.cover.jpg=a.cover.jpg"} << QStringList{"a.pdf"}
        << QStringList{"a.Readme.md", "a.cover.jpg"};
    // Old and new name share the base name a, so the side files are source and destination at
    // once. Clearing the destination first would destroy them.
    QTest::newRow("same base name keeps side files")
        << "a.jpg" << "a.png" << QStringList{"a.jpg", "a.Readme.md", "a.cover.jpg"}
        << QStringList{} << QStringList{} << QStringList{"a.Readme.md", "a.cover.jpg", "a.png"};
    // b.pdf already uses b's side files: they are not replaced by a's.
    QTest::newRow("side files another item at the new place uses stay")
        << "a.pdf" << "b.2023.pdf" << QStringList{"a.pdf", "a.Readme.md", "b.pdf", "b.Readme.md", "b.cover.jpg"}
        << QStringList{"b.Readme.md=b.Readme.md", "b.cover.jpg=b.cover.jpg"} << QStringList{"a.pdf"}
        << QStringList{"a.Readme.md", "b.pdf"};
}

void TestLocalFileBackend::renameCarriesSideFiles()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QStringList, present);
    QFETCH(QStringList, copies);
    QFETCH(QStringList, absent);
    QFETCH(QStringList, kept);
    // Every file holds its own name as content, so the checks below can tell which file ended up
    // where.
    for (const QString &name : present)
        writeFile(path(name), name.toUtf8());
    LocalFileBackend backend(path(from), "/s/" + from);
    QVERIFY(backend.rename(path(to)));
    QCOMPARE(readFile(path(to)), from.toUtf8());
    for (const QString &pair : copies) {
        // For "sub/c.Readme.md=a.Readme.md" the file sub/c.Readme.md must contain the text
        // "a.Readme.md", which shows that it came from there.
        const QStringList sides = pair.split('=');
        QCOMPARE(readFile(path(sides[0])), sides[1].toUtf8());
    }
    for (const QString &name : absent)
        QVERIFY2(!QFileInfo::exists(path(name)), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFileInfo::exists(path(name)), qPrintable(name));
}

void TestLocalFileBackend::renameOntoExistingFails()
{
    writeFile(path("a.txt"), "a");
    writeFile(path("b.txt"), "b");
    LocalFileBackend backend(path("a.txt"), "/s/a.txt");
    // The system call rename(2) replaces an existing target without a word, so the backend has to
    // refuse by other means and leave both files as they were.
    QVERIFY(!backend.rename(path("b.txt")));
    QCOMPARE(readFile(path("a.txt")), QByteArray("a"));
    QCOMPARE(readFile(path("b.txt")), QByteArray("b"));
}

void TestLocalFileBackend::copyFile()
{
    writeFile(path("r.pdf"), "new content");
    writeFile(path("r.Readme.md"), "Report\n");
    writeFile(path("r.cover.jpg"), "cover");
    writeFile(path("out/s.pdf"), "old content");
    LocalFileBackend backend(path("r.pdf"), "/s/r.pdf");

    // Unlike rename(), cp() replaces an existing destination, and it brings both side files along
    // under the new base name. That makes the three files counted at the end.
    QVERIFY(backend.cp(path("out/s.pdf")));
    QCOMPARE(readFile(path("out/s.pdf")), QByteArray("new content"));
    QCOMPARE(readFile(path("out/s.Readme.md")), QByteArray("Report\n"));
    QCOMPARE(readFile(path("out/s.cover.jpg")), QByteArray("cover"));
    QCOMPARE(readFile(path("r.pdf")), QByteArray("new content"));
    // Copying a file onto itself must fail before the destination is opened for writing, since
    // truncating it would empty the source.
    QVERIFY(!backend.cp(path("r.pdf")));
    QCOMPARE(readFile(path("r.pdf")), QByteArray("new content"));
    // Nothing temporary is left next to the copy.
    QCOMPARE(QDir(path("out")).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

void TestLocalFileBackend::copyFailureKeepsDestination()
{
    writeFile(path("src.txt"), "source");
    writeFile(path("dst.txt"), "precious");
    LocalFileBackend backend(path("src.txt"), "/s/src.txt");
    // QFileInfo caches what it has looked up. Asking before the source is deleted lets a kept
    // object still report a file when cp() starts, so the failure can come from the copying and
    // not from an early check.
    QVERIFY(backend.fileInfo().isFile());
    QVERIFY(QFile::remove(path("src.txt"))); // the copy will fail half way
    QVERIFY(!backend.cp(path("dst.txt")));
    QCOMPARE(readFile(path("dst.txt")), QByteArray("precious"));
    // Hidden files are listed too, so a partly written temporary copy would show up here.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"dst.txt"});
}

void TestLocalFileBackend::copyFolder_data()
{
    QTest::addColumn<QString>("dst");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("whole tree") << "copy" << QStringList{} << true
                                << QStringList{"copy/a.txt", "copy/.h", "copy/sub/b.txt"};
    // A copy into its own tree could go on finding the folders it has just made, so it must be
    // refused before the first one is created.
    QTest::newRow("into its own sub-folder") << "dir/sub/copy" << QStringList{} << false << QStringList{};
    QTest::newRow("onto itself") << "dir" << QStringList{} << false << QStringList{};
    // Merged: present files are replaced by the copies, whole.
    QTest::newRow("merge over present files") << "copy" << QStringList{"copy/a.txt", "copy/.h", "copy/sub/b.txt"}
                                              << true << QStringList{"copy/a.txt", "copy/.h", "copy/sub/b.txt"};
}

void TestLocalFileBackend::copyFolder()
{
    QFETCH(QString, dst);
    QFETCH(QStringList, before);
    QFETCH(bool, result);
    QFETCH(QStringList, after);
    writeFile(path("dir/a.txt"), "a");
    writeFile(path("dir/.h"), "h");
    writeFile(path("dir/sub/b.txt"), "b");
    // This text differs from the one-letter contents of the source files, so a file that was not
    // replaced is noticed.
    for (const QString &name : before)
        writeFile(path(name), "present");
    LocalFileBackend backend(path("dir"), "/s/dir");
    QCOMPARE(backend.cp(path(dst)), result);
    for (const QString &name : after)
        QVERIFY2(QFileInfo::exists(path(name)), qPrintable(name));
    QVERIFY(!QFileInfo::exists(path("dir/sub/copy")));
    // mid(5) cuts off "copy/", which turns copy/sub/b.txt into dir/sub/b.txt, the source to
    // compare with. Names in "before" must therefore start with a folder of four letters.
    for (const QString &name : before)
        QCOMPARE(readFile(path(name)), result ? readFile(path("dir/" + name.mid(5))) : QByteArray("present"));
}

void TestLocalFileBackend::moveOnOneVolumeRenames()
{
    writeFile(path("dir/a.txt"), "a");
    writeFile(path("dir/sub/b.txt"), "b");
    writeFile(path("f.pdf"), "f");
    writeFile(path("f.Readme.md"), "F\n");
    // f.pdf has no cover, so this leftover must be removed by the move, or g.pdf would show a
    // foreign one.
    writeFile(path("g.cover.jpg"), "stale");

    LocalFileBackend folder(path("dir"), "/s/dir");
    QVERIFY(folder.mv(path("moved")));
    QCOMPARE(readFile(path("moved/sub/b.txt")), QByteArray("b"));
    QVERIFY(!QFileInfo::exists(path("dir")));

    LocalFileBackend file(path("f.pdf"), "/s/f.pdf");
    QVERIFY(file.mv(path("g.pdf")));
    QCOMPARE(readFile(path("g.pdf")), QByteArray("f"));
    QCOMPARE(readFile(path("g.Readme.md")), QByteArray("F\n"));
    QVERIFY(!QFileInfo::exists(path("f.pdf")));
    // This is where mv() and rename() part: a move takes the side files away from the old place, a
    // rename leaves them there.
    QVERIFY(!QFileInfo::exists(path("f.Readme.md")));
    QVERIFY(!QFileInfo::exists(path("g.cover.jpg")));
}

void TestLocalFileBackend::moveAcrossVolumes()
{
    QTemporaryDir other(QStringLiteral("/dev/shm/vantrel-test-XXXXXX"));
    struct stat here, there;
    // rename(2) fails between devices, so mv() has to copy and then delete; two different st_dev
    // values make sure that this path is taken. The order of the conditions matters, because the
    // two structures are filled only once both stat() calls have succeeded.
    if (!other.isValid() || ::stat(QFile::encodeName(m_dir->path()).constData(), &here) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 || here.st_dev == there.st_dev)
        QSKIP("no second volume to move to");
    writeFile(path("song.mp3"), "music");
    writeFile(path("song.Readme.md"), "Song\n");
    LocalFileBackend backend(path("song.mp3"), "/s/song.mp3");
    QVERIFY(backend.mv(other.path() + "/tune.mp3"));
    QCOMPARE(readFile(other.path() + "/tune.mp3"), QByteArray("music"));
    QCOMPARE(readFile(other.path() + "/tune.Readme.md"), QByteArray("Song\n"));
    QVERIFY(!QFileInfo::exists(path("song.mp3")));
    QVERIFY(!QFileInfo::exists(path("song.Readme.md")));
}

void TestLocalFileBackend::mkcol()
{
    LocalFileBackend fresh(path("new"), "/s/new");
    QVERIFY(fresh.mkcol());
    QVERIFY(QFileInfo(path("new")).isDir());
    // The same object is used again, so it must notice the folder it has just made and not answer
    // from an earlier look at the disk.
    QVERIFY(!fresh.mkcol());
    LocalFileBackend orphan(path("missing/new"), "/s/missing/new");
    // Missing parents are an error and are not created on the way.
    QVERIFY(!orphan.mkcol());
    QVERIFY(!QFileInfo::exists(path("missing")));
}

void TestLocalFileBackend::storageAndVolumeFigures()
{
    QDir().mkpath(path("music/rock"));
    writeFile(path("music/a.mp3"), "a");
    LocalFileBackend share(path("music"), "music");
    // The backend on "music" stands for the share itself, this one for a folder inside it. Both
    // lie on one volume and must report the same storage ID, which is Base64 text whose decoded
    // form begins with the host name.
    LocalFileBackend sub(path("music/rock"), "/music/rock/");
    QVERIFY(!share.storageID().isEmpty());
    QCOMPARE(sub.storageID(), share.storageID());
    QVERIFY(QByteArray::fromBase64(share.storageID().toLatin1()).startsWith(QHostInfo::localHostName().toUtf8()));

    const ResourceData shareRecord = share.genData(share.fileInfo());
    QVERIFY(shareRecord.contains("bytesTotal"));
    QVERIFY(shareRecord.value("bytesTotal").toLongLong() > 0);
    QVERIFY(ResourceRecord::wireTypeViolations(shareRecord).isEmpty());
    // The volume figures belong to the record of a share, not to a sub-folder's own record. When
    // the share is listed, however, its folder entries carry them, as checked for "rock" below.
    QVERIFY(!sub.genData(sub.fileInfo()).contains("bytesTotal"));
    const EntryData listing = share.getEntryData();
    QCOMPARE(listing.size(), 2);
    QCOMPARE(listing.value("rock").value("bytesTotal"), shareRecord.value("bytesTotal"));
    QVERIFY(listing.contains("rock") && listing.contains("a.mp3"));
}

void TestLocalFileBackend::recordOfMissingFile()
{
    LocalFileBackend backend(path("ghost.mp3"), "/s/ghost.mp3");
    const ResourceData record = backend.genData(backend.fileInfo());
    QCOMPARE(record.value("exists"), QVariant(false));
    QCOMPARE(record.value("parentExists"), QVariant(true));
    QCOMPARE(record.value("storageID").toString(), backend.storageID());
    // Values that a missing file cannot have are left out and not set to zero, so a reader must
    // test for the key. Title and type are still given, since both follow from the name.
    QVERIFY(!record.contains("size"));
    QVERIFY(!record.contains("lastModDate"));
    const QVariantHash attributes = record.value("customAttributes").toHash();
    QCOMPARE(attributes.value("title").toString(), QString("ghost.mp3"));
    QCOMPARE(attributes.value("description").toString(), QString("audio/mpeg"));
    QVERIFY(ResourceRecord::wireTypeViolations(record).isEmpty());
}

void TestLocalFileBackend::folderCountsVisibleEntries()
{
    writeFile(path("f/a"), "a");
    writeFile(path("f/b"), "b");
    QDir().mkpath(path("f/c"));
    writeFile(path("f/.hidden"), "h");
    LocalFileBackend backend(path("f"), "/s/f/");
    const ResourceData record = backend.genData(backend.fileInfo());
    // a, b and the folder c make 3; .hidden is not counted. The description calls them "3 files",
    // the folder included.
    QCOMPARE(record.value("nlink"), QVariant(3));
    QCOMPARE(record.value("contentType").toString(), QString("folder"));
    QCOMPARE(record.value("customAttributes").toHash().value("description").toString(), QString("3 files"));
    // The stored type is compared because toLongLong() would accept an int as well and hide the
    // difference.
    QCOMPARE(record.value("size").userType(), int(QMetaType::LongLong));
    QVERIFY(ResourceRecord::wireTypeViolations(record).isEmpty());
}

// The listing's read, write and run flags of each entry are those access(2)
// gives for its path, however the listing finds them.
void TestLocalFileBackend::listedAccessIsWhatAccessSays()
{
    writeFile(path("f/plain.txt"), "text");
    writeFile(path("f/empty.txt"), "");
    writeFile(path("f/script.sh"), "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(path("f/script.sh"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                            | QFileDevice::ExeOwner | QFileDevice::ReadOther));
    writeFile(path("f/locked.bin"), "locked");
    writeFile(path("f/private.bin"), "private");
    // Without a write bit this file is read-only for a normal owner, yet root may write it. The
    // expected flags are therefore asked from access(2) at run time and not written down as
    // constants.
    QVERIFY(QFile::setPermissions(path("f/private.bin"), QFileDevice::ReadOwner));
    QDir().mkpath(path("f/sub"));
    const Immutable locked(path("f/locked.bin"));
    // Without root the lock may not take hold, and the file is then checked like any other one.
    if (::geteuid() == 0)
        QVERIFY(locked.isSet());

    LocalFileBackend backend(path("f"), "/s/f/");
    const EntryData listing = backend.getEntryData();
    const QStringList names{"plain.txt", "empty.txt", "script.sh", "locked.bin", "private.bin", "sub"};
    QCOMPARE(listing.size(), names.size());
    for (const QString &name : names) {
        const QByteArray file = QFile::encodeName(path("f/" + name));
        // The item's own record, made from its path, says the same.
        LocalFileBackend own(path("f/" + name), "/s/f/" + name);
        // The same item is checked twice, as an entry of the folder's listing and as a record made
        // from its own path, because the two may find the flags in different ways.
        for (const ResourceData &record : {listing.value(name), own.genData(own.fileInfo())}) {
            QCOMPARE(record.value("isReadable").toBool(), ::access(file.constData(), R_OK) == 0);
            QCOMPARE(record.value("isWritable").toBool(), ::access(file.constData(), W_OK) == 0);
            QCOMPARE(record.value("isExecutable").toBool(), ::access(file.constData(), X_OK) == 0);
        }
    }
    // Reads as "if the lock is set, the file is not writable". This holds for root too, whom mode
    // bits alone would not stop.
    QVERIFY(!listing.value("locked.bin").value("isWritable").toBool() || !locked.isSet());
    // A .txt file serves as its own readme, so its title is its first line. With no content the
    // title stays empty and does not fall back to the file name.
    QCOMPARE(listing.value("empty.txt").value("customAttributes").toHash().value("title").toString(), QString());
}

void TestLocalFileBackend::noexecMountRunsNothing()
{
    // Only this thread's mounts change, and only for the test.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        QSKIP("a mount of its own needs root");
    // The recursive private setting above is needed because a new mount namespace can still share
    // mount events with the one it was copied from; without it the tmpfs would appear for the
    // whole system.
    const QString folder = path("noexec");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::mount("tmpfs", qPrintable(folder), "tmpfs", MS_NOEXEC, "size=1m") == 0);
    // Declared after the mount has succeeded, the guard also runs when a later check returns
    // early. Detaching works even if something still uses the mount, and it frees the folder for
    // deletion with the temporary tree.
    const auto unmount = qScopeGuard([&folder] { ::umount2(qPrintable(folder), MNT_DETACH); });
    writeFile(folder + "/script.sh", "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(folder + "/script.sh", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                             | QFileDevice::ExeOwner | QFileDevice::ExeOther));
    const QByteArray file = QFile::encodeName(folder + "/script.sh");
    // Confirms the setting first: the execute bits are on, yet the system refuses. Flags derived
    // from the mode bits would wrongly say true.
    QVERIFY(::access(file.constData(), X_OK) != 0);

    LocalFileBackend backend(folder, "/s/noexec/");
    QCOMPARE(backend.getEntryData().value("script.sh").value("isExecutable").toBool(), false);
    LocalFileBackend own(folder + "/script.sh", "/s/noexec/script.sh");
    QCOMPARE(own.genData(own.fileInfo()).value("isExecutable").toBool(), false);
}

// The pages and icons built into the program are read through Qt: the
// system knows nothing of their paths.
void TestLocalFileBackend::compiledInFilesAreReadable()
{
    // The ":/" prefix is Qt's resource system, so access(2) would find no such file and call it
    // unreadable.
    LocalFileBackend backend(":/compiledin/page.html", "/page.html");
    const ResourceData record = backend.genData(backend.fileInfo());
    QCOMPARE(record.value("exists").toBool(), true);
    QCOMPARE(record.value("isReadable").toBool(), true);
    QCOMPARE(record.value("isWritable").toBool(), false);
    QCOMPARE(record.value("isExecutable").toBool(), false);
    // This is the length of the built-in page in bytes and has to change with its content.
    QCOMPARE(record.value("size").toLongLong(), qlonglong(14));
}

void TestLocalFileBackend::readme_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("customTitle");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("customDescr");
    QTest::addColumn<bool>("longDescr");

    // The first line is the title and the row of "=" under it is dropped. The description ends
    // before "## Day one", and the text left out sets the long flag.
    QTest::newRow("heading, underline, text")
        << QByteArray("Holiday 2019\n============\nWe went to the sea.\n\n## Day one\nmore\n")
        << "Holiday 2019" << true << "We went to the sea." << true << true;
    QTest::newRow("empty file") << QByteArray() << "" << false << "" << false << false;
    // "=====" removes itself and "Line B", so "Line A" remains. The first line is exempt: "-----"
    // goes, but "Title" stays.
    QTest::newRow("underline removes the line before it")
        << QByteArray("Title\n-----\nLine A\nLine B\n=====\n") << "Title" << true << "Line A" << true << false;
    QTest::newRow("second line is never removed")
        << QByteArray("Title\nIntro\n======\n") << "Title" << true << "Intro" << true << false;
    QTest::newRow("three passes at most")
        << QByteArray("Title\nA\n\n\n\nB\n") << "Title" << true << "A" << true << true;
    // The "#" stays part of the title; it is not stripped.
    QTest::newRow("a heading ends the description")
        << QByteArray("# Title\nFirst\n# Next\nhidden\n") << "# Title" << true << "First" << true << true;
    // The custom flag is true although the description is empty, so it must not be taken as a sign
    // that there is text to show.
    QTest::newRow("blank second line only") << QByteArray("Title\n\n") << "Title" << true << "" << true << false;
    QTest::newRow("inner line ends stay")
        << QByteArray("T\nOne\nTwo\n") << "T" << true << "One\nTwo" << true << false;
}

void TestLocalFileBackend::readme()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, title);
    QFETCH(bool, customTitle);
    QFETCH(QString, description);
    QFETCH(bool, customDescr);
    QFETCH(bool, longDescr);
    writeFile(path("album/Readme.md"), text);
    LocalFileBackend backend(path("album"), "/s/album/");
    const QVariantHash attributes = backend.genCustomAttributes(backend.fileInfo(), -1);
    QCOMPARE(attributes.value("title").toString(), title);
    QCOMPARE(attributes.value("customtitle").toBool(), customTitle);
    QCOMPARE(attributes.value("description").toString(), description);
    QCOMPARE(attributes.value("customdescr").toBool(), customDescr);
    QCOMPARE(attributes.value("longdescr").toBool(), longDescr);
}

void TestLocalFileBackend::readmeIsReadOnlyAtItsHead()
{
    QByteArray text("Big\nSummary\n");
    // One line end separates "Summary" from the long run, so both belong to the same description
    // and nothing in the text ends it. Only the reading limit does, which is why the checks use a
    // prefix and an upper bound of 65536 characters.
    text.append(QByteArray(200 * 1024, 'x'));
    writeFile(path("big/Readme.md"), text);
    LocalFileBackend backend(path("big"), "/s/big/");
    const QVariantHash attributes = backend.genCustomAttributes(backend.fileInfo(), -1);
    QCOMPARE(attributes.value("title").toString(), QString("Big"));
    QVERIFY(attributes.value("description").toString().startsWith("Summary"));
    QVERIFY(attributes.value("description").toString().size() <= 64 * 1024);
    QCOMPARE(attributes.value("longdescr").toBool(), true);
}

void TestLocalFileBackend::coversAndSuffixes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("markdown");
    QTest::addColumn<QString>("coverImage");
    QTest::newRow("jpg") << "photo.jpg" << true << false << "photo.jpg";
    QTest::newRow("upper-case suffix") << "photo.JPG" << true << false << "photo.JPG";
    QTest::newRow("jpeg") << "b.jpeg" << true << false << "b.jpeg";
    QTest::newRow("svg") << "c.svg" << true << false << "c.svg";
    QTest::newRow("upper-case jpg") << "A.JPG" << true << false << "A.JPG";
    // Only a whole listed suffix counts, not a piece of one.
    QTest::newRow("end of a suffix: g") << "a.g" << false << false << "";
    QTest::newRow("end of a suffix: pg") << "a.pg" << false << false << "";
    QTest::newRow("start of a suffix: jp") << "a.jp" << false << false << "";
    // Searching for the suffix inside a comma-separated list would match this one, as it would "g"
    // or "jp" above.
    QTest::newRow("two suffixes: jpg,png") << "a.jpg,png" << false << false << "";
    QTest::newRow("no suffix") << "README" << false << false << "";
    QTest::newRow("txt is markdown") << "notes.txt" << false << true << "";
    QTest::newRow("upper-case md") << "NOTES.MD" << false << true << "";
    QTest::newRow("end of a suffix: t") << "a.t" << false << false << "";
    QTest::newRow("start of a suffix: m") << "a.m" << false << false << "";
}

void TestLocalFileBackend::coversAndSuffixes()
{
    QFETCH(QString, name);
    QFETCH(bool, image);
    QFETCH(bool, markdown);
    QFETCH(QString, coverImage);
    // Pictures get plain text too: image and markdown are decided by the name, not by the content.
    writeFile(path(name), "Line one\nLine two\n");
    LocalFileBackend backend(path(name), "/s/" + name);
    QCOMPARE(backend.isImage(), image);
    QCOMPARE(backend.isMarkdown(), markdown);
    const QVariantHash attributes = backend.genCustomAttributes(backend.fileInfo(), -1);
    // An empty coverImage in the table stands for "no cover". A picture names itself as its cover.
    QCOMPARE(attributes.value("cover").toBool(), !coverImage.isEmpty());
    QCOMPARE(attributes.value("coverImage").toString(), coverImage);
    if (markdown)
        QCOMPARE(attributes.value("title").toString(), QString("Line one"));
}

void TestLocalFileBackend::sideFilesOfAFile()
{
    writeFile(path("report.pdf"), "%PDF-1.4");
    writeFile(path("report.Readme.md"), "Annual report\nFigures of the year.\n");
    writeFile(path("report.cover.jpg"), "jpeg");
    LocalFileBackend backend(path("report.pdf"), "/s/report.pdf");
    const QVariantHash attributes = backend.genCustomAttributes(backend.fileInfo(), -1);
    QCOMPARE(attributes.value("title").toString(), QString("Annual report"));
    QCOMPARE(attributes.value("description").toString(), QString("Figures of the year."));
    QCOMPARE(attributes.value("cover").toBool(), true);
    QCOMPARE(attributes.value("preview").toBool(), true);
    // The cover is given as a bare file name without its folder.
    QCOMPARE(attributes.value("coverImage").toString(), QString("report.cover.jpg"));
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLocalFileBackend)
#include "tst_localfilebackend.moc"
