/*
 * Tests the virtual folder that shows published items, from publishing through listing and opening
 * to withdrawal. Publishing goes through a clone of the item and leaves a record in the link
 * database; the folder's entries are then looked up through the host. The database is a single
 * instance shared by all tests, while the files and the host are new for each one, so every test
 * must leave the database without links. The last test runs lookups on several threads while the
 * share comes and goes.
 */
#include "localdb.h"
#include "plainlinkcreator.h"
#include "crcollector.h"
#include "hostresource.h"
#include "testfiles.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// The folder "shared": published items under their names, leading to the
// items, rebuilt from the link database.
class TestSharedFolder : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init(): the database has to exist before anything is published,
    // and it stays in m_data for the whole run.
    void initTestCase();
    void init();
    void cleanup();

    void publishedItemsAppearUnderTheirNames();
    void entriesLeadToTheItems();
    void withdrawnAndExpiredLinksLeave();
    void missingItemsLoseTheirLinks();
    void unmountedSharesKeepTheirLinks();
    void folderRecord();
    void shareRemovedWhileRequestsRun();

private:
    QString path(const QString &relative) const { return m_dir->path() + "/" + relative; }
    QString publish(const QString &treePath, QVariantHash data = QVariantHash());
    QStringList linkedItems();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HostResource> m_host;
    QTemporaryDir m_data;
};

void TestSharedFolder::initTestCase()
{
    LocalDB::instance()->createDb(m_data.path());
    new PlainLinkCreator("c3RvcmU=", 42, this);
}

void TestSharedFolder::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    writeFile(path("music/rock/song.mp3"), "rock");
    writeFile(path("music/jazz/song.mp3"), "jazz");
    writeFile(path("music/jazz/live/set.mp3"), "set");
    writeFile(path("docroot/index.html"), "<html/>");
    m_host = std::make_unique<HostResource>("box", path("docroot"), path("theme"));
    m_host->addLocalResource("music", path("music"));
}

// The links outlive the host and the files, so they are withdrawn here; otherwise the next test
// would find them in its listing. linkedItems() returns a list of its own, which makes it possible
// to remove links while walking through it.
void TestSharedFolder::cleanup()
{
    for (const QString &item : linkedItems())
        LocalDB::instance()->removePublicLinkForFile(item);
    m_host.reset();
    m_dir.reset();
}

// Publishes the item at treePath and returns its link, with data carrying options such as an
// expiry date. The path must lead to a node, since the clone is used at once. Empty parts are
// skipped, so a leading slash makes no difference.
QString TestSharedFolder::publish(const QString &treePath, QVariantHash data)
{
    std::unique_ptr<CloudResource> node(m_host->getChildClone(treePath.split('/', Qt::SkipEmptyParts), QString(), false));
    return node->getPublicLink(data);
}

QStringList TestSharedFolder::linkedItems()
{
    return LocalDB::instance()->publicLinkItems().values();
}

void TestSharedFolder::publishedItemsAppearUnderTheirNames()
{
    QVERIFY(!publish("music/rock/song.mp3").isEmpty());
    QVERIFY(!publish("music/jazz/song.mp3").isEmpty());
    QVERIFY(!publish("music/jazz/live").isEmpty());
    CloudResource *folder = m_host->getChild({"shared"}, false);
    // Two published files share the name song.mp3. The second gets "-1" after the whole name,
    // extension included, so that both can be reached.
    QCOMPARE(folder->entryList(), (QStringList{"live", "song.mp3", "song.mp3-1"}));
    QCOMPARE(folder->getEntryData().size(), 3);
}

void TestSharedFolder::entriesLeadToTheItems()
{
    publish("music/jazz/live");
    std::unique_ptr<CloudResource> first(m_host->getChildClone({"shared", "live"}, "q=1", false));
    std::unique_ptr<CloudResource> second(m_host->getChildClone({"shared", "live"}, "q=1", false));
    // Every request gets an object of its own, even for the same entry and query.
    QVERIFY(first && second && first != second);
    // The node reports where the item really lives, not its place under "shared"; a folder's path
    // ends in a slash.
    QCOMPARE(first->path(), QString("/music/jazz/live/"));
    QCOMPARE(static_cast<LocalResource *>(first.get())->getQuery(), QString("q=1"));
    std::unique_ptr<CloudResource> inside(m_host->getChildClone({"shared", "live", "set.mp3"}, QString(), false));
    // The path goes on below a published folder: set.mp3 holds the three bytes "set".
    QCOMPARE(inside->size(), qint64(3));
    // For a kept node either answer is accepted, none at all or one that exists.
    QVERIFY(m_host->getChild({"shared", "live", "set.mp3"}, false) == nullptr
            || m_host->getChild({"shared", "live", "set.mp3"}, false)->exists());
    QVERIFY(!m_host->getChildClone({"shared", "unknown"}, QString(), false));
    QVERIFY(!m_host->getChild({"shared", "unknown"}, false));
}

