#include "crcollector.h"
#include "localresource.h"
#include "deeppaths.h"
#include "openatstandin.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Looks at side files (a readme or cover beside a file), by name.
std::atomic<int> g_sideLooks{0};
// Opens of text files, which are their own readmes.
std::atomic<int> g_textOpens{0};

// Compares only the tail of the name, so a bare name and a longer path both count. The length test
// has to come first: it keeps name + length - size from pointing before the string. For
// "song.cover.jpg" the length 14 less the tail's 10 gives offset 4, where ".cover.jpg" starts.
void countSide(const char *name)
{
    const size_t length = std::strlen(name);
    const auto endsWith = [name, length](const char *tail) {
        const size_t size = std::strlen(tail);
        return length >= size && std::strcmp(name + length - size, tail) == 0;
    };
    if (endsWith(".Readme.md") || endsWith(".cover.jpg"))
        ++g_sideLooks;
}

} // namespace

// A descriptor opened with O_PATH cannot read contents, so such an open is not counted as reading
// a text. Side files count whatever the flags are.
void openatSeen(const char *name, int flags)
{
    countSide(name);
    const size_t length = std::strlen(name);
    if (!(flags & O_PATH) && length >= 4 && std::strcmp(name + length - 4, ".txt") == 0)
        ++g_textOpens;
}

// The C library's name of fstatat, stood in for below. With 64-bit offsets
// (and on 32-bit targets 64-bit times) the headers bind fstatat to another
// symbol, so the definition below defines that; the plain name is the old
// call, which on a 32-bit target fills the old struct stat.
#if defined(__USE_TIME_BITS64)
constexpr char kRealFstatat[] = "__fstatat64_time64";
#elif defined(__USE_FILE_OFFSET64)
constexpr char kRealFstatat[] = "fstatat64";
#else
constexpr char kRealFstatat[] = "fstatat";
#endif

// Counts the name and passes the call on with the same arguments and result, so the code under
// test still sees the real file system. C linkage keeps the symbol name unmangled, without which
// calls would not resolve to this definition.
extern "C" int fstatat(int folder, const char *name, struct stat *st, int flags)
{
    countSide(name);
    using Real = int (*)(int, const char *, struct stat *, int);
    // RTLD_NEXT searches the objects after this one and so finds the library's function. An
    // ordinary lookup of the name could return this very definition and recurse without end. The
    // static local is looked up once, even with several threads calling.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, kRealFstatat));
    return real(folder, name, st, flags);
}

namespace {

// Sets a file's modification time, so a rewrite can keep or change it.
void setModified(const QString &path, time_t when)
{
    // utime works in whole seconds, so the fraction of a second the file's time had is lost. The
    // access time is set along with it.
    struct utimbuf times{when, when};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Puts a file's modification time back to the nanosecond: only its change
// time tells the rewrite.
void setModifiedExactly(const QString &path, const struct timespec &when)
{
    const struct timespec times[2] = {when, when};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Keeps the nanoseconds, so that setModifiedExactly can put the same time back. A file that cannot
// be looked up gives a zero time.
struct timespec modifiedAt(const QString &path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return st.st_mtim;
}

// The listed "name: title / description" of every entry of folder, sorted.
QStringList listedTexts(LocalResource *share, const QString &folder)
{
    // Each call lists through a new clone, which is gone when the call returns. Anything
    // remembered from one call to the next is therefore kept outside the clone.
    std::unique_ptr<CloudResource> clone(share->getChildClone({folder}, QString(), false));
    if (!clone)
        return {};
    clone->entryList();
    QStringList shown;
    const EntryData entries = clone->getEntryData();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QVariantHash attributes = it.value().value("customAttributes").toHash();
        shown << it.key() + ": " + attributes.value("title").toString() + " / "
                     + attributes.value("description").toString();
    }
    // Sorting frees the expected lists from the order in which the entries are iterated.
    shown.sort();
    return shown;
}

} // namespace

// Files and cached nodes do not carry over from one test to the next, as init and cleanup run
// around each. The two counters are global and do carry over, so a test that reads one sets it to
// zero first.
class TestLocalResource : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void walkCreatesOnlyWhenAsked();
    void emptyWalkRefreshesStaleNode();
    void clonesAreNewAndListed();
    void cloneIdentityAndQuery();
    void cloneCopiesCachedSubtree();
    void cloneWalksViaOrigin();
    void listingDropsAndKeeps();
    void symbolicLinkKeepsExisting();
    void partialRecordsKeepFields();
    void recordKeysAndTypes();
    // A file rewritten within its time's resolution, or set back to it.
    void etagFollowsTheFileAtOneTime_data();
    void etagFollowsTheFileAtOneTime();
    void downloadLooksAtNoSideFile();
    void protectedNodesStay();
    void refreshOfCloneReloadsOrigin();
    void refreshReadsOnlyWhenChanged();
    void writeThroughClone();
    void positionedReads();
    void treePaths_data();
    void treePaths();
    void counts();
    void cacheSizeGivesUpOnBusyLock();
    void unpublishWithoutDatabase();
    void deletingClonesAndChildren();
    void collector();
    void sharesMayGoWhileClonesLive();
    void copyBetweenFolders();
    void deepWalksNeedNoDeepStack_data();
    void deepWalksNeedNoDeepStack();
    void missingNamesAreNotCached();
    void missingNameAppearsOnceCreated_data();
    void missingNameAppearsOnceCreated();
    void cacheStaysWithinItsBound();
    void bigListingsAreWhole();
    void listingsReadOnlyChangedTexts_data();
    void listingsReadOnlyChangedTexts();
    void longTextsAreReadAtEveryListing();

private:
    QString path(const QString &relative) const { return m_dir->path() + "/share/" + relative; }
    // Held by pointer so that init can put a new folder in its place for each test; destroying it
    // removes the files.
    std::unique_ptr<QTemporaryDir> m_dir;
    LocalResource *m_share = nullptr;
};

