/*
 * Checks that DiskEntry and Beneath keep every path below a share's folder and lose no data when
 * copying, moving, renaming or removing. Each test gets a new temporary folder with share and
 * outside side by side, plus links that stay in the share or lead out of it. Helpers turn a
 * relative name into a path or a Beneath::Entry, and the tests then look at the disk and often at
 * errno. The renameat and renameat2 defined here stand before libc's and read g_renameError, which
 * a test sets just before an operation and clears again before it checks the result.
 */
#include "beneath.h"
#include "diskentry.h"
#include "localfilebackend.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Renames can be made to fail with a chosen error, as another volume (EXDEV)
// or a refusal (EPERM) would: the code under test calls these, not libc's.
// A copy's own temporary files still land.
static int g_renameError = 0;

// Looks at the old path only: a copy that renames its temporary file into place passes, while a
// rename of the entry itself fails.
static bool injected(const char *oldpath)
{
    return g_renameError && !std::strstr(oldpath, ".vantrel-");
}

// A definition in the executable is found before the one in libc, so calls by name end up here.
// Like the real call, it reports failure with -1 and errno.
extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    if (injected(oldpath)) {
        errno = g_renameError;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *);
    // RTLD_NEXT finds the next definition after this one; calling renameat by name would recurse
    // for ever. The lookup runs once, on the first call that is let through.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat"));
    return real(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags)
{
    if (injected(oldpath)) {
        errno = g_renameError;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *, unsigned int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
    // The flags go through unchanged, so a request not to replace the target still holds when no
    // error is injected.
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace {

// Temporary files of a copy are only allowed while it runs.
QStringList leftovers(const QString &folder)
{
    QStringList names;
    // Hidden also lists names that start with a dot, and System lists pipes and broken links.
    // Linked folders are not entered, so a link to outside adds nothing.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.contains(QLatin1String(".vantrel-")))
            names.append(name);
    }
    return names;
}

// readlink writes no terminator, so the length decides where the target ends. Two paths that are
// not links both give "<no link>" and compare equal: check isLink first.
QByteArray linkTarget(const QString &path)
{
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return length < 0 ? QByteArray("<no link>") : QByteArray(buffer, int(length));
}

// lstat looks at the link itself, so a link whose target is gone still counts.
bool isLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

class TestDiskEntry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void openStaysBeneath_data();
    void openStaysBeneath();
    void lastLinkCanBeRefused();
    void specialFilesAreNotRead();

    void copyKeepsLinksAsLinks();
    void copyOnAFullDiskKeepsTheTarget();
    void aliasesAreOneEntry_data();
    void aliasesAreOneEntry();
    void renameNeverReplaces();
    void moveCopiesOnlyAcrossVolumes();
    void failedMoveLeavesNoSecondTree();
    void removeTreeTakesLinksNotTargets();

private:
    // Without an argument this is the share's root, with no slash at the end.
    QString share(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir->path() + "/share" : m_dir->path() + "/share/" + relative;
    }
    QString outside(const QString &relative) const { return m_dir->path() + "/outside/" + relative; }
    // The last component is not followed, so a link is handled as the link and a new name can
    // serve as a target. A failure is only warned about; the caller's own check has to catch it.
    Beneath::Entry entry(const QString &relative) const
    {
        Beneath::Entry place;
        if (!Beneath::locate(share(), share(relative), false, &place))
            qWarning() << "no place for" << relative << errno;
        return place;
    }
    // The target is stored as given: a relative one counts from the link's folder, and it need not
    // exist.
    void link(const QString &target, const QString &relative) const
    {
        QVERIFY(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(share(relative)).constData()) == 0);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestDiskEntry::init()
{
    g_renameError = 0;
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    writeFile(share("real.txt"), "inside");
    writeFile(share("sub/g.txt"), "below");
    writeFile(outside("secret.txt"), "OUTSIDE");
    writeFile(outside("dir/f"), "OUTSIDE");
    link("real.txt", "inlink");
    link(share("real.txt"), "abslink");
    link("sub", "dirlink");
    link(outside("secret.txt"), "outlink");
    link("../outside/secret.txt", "uplink");
    link(outside("dir"), "outdir");
    // From share this goes into sub, up to share, up to the temporary folder and then into
    // outside. The first ".." is harmless; the second one leaves the share.
    link("sub/../../outside/secret.txt", "climblink");
}

// A failed check returns from the test at once, perhaps with an error still injected. Clearing it
// here keeps it away from whatever runs next.
void TestDiskEntry::cleanup()
{
    g_renameError = 0;
}

// Empty content means that the open has to fail; no file here is really empty.
void TestDiskEntry::openStaysBeneath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("plain file") << "real.txt" << QByteArray("inside");
    QTest::newRow("file below") << "sub/g.txt" << QByteArray("below");
    QTest::newRow("climbing back in") << "sub/../real.txt" << QByteArray("inside");
    QTest::newRow("relative link inside") << "inlink" << QByteArray("inside");
    QTest::newRow("absolute link inside") << "abslink" << QByteArray("inside");
    QTest::newRow("through a linked folder") << "dirlink/g.txt" << QByteArray("below");
    QTest::newRow("absolute link out") << "outlink" << QByteArray();
    QTest::newRow("relative link out") << "uplink" << QByteArray();
    QTest::newRow("link that climbs out") << "climblink" << QByteArray();
    QTest::newRow("through a folder link out") << "outdir/f" << QByteArray();
    QTest::newRow("climbing out by name") << "../outside/secret.txt" << QByteArray();
    QTest::newRow("missing") << "none.txt" << QByteArray();
}

void TestDiskEntry::openStaysBeneath()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    const Beneath::Descriptor fd = Beneath::openRegular(share(), share(path));
    QCOMPARE(fd.isValid(), !content.isEmpty());
    if (fd.isValid()) {
        char buffer[64];
        const ssize_t length = ::read(fd.get(), buffer, sizeof buffer);
        QCOMPARE(QByteArray(buffer, int(length)), content);
    }
    Beneath::Entry place;
    // "none.txt" is left out because it does not lead out of the share: it only does not exist.
    if (content.isEmpty() && path != "none.txt")
        QVERIFY(!Beneath::locate(share(), share(path), true, &place));
}

