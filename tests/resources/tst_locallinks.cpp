/*
 * Publishes and withdraws public links on the nodes of a small music share and checks the outcome
 * twice: through the nodes and by counting rows in the database file. The folder, the database and
 * the link creator are set up once, while each test gets its own share root. As the database
 * outlives a single test, each test withdraws the link it published, so that the next one counts
 * from zero.
 */
#include "localdb.h"
#include "plainlinkcreator.h"
#include "localresource.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

// Local nodes publishing and withdrawing themselves through the link
// database, from the main thread and from a request thread.
class TestLocalLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void publishFromMainThread();
    void linkIsFoundForNodeAndListingEntry();
    void publishAndWithdrawFromRequestThread();

private:
    QString path(const QString &relative) const { return m_dir.path() + "/music/" + relative; }
    int rowsFor(const QString &itemPath);

    QTemporaryDir m_dir;
    LocalResource *m_share = nullptr;
    PlainLinkCreator *m_creator = nullptr;
};

void TestLocalLinks::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QDir().mkpath(path("rock"));
    QFile song(path("rock/a.mp3"));
    QVERIFY(song.open(QIODevice::WriteOnly));
    song.write("ID3");
    song.close();
    LocalDB::instance()->createDb(m_dir.path() + "/data");
    QVERIFY(LocalDB::instance()->dbOpen);
    m_creator = new PlainLinkCreator("c3RvcmFnZQ==", 0x1234567890ABCDEFULL, this);
}

void TestLocalLinks::init()
{
    m_share = new LocalResource(m_dir.path() + "/music", "music", QString(), false, nullptr);
}

void TestLocalLinks::cleanup()
{
    LocalResource::release(m_share);
}

// Reads the table over a connection of its own, so the count shows what reached share.db and not
// what a node remembers. Returns -1 when the file cannot be opened or the query fails, which
// matches no count the tests expect.
int TestLocalLinks::rowsFor(const QString &itemPath)
{
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
    db.setDatabaseName(m_dir.path() + "/data/share.db");
    int rows = -1;
    if (db.open()) {
        QSqlQuery query(db);
        query.prepare("SELECT count(*) FROM links WHERE itempath = :itempath");
        query.bindValue(":itempath", itemPath);
        if (query.exec() && query.next())
            rows = query.value(0).toInt();
    }
    // removeDatabase wants no handle or query left on the connection. The query ended with its
    // block, and this assignment drops the last handle.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("check");
    return rows;
}

void TestLocalLinks::publishFromMainThread()
{
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);
    std::unique_ptr<CloudResource> clone(m_share->getChildClone({"rock", "a.mp3"}, QString(), false));
    const QString link = clone->getPublicLink(QVariantHash{{"writable", true}});
    QVERIFY(link.startsWith("/shared/"));
    QVERIFY(!link.endsWith('='));
    // Asked without attributes, the node returns the link it has; the counts below show that this
    // made no second row or signal.
    QCOMPARE(clone->getPublicLink(), link);
    QCOMPARE(rowsFor("/music/rock/a.mp3"), 1);
    QCOMPARE(added.size(), 1);
    QCOMPARE(added.first().at(0).toString(), QString("/music/rock/a.mp3"));
    QCOMPARE(added.first().at(2).toHash().value("title").toString(), QString("a.mp3"));

    // A fresh clone reads the link back with the file's record.
    std::unique_ptr<CloudResource> again(m_share->getChildClone({"rock", "a.mp3"}, QString(), false));
    QCOMPARE(again->getPublicLink(), link);
    QCOMPARE(again->getData().value("linkData").toHash().value("writable").toInt(), 1);

    again->removePublicLink();
    QVERIFY(again->getPublicLink().isEmpty());
    QCOMPARE(rowsFor("/music/rock/a.mp3"), 0);
}

void TestLocalLinks::linkIsFoundForNodeAndListingEntry()
{
    std::unique_ptr<CloudResource> folder(m_share->getChildClone({"rock"}, QString(), false));
    QCOMPARE(folder->path(), QString("/music/rock/"));
    const QString link = folder->getPublicLink(QVariantHash());
    QVERIFY(!link.isEmpty());

    std::unique_ptr<CloudResource> share(m_share->getChildClone({}, QString(), false));
    // The listing names the entry "rock", while its item path and its row in the table carry the
    // trailing slash of a folder.
    const ResourceData entry = share->getEntryData().value("rock");
    QCOMPARE(entry.value("link").toString(), link);
    QCOMPARE(entry.value("customAttributes").toHash().value("itemPath").toString(), QString("/music/rock/"));
    std::unique_ptr<CloudResource> node(m_share->getChildClone({"rock"}, QString(), false));
    QCOMPARE(node->getPublicLink(), link);
    node->removePublicLink();
    QCOMPARE(rowsFor("/music/rock/"), 0);
}

void TestLocalLinks::publishAndWithdrawFromRequestThread()
{
    QString link;
    int rowsAfterWithdraw = -1;
    bool done = false;
    std::unique_ptr<QThread> request(QThread::create([&] {
        std::unique_ptr<CloudResource> clone(m_share->getChildClone({"rock", "a.mp3"}, QString(), false));
        link = clone->getPublicLink(QVariantHash());
        clone->removePublicLink();
        rowsAfterWithdraw = clone->getPublicLink().isEmpty() ? 0 : 1;
    }));
    // With this object as context the lambda runs in the main thread, through its event loop. The
    // results are read only after done is set there, so the locals shared with the request thread
    // need no lock.
    connect(request.get(), &QThread::finished, this, [&done] { done = true; });
    request->start();
    // The main thread's event loop answers the hand-over.
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    QVERIFY(link.startsWith("/shared/"));
    QCOMPARE(rowsAfterWithdraw, 0);
    QCOMPARE(rowsFor("/music/rock/a.mp3"), 0);
}

QTEST_GUILESS_MAIN(TestLocalLinks)
#include "tst_locallinks.moc"