void TestLocalResource::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    writeFile(path("a.txt"), "alpha");
    writeFile(path("b.txt"), "bravo");
    writeFile(path("sub/c.txt"), "charlie");
    m_share = new LocalResource(m_dir->path() + "/share", "share", QString(), false, nullptr);
}

void TestLocalResource::cleanup()
{
    // The share is given back through release and not deleted, since clones made from it may
    // outlive it, as sharesMayGoWhileClonesLive has them do.
    LocalResource::release(m_share);
    m_share = nullptr;
    m_dir.reset();
}

// The second argument of getChild says whether the walk may add nodes. With false it finds only
// what is cached already; with true it also adds names that are on disk. The count is 1 for sub
// alone and becomes 2 once sub/nothing exists and is asked for with true.
void TestLocalResource::walkCreatesOnlyWhenAsked()
{
    QVERIFY(m_share->getChild({"sub"}, true));
    QVERIFY(!m_share->getChild({"sub", "nothing"}, false));
    QCOMPARE(m_share->childCount(), 1);

    // A name that is not on disk is never cached, even when asked to.
    QVERIFY(!m_share->getChild({"sub", "nothing"}, true));
    QCOMPARE(m_share->childCount(), 1);

    writeFile(path("sub/nothing"), "now there");
    CloudResource *made = m_share->getChild({"sub", "nothing"}, true);
    QVERIFY(made);
    QVERIFY(made->exists());
    QVERIFY(!made->isCopy());
    QCOMPARE(m_share->childCount(), 2);
    // Getting the same pointer with creation off shows that the node was kept in the tree and not
    // made just for the caller.
    QCOMPARE(m_share->getChild({"sub", "nothing"}, false), made);
    QCOMPARE(made->path(), QString("/share/sub/nothing"));
}

// An empty list of names leads to the node itself. Even with creation off, the walk brings an
// outdated node up to date on the way.
void TestLocalResource::emptyWalkRefreshesStaleNode()
{
    auto *sub = static_cast<LocalResource *>(m_share->getChild({"sub"}, true));
    QVERIFY(sub->isActual());
    sub->setOutdated();
    QCOMPARE(sub->getChild({}, false), sub);
    QVERIFY(sub->isActual());
}

void TestLocalResource::clonesAreNewAndListed()
{
    std::unique_ptr<CloudResource> first(m_share->getChildClone({"a.txt"}, QString(), false));
    std::unique_ptr<CloudResource> second(m_share->getChildClone({"a.txt"}, QString(), false));
    QVERIFY(first && second && first != second);
    QVERIFY(first->isCopy() && second->isCopy());
    QCOMPARE(m_share->childCount(), 2); // listed with the folder: a.txt is not cached
    first.reset();
    QCOMPARE(m_share->childCount(), 1);

    // One clone is left at this point. Caching b.txt makes two and cloning it makes three, as
    // childCount also counts the clones below a cached child.
    m_share->getChild({"b.txt"}, true);
    std::unique_ptr<CloudResource> cached(m_share->getChildClone({"b.txt"}, QString(), false));
    QCOMPARE(m_share->childCount(), 3); // b.txt cached, with one clone of its own
}

void TestLocalResource::cloneIdentityAndQuery()
{
    const QString query = "resize&width=100&height=100";
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"a.txt"}, query, false));
    QVERIFY(clone->isCopy());
    QVERIFY(clone->exists());
    QCOMPARE(clone->size(), qint64(5));
    QCOMPARE(static_cast<LocalResource *>(clone.get())->getQuery(), query);

    std::unique_ptr<CloudResource> ofShare(m_share->getChildClone({}, query, false));
    // The ID of a clone is its origin's ID, then "_copy_", then the query, so clones for different
    // queries have different IDs.
    QCOMPARE(ofShare->GetID(), m_share->GetID() + "_copy_" + query);
    QVERIFY(ofShare->url(QUrl("http://box:8080")).toString().endsWith("/share/?" + query));

    // A query is enough to make a node a copy, even when it is built directly and has no origin.
    LocalResource direct(path("a.txt"), "a.txt", "x=1", false, nullptr);
    QVERIFY(direct.isCopy());
}

void TestLocalResource::cloneCopiesCachedSubtree()
{
    m_share->getChild({"a.txt"}, true);
    m_share->getChild({"sub", "c.txt"}, true);
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({}, QString(), false));
    auto *local = static_cast<LocalResource *>(clone.get());
    QCOMPARE(local->childCount(), 2 + 1); // a.txt, sub and sub's c.txt as inner clones
    // Creation is off, so the node can only come from the subtree copied into the clone. Copying
    // just the first level would lose c.txt here.
    CloudResource *inner = clone->getChild({"sub", "c.txt"}, false);
    QVERIFY(inner && inner->isCopy());
    QCOMPARE(inner->size(), qint64(7));
    QVERIFY(inner != m_share->getChild({"sub", "c.txt"}, false));
}

