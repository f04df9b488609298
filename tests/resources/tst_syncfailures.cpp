/*
 * Tests what file replacements, moves and renames leave on disk when a sync fails, a rename would
 * cross volumes, or the file system lacks name swaps or hard links. The executable defines its own
 * fsync, renameat, renameat2 and linkat, which either fail with a chosen errno or pass the call on
 * to the C library. Static variables choose the failure: a test prepares its files, sets them,
 * runs one operation, resets them and only then checks. The checks compare listings of whole
 * folders, so leftovers show up as well as missing files.
 */
#include "beneath.h"
#include "diskentry.h"
#include "filereplacement.h"
#include "localfilebackend.h"
#include "privatefiles.h"
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Syncs of files or of folders can be made to fail as a dying disk would
// (EIO), and a move's first rename to say "another volume" (EXDEV): the code
// under test calls these, not libc's.
enum class Failing { Nothing, FileSync, FolderSync, CopiedFolderSync };
// Set only around the operation under test, so that preparing the files and reading them back work
// normally. cleanup() resets it too, because a failing check can leave the test function early.
static Failing g_failing = Failing::Nothing;
// CopiedFolderSync: the folders at or below this path fail their syncs.
static QByteArray g_failingBelow;
static bool g_otherVolume = false;
// What the file system offers to a replacement: a swap of two names, hard
// links (as FAT has neither).
enum class Names { Swapped, Linked, Plain };
// Each step takes something away: Swapped refuses nothing, Linked refuses the swap of two names,
// Plain refuses the swap and hard links.
static Names g_names = Names::Swapped;
// The folders synced, in order, while g_recordSyncs is set.
static bool g_recordSyncs = false;
// Failed syncs are in here as well: a folder is noted before it is decided whether its sync fails.
static QList<QByteArray> g_folderSyncs;

static QByteArray pathOf(int fd);

// The slash is added before comparing so that only whole names match: for /t/moved, /t/moved/inner
// is below it but /t/moved2 is not. The folder itself counts too.
static bool below(int fd, const QByteArray &folder)
{
    const QByteArray at = pathOf(fd);
    return at == folder || at.startsWith(folder + '/');
}

// Asks the kernel for the path behind a descriptor through /proc, which gives an absolute path
// with links resolved; paths compared with it must be canonical. readlink adds no terminating
// zero, so the length comes from its result, and a failure gives an empty array.
static QByteArray pathOf(int fd)
{
    char path[4096];
    const ssize_t size = ::readlink(qPrintable(QStringLiteral("/proc/self/fd/%1").arg(fd)), path, sizeof path);
    return QByteArray(path, size > 0 ? int(size) : 0);
}