void TestDiskEntry::lastLinkCanBeRefused()
{
    QVERIFY(!Beneath::open(share(), share("inlink"), O_RDONLY | O_NOFOLLOW).isValid());
    QCOMPARE(errno, ELOOP);
    // O_NOFOLLOW concerns the last component only, so dirlink in the middle of the path is still
    // followed.
    QVERIFY(Beneath::open(share(), share("dirlink/g.txt"), O_RDONLY | O_NOFOLLOW).isValid());
}

void TestDiskEntry::specialFilesAreNotRead()
{
    QVERIFY(::mkfifo(QFile::encodeName(share("pipe")).constData(), 0600) == 0);
    // Would block for ever without a writer if it were opened for reading.
    QVERIFY(!Beneath::openRegular(share(), share("pipe")).isValid());
    QCOMPARE(errno, EINVAL);
    LocalFileBackend backend(share("pipe"), "/s/pipe");
    backend.setConfinementRoot(share());
    QVERIFY(!backend.open(QIODevice::ReadOnly));
    // Opening a pipe for writing can block too, as long as nobody reads from it.
    QVERIFY(!backend.open(QIODevice::WriteOnly));
    QVERIFY(!DiskEntry::copy(entry("pipe"), entry("pipe copy")));
    QVERIFY(!QFileInfo::exists(share("pipe copy")));
}

void TestDiskEntry::copyKeepsLinksAsLinks()
{
    // Merged onto a folder that is there already, as a move to another
    // volume or a copy onto an existing folder does.
    QDir().mkpath(share("copy"));
    writeFile(share("copy/kept.txt"), "kept");
    QVERIFY(QDir().mkpath(share("tree")));
    QVERIFY(QFile::rename(share("outdir"), share("tree/outdir")));
    QVERIFY(QFile::rename(share("outlink"), share("tree/outlink")));
    // inlink names "real.txt" relative to its own folder, so inside tree it leads nowhere. Copying
    // it must not depend on its target.
    QVERIFY(QFile::rename(share("inlink"), share("tree/inlink")));
    writeFile(share("tree/plain.txt"), "plain");

    QVERIFY(DiskEntry::copy(entry("tree"), entry("copy")));
    QCOMPARE(readFile(share("copy/kept.txt")), QByteArray("kept"));
    QCOMPARE(readFile(share("copy/plain.txt")), QByteArray("plain"));
    for (const char *name : {"outdir", "outlink", "inlink"}) {
        QVERIFY2(isLink(share("copy/") + name), name);
        QCOMPARE(linkTarget(share("copy/") + name), linkTarget(share("tree/") + name));
    }
    // Through a copied link, copy/outdir/f does exist, in the outside folder. Only a real folder
    // holding f would be wrong.
    QVERIFY(!QFileInfo::exists(share("copy/outdir/f")) || isLink(share("copy/outdir")));
    QCOMPARE(leftovers(share()), QStringList());
}