// The last argument of getChildClone picks the base when a clone is cloned. With true it is the
// origin, so the new ID is sub's ID with one "_copy_". With false it is the clone itself, whose ID
// already ends that way, so a second "_copy_" follows.
void TestLocalResource::cloneWalksViaOrigin()
{
    auto *sub = static_cast<LocalResource *>(m_share->getChild({"sub"}, true));
    std::unique_ptr<CloudResource> clone(sub->getChildClone({}, QString(), false));
    std::unique_ptr<CloudResource> viaOrigin(clone->getChildClone({}, QString(), true));
    std::unique_ptr<CloudResource> ofClone(clone->getChildClone({}, QString(), false));
    QCOMPARE(viaOrigin->GetID(), sub->GetID() + "_copy_");
    QCOMPARE(ofClone->GetID(), clone->GetID() + "_copy_");
    // The two are clone and viaOrigin. The clone made from clone belongs to that one and is not
    // counted here.
    QCOMPARE(sub->childCount(), 2);
}

void TestLocalResource::listingDropsAndKeeps()
{
    m_share->addSymbolicLink("theme", m_dir->path());
    m_share->getChild({"a.txt"}, true);
    // An empty set of entries stands for a listing that found nothing. Cached children missing
    // from it are dropped, but a symbolic link stays, although it was added by hand and no file of
    // that name is on disk.
    m_share->LoadEntryData(EntryData());
    QVERIFY(!m_share->getChild({"a.txt"}, false));
    QVERIFY(m_share->getChild({"theme"}, false));

    // A listed entry becomes a node from its record alone. As new.txt is not on disk, its content
    // type can only have come from this record.
    ResourceData fresh{{"exists", true}, {"isFile", true}, {"contentType", QString("text/plain")}};
    m_share->LoadEntryData(EntryData{{"new.txt", fresh}});
    CloudResource *made = m_share->getChild({"new.txt"}, false);
    QVERIFY(made);
    QCOMPARE(made->getContentType(), QString("text/plain"));

    // This listing reads the disk, so the made-up new.txt goes again, while the symbolic link is
    // joined to the names found there.
    const QStringList names = m_share->entryList();
    QVERIFY(names.contains("a.txt") && names.contains("sub") && names.contains("theme"));
    QVERIFY(!names.contains("new.txt"));
}

void TestLocalResource::symbolicLinkKeepsExisting()
{
    CloudResource *before = m_share->getChild({"sub"}, true);
    // Adding a link under a name that is cached already leaves the old node in place, and that
    // node does not gain the protection from deletion that a linked one has.
    m_share->addSymbolicLink("sub", m_dir->path());
    QCOMPARE(m_share->getChild({"sub"}, false), before);
    QVERIFY(!static_cast<LocalResource *>(before)->preventDelete());
}

void TestLocalResource::partialRecordsKeepFields()
{
    // Nothing of that name is on disk, so the numbers have to start at zero without a file to read
    // them from.
    LocalResource node(path("nothing"), "nothing", QString(), false, nullptr);
    QCOMPARE(node.nLink(), 0);
    QCOMPARE(node.blockSize(), 0);
    QCOMPARE(node.bytesTotal(), qint64(0));
    QCOMPARE(node.bytesAvailable(), qint64(0));
    node.LoadData({{"nlink", 7}, {"blockSize", qlonglong(512)}, {"contentType", QString("x/y")}});
    // This record has a single key. A key that is absent must leave its field as it was, not set
    // it back to a default.
    node.LoadData({{"exists", false}});
    QCOMPARE(node.nLink(), 7);
    QCOMPARE(node.blockSize(), 512);
    QCOMPARE(node.getContentType(), QString("x/y"));
    const QString tag = node.ETag();
    QVERIFY(tag.startsWith('"') && tag.size() == 34);
}

void TestLocalResource::recordKeysAndTypes()
{
    CloudResource *file = m_share->getChild({"a.txt"}, true);
    const ResourceData data = file->getData();
    // A file that is not published leaves the link keys out of its record instead of sending them
    // empty.
    QVERIFY(!data.contains("link") && !data.contains("linkData") && !data.contains("bytesToCache"));
    QCOMPARE(data.value("size").toLongLong(), 5);
    QCOMPARE(data.value("etag").toString(), file->ETag());
    QVERIFY(ResourceRecord::wireTypeViolations(data).isEmpty());
    // The exact number catches a key that is added or lost by accident, so a deliberate change to
    // the record's keys has to change it too.
    QCOMPARE(data.size(), 21);

    const ResourceData shareData = m_share->getData();
    QVERIFY(shareData.value("bytesTotal").toLongLong() > 0); // a share is a first-level folder
    // The folder's own name, its "." and the ".." inside sub make three links. The number holds on
    // file systems that count folders in this way.
    QCOMPARE(shareData.value("nlink").toInt(), 3);
    QVERIFY(ResourceRecord::wireTypeViolations(shareData).isEmpty());
}

void TestLocalResource::etagFollowsTheFileAtOneTime_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<long>("laterNanoseconds"); // added to the file's time
    QTest::addColumn<bool>("replaced");         // another file renamed into its place

    // Each row changes one thing and keeps the others: 11 bytes instead of 5, then a time one
    // nanosecond later, then another file under the same name. "other" has 5 bytes, just as
    // "alpha" has.
    QTest::newRow("longer") << QByteArray("longer text") << 0L << false;
    QTest::newRow("same size, a nanosecond later") << QByteArray("other") << 1L << false;
    QTest::newRow("same size, another file") << QByteArray("other") << 0L << true;
}

