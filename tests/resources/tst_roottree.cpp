/*
 * Exercises the device's root node: which tree a request path ends up in, judged by its first
 * name, and what the root reports about itself and its shares. Lookups go two ways: getChild
 * returns nodes the tree keeps, getChildClone returns nodes the caller owns, except for the empty
 * path, where both give the root itself. Each test starts with a new temporary folder and a new
 * host that has the single share "music", so tests can add shares, links and dates freely.
 */
#include "crcollector.h"
#include "hostresource.h"
#include "deeppaths.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <utime.h>

// The tree root and the device root: routing, shares, figures and the
// device's description for the cloud.
class TestRootTree : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptyPathIsTheRoot();
    void routing_data();
    void routing();
    void createReachesOnlyShares();
    void deepPathsThroughTheRoot_data();
    void deepPathsThroughTheRoot();
    void sharesAreAddedOnce();
    void listingAndCounts();
    void figuresCountVolumesOnce();
    void blockSizeWithoutAnything();
    void localPaths_data();
    void localPaths();
    void datesFollowChildren();
    void sharedFolderRouting();
    void deviceRecord();
    void entriesAndCleanUp();
    void localToRemote_data();
    void localToRemote();

private:
    QString path(const QString &relative) const { return m_dir->path() + "/" + relative; }
    // Declared before the host, so that it is destroyed after it: members go in reverse order, and
    // the host's folders lie in this directory.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HostResource> m_host;
};

// The folders "music" and "Music" differ only in case, so the file system must tell them apart.
// Just the first is a share at this point; tests add the other one when they need a second folder
// with different content.
void TestRootTree::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    writeFile(path("docroot/index.html"), "<html></html>");
    writeFile(path("theme/logo.png"), "png");
    writeFile(path("music/a/b.mp3"), "mp3");
    writeFile(path("Music/x.mp3"), "x");
    // A decoy: the document root has a folder with the theme's reserved name, and a request for
    // customtheme must still end in the theme folder.
    writeFile(path("docroot/customtheme/fake.css"), "not the theme");
    m_host = std::make_unique<HostResource>("box", path("docroot"), path("theme"));
    m_host->addCustomThemeItem("logo", path("theme/logo.png"));
    m_host->addLocalResource("music", path("music"));
}

void TestRootTree::cleanup()
{
    m_host.reset();
    m_dir.reset();
}

void TestRootTree::emptyPathIsTheRoot()
{
    QCOMPARE(m_host->getChild({}, true), m_host.get());
    // The root hands out itself here rather than a copy, so this pointer must not go into a
    // unique_ptr: m_host already owns it.
    CloudResource *root = m_host->getChildClone({}, "q=1", false);
    QCOMPARE(root, m_host.get());
    CRCollector collector;
    // The collector is given the root as a request would give it any node. If its cleanup deleted
    // the root, the next line would use freed memory and m_host would delete it again.
    collector.watchFor(root);
    collector.cleanup();
    QVERIFY(m_host->exists()); // not deleted
}

void TestRootTree::routing_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("treePath");
    QTest::addColumn<QString>("localPath");
    // The tree path loses the prefix here: customtheme/logo becomes /logo. For a share the first
    // name stays part of the tree path, as in /music/a/b.mp3.
    QTest::newRow("theme item") << "customtheme/logo" << "/logo" << "theme/logo.png";
    QTest::newRow("theme root") << "customtheme" << "/" << "theme";
    QTest::newRow("document root, whole path") << "index.html" << "/index.html" << "docroot/index.html";
    QTest::newRow("share") << "music/a/b.mp3" << "/music/a/b.mp3" << "music/a/b.mp3";
    // No share is called "Music", so the whole path falls to the document root. Nothing exists at
    // docroot/Music/x.mp3, yet a clone is still expected, with that local path.
    QTest::newRow("names are exact") << "Music/x.mp3" << "/Music/x.mp3" << "docroot/Music/x.mp3";
}