// Takes the place of the C library's fsync for the code under test. The descriptor's type decides
// whether the chosen failure applies: FileSync hits regular files only, FolderSync any folder,
// CopiedFolderSync just the folders at or below g_failingBelow.
extern "C" int fsync(int fd)
{
    struct stat st;
    bool fails = false;
    if (g_recordSyncs && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        g_folderSyncs.append(pathOf(fd));
    if (g_failing != Failing::Nothing && ::fstat(fd, &st) == 0) {
        switch (g_failing) {
        case Failing::FileSync:
            fails = S_ISREG(st.st_mode);
            break;
        case Failing::FolderSync:
            fails = S_ISDIR(st.st_mode);
            break;
        case Failing::CopiedFolderSync:
            fails = S_ISDIR(st.st_mode) && below(fd, g_failingBelow);
            break;
        case Failing::Nothing:
            break;
        }
    }
    // A failure is reported the way the system call does it, with -1 and errno, and the real sync
    // is not run.
    if (fails) {
        errno = EIO;
        return -1;
    }
    using Real = int (*)(int);
    // RTLD_NEXT finds the next definition after this one, the C library's; calling fsync by name
    // here would call this function again. The lookup is done once, at the first call.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    // Names containing ".vantrel-" are let through. A move that was told "another volume" can thus
    // still rename such an entry into place, while a rename of the item under its own name is
    // refused.
    if (g_otherVolume && !std::strstr(oldpath, ".vantrel-")) {
        errno = EXDEV;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat"));
    return real(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags)
{
    // Only the exchange of two names is refused, with the error Linux gives when a file system
    // does not support a flag. Calls with other flags go on to the real function.
    if (g_names != Names::Swapped && (flags & RENAME_EXCHANGE)) {
        errno = EINVAL;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *, unsigned int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    if (g_names == Names::Plain) {
        // EPERM is what Linux reports for a file system without hard links.
        errno = EPERM;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "linkat"));
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace {

// Every entry below folder, as "path: content" for files and "path/" for folders.
QStringList tree(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        entries.append(QFileInfo(path).isDir() ? name + QLatin1Char('/') : name + QLatin1String(": ") + QString::fromUtf8(readFile(path)));
    }
    // Makes the result independent of directory order. The sort is case-sensitive, so expected
    // lists must put song.Readme.md before song.cover.jpg.
    entries.sort();
    return entries;
}

// Also used for targets that do not exist yet, such as the new name of a move. The result of
// locate is not looked at, so a bad path shows only in the operation that uses the entry.
Beneath::Entry entryAt(const QString &path)
{
    Beneath::Entry entry;
    Beneath::locate(QStringLiteral("/"), path, false, &entry);
    return entry;
}

// Everything other than Nothing and FileSync gets the folder's text, CopiedFolderSync included;
// the row that uses that value therefore has a name written by hand.
QString failingName(Failing failing)
{
    return failing == Failing::Nothing ? QStringLiteral("nothing fails")
           : failing == Failing::FileSync ? QStringLiteral("the file's sync fails")
                                          : QStringLiteral("the folder's sync fails");
}

} // namespace

// A replacement either lands whole and synced or reports the failure with
// the old file (or no file, where there was none) in place and nothing left
// beside it; a move to another volume keeps its source until its copy is
// synced, and a failed sync takes the copy away again.
class TstSyncFailures : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void replacementKeepsTheOldFile_data();
    void replacementKeepsTheOldFile();
    void moveKeepsTheSource_data();
    void moveKeepsTheSource();
    void renameAndMoveFinishTheirSideFiles_data();
    void renameAndMoveFinishTheirSideFiles();
    void mergeSyncsBothFolders_data();
    void mergeSyncsBothFolders();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TstSyncFailures::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Runs after failed tests too, so a check that returned early cannot pass its failure setting on
// to the next row.
void TstSyncFailures::cleanup()
{
    g_failing = Failing::Nothing;
    g_otherVolume = false;
    g_names = Names::Swapped;
    g_recordSyncs = false;
    g_folderSyncs.clear();
    m_dir.reset();
}

// The test tables carry these values as int, a type Qt Test knows without a metatype declaration,
// and the test functions cast them back.
enum class Writer { Replacement, PrivateFile, CopyOver };

void TstSyncFailures::replacementKeepsTheOldFile_data()
{
    QTest::addColumn<int>("writer");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<int>("failing");
    QTest::addColumn<int>("names");
    const struct {
        Writer writer;
        const char *name;
    } writers[] = {{Writer::Replacement, "an upload"}, {Writer::PrivateFile, "an identity file"},
                   {Writer::CopyOver, "a copy"}};
    // Gives 45 rows: 3 failures x 2 starting states x 3 kinds of names make 18 each for the upload
    // and the identity file, and 9 for the copy, which needs an existing target.
    for (const auto &writer : writers) {
        for (Failing failing : {Failing::Nothing, Failing::FileSync, Failing::FolderSync}) {
            for (bool existing : {true, false}) {
                // A copy replaces only what is there.
                if (writer.writer == Writer::CopyOver && !existing)
                    continue;
                for (Names names : {Names::Swapped, Names::Linked, Names::Plain}) {
                    QTest::addRow("%s, %s, %s%s", writer.name, existing ? "over a file" : "a new file",
                                  qPrintable(failingName(failing)),
                                  names == Names::Swapped  ? ""
                                  : names == Names::Linked ? ", no swap of names"
                                                           : ", no swap of names nor hard links")
                        << int(writer.writer) << existing << int(failing) << int(names);
                }
            }
        }
    }
}

void TstSyncFailures::replacementKeepsTheOldFile()
{
    QFETCH(int, writer);
    QFETCH(bool, existing);
    QFETCH(int, failing);
    QFETCH(int, names);
    const QString folder = m_dir->filePath(QStringLiteral("folder"));
    const QString path = folder + QStringLiteral("/file.txt");
    // Lies outside the folder that is compared, so the copy's source never appears in its listing.
    const QString source = m_dir->filePath(QStringLiteral("source.txt"));
    QVERIFY(QDir().mkpath(folder));
    writeFile(source, "new content");
    if (existing)
        writeFile(path, "old content");
    // Without an existing file this list is empty, and a failed write must then leave the folder
    // empty again, with no temporary file.
    const QStringList before = tree(folder);

    g_failing = Failing(failing);
    g_names = Names(names);
    bool done = false;
    switch (Writer(writer)) {
    // The braces end the replacement's life inside the case, so its destructor has run before the
    // folder is listed.
    case Writer::Replacement: {
        FileReplacement replacement;
        QVERIFY(replacement.open(path, m_dir->path()));
        QVERIFY(replacement.write("new content"));
        done = replacement.commit();
        // A refused commit has to say why. The text is read while the object still exists, as it
        // is gone after the case.
        if (!done)
            QVERIFY(!replacement.errorString().isEmpty());
        break;
    }
    case Writer::PrivateFile:
        done = PrivateFiles::writeFile(path, "new content");
        break;
    case Writer::CopyOver:
        done = DiskEntry::copy(entryAt(source), entryAt(path));
        break;
    }
    // Reset before the checks, whose failure would return at once.
    g_failing = Failing::Nothing;
    g_names = Names::Swapped;

    if (Failing(failing) == Failing::Nothing) {
        QVERIFY(done);
        QCOMPARE(tree(folder), QStringList{QStringLiteral("file.txt: new content")});
    } else {
        QVERIFY(!done);
        // Same names and same content as before: the old file is untouched and nothing lies beside
        // it.
        QCOMPARE(tree(folder), before);
    }
}

void TstSyncFailures::moveKeepsTheSource_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("failing");
    for (bool folder : {false, true}) {
        for (Failing failing : {Failing::Nothing, Failing::FileSync, Failing::FolderSync})
            QTest::addRow("%s, %s", folder ? "a folder" : "a file", qPrintable(failingName(failing)))
                << folder << int(failing);
    }
    // Its entries' names are the copy's own to sync, not the destination's.
    QTest::newRow("a folder, the copy's own sync fails") << true << int(Failing::CopiedFolderSync);
}

void TstSyncFailures::moveKeepsTheSource()
{
    QFETCH(bool, folder);
    QFETCH(int, failing);
    const QString from = m_dir->filePath(QStringLiteral("from"));
    const QString to = m_dir->filePath(QStringLiteral("to"));
    QVERIFY(QDir().mkpath(from + QStringLiteral("/item/inner")));
    QVERIFY(QDir().mkpath(to));
    // Either the whole folder or just the file deep inside it is moved; in the second case the
    // rest of "from" stays where it is.
    const QString item = from + (folder ? QStringLiteral("/item") : QStringLiteral("/item/inner/file.txt"));
    writeFile(from + QStringLiteral("/item/top.txt"), "top");
    writeFile(from + QStringLiteral("/item/inner/file.txt"), "inner");
    const QStringList source = tree(from);

    // With this set, a plain rename of the item fails with EXDEV, and the move has to copy it,
    // sync the copy and then remove the source.
    g_otherVolume = true;
    g_failing = Failing(failing);
    // The path must be canonical to match what /proc reports. "moved" does not exist yet and
    // canonicalPath() gives an empty string for a missing path, so the parent is resolved and the
    // name appended.
    g_failingBelow = QFile::encodeName(QDir(to).canonicalPath()) + "/moved";
    const bool done = DiskEntry::move(entryAt(item), entryAt(to + QStringLiteral("/moved")));
    g_failing = Failing::Nothing;
    g_otherVolume = false;

    if (Failing(failing) != Failing::Nothing) {
        QVERIFY(!done);
        // The source must be complete, a moved folder's inner entries included, and the
        // destination must not keep a partial copy.
        QCOMPARE(tree(from), source);
        QCOMPARE(tree(to), QStringList());
        return;
    }
    QVERIFY(done);
    QVERIFY(!QFileInfo::exists(item));
    const QStringList moved = folder ? QStringList{QStringLiteral("moved/"), QStringLiteral("moved/inner/"),
                                                   QStringLiteral("moved/inner/file.txt: inner"),
                                                   QStringLiteral("moved/top.txt: top")}
                                     : QStringList{QStringLiteral("moved: inner")};
    QCOMPARE(tree(to), moved);
}

enum class Operation { Rename, Move };

// Eight rows: two operations, with and without a failing folder sync, with and without a pointer
// for the answer.
void TstSyncFailures::renameAndMoveFinishTheirSideFiles_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("failing");
    QTest::addColumn<bool>("asked"); // the caller asks whether the disk confirmed it
    const struct {
        Operation operation;
        const char *name;
    } operations[] = {{Operation::Rename, "a rename"}, {Operation::Move, "a move"}};
    for (const auto &operation : operations) {
        for (Failing failing : {Failing::Nothing, Failing::FolderSync}) {
            for (bool asked : {true, false}) {
                QTest::addRow("%s, %s%s", operation.name, qPrintable(failingName(failing)),
                              asked ? "" : ", not asked")
                    << int(operation.operation) << int(failing) << asked;
            }
        }
    }
}

// Once the item has its new name, so have its readme and cover (moved with
// a move, copied by a rename), whatever the folders' syncs say after; only
// the answer tells them apart.
void TstSyncFailures::renameAndMoveFinishTheirSideFiles()
{
    QFETCH(int, operation);
    QFETCH(int, failing);
    QFETCH(bool, asked);
    const QString share = m_dir->filePath(QStringLiteral("share"));
    QVERIFY(QDir().mkpath(share + QStringLiteral("/from")));
    QVERIFY(QDir().mkpath(share + QStringLiteral("/to")));
    writeFile(share + QStringLiteral("/from/song.mp3"), "sound");
    writeFile(share + QStringLiteral("/from/song.Readme.md"), "# Song");
    writeFile(share + QStringLiteral("/from/song.cover.jpg"), "cover");
    // The rename changes the base name from song to tune, which the side files must follow; the
    // move keeps the name and changes the folder.
    const QString target = Operation(operation) == Operation::Rename ? share + QStringLiteral("/from/tune.mp3")
                                                                     : share + QStringLiteral("/to/song.mp3");

    LocalFileBackend backend(share + QStringLiteral("/from/song.mp3"), QStringLiteral("/s/from/song.mp3"));
    backend.setConfinementRoot(share);
    g_failing = Failing(failing);
    bool unsynced = false;
    bool done = false;
    if (Operation(operation) == Operation::Rename)
        done = backend.rename(target, share, asked ? &unsynced : nullptr);
    else
        done = backend.mv(target, share, asked ? &unsynced : nullptr);
    g_failing = Failing::Nothing;

    const bool fails = Failing(failing) != Failing::Nothing;
    // A failed sync after the new name is in place counts as success if the caller can be told
    // through the pointer, and as failure if not. With a failing sync, asked gives done = true and
    // unsynced = true; not asked gives done = false and leaves unsynced false.
    QCOMPARE(done, !fails || asked);
    QCOMPARE(unsynced, fails && asked);
    const QStringList moved = Operation(operation) == Operation::Rename
                                  // A rename copies them: the old names may be another's.
                                  ? QStringList{QStringLiteral("from/"), QStringLiteral("from/song.Readme.md: # Song"),
                                                QStringLiteral("from/song.cover.jpg: cover"),
                                                QStringLiteral("from/tune.Readme.md: # Song"),
                                                QStringLiteral("from/tune.cover.jpg: cover"),
                                                QStringLiteral("from/tune.mp3: sound"), QStringLiteral("to/")}
                                  : QStringList{QStringLiteral("from/"), QStringLiteral("to/"),
                                                QStringLiteral("to/song.Readme.md: # Song"),
                                                QStringLiteral("to/song.cover.jpg: cover"),
                                                QStringLiteral("to/song.mp3: sound")};
    // One expected tree for all outcomes of an operation: even when the call answers false, the
    // files are already under their new names.
    QCOMPARE(tree(share), moved);
}

void TstSyncFailures::mergeSyncsBothFolders_data()
{
    QTest::addColumn<int>("failing");
    for (Failing failing : {Failing::Nothing, Failing::FolderSync})
        QTest::addRow("%s", qPrintable(failingName(failing))) << int(failing);
}

// A folder moved onto one of its name merges into it: the folder it filled
// is synced once its entries are in, and the folder that held the source
// once the source is gone. A failed sync leaves nothing half in either.
void TstSyncFailures::mergeSyncsBothFolders()
{
    QFETCH(int, failing);
    const QString from = m_dir->filePath(QStringLiteral("from"));
    const QString to = m_dir->filePath(QStringLiteral("to"));
    // Both sides have an album with an inner folder, but no file name occurs twice, so the merge
    // has to go down a level and must keep all four files.
    writeFile(from + QStringLiteral("/album/one.txt"), "one");
    writeFile(from + QStringLiteral("/album/inner/two.txt"), "two");
    writeFile(to + QStringLiteral("/album/kept.txt"), "kept");
    writeFile(to + QStringLiteral("/album/inner/three.txt"), "three");

    g_failing = Failing(failing);
    // Switched on after the files are written, so that only the syncs of the move are recorded.
    g_recordSyncs = true;
    bool unsynced = false;
    const bool done = DiskEntry::move(entryAt(from + QStringLiteral("/album")), entryAt(to + QStringLiteral("/album")),
                                      &unsynced);
    g_recordSyncs = false;
    g_failing = Failing::Nothing;

    // The move succeeds in both rows because it is given a pointer for the sync's result; only
    // that flag differs.
    QVERIFY(done);
    QCOMPARE(unsynced, Failing(failing) != Failing::Nothing);
    QCOMPARE(tree(from), QStringList());
    QCOMPARE(tree(to), (QStringList{QStringLiteral("album/"), QStringLiteral("album/inner/"),
                                    QStringLiteral("album/inner/three.txt: three"),
                                    QStringLiteral("album/inner/two.txt: two"), QStringLiteral("album/kept.txt: kept"),
                                    QStringLiteral("album/one.txt: one")}));
    // Each folder filled before the one above it; the source's folder last,
    // after the source went.
    const QByteArray filledInner = QFile::encodeName(QDir(to).canonicalPath()) + "/album/inner";
    const QByteArray filled = QFile::encodeName(QDir(to).canonicalPath()) + "/album";
    // "from" itself is still there, emptied of its album, so its path can be resolved after the
    // move.
    const QByteArray left = QFile::encodeName(QDir(from).canonicalPath());
    const QByteArray leftAlbum = left + "/album";
    // The inner folder is filled first, then from/album is synced since its inner folder has left
    // it; to/album follows, and "from" comes last, after losing album. The comparison is exact, so
    // a missing, repeated or reordered sync fails. It holds for failing syncs too, which must not
    // cut the sequence short.
    QCOMPARE(g_folderSyncs, (QList<QByteArray>{filledInner, leftAlbum, filled, left}));
}

QTEST_GUILESS_MAIN(TstSyncFailures)
#include "tst_syncfailures.moc"