// A node kept in the tree and read again: its tag changes with any of the
// file's size, its time to the nanosecond and which file it is.
void TestLocalResource::etagFollowsTheFileAtOneTime()
{
    QFETCH(QByteArray, content);
    QFETCH(long, laterNanoseconds);
    QFETCH(bool, replaced);
    CloudResource *file = m_share->getChild({"a.txt"}, true);
    const QString before = file->ETag();
    struct stat st;
    QVERIFY(::stat(qPrintable(path("a.txt")), &st) == 0);
    // A replacement is written under a second name first. Both files then exist at once, so the
    // rename is sure to bring in a different file.
    const QString written = replaced ? path("a.txt.new") : path("a.txt");
    writeFile(written, content);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // utimensat takes nanoseconds from 0 to 999999999, and the modulo keeps the sum in that range.
    // 999999999 plus 1 becomes 0 within the same second, which still differs from the old time.
    times[1].tv_nsec = (times[1].tv_nsec + laterNanoseconds) % 1000000000L;
    QVERIFY(::utimensat(AT_FDCWD, qPrintable(written), times, 0) == 0);
    if (replaced)
        QVERIFY(::rename(qPrintable(written), qPrintable(path("a.txt"))) == 0);
    // Read again as after a write through the tree.
    static_cast<LocalResource *>(file)->setOutdated();
    file->refresh();
    QCOMPARE(file->size(), qint64(content.size()));
    QVERIFY(file->ETag() != before);
}

// A walk to a file, as a download makes, reads its own record only; what its
// readme and cover say is read when the attributes are asked for.
void TestLocalResource::downloadLooksAtNoSideFile()
{
    writeFile(path("song.mp3"), "audio");
    writeFile(path("song.Readme.md"), "Our song\nRecorded at home\n");
    writeFile(path("song.cover.jpg"), "jpeg");
    // Reset after the three files are written and before the clone is made, so that the walk and
    // the clone's own record are all that is measured.
    g_sideLooks = 0;
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"song.mp3"}, QString(), false));
    QVERIFY(clone && clone->exists() && clone->isFile());
    QCOMPARE(clone->size(), qint64(5));
    QVERIFY(!clone->ETag().isEmpty());
    QCOMPARE(g_sideLooks.load(), 0);

    // Asking for the attributes is what makes the node look at the files beside it. The readme's
    // first line becomes the title and the next one the description.
    const QVariantHash attributes = clone->getCustomAttributes();
    QVERIFY(g_sideLooks.load() > 0);
    QCOMPARE(attributes.value("title").toString(), QString("Our song"));
    QCOMPARE(attributes.value("description").toString(), QString("Recorded at home"));
    QCOMPARE(attributes.value("cover").toBool(), true);
    QCOMPARE(attributes.value("coverImage").toString(), QString("song.cover.jpg"));
    // The record on the wire carries them as well.
    QCOMPARE(clone->getData().value("customAttributes").toHash(), attributes);
}

void TestLocalResource::protectedNodesStay()
{
    // The true given to the constructor protects the node: remove returns false and the folder
    // keeps its contents.
    LocalResource docRoot(path("sub"), "sub", QString(), true, nullptr);
    QVERIFY(!docRoot.remove());
    QVERIFY(QFileInfo::exists(path("sub/c.txt")));
    // A node added as a symbolic link is protected as well, so removing it fails and leaves the
    // target file alone.
    m_share->addSymbolicLink("item", path("a.txt"));
    QVERIFY(!m_share->getChild({"item"}, false)->remove());
    QVERIFY(QFileInfo::exists(path("a.txt")));

    // An ordinary clone has no such protection, and removing it deletes the real file.
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"b.txt"}, QString(), false));
    QVERIFY(clone->remove());
    QVERIFY(!QFileInfo::exists(path("b.txt")));
}

void TestLocalResource::refreshOfCloneReloadsOrigin()
{
    CloudResource *cached = m_share->getChild({"a.txt"}, true);
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"a.txt"}, QString(), false));
    writeFile(path("a.txt"), "alpha, longer now");
    // A time set by hand is sure to differ from the file's first one. A rewrite so soon after
    // could leave the time as it was, and refresh would then read nothing.
    setModified(path("a.txt"), 1700000000);
    clone->refresh();
    QCOMPARE(cached->size(), qint64(17));
    QCOMPARE(clone->size(), qint64(5)); // the clone's own record stays
}

// refresh compares the modification time and reads the record again only if that has moved, so a
// new size under the old time goes unnoticed. A node marked with setOutdated is read regardless,
// which etagFollowsTheFileAtOneTime relies on.
void TestLocalResource::refreshReadsOnlyWhenChanged()
{
    // Set before the node is made, so that its record starts with exactly the time that is put
    // back below.
    setModified(path("a.txt"), 1600000000);
    CloudResource *file = m_share->getChild({"a.txt"}, true);
    file->refresh();
    QCOMPARE(file->size(), qint64(5));

    writeFile(path("a.txt"), "same time, more bytes");
    setModified(path("a.txt"), 1600000000);
    file->refresh();
    QCOMPARE(file->size(), qint64(5)); // unchanged time: nothing read

    setModified(path("a.txt"), 1600000100);
    file->refresh();
    QCOMPARE(file->size(), qint64(21));

    writeFile(path("new.txt"), "n");
    QVERIFY(m_share->entryList().contains("new.txt")); // a forced listing always reads
}