void TestRootTree::routing()
{
    QFETCH(QString, request);
    QFETCH(QString, treePath);
    QFETCH(QString, localPath);
    std::unique_ptr<CloudResource> clone(m_host->getChildClone(request.split('/'), QString(), false));
    QVERIFY(clone && clone->isCopy());
    QCOMPARE(clone->path(), treePath);
    QCOMPARE(static_cast<LocalResource *>(clone.get())->getLocalPath(), QFileInfo(path(localPath)).absoluteFilePath());

    // A share that takes the name customtheme comes before the theme: customtheme/a now leads to
    // music/a.
    m_host->addLocalResource("customtheme", path("music"));
    std::unique_ptr<CloudResource> shadowed(m_host->getChildClone({"customtheme", "a"}, QString(), false));
    QCOMPARE(static_cast<LocalResource *>(shadowed.get())->getLocalPath(), path("music/a"));
}

void TestRootTree::createReachesOnlyShares()
{
    // The create flag is set, yet neither an unknown first name nor the theme gives a cached node.
    QVERIFY(!m_host->getChild({"newdir", "x"}, true));
    QVERIFY(!m_host->getChild({"customtheme", "x"}, true));
    // Below a share only names on disk are cached.
    QVERIFY(!m_host->getChild({"music", "new", "y"}, true));
    QVERIFY(!m_host->getChild({"music", "new"}, false));
    // The name is on disk, so a node is made and kept; the later lookup without the create flag
    // has to return the very same pointer.
    CloudResource *made = m_host->getChild({"music", "a", "b.mp3"}, true);
    QVERIFY(made);
    QVERIFY(made->exists());
    QCOMPARE(m_host->getChild({"music", "a", "b.mp3"}, false), made);
}

void TestRootTree::deepPathsThroughTheRoot_data()
{
    QTest::addColumn<QString>("first");
    QTest::newRow("share") << "music";
    QTest::newRow("theme") << "customtheme";
    QTest::newRow("document root") << "index.html";
    QTest::newRow("shared folder") << "shared";
}

// The root routes a path of any depth without a stack frame per name.
void TestRootTree::deepPathsThroughTheRoot()
{
    QFETCH(QString, first);
    const QStringList names = deepPath({first});
    std::unique_ptr<CloudResource> clone;
    CloudResource *cached = nullptr;
    // The lambda only stores its results. They are judged afterwards, outside the small stack,
    // since a failing QVERIFY would merely return from the lambda.
    QVERIFY(runInSmallStack([&] {
        clone.reset(m_host->getChildClone(names, QString(), false));
        cached = m_host->getChild(names, true);
    }));
    // A path this deep names nothing on disk, so nothing may be cached even with the create flag.
    // For the clone, both null and a node that does not exist are accepted.
    QVERIFY(!cached);
    if (clone)
        QVERIFY(!clone->exists());
}

void TestRootTree::sharesAreAddedOnce()
{
    // The name is taken, so this call must change nothing: a/b.mp3 exists under "music" but not
    // under "Music", and finding it shows that the first folder is still the one in use.
    m_host->addLocalResource("music", path("Music"));
    std::unique_ptr<CloudResource> clone(m_host->getChildClone({"music", "a", "b.mp3"}, QString(), false));
    QVERIFY(clone->exists());
    // Removing an unknown share leaves the list as it was.
    m_host->removeShare("nothing");
    QCOMPARE(m_host->entryList(), QStringList{"music"});
}

void TestRootTree::listingAndCounts()
{
    m_host->addLocalResource("b", path("Music"));
    m_host->addLocalResource("c", path("theme"));
    QStringList names = m_host->entryList();
    // Sorted first, so that the test does not depend on the order in which the root lists its
    // shares.
    names.sort();
    QCOMPARE(names, (QStringList{"b", "c", "music"}));
    // Two more than the number of shares: 3 + 2 = 5.
    QCOMPARE(m_host->nLink(), 5);
    QCOMPARE(m_host->getContentType(), QString("httpd/unix-directory"));
    QCOMPARE(m_host->openResource(QIODevice::ReadOnly), qint64(1));
    QVERIFY(!m_host->isWritable() && !m_host->mkcol() && !m_host->parentExists());
    QCOMPARE(m_host->path(), QString("/"));
    QCOMPARE(m_host->ETag().size(), 34);
}