void TestDiskEntry::copyOnAFullDiskKeepsTheTarget()
{
    writeFile(share("big.bin"), patternBytes(256 * 1024));
    writeFile(share("sub/big.bin"), "the old file");
    // A file-size limit fails writes as a full disk does.
    struct rlimit old;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
    // By default the signal sent at the limit ends the process. Ignored, it leaves the write to
    // fail with an error that the copy can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit drops, so the process may raise it again. At 64 KiB, the 256 KiB file
    // breaks off after a quarter.
    small.rlim_cur = 64 * 1024;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    // Both results are kept until the old limit is back. A check that returned earlier would leave
    // the limit in force for the tests after it.
    const bool copied = DiskEntry::copy(entry("big.bin"), entry("sub/big.bin"));
    const bool fresh = DiskEntry::copy(entry("big.bin"), entry("sub/new.bin"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(!copied);
    QVERIFY(!fresh);
    // The old content survives only if the copy does not write into the target before it is
    // complete.
    QCOMPARE(readFile(share("sub/big.bin")), QByteArray("the old file"));
    QVERIFY(!QFileInfo::exists(share("sub/new.bin")));
    QCOMPARE(leftovers(share()), QStringList());
}

void TestDiskEntry::aliasesAreOneEntry_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("target");

    // "alias" is a second share over the same folder.
    for (const char *operation : {"copy", "move", "rename"}) {
        // POSIX rename reports success and does nothing when both names are links to one file;
        // here that has to count as a failure.
        QTest::addRow("%s: hard link", operation) << operation << "hard.txt";
        QTest::addRow("%s: the file through another share", operation) << operation << "alias/real.txt";
        QTest::addRow("%s: folder below itself through another share", operation) << operation << "alias/sub/sub";
        QTest::addRow("%s: folder onto itself through a link", operation) << operation << "dirlink";
    }
}

void TestDiskEntry::aliasesAreOneEntry()
{
    QFETCH(QString, operation);
    QFETCH(QString, target);
    QVERIFY(::link(QFile::encodeName(share("real.txt")).constData(), QFile::encodeName(share("hard.txt")).constData())
            == 0);
    const QString alias = m_dir->path() + "/alias";
    QVERIFY(QFile::link(share(), alias));
    const bool folder = target.startsWith("alias/sub") || target == "dirlink";
    const QString from = folder ? "sub" : "real.txt";

    Beneath::Entry source = entry(from);
    Beneath::Entry destination;
    // Followed, dirlink leads to sub itself, the source. Unfollowed, the destination would be the
    // link, which is another entry.
    const bool followLast = target == "dirlink";
    const bool throughAlias = target.startsWith("alias");
    // The root has to match the path: alias for targets that go through it, share for the others,
    // although both are one folder on disk.
    QVERIFY(Beneath::locate(throughAlias ? alias : share(),
                            m_dir->path() + "/" + (throughAlias ? target : "share/" + target), followLast,
                            &destination));
    // Starts as true, so only an operation that reports failure passes.
    bool done = true;
    if (operation == "copy")
        done = DiskEntry::copy(source, destination);
    else if (operation == "move")
        done = DiskEntry::move(source, destination);
    else
        done = DiskEntry::renameNoReplace(source, destination);
    QVERIFY(!done);
    QCOMPARE(readFile(share("real.txt")), QByteArray("inside"));
    QCOMPARE(readFile(share("sub/g.txt")), QByteArray("below"));
    QVERIFY(!QFileInfo::exists(share("sub/sub")));
}

void TestDiskEntry::renameNeverReplaces()
{
    writeFile(share("other.txt"), "other");
    QVERIFY(!DiskEntry::renameNoReplace(entry("real.txt"), entry("other.txt")));
    QCOMPARE(errno, EEXIST);
    QVERIFY(!DiskEntry::renameNoReplace(entry("sub"), entry("other.txt")));
    QCOMPARE(readFile(share("real.txt")), QByteArray("inside"));
    QCOMPARE(readFile(share("other.txt")), QByteArray("other"));
    QVERIFY(DiskEntry::renameNoReplace(entry("real.txt"), entry("new.txt")));
    QCOMPARE(readFile(share("new.txt")), QByteArray("inside"));
    QVERIFY(!QFileInfo::exists(share("real.txt")));
}

void TestDiskEntry::moveCopiesOnlyAcrossVolumes()
{
    // Refused by the volume for another reason: nothing is copied instead.
    g_renameError = EPERM;
    QVERIFY(!DiskEntry::move(entry("sub"), entry("moved")));
    QVERIFY(!DiskEntry::renameNoReplace(entry("real.txt"), entry("renamed.txt")));
    g_renameError = 0;
    QVERIFY(!QFileInfo::exists(share("moved")));
    QVERIFY(!QFileInfo::exists(share("renamed.txt")));
    QCOMPARE(readFile(share("sub/g.txt")), QByteArray("below"));

    // Another volume: copied, then the source goes.
    g_renameError = EXDEV;
    // The result is stored so that the error is lifted before a check can return.
    const bool moved = DiskEntry::move(entry("sub"), entry("moved"));
    g_renameError = 0;
    QVERIFY(moved);
    QCOMPARE(readFile(share("moved/g.txt")), QByteArray("below"));
    QVERIFY(!QFileInfo::exists(share("sub")));
}

void TestDiskEntry::failedMoveLeavesNoSecondTree()
{
    writeFile(share("sub/a.txt"), "a");
    // A pipe cannot be copied, so it makes the move fail at some point within the folder.
    QVERIFY(::mkfifo(QFile::encodeName(share("sub/z-pipe")).constData(), 0600) == 0);
    QDir().mkpath(share("dest"));
    writeFile(share("dest/present.txt"), "present");
    g_renameError = EXDEV;
    const bool fresh = DiskEntry::move(entry("sub"), entry("moved"));
    g_renameError = 0;
    QVERIFY(!fresh);
    QVERIFY(!QFileInfo::exists(share("moved")));
    QCOMPARE(readFile(share("sub/g.txt")), QByteArray("below"));
    QCOMPARE(readFile(share("sub/a.txt")), QByteArray("a"));

    // Merged entry by entry: each file is in one of the two places, never both.
    g_renameError = EXDEV;
    const bool merged = DiskEntry::move(entry("sub"), entry("dest"));
    g_renameError = 0;
    QVERIFY(!merged);
    // Of two bools, != is true when exactly one is set. Which files were moved before the pipe
    // stopped it may depend on the listing order, so either place is accepted.
    for (const char *name : {"g.txt", "a.txt"})
        QVERIFY2(QFileInfo::exists(share("sub/") + name) != QFileInfo::exists(share("dest/") + name), name);
    QVERIFY(QFileInfo::exists(share("sub/z-pipe")));
    QCOMPARE(readFile(share("dest/present.txt")), QByteArray("present"));
    QCOMPARE(leftovers(share()), QStringList());
}

void TestDiskEntry::removeTreeTakesLinksNotTargets()
{
    QDir().mkpath(share("gone/deeper"));
    QVERIFY(QFile::rename(share("outdir"), share("gone/outdir")));
    QVERIFY(QFile::rename(share("outlink"), share("gone/deeper/outlink")));
    // Kept in a variable because removeTree gets only the bare descriptor of the parent folder,
    // which has to stay open during the call.
    const Beneath::Entry place = entry("gone");
    QVERIFY(DiskEntry::removeTree(place.folder.get(), place.name));
    QVERIFY(!QFileInfo::exists(share("gone")));
    QCOMPARE(readFile(outside("secret.txt")), QByteArray("OUTSIDE"));
    QCOMPARE(readFile(outside("dir/f")), QByteArray("OUTSIDE"));
}

QTEST_GUILESS_MAIN(TestDiskEntry)
#include "tst_diskentry.moc"