void TestLocalResource::writeThroughClone()
{
    // A path that is not on disk still gives a clone, as that is how a new file is created.
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"sub", "new.bin"}, QString(), true));
    QVERIFY(!clone->exists());
    // The tests take a result above 100 as a successful open. The clone counts as existing from
    // here on, before a byte is written.
    QVERIFY(clone->openResource(QIODevice::WriteOnly) > 100);
    QVERIFY(clone->exists());
    QCOMPARE(clone->write("payload"), qint64(7));
    clone->close();
    QVERIFY(clone->isReadable() && clone->isWritable() && clone->isFile());
    QCOMPARE(readFile(path("sub/new.bin")), QByteArray("payload"));
    auto *sub = static_cast<LocalResource *>(m_share->getChild({"sub"}, false));
    QVERIFY(sub->isActual());
    // Writing and closing leave the parent folder's node marked as up to date. The caller has to
    // outdate it, or the folder goes on with what it knew before the new file.
    clone->SetParentOutdated();
    QVERIFY(!sub->isActual());
}

void TestLocalResource::positionedReads()
{
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"sub", "c.txt"}, QString(), false));
    QVERIFY(clone->openResource(QIODevice::ReadOnly) > 100);
    // In "charlie" offset 2 and length 3 give "arl". From offset 5 only two bytes are left,
    // however many are asked for, and an offset past the end gives an empty result.
    QCOMPARE(clone->read(2, 3), QByteArray("arl"));
    QCOMPARE(clone->read(5, 100), QByteArray("ie"));
    QVERIFY(clone->read(100, 1).isEmpty());
    // The read with one argument goes on from the current position, so it needs this to start at 0
    // and return all seven bytes.
    QVERIFY(clone->seek(0));
    QCOMPARE(clone->read(qint64(1) << 40), QByteArray("charlie")); // a huge ask allocates only what is there
    QVERIFY(clone->atEnd());
    clone->close();
}

void TestLocalResource::treePaths_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("dir");
    QTest::addColumn<bool>("file");
    QTest::addColumn<QString>("normalised");
    QTest::newRow("file without leading slash") << "a/b" << false << true << "/a/b";
    QTest::newRow("folder without trailing slash") << "/a" << true << false << "/a/";
    QTest::newRow("file with trailing slash") << "/a/b/" << false << true << "/a/b";
    QTest::newRow("neither keeps its end") << "a/" << false << false << "/a/";
}

// path() shapes its end by the kind of node: a folder ends in a slash and a file does not. A node
// that is neither keeps the end it was given and only gains a leading slash, so "a/" becomes
// "/a/".
void TestLocalResource::treePaths()
{
    QFETCH(QString, start);
    QFETCH(bool, dir);
    QFETCH(bool, file);
    QFETCH(QString, normalised);
    // Nothing of that name is on disk, so the kind comes only from the record loaded next.
    LocalResource node(path("nothing"), start, QString(), false, nullptr);
    node.LoadData({{"isDir", dir}, {"isFile", file}});
    QCOMPARE(node.path(), normalised);
}

void TestLocalResource::counts()
{
    auto *sub = static_cast<LocalResource *>(m_share->getChild({"sub"}, true));
    writeFile(path("sub/d.txt"), "d");
    sub->getChild({"c.txt"}, true);
    sub->getChild({"d.txt"}, true);
    std::unique_ptr<CloudResource> fileClone(sub->getChildClone({"c.txt"}, QString(), false));
    std::unique_ptr<CloudResource> folderClone(sub->getChildClone({}, QString(), false));
    // Two cached files, the clone of c.txt and the clone of sub itself make four. cacheSize stays
    // at zero all the same, so it does not count nodes.
    QCOMPARE(sub->childCount(), 4);
    QCOMPARE(sub->cacheSize(), 0);
}

void TestLocalResource::cacheSizeGivesUpOnBusyLock()
{
    // A node whose lock the test can hold, as a long walk would.
    class HeldNode : public LocalResource
    {
    public:
        using LocalResource::LocalResource;
        std::recursive_timed_mutex &lock() { return m_lock; }
    };
    HeldNode node(path("sub"), "sub", QString(), false, nullptr);
    // locked tells the main thread that the lock is taken, and done lets the holder give it up.
    // Without the first, cacheSize could run before the lock is held and the test would show
    // nothing.
    QSemaphore locked, done;
    // The lock is recursive and would let its own thread straight in again, so another thread has
    // to hold it.
    std::unique_ptr<QThread> holder(QThread::create([&] {
        std::lock_guard<std::recursive_timed_mutex> hold(node.lock());
        locked.release();
        done.acquire();
    }));
    holder->start();
    locked.acquire();
    // This has to return 0 although the lock is taken. A call that waited for it without a limit
    // would hang, since the holder is let go only on the next line.
    QCOMPARE(node.cacheSize(), 0);
    done.release();
    QVERIFY(holder->wait(10000));
}

void TestLocalResource::unpublishWithoutDatabase()
{
    LocalResource node(path("a.txt"), "a.txt", QString(), false, nullptr);
    node.LoadData({{"link", QString("/shared/abc")}, {"linkData", QVariantHash{{"writable", true}}}});
    QCOMPARE(node.getPublicLink(), QString("/shared/abc"));
    QCOMPARE(node.getPublicLink(QVariantHash()), QString("/shared/abc")); // no database: nothing happens
    // Withdrawing empties the node's link even with no database to tell, but leaves the link's
    // data as it was.
    node.removePublicLink();
    QVERIFY(node.getPublicLink().isEmpty());
    QCOMPARE(node.getLinkData().value("writable"), QVariant(true));
}