void TestSharedFolder::withdrawnAndExpiredLinksLeave()
{
    publish("music/rock/song.mp3");
    // Expired since yesterday. Both files are called song.mp3, so if this link still counted, the
    // listing would hold a second name with "-1".
    publish("music/jazz/song.mp3",
            {{"setExpires", true}, {"expires", QDateTime::currentDateTime().addDays(-1)}});
    CloudResource *folder = m_host->getChild({"shared"}, false);
    QCOMPARE(folder->entryList(), QStringList{"song.mp3"});
    QCOMPARE(static_cast<SharedResource *>(folder)->getEntryData().value("song.mp3").value("size").toLongLong(), 4);

    std::unique_ptr<CloudResource> node(m_host->getChildClone({"music", "rock", "song.mp3"}, QString(), false));
    node->removePublicLink();
    // The folder is looked up again after the withdrawal, and its listing must already be without
    // the item.
    QVERIFY(m_host->getChild({"shared"}, false)->entryList().isEmpty());
}

void TestSharedFolder::missingItemsLoseTheirLinks()
{
    publish("music/rock/song.mp3");
    QVERIFY(QFile::remove(path("music/rock/song.mp3")));
    writeFile(path("music/rock/song.mp3.keep"), "x"); // the folder still holds something
    // Asking for the listing is what drops the dead link: the next line finds it gone from the
    // database, with no separate clean-up call in between.
    QVERIFY(m_host->getChild({"shared"}, false)->entryList().isEmpty());
    QVERIFY(linkedItems().isEmpty());
}

// The counterpart of the test above: one missing file costs its link, but a share whose whole
// folder is missing may come back, so its items are only hidden and their links stay.
void TestSharedFolder::unmountedSharesKeepTheirLinks()
{
    publish("music/rock/song.mp3");
    const QString link = LocalDB::instance()->publicLinkItems().firstKey();
    QVERIFY(QDir(path("music")).rename(path("music"), path("music-away"))); // the drive is gone
    QVERIFY(m_host->getChild({"shared"}, false)->entryList().isEmpty());
    QVariantHash data;
    // Hidden from the listing, the item is still in the database, which is why it can reappear
    // once the folder is renamed back.
    QVERIFY(!LocalDB::instance()->getPublicLinkForFile("/music/rock/song.mp3", data).isEmpty());
    QVERIFY(QDir(path("music-away")).rename(path("music-away"), path("music")));
    QCOMPARE(m_host->getChild({"shared"}, false)->entryList(), QStringList{"song.mp3"});
    Q_UNUSED(link)
}

void TestSharedFolder::folderRecord()
{
    std::unique_ptr<CloudResource> clone(m_host->getChildClone({"shared"}, QString(), false));
    const ResourceData data = clone->getData();
    QCOMPARE(data.value("contentType").toString(), QString("inode/directory"));
    QCOMPARE(data.value("isWritable").toBool(), false);
    QCOMPARE(data.value("size").toLongLong(), 0);
    // A long long here, though other records carry nlink as an int; the type check in the next
    // line accepts it.
    QCOMPARE(data.value("nlink").userType(), int(QMetaType::LongLong));
    QVERIFY(ResourceRecord::wireTypeViolations(data).isEmpty());
    QVERIFY(!data.contains("customAttributes"));
}

// Requests walk into the share and into "shared" while the share is
// removed and added again; the sanitizer builds judge it.
void TestSharedFolder::shareRemovedWhileRequestsRun()
{
    publish("music/rock/song.mp3");
    publish("music/jazz/live");
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // Each thread starts at a different path, by its number, and then goes round the five:
        // thread 2 asks for paths 2, 3, 4, 0, 1 and so on.
        threads.emplace_back([this, &stop, &requests, i] {
            const QList<QStringList> paths{{"shared"}, {"shared", "live", "set.mp3"}, {"music", "rock", "song.mp3"},
                                           {"shared", "song.mp3"}, {"music", "jazz"}};
            int n = i;
            while (!stop) {
                // One collector per turn, so that each node is handled as belonging to a single
                // request.
                CRCollector collector;
                CloudResource *node = m_host->getChildClone(paths.at(n++ % paths.size()), QString(), false);
                collector.watchFor(node);
                // Null is a normal answer while the share is removed. A node found just before the
                // removal is still used to the end, which is the overlap this test is after.
                if (node) {
                    node->entryList();
                    node->getData();
                    if (node->openResource(QIODevice::ReadOnly) >= 0) {
                        node->read(16);
                        node->close();
                    }
                }
                ++requests;
            }
        });
    }
    // Requests run with the share gone and with it back, each time.
    const auto readersRan = [&requests] {
        // Waits until the counter has passed its present value, that is, until any one of the
        // threads has finished a request. It gives up after 60000 ms and returns false.
        const int from = requests;
        return QTest::qWaitFor([&] { return requests > from; }, 60000);
    };
    bool interleaved = true;
    // The loop ends at the first wait that times out. The share is added back even then, and the
    // result is only remembered, not checked, because the threads are still running.
    for (int round = 0; round < 30 && interleaved; ++round) {
        m_host->removeShare("music");
        interleaved = readersRan();
        m_host->addLocalResource("music", path("music"));
        interleaved = interleaved && readersRan();
    }
    // The threads must be stopped and joined before the check: a failing QVERIFY returns from the
    // function, and destroying a thread that is still joinable ends the process.
    stop = true;
    for (auto &thread : threads)
        thread.join();
    QVERIFY(interleaved);
}

QTEST_GUILESS_MAIN(TestSharedFolder)
#include "tst_sharedfolder.moc"