void TestRootTree::figuresCountVolumesOnce()
{
    // Both shares lie in the same temporary directory and so on one volume. Adding up per share
    // would give twice the volume's size; the expected total is that of one share.
    HostResource host("box", path("no-docroot"), path("theme"));
    host.addLocalResource("one", path("music"));
    host.addLocalResource("two", path("Music"));
    CloudResource *one = host.getChild({"one"}, false);
    QCOMPARE(host.bytesTotal(), one->bytesTotal());
    QVERIFY(host.bytesTotal() > 0);

    // On Linux /dev/shm is usually a separate memory file system, which provides a second volume
    // without mounting anything.
    QTemporaryDir other(QStringLiteral("/dev/shm/vantrel-root-XXXXXX"));
    struct stat here, there;
    // The device numbers decide whether the two folders really are on different volumes. If they
    // are not, or either cannot be read, the rest is skipped, because the sum checked below would
    // not apply.
    if (!other.isValid() || ::stat(QFile::encodeName(path("music")).constData(), &here) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 || here.st_dev == there.st_dev)
        QSKIP("no second volume");
    host.addLocalResource("three", other.path());
    CloudResource *three = host.getChild({"three"}, false);
    QVERIFY(three->storageID() != one->storageID());
    QCOMPARE(host.bytesTotal(), one->bytesTotal() + three->bytesTotal());
}

void TestRootTree::blockSizeWithoutAnything()
{
    // With no share and neither folder present there is nothing to take a block size from, so the
    // default of 512 is expected.
    HostResource host("box", path("no-docroot"), path("no-theme"));
    QCOMPARE(host.blockSize(), 512);
}

void TestRootTree::localPaths_data()
{
    QTest::addColumn<QStringList>("treePath");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a file") << QStringList{"music", "a", "b.mp3"} << "music/a/b.mp3";
    // The share itself is given with a trailing slash, paths below it without one.
    QTest::newRow("the share") << QStringList{"music"} << "music/";
    QTest::newRow("not there yet") << QStringList{"music", "new.txt"} << "music/new.txt";
    QTest::newRow("empty") << QStringList{} << "";
    QTest::newRow("not a share") << QStringList{"customtheme", "logo"} << "";
    // Any step up is refused, whether it comes right after the share or, as in the next row, after
    // a real folder.
    QTest::newRow("climbing") << QStringList{"music", "..", "etc"} << "";
    QTest::newRow("climbing later") << QStringList{"music", "a", "..", ".."} << "";
    // music/out is a link to /etc, made by the test function. The path has no "..", but following
    // it leaves the share, so the result is empty.
    QTest::newRow("through a link out") << QStringList{"music", "out", "passwd"} << "";
}

void TestRootTree::localPaths()
{
    QFETCH(QStringList, treePath);
    QFETCH(QString, expected);
    QFile::link("/etc", path("music/out"));
    const QString local = m_host->getLocalPath(treePath);
    // An empty expectation is compared as an empty string; passing it through path() would turn it
    // into the temporary folder's own path.
    QCOMPARE(local, expected.isEmpty() ? QString() : path(expected));
}

void TestRootTree::datesFollowChildren()
{
    // 100000 seconds ahead, a little over a day, so that this folder is newer than everything the
    // test has just created and has to decide the root's date.
    const time_t future = time_t(QDateTime::currentSecsSinceEpoch() + 100000);
    struct utimbuf times{future, future};
    QCOMPARE(::utime(QFile::encodeName(path("Music")).constData(), &times), 0);
    m_host->addLocalResource("later", path("Music"));
    m_host->refresh();
    QCOMPARE(m_host->lastModified().toSecsSinceEpoch(), qint64(future));

    HostResource bare("box", path("no-docroot"), path("theme"));
    // Without shares there is no child to take a read date from, and the epoch stands in for it.
    // The creation date is checked only to within an hour of now.
    QCOMPARE(bare.lastRead(), QDateTime::fromMSecsSinceEpoch(0));
    QVERIFY(qAbs(bare.created().secsTo(QDateTime::currentDateTime())) < 3600);
}