void TestLocalResource::deletingClonesAndChildren()
{
    auto *sub = static_cast<LocalResource *>(m_share->getChild({"sub"}, true));
    // A raw pointer, as the test deletes the clone by hand: the destructor has to take it off the
    // count of the node it came from.
    CloudResource *clone = sub->getChildClone({}, QString(), false);
    QCOMPARE(sub->childCount(), 1);
    delete clone;
    QCOMPARE(sub->childCount(), 0);
    QVERIFY(m_share->removeChild("sub"));
    QVERIFY(!m_share->getChild({"sub"}, false));
    // Removing a name that was never cached counts as success, so the result does not tell whether
    // a child was found.
    QVERIFY(m_share->removeChild("never-there"));
}

void TestLocalResource::collector()
{
    CRCollector collector;
    CloudResource *clone = m_share->getChildClone({"sub"}, QString(), false);
    clone->entryList(); // the clone now caches children of its own
    // The same clone twice, a null pointer and two nodes that belong to the tree must all be
    // accepted. cleanup then frees the clone once and leaves the share and a.txt alone.
    collector.watchFor(clone);
    collector.watchFor(clone);
    collector.watchFor(nullptr);
    collector.watchFor(m_share);
    collector.watchFor(m_share->getChild({"a.txt"}, true));
    // These are the clone of sub and the cached a.txt. What the clone has cached for itself does
    // not show in the share's count.
    QCOMPARE(m_share->childCount(), 2);
    collector.cleanup();
    QCOMPARE(m_share->childCount(), 1);
    // A second run must neither free the clone again nor touch the nodes that were passed in but
    // not owned.
    collector.cleanup();
    QVERIFY(m_share->getChild({"a.txt"}, false)->exists());
}

// A request holds clones from a share while the share is dropped: the clones
// stay usable, and every node is freed once (the sanitizer build checks).
void TestLocalResource::sharesMayGoWhileClonesLive()
{
    m_share->getChild({"sub", "c.txt"}, true);
    CRCollector collector;
    // The three clones come from a cached file, from a name that is not on disk and from the share
    // itself.
    CloudResource *ofCached = m_share->getChildClone({"sub", "c.txt"}, QString(), false);
    CloudResource *ofMissing = m_share->getChildClone({"sub", "x.txt"}, QString(), false);
    CloudResource *ofShare = m_share->getChildClone({}, QString(), false);
    collector.watchFor(ofCached);
    collector.watchFor(ofMissing);
    collector.watchFor(ofShare);

    // From here the clones are all the test holds. Refreshing, outdating the parent and cloning
    // via the origin below all reach back to nodes of the released share, so those must still be
    // there.
    LocalResource::release(m_share);
    m_share = nullptr;

    ofCached->refresh();
    ofCached->SetParentOutdated();
    QCOMPARE(ofCached->size(), qint64(7));
    std::unique_ptr<CloudResource> again(ofCached->getChildClone({}, QString(), true));
    QVERIFY(again && again->exists());
    QVERIFY(ofMissing->openResource(QIODevice::WriteOnly) > 100);
    ofMissing->write("late");
    ofMissing->close();
    QCOMPARE(readFile(path("sub/x.txt")), QByteArray("late"));
    QVERIFY(ofShare->entryList().contains("a.txt"));
    // This clone is not watched by the collector, so it is freed here, before the three that are.
    again.reset();
    collector.cleanup();

    // Gives cleanup a share to release, as after the other tests.
    m_share = new LocalResource(m_dir->path() + "/share", "share", QString(), false, nullptr);
}

void TestLocalResource::copyBetweenFolders()
{
    CRCollector collector;
    CloudResource *source = m_share->getChildClone({"sub"}, QString(), false);
    CloudResource *target = m_share->getChildClone({"copy"}, QString(), false);
    collector.watchFor(source);
    collector.watchFor(target);
    QHash<QString, QString> errors;
    // The folder copy does not exist yet, so copyTo has to create it as well as its contents.
    // Failures are reported through the hash, and an empty one means that none was.
    source->copyTo(target, &errors);
    QVERIFY(errors.isEmpty());
    QCOMPARE(readFile(path("copy/c.txt")), QByteArray("charlie"));
    QCOMPARE(m_share->childCount(), 2); // source's and target's own clones only, none per entry

    CloudResource *moved = m_share->getChildClone({"moved.txt"}, QString(), false);
    CloudResource *file = m_share->getChildClone({"a.txt"}, QString(), false);
    collector.watchFor(moved);
    collector.watchFor(file);
    // The move is checked at both ends: the bytes are under the new name and the old name is gone.
    file->moveTo(moved, &errors);
    QVERIFY(errors.isEmpty());
    QCOMPARE(readFile(path("moved.txt")), QByteArray("alpha"));
    QVERIFY(!QFileInfo::exists(path("a.txt")));
}

void TestLocalResource::deepWalksNeedNoDeepStack_data()
{
    constexpr int kChain = kDeepFolders;
    QTest::addColumn<QStringList>("start");
    QTest::addColumn<int>("chain");
    // The rows differ in where the disk ends and the missing names begin: at once, below a folder,
    // at a file used as if it were a folder, and below a long chain of real folders.
    QTest::newRow("nothing of it on disk") << QStringList() << 0;
    QTest::newRow("below a folder") << QStringList{"sub"} << 0;
    QTest::newRow("below a file") << QStringList{"sub", "c.txt"} << 0;
    QTest::newRow("down a deep folder chain") << QStringList{"sub"} << kChain;
}

