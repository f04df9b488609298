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
enum class Failing { Nothing, FileSync, FolderSync };
static Failing g_failing = Failing::Nothing;
static bool g_otherVolume = false;

extern "C" int fsync(int fd)
{
    struct stat st;
    if (g_failing != Failing::Nothing && ::fstat(fd, &st) == 0
        && (g_failing == Failing::FolderSync ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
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
    m_dir.reset();
}

enum class Writer { Replacement, PrivateFile, CopyOver };

void TstSyncFailures::replacementKeepsTheOldFile_data()
{
    QTest::addColumn<int>("writer");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<int>("failing");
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
                QTest::addRow("%s, %s, %s", writer.name, existing ? "over a file" : "a new file",
                              qPrintable(failingName(failing)))
                    << int(writer.writer) << existing << int(failing);
            }
        }
    }
}

void TstSyncFailures::replacementKeepsTheOldFile()
{
    QFETCH(int, writer);
    QFETCH(bool, existing);
    QFETCH(int, failing);
    const QString folder = m_dir->filePath(QStringLiteral("folder"));
    const QString path = folder + QStringLiteral("/file.txt");
    const QString source = m_dir->filePath(QStringLiteral("source.txt"));
    QVERIFY(QDir().mkpath(folder));
    writeFile(source, "new content");
    if (existing)
        writeFile(path, "old content");
    const QStringList before = tree(folder);

    g_failing = Failing(failing);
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
