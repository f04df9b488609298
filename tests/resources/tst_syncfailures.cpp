#include "beneath.h"
#include "diskentry.h"
#include "filereplacement.h"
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
static Failing g_failing = Failing::Nothing;
// CopiedFolderSync: the folders at or below this path fail their syncs.
static QByteArray g_failingBelow;
static bool g_otherVolume = false;
// What the file system offers to a replacement: a swap of two names, hard
// links (as FAT has neither).
enum class Names { Swapped, Linked, Plain };
static Names g_names = Names::Swapped;

static bool below(int fd, const QByteArray &folder)
{
    char path[4096];
    const ssize_t size = ::readlink(qPrintable(QStringLiteral("/proc/self/fd/%1").arg(fd)), path, sizeof path);
    const QByteArray at(path, size > 0 ? int(size) : 0);
    return at == folder || at.startsWith(folder + '/');
}

extern "C" int fsync(int fd)
{
    struct stat st;
    bool fails = false;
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
    if (fails) {
        errno = EIO;
        return -1;
    }
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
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
    entries.sort();
    return entries;
}

Beneath::Entry entryAt(const QString &path)
{
    Beneath::Entry entry;
    Beneath::locate(QStringLiteral("/"), path, false, &entry);
    return entry;
}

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

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TstSyncFailures::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TstSyncFailures::cleanup()
{
    g_failing = Failing::Nothing;
    g_otherVolume = false;
    g_names = Names::Swapped;
    m_dir.reset();
}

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
    const QString source = m_dir->filePath(QStringLiteral("source.txt"));
    QVERIFY(QDir().mkpath(folder));
    writeFile(source, "new content");
    if (existing)
        writeFile(path, "old content");
    const QStringList before = tree(folder);

    g_failing = Failing(failing);
    g_names = Names(names);
    bool done = false;
    switch (Writer(writer)) {
    case Writer::Replacement: {
        FileReplacement replacement;
        QVERIFY(replacement.open(path, m_dir->path()));
        QVERIFY(replacement.write("new content"));
        done = replacement.commit();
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
    g_failing = Failing::Nothing;
    g_names = Names::Swapped;

    if (Failing(failing) == Failing::Nothing) {
        QVERIFY(done);
        QCOMPARE(tree(folder), QStringList{QStringLiteral("file.txt: new content")});
    } else {
        QVERIFY(!done);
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
    const QString item = from + (folder ? QStringLiteral("/item") : QStringLiteral("/item/inner/file.txt"));
    writeFile(from + QStringLiteral("/item/top.txt"), "top");
    writeFile(from + QStringLiteral("/item/inner/file.txt"), "inner");
    const QStringList source = tree(from);

    g_otherVolume = true;
    g_failing = Failing(failing);
    g_failingBelow = QFile::encodeName(QDir(to).canonicalPath()) + "/moved";
    const bool done = DiskEntry::move(entryAt(item), entryAt(to + QStringLiteral("/moved")));
    g_failing = Failing::Nothing;
    g_otherVolume = false;

    if (Failing(failing) != Failing::Nothing) {
        QVERIFY(!done);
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

QTEST_GUILESS_MAIN(TstSyncFailures)
#include "tst_syncfailures.moc"