// Walks, the copy of what they cached into a clone and its dropping.
void TestLocalResource::deepWalksNeedNoDeepStack()
{
    QFETCH(QStringList, start);
    QFETCH(int, chain);
    for (int i = 0; i < chain; ++i)
        start.append("d");
    if (chain > 0)
        QVERIFY(QDir().mkpath(path(start.join('/'))));
    const QStringList names = deepPath(start);
    std::unique_ptr<CloudResource> clone;
    std::unique_ptr<CloudResource> ofTop;
    CloudResource *cached = nullptr;
    // One nested call per path level would use up a small stack, so the walks, the copying and the
    // dropping all run inside this one.
    QVERIFY(runInSmallStack([&] {
        clone.reset(m_share->getChildClone(names, QString(), false));
        cached = m_share->getChild(names, true);
        // Cloned while the nodes of the walk above are cached, so it receives copies of them. The
        // share's own nodes are dropped right after.
        ofTop.reset(m_share->getChildClone({"sub"}, QString(), false));
        m_share->removeAllChildren();
    }));
    // The last name is not on disk, so the walk returns null even though it was allowed to create
    // nodes.
    QVERIFY(!cached);
    QVERIFY(clone && clone->isCopy() && !clone->exists());
    QCOMPARE(clone->fileName(), names.last());
    QCOMPARE(clone->path(), "/share/" + names.join('/'));
    // These are the names below sub that are on disk: {"sub"} gives 0, {"sub", "c.txt"} gives 1,
    // and the chain gives one for each "d". An empty start would give -1, which qMax raises to 0.
    QCOMPARE(static_cast<LocalResource *>(ofTop.get())->childCount(), qMax(0, start.size() - 1));
    // Freeing a tree by recursion would go as deep as the tree itself, so the clones are dropped
    // in the small stack too.
    QVERIFY(runInSmallStack([&] {
        ofTop.reset();
        clone.reset();
    }));
}

// Requests for names that are not there leave the cache as it was: one
// entry kept would show in the count.
void TestLocalResource::missingNamesAreNotCached()
{
    m_share->getChild({"sub"}, true);
    const int before = m_share->childCount();
    for (int i = 0; i < 100; ++i) {
        const QString name = QStringLiteral("missing-%1").arg(i);
        std::unique_ptr<CloudResource> file(m_share->getChildClone({name}, QString(), false));
        // A clone comes back even when two folders of its path are missing. Callers therefore have
        // to ask exists() and cannot go by a null pointer.
        std::unique_ptr<CloudResource> deeper(m_share->getChildClone({name, "deeper", "x"}, QString(), false));
        std::unique_ptr<CloudResource> inFolder(m_share->getChildClone({"sub", name, "x"}, "css", false));
        QVERIFY(file && deeper && inFolder);
        QVERIFY(!deeper->exists());
        QVERIFY(!m_share->getChild({"sub", name}, true));
    }
    // The clones of each round are freed at its end, so anything above the first count would be a
    // missing name that was kept.
    QCOMPARE(m_share->childCount(), before);
    QVERIFY(!m_share->getChild({"missing-0"}, false));
}

void TestLocalResource::missingNameAppearsOnceCreated_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::newRow("file") << QStringList{"later.txt"};
    // Here the folder is missing as well, so neither of the two levels may be remembered as
    // absent.
    QTest::newRow("file in a folder made later") << QStringList{"later", "x.txt"};
    QTest::newRow("file in a known folder") << QStringList{"sub", "later.txt"};
}

void TestLocalResource::missingNameAppearsOnceCreated()
{
    QFETCH(QStringList, names);
    // The miss has to come first: if it were remembered, the second walk would not see the file
    // created in between.
    std::unique_ptr<CloudResource> before(m_share->getChildClone(names, QString(), false));
    QVERIFY(!before->exists());
    before.reset();
    writeFile(path(names.join('/')), "late");
    std::unique_ptr<CloudResource> after(m_share->getChildClone(names, QString(), false));
    QVERIFY(after->exists());
    QVERIFY(after->openResource(QIODevice::ReadOnly) > 100);
    QCOMPARE(after->read(0, 100), QByteArray("late"));
    after->close();
}

// Walks to ever new folders keep the cache within its bound; nodes that
// clones lean on stay (the sanitizer build sees any use after free).
void TestLocalResource::cacheStaysWithinItsBound()
{
    // Five hundred more folders than the cache may hold, so nodes have to be dropped along the
    // way.
    constexpr int kFolders = LocalResource::kMaxCachedNodes + 500;
    for (int i = 0; i < kFolders; ++i)
        QVERIFY(QDir().mkpath(path(QStringLiteral("f%1").arg(i))));
    // This clone stands for a file that is not on disk, and the one below for a cached node. Both
    // stay alive while the cache overflows and are used again afterwards.
    std::unique_ptr<CloudResource> ofUncached(m_share->getChildClone({"sub", "x.txt"}, QString(), false));
    QVERIFY(m_share->getChild({"sub", "c.txt"}, true));
    std::unique_ptr<CloudResource> ofCached(m_share->getChildClone({"sub", "c.txt"}, QString(), false));

    for (int i = 0; i < kFolders; ++i) {
        const QString folder = QStringLiteral("f%1").arg(i);
        std::unique_ptr<CloudResource> clone(m_share->getChildClone({folder, "x"}, QString(), false));
        QVERIFY(clone);
        if (i % 2 == 0)
            QVERIFY(m_share->getChild({folder}, true));
    }
    // The bound is for cached nodes, and the 2 allows for the two clones still alive. The check
    // below rules out a cache that stays small by dropping far more than it has to.
    QVERIFY2(m_share->childCount() <= LocalResource::kMaxCachedNodes + 2, qPrintable(QString::number(m_share->childCount())));
    QVERIFY(m_share->childCount() >= LocalResource::kMaxCachedNodes);

    // What the clones lean on is still there and in use.
    QVERIFY(m_share->getChild({"sub", "c.txt"}, false));
    ofCached->refresh();
    ofCached->SetParentOutdated();
    QCOMPARE(ofCached->size(), qint64(7));
    std::unique_ptr<CloudResource> again(ofCached->getChildClone({}, QString(), true));
    QVERIFY(again->exists());
    QVERIFY(ofUncached->openResource(QIODevice::WriteOnly) > 100);
    QCOMPARE(ofUncached->write("kept"), qint64(4));
    ofUncached->close();
    QCOMPARE(readFile(path("sub/x.txt")), QByteArray("kept"));

    // A dropped folder is read from disk again.
    QVERIFY(!m_share->getChild({"f0"}, false));
    QVERIFY(m_share->getChild({"f0"}, true));
}