void TestRootTree::sharedFolderRouting()
{
    CloudResource *folder = m_host->getChild({"shared"}, false);
    QVERIFY(folder && !folder->isCopy());
    QCOMPARE(folder->getContentType(), QString("inode/directory"));
    std::unique_ptr<CloudResource> clone(m_host->getChildClone({"shared"}, "q=1", false));
    QVERIFY(clone->isCopy());
    QVERIFY(clone != nullptr && clone.get() != folder);
    // Nothing called x has been published, and the create flag does not bring it into being.
    QVERIFY(!m_host->getChild({"shared", "x"}, true));

    // Unlike customtheme, the name "shared" cannot be taken over by a share. Such a share still
    // shows up in the listing and in the entry data.
    m_host->addLocalResource("shared", path("music"));
    QCOMPARE(m_host->getChild({"shared"}, false), folder); // a share of that name is never reached
    QVERIFY(m_host->entryList().contains("shared"));
    QVERIFY(m_host->getEntryData().contains("shared"));
}

void TestRootTree::deviceRecord()
{
    m_host->addLocalResource("b", path("Music"));
    // The empty path gives the root, so this is the device's own record. It differs from the
    // root's direct answers: contentType is "embedded" where getContentType() gives a folder type,
    // and parentExists is true where parentExists() is false.
    const ResourceData data = m_host->getChild({}, false)->getData();
    QCOMPARE(data.size(), 19);
    QVERIFY(ResourceRecord::wireTypeViolations(data).isEmpty());
    QCOMPARE(data.value("contentType").toString(), QString("embedded"));
    QCOMPARE(data.value("isWritable").toBool(), false);
    QCOMPARE(data.value("parentExists").toBool(), true);
    // Here the count equals the two shares, without the extra 2 that nLink() adds.
    QCOMPARE(data.value("nlink").toInt(), 2);
    QCOMPARE(data.value("storageID").toString(), QString("Ym94"));
    QVERIFY(!data.contains("customAttributes") && !data.contains("etag"));
}

void TestRootTree::entriesAndCleanUp()
{
    HostResource bare("box", path("docroot"), path("theme"));
    QVERIFY(bare.getEntryData().isEmpty());
    QCOMPARE(bare.childCount(), 0);
    QVERIFY(bare.localToRemote(path("music/a")).isEmpty());

    m_host->addLocalResource("b", path("Music"));
    // Caches two nodes below the share, a and b.mp3, which makes the count below 2 shares + 2
    // nodes = 4.
    m_host->getChild({"music", "a", "b.mp3"}, true);
    const EntryData entries = m_host->getEntryData();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.value("music").value("isDir").toBool(), true);
    QCOMPARE(m_host->childCount(), 2 + 2);
    // Drops the cached nodes but keeps the shares, so the count falls back to 2 and the listing
    // stays whole.
    m_host->removeAllChildren();
    QCOMPARE(m_host->childCount(), 2);
    QCOMPARE(m_host->entryList().size(), 2);
}

void TestRootTree::localToRemote_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("remote");
    // What follows the share's local path is appended to /box/music/ with its own leading slash,
    // hence the double one: /box/music/ + /a/b.mp3.
    QTest::newRow("a file") << "music/a/b.mp3" << "/box/music//a/b.mp3";
    QTest::newRow("the share") << "music" << "/box/music/";
    QTest::newRow("prefix of another folder") << "music2/x" << "/box/music/2/x";
    // The theme folder belongs to no share, so there is no remote path for it and the answer is
    // empty.
    QTest::newRow("elsewhere") << "theme/logo.png" << "";
}

void TestRootTree::localToRemote()
{
    QFETCH(QString, local);
    QFETCH(QString, remote);
    QCOMPARE(m_host->localToRemote(path(local)), remote);
}

QTEST_GUILESS_MAIN(TestRootTree)
#include "tst_roottree.moc"