// A listing is whole whether or not the cache has room for all of it.
void TestLocalResource::bigListingsAreWhole()
{
    constexpr int kEntries = 10000;
    for (int i = 0; i < kEntries; ++i) {
        QFile file(path(QStringLiteral("big/e%1").arg(i)));
        // The folder has to be there before the first open. The QFile above only stores its name,
        // so making the folder at this point is early enough.
        if (i == 0)
            QDir().mkpath(path("big"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    CloudResource *cached = m_share->getChild({"big"}, true);
    QVERIFY(cached);
    QCOMPARE(cached->entryList().size(), kEntries);
    // All 10000 names came back, yet the cache must not have grown past its bound to hold them.
    QVERIFY(m_share->childCount() <= LocalResource::kMaxCachedNodes);

    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"big"}, QString(), false));
    QCOMPARE(clone->entryList().size(), kEntries);
    // Creation is off, so the last file made is found only if the clone kept it from its own
    // listing.
    QVERIFY(clone->getChild({"e9999"}, false));
}

// A text file describes itself with its first lines: a listing reads those
// of a file that changed since the last listing, and of no other.
void TestLocalResource::listingsReadOnlyChangedTexts_data()
{
    QTest::addColumn<bool>("toTheNanosecond");
    // The rewrite moves the file's time, and the rows differ in how closely it is put back. To the
    // second, the lost fraction can still give the change away; to the nanosecond, the
    // modification time no longer can.
    QTest::newRow("time put back to the second") << false;
    QTest::newRow("time put back to the nanosecond") << true;
}

void TestLocalResource::listingsReadOnlyChangedTexts()
{
    QFETCH(bool, toTheNanosecond);
    for (int i = 0; i < 3; ++i)
        writeFile(path(QStringLiteral("notes/n%1.txt").arg(i)), QStringLiteral("Note %1\nabout %1\n").arg(i).toUtf8());
    const auto titles = [this] { return listedTexts(m_share, QStringLiteral("notes")); };
    const QStringList first = titles();
    QCOMPARE(first, (QStringList{"n0.txt: Note 0 / about 0", "n1.txt: Note 1 / about 1", "n2.txt: Note 2 / about 2"}));

    // The second listing uses a new clone and still opens no text, so what the first one read must
    // have been kept where both can reach it.
    g_textOpens = 0;
    QCOMPARE(titles(), first);
    QCOMPARE(g_textOpens.load(), 0);

    // Rewritten in place, same size and time: another version all the same.
    const QString changed = path("notes/n1.txt");
    const struct timespec modified = modifiedAt(changed);
    // "Memo 1" is as long as "Note 1", so the size does not show the change.
    writeFile(changed, "Memo 1\nabout 1\n");
    if (toTheNanosecond)
        setModifiedExactly(changed, modified);
    else
        setModified(changed, modified.tv_sec);
    g_textOpens = 0;
    QCOMPARE(titles(), (QStringList{"n0.txt: Note 0 / about 0", "n1.txt: Memo 1 / about 1", "n2.txt: Note 2 / about 2"}));
    // The single open is for n1.txt; the two unchanged texts come from what was kept.
    QCOMPARE(g_textOpens.load(), 1);
}

void TestLocalResource::longTextsAreReadAtEveryListing()
{
    // Past the kept texts' bound: read again each time, and whole each time.
    const QString title = QString(150, QLatin1Char('T'));
    const QString description = QString(120, QLatin1Char('d'));
    writeFile(path("long/long.txt"), (title + "\n" + description + "\n").toUtf8());
    writeFile(path("long/short.txt"), "Short\nnote\n");
    const QStringList expected{"long.txt: " + title + " / " + description, "short.txt: Short / note"};
    g_textOpens = 0;
    QCOMPARE(listedTexts(m_share, QStringLiteral("long")), expected);
    // The first listing's opens are measured and not assumed. If it takes two, one for each file,
    // the next one takes one, as only the short text is spared.
    const int firstOpens = g_textOpens.load();
    // The short text is kept from the first listing; the long one is read
    // as often as the first time.
    g_textOpens = 0;
    QCOMPARE(listedTexts(m_share, QStringLiteral("long")), expected);
    QCOMPARE(g_textOpens.load(), firstOpens - 1);
}

// Starts a core application without a display, which is enough as the tests use files and threads
// but no windows.
QTEST_GUILESS_MAIN(TestLocalResource)
#include "tst_localresource.moc"
