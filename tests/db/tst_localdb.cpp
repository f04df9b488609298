/*
 * Tests LocalDB, which keeps public links in an SQLite file, against real files in a temporary
 * folder. A request goes in through addPublicLinkForFile or removePublicLinkForFile, out through
 * the addLink or removeLink signal to FakeCreator, and comes back through linkAdded, linkRemoved
 * or linkError. The tests then compare the returned link, the signals and the rows of the links
 * table. Requests from other threads run in a Caller while the main thread serves events, because
 * a worker's request is sent on from there.
 */
#include "localdb.h"
#include "tokencipher.h"
#include "plainlinkcreator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <time.h>

// LocalDB is one instance per process: the tests run in declaration order,
// open a few databases first and then keep one, which they inspect through a
// connection of their own.
namespace {

// Qt looks connections up by name; checkDb() finds through this one the connection that
// openCheck() registered.
const QString kCheckConnection = QStringLiteral("tst_localdb_check");
// The form in which dates are stored, always in local time. Texts in this form sort in the order
// of the times they name.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// Local time is 5:30 ahead of UTC, so a mix-up of UTC and local text shows.
const QByteArray kTimeZone("VTL-05:30");
// 5 * 3600 + 30 * 60 = 19800 seconds. POSIX writes zone offsets with the sign turned round, so the
// minus in kTimeZone means ahead of UTC.
const int kLocalOffset = 19800;

// The fake creator's link for an item: tells from the link which item it was made for.
QString fakeLink(const QString &itemPath)
{
    // Base64 gives each item path a link of its own and can end in "=", so some links come padded.
    // "/a.txt" has 6 bytes and needs no padding; a path of 7 bytes ends in "==".
    return QStringLiteral("/shared/") + QString::fromLatin1(itemPath.toUtf8().toBase64());
}

// Wraps a date text for a QVariant column of a data table. QTest checks the type of each value
// streamed into a row, so a bare QString would not fit there.
QVariant text(const QString &value)
{
    return QVariant(value);
}

// An invalid QVariant is the expected value for SQL NULL. Its isNull() is true and its toString()
// is empty, so the same two comparisons serve rows with and without a date.
QVariant null()
{
    return QVariant();
}

// One row of links as the check connection reads it. The settings stay QVariant so that a test can
// tell NULL from an empty text or a zero. When found is false the other members hold their
// defaults.
struct Row
{
    bool found = false;
    QString link;
    QString itemPath;
    QString filePath;
    QVariant expires;
    QVariant writable;
    QVariant discuss;
    QVariant meet;
};

// Opens the connection again if it was closed, on the file name that openCheck() set last.
QSqlDatabase checkDb()
{
    return QSqlDatabase::database(kCheckConnection);
}

// The row's key is TokenCipher::stringToHash of the item path, so the lookup goes by linkid, and
// the itempath column comes back as a value to be checked. A failed query looks like a missing
// row: found stays false.
Row rowOf(const QString &itemPath)
{
    Row row;
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("SELECT link, itempath, filepath, expires, writable, discuss, meet "
                                 "FROM links WHERE linkid = :linkid"));
    query.bindValue(QStringLiteral(":linkid"), TokenCipher::stringToHash(itemPath));
    if (!query.exec() || !query.next())
        return row;
    row.found = true;
    row.link = query.value(0).toString();
    row.itemPath = query.value(1).toString();
    row.filePath = query.value(2).toString();
    row.expires = query.value(3);
    row.writable = query.value(4);
    row.discuss = query.value(5);
    row.meet = query.value(6);
    return row;
}

// A failed query gives -1, which no test expects, so a broken connection can not pass for an empty
// table.
int rowCount()
{
    QSqlQuery query(checkDb());
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM links")) || !query.next())
        return -1;
    return query.value(0).toInt();
}

// Writes a row past LocalDB, with no creator involved. Where a column is UNIQUE, as link, itempath
// and filepath are in the older layouts below, a value that is already there makes the insert fail
// and this return false; the rows of one test therefore get different links and files.
bool insertRow(const QString &itemPath, const QString &link, const QString &filePath,
               const QVariant &expires = QVariant(), bool writable = false, bool discuss = false,
               const QVariant &meet = QVariant())
{
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath, expires, writable, discuss, meet) "
                                 "VALUES (:linkid, :link, :itempath, :filepath, :expires, :writable, :discuss, :meet)"));
    query.bindValue(QStringLiteral(":linkid"), TokenCipher::stringToHash(itemPath));
    query.bindValue(QStringLiteral(":link"), link);
    query.bindValue(QStringLiteral(":itempath"), itemPath);
    query.bindValue(QStringLiteral(":filepath"), filePath);
    // A missing date is bound as a null of string type, which is stored as NULL and not as an
    // empty text.
    query.bindValue(QStringLiteral(":expires"), expires.isNull() ? QVariant(QVariant::String) : expires);
    query.bindValue(QStringLiteral(":writable"), writable);
    query.bindValue(QStringLiteral(":discuss"), discuss);
    query.bindValue(QStringLiteral(":meet"), meet.isNull() ? QVariant(QVariant::String) : meet);
    return query.exec();
}

bool clearRows()
{
    QSqlQuery query(checkDb());
    return query.exec(QStringLiteral("DELETE FROM links"));
}

// Creates the file or empties one that is there. The file is closed when the QFile goes out of
// scope.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// A time relative to now in the stored form: localText(-60) is a minute ago, localText(3600) an
// hour ahead. Rows made with it are expired or live whatever the date of the test run.
QString localText(qint64 secondsFromNow)
{
    return QDateTime::currentDateTime().addSecs(secondsFromNow).toString(kDateFormat);
}

// A caller in a thread of its own, started at once. Joining it (which
// ThreadSanitizer understands) hands its results to the test.
class Caller
{
public:
    explicit Caller(std::function<void()> work)
        : m_thread([this, work] {
            work();
            // Set as the last step, so once done() is true a join() has next to nothing left to
            // wait for.
            m_done = true;
        })
    {
    }
    // Joins when a failed check made the test return early, since destroying a std::thread that is
    // still joinable ends the program. No events are served here, so a worker waiting for an
    // answer holds this up until its wait limit runs out.
    ~Caller()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }
    // For one call per thread: std::thread::join() throws when the thread was joined before, and
    // serveUntilFinished() joins too.
    void join() { m_thread.join(); }

private:
    // Must stay declared before m_thread: members are built in this order, and the thread may set
    // the flag as soon as it starts. It is atomic because the main thread polls it while the
    // worker runs.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Waits for a caller while the main thread serves LocalDB's queued calls.
bool serveUntilFinished(Caller &caller)
{
    QElapsedTimer timer;
    timer.start();
    // A worker's request is sent only while this thread handles events. A plain join() here would
    // keep the two waiting for each other until the worker's limit ran out.
    while (!caller.done()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
        // After 60 seconds the test is told false and the thread is not joined here; that is left
        // to the destructor of Caller.
        if (timer.hasExpired(60000))
            return false;
    }
    caller.join();
    // Handles what was still queued when the worker ended, so that it does not run in the middle
    // of the test's next step.
    QCoreApplication::processEvents();
    return true;
}

} // namespace

// Stands in for a link creator; answers inside LocalDB's emission unless told
// to keep quiet (then the test answers, as a console peer would, later).
class FakeCreator : public QObject
{
    Q_OBJECT

public:
    // Fail answers too, but with linkError; only Silent leaves a request open.
    enum Mode { Silent, Answer, Fail };

    explicit FakeCreator(QObject *parent = nullptr)
        : QObject(parent)
    {
        // A direct connection runs the slot in the emitting thread before the emission returns.
        // That is how a request from the main thread gets its answer without an event loop.
        connect(LocalDB::instance(), &LocalDB::addLink, this, &FakeCreator::onAddLink, Qt::DirectConnection);
        connect(LocalDB::instance(), &LocalDB::removeLink, this, &FakeCreator::onRemoveLink, Qt::DirectConnection);
    }

    void reset()
    {
        mode = Silent;
        suffix.clear();
        // clear() leaves a null string, which onAddLink() takes as no fixed link being set.
        fixedLink.clear();
        added.clear();
        keys.clear();
        removed.clear();
    }

    Mode mode = Silent;
    // Put behind the link made for the item, for example "==" for an answer with padding.
    QString suffix;
    // When not null, this is the answer for whatever item is asked for, and suffix is not added to
    // it.
    QString fixedLink;
    // Item paths from addLink in the order they came; keys holds the key of the same request at
    // the same index.
    QStringList added;
    QStringList keys;
    // What came with removeLink, in order: link texts such as "/shared/w", not the numbers of the
    // linkid column.
    QStringList removed;

public slots:
    void onAddLink(const QString &fileName, const QString &key)
    {
        added.append(fileName);
        keys.append(key);
        if (mode == Answer)
            LocalDB::instance()->linkAdded(fixedLink.isNull() ? fakeLink(fileName) + suffix : fixedLink);
        else if (mode == Fail)
            LocalDB::instance()->linkError(QStringLiteral("no token"));
    }

    void onRemoveLink(const QString &linkId)
    {
        removed.append(linkId);
        if (mode == Answer)
            LocalDB::instance()->linkRemoved(linkId);
        else if (mode == Fail)
            LocalDB::instance()->linkError(QStringLiteral("no removal"));
    }
};

// The fixture of all LocalDB tests, with one folder and one FakeCreator for the whole run. Two
// places in the slot order must not move: openCreatesTable() comes after the other opening tests,
// as LocalDB keeps the database opened last, and requestsBeforeCreatorConnected() comes before the
// first call of clientConnected().
class TestLocalDB : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // opening, before the database used by the rest is made
    void openFailsOnUnusablePath();
    void openUpgradesOlderTable_data();
    void openUpgradesOlderTable();
    void openFileWithoutTable();
    void openCreatesTable();

    void trimLink_data();
    void trimLink();

    // before and when a creator announces itself
    void requestsBeforeCreatorConnected();
    void clientConnectedPurgesExpired();

    // reading and listing
    void getPublicLinkForFile_data();
    void getPublicLinkForFile();
    void getPublicLinkWithoutRow();
    void rowsWrittenElsewhereAreSeen();
    void listings_data();
    void listings();
    void liveLinksUnderAHead();

    // publishing and withdrawing from the main thread
    void publish_data();
    void publish();
    void expiryUsesLocalTime_data();
    void expiryUsesLocalTime();
    void insertClashFails();
    void updateClashFails();
    void emptyLinkFails();
    void creatorErrorRemovesRow();
    void withdraw_data();
    void withdraw();
    void mainThreadCallerWithoutAnswer();
    void answersWithoutRequestChangeNothing_data();
    void answersWithoutRequestChangeNothing();

    // the handshake with worker threads
    void workerThreadWithInProcessCreator();
    void workerPublishWithoutAnswer();
    void workerWithdrawWithoutAnswer();
    void abandonedRequestIsNotSent();
    void lateAnswerDoesNotReachTheNextRequest();
    void mainThreadCallerDoesNotWaitForAWorker();
    void laterAnswersGoToTheirOwnRequests();
    void concurrentPublishersGetTheirOwnLinks();

private:
    bool openCheck(const QString &dbPath);
    QString makeFile(const QString &name);
    static void setWaitLimits(int publishMs, int withdrawMs);
    static bool waitForPendingRequest();

    // Holds each database and file the tests make, and removes them when the fixture is destroyed.
    QTemporaryDir m_dir;
    // Empty until openCreatesTable() sets it, which tells init() that there is a table to clear.
    QString m_dataDir;
    // Made in initTestCase() as a child of the fixture, which deletes it.
    FakeCreator *m_creator = nullptr;
};

// Sets how many milliseconds a worker waits for the answer to a publish and to a withdrawal. The
// values belong to the one LocalDB instance and last until they are set again, which cleanup()
// does after each test.
void TestLocalDB::setWaitLimits(int publishMs, int withdrawMs)
{
    LocalDB::instance()->m_publishWaitMs = publishMs;
    LocalDB::instance()->m_withdrawWaitMs = withdrawMs;
}

// Without serving events: the request is pending but not yet sent.
bool TestLocalDB::waitForPendingRequest()
{
    LocalDB *db = LocalDB::instance();
    // 30000 rounds with a millisecond of sleep in each make half a minute or more before it gives
    // up.
    for (int i = 0; i < 30000; ++i) {
        {
            // m_pending is shared with the worker. The lock covers only the look at it and is
            // released before the sleep, so that the worker can take it to place its request.
            std::lock_guard<std::mutex> locker(db->m_mutex);
            if (db->m_pending)
                return true;
        }
        QThread::msleep(1);
    }
    return false;
}

// Points the one check connection at another file. A connection that exists is fetched with false,
// so it is not opened on its former file, and it is closed before the name is set, since a new
// name counts only at the next open. SQLite creates a missing file, but the folder must be there.
bool TestLocalDB::openCheck(const QString &dbPath)
{
    QSqlDatabase db = QSqlDatabase::contains(kCheckConnection)
        ? QSqlDatabase::database(kCheckConnection, false)
        : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kCheckConnection);
    db.close();
    db.setDatabaseName(dbPath);
    return db.open();
}

// Makes an empty file below "files", with the folders its name asks for, and returns the path. The
// same name gives the same path each time, so rows that need different files need different names.
QString TestLocalDB::makeFile(const QString &name)
{
    const QString path = m_dir.filePath(QStringLiteral("files/") + name);
    QDir().mkpath(QFileInfo(path).path());
    touch(path);
    return path;
}

void TestLocalDB::initTestCase()
{
    // tzset() makes the C library read the new zone. The check after it shows that Qt follows;
    // without the offset, a UTC time stored as local time would go unnoticed.
    qputenv("TZ", kTimeZone);
    tzset();
    QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), kLocalOffset);
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("files"))));
    m_creator = new FakeCreator(this);
    // The default limits. cleanup() and some tests put them back as plain numbers, so a change of
    // the defaults has to be made there as well.
    QCOMPARE(LocalDB::instance()->m_publishWaitMs.load(), 15000);
    QCOMPARE(LocalDB::instance()->m_withdrawWaitMs.load(), 10000);
}

void TestLocalDB::cleanupTestCase()
{
    // Fetched with false, so that the connection is not opened just to be closed.
    QSqlDatabase::database(kCheckConnection, false).close();
}

void TestLocalDB::init()
{
    m_creator->reset();
    // This runs before each data row as well, so each starts with an empty table. While m_dataDir
    // is empty the shared database has not been made and there is nothing to clear.
    if (!m_dataDir.isEmpty())
        QVERIFY(clearRows());
}

void TestLocalDB::cleanup()
{
    // Also runs after a test that failed, so short limits do not carry over into the next one.
    setWaitLimits(15000, 10000);
    m_creator->reset();
}

void TestLocalDB::openFailsOnUnusablePath()
{
    // A plain file stands where a folder is needed. No folder can be made below it, so createDb()
    // has no place for its database.
    const QString blocker = m_dir.filePath(QStringLiteral("not-a-folder"));
    QVERIFY(touch(blocker));

    // An announced message has to turn up, or the test fails; ignoreMessage() is thus a check of
    // the log as well as a filter.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Can not open db:")));
    LocalDB::instance()->createDb(blocker + QStringLiteral("/data"));
    QVERIFY(!LocalDB::instance()->dbOpen);

    // Without an open database the lookup gives an empty link and leaves the caller's hash as it
    // was.
    QVariantHash linkData{{QStringLiteral("title"), QStringLiteral("kept")}};
    QTest::ignoreMessage(QtCriticalMsg, "Database error");
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/a.txt"), linkData), QString());
    QCOMPARE(linkData, (QVariantHash{{QStringLiteral("title"), QStringLiteral("kept")}}));
}

void TestLocalDB::openUpgradesOlderTable_data()
{
    // Each row is a table with fewer columns than the present one, which createDb() has to bring
    // up to date without losing its content.
    QTest::addColumn<QString>("oldTable");

    QTest::newRow("without meet")
        << "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,"
           "filepath TEXT UNIQUE, expires DATETIME, writable BOOLEAN, discuss BOOLEAN)";
    QTest::newRow("without discuss and meet")
        << "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,"
           "filepath TEXT UNIQUE, expires DATETIME, writable BOOLEAN)";
    // The longest way to go: expires, writable, discuss and meet are all missing.
    QTest::newRow("first columns only")
        << "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,"
           "filepath TEXT UNIQUE)";
}

void TestLocalDB::openUpgradesOlderTable()
{
    QFETCH(QString, oldTable);
    // A folder for each data row, such as "old-without-meet", so that no row opens a database
    // which another row has already upgraded.
    const QString dataDir = m_dir.filePath(QStringLiteral("old-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(QDir().mkpath(dataDir));
    const QString dbPath = dataDir + QStringLiteral("/share.db");
    QVERIFY(openCheck(dbPath));
    {
        // The block ends the query before the connection is closed, so no open statement is left
        // on the file that LocalDB is about to alter.
        QSqlQuery query(checkDb());
        QVERIFY(query.exec(oldTable));
        query.prepare(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath) VALUES (:id, :link, :item, :file)"));
        // The id has to be the hash of the item path, or the lookup after the upgrade would not
        // find the row.
        query.bindValue(QStringLiteral(":id"), TokenCipher::stringToHash(QStringLiteral("/old.txt")));
        query.bindValue(QStringLiteral(":link"), QStringLiteral("/shared/old"));
        query.bindValue(QStringLiteral(":item"), QStringLiteral("/old.txt"));
        query.bindValue(QStringLiteral(":file"), QStringLiteral("/files/old.txt"));
        QVERIFY(query.exec());
    }
    checkDb().close();

    LocalDB::instance()->createDb(dataDir);
    QVERIFY(LocalDB::instance()->dbOpen);

    QVERIFY(openCheck(dbPath));
    QStringList columns;
    {
        QSqlQuery query(checkDb());
        QVERIFY(query.exec(QStringLiteral("PRAGMA table_info(links)")));
        while (query.next())
            columns.append(query.value(1).toString() + ' ' + query.value(2).toString());
    }
    // The order counts as well: SQLite's ALTER TABLE adds a column at the end, so the new ones
    // follow the old in this sequence.
    QCOMPARE(columns, (QStringList{"linkid INTEGER", "link TEXT", "itempath TEXT", "filepath TEXT",
                                   "expires DATETIME", "writable BOOLEAN", "discuss BOOLEAN", "meet DATETIME"}));

    // The row from before the upgrade can still be looked up, and the column added to it reads as
    // NULL.
    QVariantHash linkData;
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/old.txt"), linkData), QStringLiteral("/shared/old"));
    QVERIFY(linkData.value(QStringLiteral("meet")).isNull());
    checkDb().close();
}

void TestLocalDB::openFileWithoutTable()
{
    const QString dataDir = m_dir.filePath(QStringLiteral("no-table"));
    QVERIFY(QDir().mkpath(dataDir));
    const QString dbPath = dataDir + QStringLiteral("/share.db");
    QVERIFY(openCheck(dbPath));
    {
        QSqlQuery query(checkDb());
        // The file is a valid database, only without a links table. It therefore opens, and dbOpen
        // is true below although no statement on links can work.
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE other (x INTEGER)")));
    }
    checkDb().close();

    QTest::ignoreMessage(QtDebugMsg, "Can't get links from db");
    // Each of the four warnings must turn up for the test to pass. A fifth would be printed but
    // would not fail it.
    for (int i = 0; i < 4; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error while updating links db: ")));
    LocalDB::instance()->createDb(dataDir);
    QVERIFY(LocalDB::instance()->dbOpen);

    // Not repaired: every later statement fails.
    QTest::ignoreMessage(QtDebugMsg, "Can't get links from db");
    QVERIFY(LocalDB::instance()->publicLinkFiles().isEmpty());
    QVERIFY(openCheck(dbPath));
    {
        QSqlQuery query(checkDb());
        // Only the table made above is listed, so neither createDb() nor the listing added a links
        // table to this file.
        QVERIFY(query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")));
        QStringList tables;
        while (query.next())
            tables.append(query.value(0).toString());
        QCOMPARE(tables, QStringList{QStringLiteral("other")});
    }
    checkDb().close();
}

void TestLocalDB::openCreatesTable()
{
    // From here on LocalDB stays with this database, and init() clears its table before each test.
    // Neither the folder nor its parents exist yet, so createDb() has to make them.
    m_dataDir = m_dir.filePath(QStringLiteral("missing/parents/data"));
    const QString dbPath = m_dataDir + QStringLiteral("/share.db");
    QVERIFY(!QFileInfo::exists(m_dataDir));

    LocalDB::instance()->createDb(m_dataDir);
    QVERIFY(LocalDB::instance()->dbOpen);
    QVERIFY(QFileInfo::exists(dbPath));

    QVERIFY(openCheck(dbPath));
    QSqlQuery query(checkDb());
    QVERIFY(query.exec(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table'")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("links"));
    // SQLite keeps the CREATE statement of a table in sqlite_master, so this compares the table in
    // the file with the text linksTableSchema() gives.
    QCOMPARE(query.value(1).toString(), LocalDB::linksTableSchema());
    QVERIFY(!query.next());

    QVERIFY(query.exec(QStringLiteral("PRAGMA table_info(links)")));
    QStringList columns;
    // Field 1 of table_info is the column's name, field 2 its type and field 5 its place in the
    // primary key, where 0 means it is not part of it.
    while (query.next())
        columns.append(QStringLiteral("%1 %2 pk=%3").arg(query.value(1).toString(), query.value(2).toString(),
                                                        query.value(5).toString()));
    QCOMPARE(columns, (QStringList{"linkid INTEGER pk=1", "link TEXT pk=0", "itempath TEXT pk=0",
                                   "filepath TEXT pk=0", "expires DATETIME pk=0", "writable BOOLEAN pk=0",
                                   "discuss BOOLEAN pk=0", "meet DATETIME pk=0"}));
    QCOMPARE(rowCount(), 0);
}

void TestLocalDB::trimLink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("trimmed");

    QTest::newRow("two") << "/shared/AwLx==" << "/shared/AwLx";
    QTest::newRow("one") << "/shared/AwLxy=" << "/shared/AwLxy";
    QTest::newRow("none") << "/shared/AwLxyz" << "/shared/AwLxyz";
    // Padding alone trims to nothing; emptyLinkFails() shows that such an answer is refused.
    QTest::newRow("only padding") << "===" << "";
    // Only the run at the end goes: two characters are cut and the "=" between the letters stays.
    QTest::newRow("inside and at the end") << "a=b==" << "a=b";
    QTest::newRow("inside only") << "a=b" << "a=b";
    QTest::newRow("empty") << "" << "";
}

void TestLocalDB::trimLink()
{
    QFETCH(QString, link);
    QFETCH(QString, trimmed);
    QCOMPARE(LocalDB::trimLink(link), trimmed);
}

void TestLocalDB::requestsBeforeCreatorConnected()
{
    const QString file = makeFile(QStringLiteral("early.txt"));
    QVERIFY(insertRow(QStringLiteral("/kept.txt"), QStringLiteral("/shared/kept"), makeFile(QStringLiteral("kept.txt"))));
    // The creator is connected to the signals and would answer, so an empty result can only come
    // from LocalDB not asking it before clientConnected().
    m_creator->mode = FakeCreator::Answer;
    QSignalSpy errors(LocalDB::instance(), &LocalDB::error);
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    QTest::ignoreMessage(QtCriticalMsg, "Not connected");
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/early.txt"), file, QVariantHash()), QString());
    LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/kept.txt"));

    // Each refusal is reported with its item path. The refused withdrawal leaves its row in place,
    // unlike one that was sent and got no answer, which withdraw() shows to delete the row.
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("/early.txt"));
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("/kept.txt"));
    QVERIFY(m_creator->added.isEmpty());
    QVERIFY(m_creator->removed.isEmpty());
    QCOMPARE(added.count(), 0);
    QVERIFY(!rowOf(QStringLiteral("/early.txt")).found);
    QCOMPARE(rowOf(QStringLiteral("/kept.txt")).link, QStringLiteral("/shared/kept"));
}

void TestLocalDB::clientConnectedPurgesExpired()
{
    QVERIFY(insertRow(QStringLiteral("/expired.txt"), QStringLiteral("/shared/expired"),
                      makeFile(QStringLiteral("expired.txt")), localText(-60)));
    QVERIFY(insertRow(QStringLiteral("/later.txt"), QStringLiteral("/shared/later"),
                      makeFile(QStringLiteral("later.txt")), localText(3600)));
    QVERIFY(insertRow(QStringLiteral("/forever.txt"), QStringLiteral("/shared/forever"),
                      makeFile(QStringLiteral("forever.txt"))));

    // One of the three rows has expired, so the count logged after the purge is 2.
    QTest::ignoreMessage(QtDebugMsg, "Shared links: 2");
    LocalDB::instance()->clientConnected();

    QVERIFY(!rowOf(QStringLiteral("/expired.txt")).found);
    QVERIFY(rowOf(QStringLiteral("/later.txt")).found);
    QVERIFY(rowOf(QStringLiteral("/forever.txt")).found);

    // Now links can be made.
    m_creator->mode = FakeCreator::Answer;
    // LocalDB stays in the connected state for the rest of the run, which the publishing tests
    // below depend on.
    const QString file = makeFile(QStringLiteral("first.txt"));
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/first.txt"), file, QVariantHash()),
             LocalDB::trimLink(fakeLink(QStringLiteral("/first.txt"))));
}

void TestLocalDB::getPublicLinkForFile_data()
{
    QTest::addColumn<QString>("storedLink");
    QTest::addColumn<QVariant>("expires");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("discuss");
    QTest::addColumn<QVariant>("meet");
    QTest::addColumn<QString>("link");

    QTest::newRow("no dates") << "/shared/abc" << null() << false << false << null() << "/shared/abc";
    QTest::newRow("all set") << "/shared/abc" << text("2031-01-02 03:04:05") << true << true
                             << text("2032-06-07 08:09:10") << "/shared/abc";
    QTest::newRow("writable only") << "/shared/abc" << null() << true << false << null() << "/shared/abc";
    // The row keeps its padding; the caller gets the link without it.
    QTest::newRow("padding stored") << "/shared/abc==" << null() << false << true << null() << "/shared/abc";
    // A lookup does not judge the expiry: the link is returned for as long as the row is there.
    QTest::newRow("expired, not purged yet") << "/shared/abc" << text(localText(-3600)) << false << false
                                             << null() << "/shared/abc";
}

void TestLocalDB::getPublicLinkForFile()
{
    QFETCH(QString, storedLink);
    QFETCH(QVariant, expires);
    QFETCH(bool, writable);
    QFETCH(bool, discuss);
    QFETCH(QVariant, meet);
    QFETCH(QString, link);

    const QString item = QStringLiteral("/Docs/report.pdf");
    QVERIFY(insertRow(item, storedLink, makeFile(QStringLiteral("report.pdf")), expires, writable, discuss, meet));
    // The second row has the opposite flags and a date of its own, so values read from the wrong
    // row would show.
    QVERIFY(insertRow(QStringLiteral("/Docs/other.pdf"), QStringLiteral("/shared/other"), makeFile(QStringLiteral("other.pdf")),
                      text("2040-01-01 00:00:00"), !writable, !discuss));

    QVariantHash linkData{{QStringLiteral("title"), QStringLiteral("Report")}};
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(item, linkData), link);

    // The title the caller had put in, plus expires, meet, writable and discuss.
    QCOMPARE(linkData.size(), 5);
    QCOMPARE(linkData.value(QStringLiteral("title")).toString(), QStringLiteral("Report"));
    // toString() is empty for NULL and for an empty text alike, so isNull() is compared as well.
    QCOMPARE(linkData.value(QStringLiteral("expires")).isNull(), expires.isNull());
    QCOMPARE(linkData.value(QStringLiteral("expires")).toString(), expires.toString());
    QCOMPARE(linkData.value(QStringLiteral("meet")).isNull(), meet.isNull());
    QCOMPARE(linkData.value(QStringLiteral("meet")).toString(), meet.toString());
    QCOMPARE(linkData.value(QStringLiteral("writable")).toInt(), int(writable));
    QCOMPARE(linkData.value(QStringLiteral("discuss")).toInt(), int(discuss));
}

void TestLocalDB::getPublicLinkWithoutRow()
{
    QVERIFY(insertRow(QStringLiteral("/Docs/other.pdf"), QStringLiteral("/shared/other"), makeFile(QStringLiteral("other.pdf"))));
    // Without a row nothing may be written to the hash, not even a default over the writable flag
    // that the caller had set.
    const QVariantHash before{{QStringLiteral("writable"), true}, {QStringLiteral("title"), QStringLiteral("T")}};
    QVariantHash linkData = before;
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/Docs/none.pdf"), linkData), QString());
    QCOMPARE(linkData, before);
}

// Lookups of items without a link need no query; a row another connection
// adds or removes right after such a lookup is seen by the next one.
void TestLocalDB::rowsWrittenElsewhereAreSeen()
{
    LocalDB *db = LocalDB::instance();
    for (int round = 0; round < 20; ++round) {
        const QString item = QStringLiteral("/Docs/r%1.pdf").arg(round);
        QVariantHash linkData;
        QCOMPARE(db->getPublicLinkForFile(item, linkData), QString());
        // The row comes in through the check connection, so no call into LocalDB tells it of the
        // change. Each round can use r.pdf again because clearRows() took the former row away.
        QVERIFY(insertRow(item, QStringLiteral("/shared/r%1").arg(round), makeFile(QStringLiteral("r.pdf"))));
        QCOMPARE(db->getPublicLinkForFile(item, linkData), QStringLiteral("/shared/r%1").arg(round));
        QVERIFY(clearRows());
        QCOMPARE(db->getPublicLinkForFile(item, linkData), QString());
    }
}

void TestLocalDB::listings_data()
{
    QTest::addColumn<bool>("items");
    QTest::addColumn<QStringList>("remaining");

    // Rows: live, gone (file deleted), expired, future.
    QTest::newRow("files") << false << QStringList{"/live.txt", "/expired.txt", "/future.txt"};
    // The item listing leaves out the expired row as well as the one whose file is gone; the file
    // listing leaves out only the latter.
    QTest::newRow("items") << true << QStringList{"/live.txt", "/future.txt"};
}

void TestLocalDB::listings()
{
    QFETCH(bool, items);
    QFETCH(QStringList, remaining);

    const QString live = makeFile(QStringLiteral("live.txt"));
    const QString gone = makeFile(QStringLiteral("gone.txt"));
    const QString expired = makeFile(QStringLiteral("expired.txt"));
    const QString future = makeFile(QStringLiteral("future.txt"));
    // The file is removed while its path is kept, so its row names a file that is not there.
    QVERIFY(QFile::remove(gone));
    QVERIFY(insertRow(QStringLiteral("/live.txt"), QStringLiteral("/shared/b-live"), live));
    QVERIFY(insertRow(QStringLiteral("/gone.txt"), QStringLiteral("/shared/d-gone"), gone));
    QVERIFY(insertRow(QStringLiteral("/expired.txt"), QStringLiteral("/shared/a-expired"), expired, localText(-120)));
    QVERIFY(insertRow(QStringLiteral("/future.txt"), QStringLiteral("/shared/c-future"), future, localText(7200)));

    // The message names the file path and the linkid of the dropped row, which is the hash of its
    // item path.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Removing link for non-existing \"%1\" %2")
                                                    .arg(gone)
                                                    .arg(TokenCipher::stringToHash(QStringLiteral("/gone.txt")))));
    const QMap<QString, QString> links = items ? LocalDB::instance()->publicLinkItems()
                                               : LocalDB::instance()->publicLinkFiles();

    // Both listings have the link as key. The value is the item path in one and the file path in
    // the other.
    QMap<QString, QString> expected;
    if (items) {
        expected.insert(QStringLiteral("/shared/b-live"), QStringLiteral("/live.txt"));
        expected.insert(QStringLiteral("/shared/c-future"), QStringLiteral("/future.txt"));
    } else {
        expected.insert(QStringLiteral("/shared/a-expired"), expired);
        expected.insert(QStringLiteral("/shared/b-live"), live);
        expected.insert(QStringLiteral("/shared/c-future"), future);
    }
    QCOMPARE(links, expected);

    // A listing also writes: the rows it leaves out are deleted from the table, not just skipped
    // in the result.
    QCOMPARE(rowCount(), remaining.size());
    for (const QString &item : qAsConst(remaining))
        QVERIFY2(rowOf(item).found, qPrintable(item));
}

// What a visitor's path can begin with: the link itself and the links whose
// token goes on after a "/", live and with their files, and no other.
void TestLocalDB::liveLinksUnderAHead()
{
    const QString file = makeFile(QStringLiteral("kept.txt"));
    const QString gone = makeFile(QStringLiteral("gone.txt"));
    QVERIFY(QFile::remove(gone));
    // Of the seven rows only this one, which equals the head, and "/shared/ab/cd" belong in the
    // result.
    QVERIFY(insertRow(QStringLiteral("/a.txt"), QStringLiteral("/shared/ab"), file));
    QVERIFY(insertRow(QStringLiteral("/b.txt"), QStringLiteral("/shared/ab/cd"), makeFile(QStringLiteral("b.txt"))));
    QVERIFY(insertRow(QStringLiteral("/c.txt"), QStringLiteral("/shared/abc"), makeFile(QStringLiteral("c.txt"))));
    // "0" follows "/" directly in ASCII, so this link is the nearest neighbour above those that go
    // on with "/". A range of texts reaching one character too far would take it in.
    QVERIFY(insertRow(QStringLiteral("/d.txt"), QStringLiteral("/shared/ab0"), makeFile(QStringLiteral("d.txt"))));
    QVERIFY(insertRow(QStringLiteral("/e.txt"), QStringLiteral("/shared/ab/old"), makeFile(QStringLiteral("e.txt")),
                      localText(-120)));
    QVERIFY(insertRow(QStringLiteral("/gone.txt"), QStringLiteral("/shared/ab/gone"), gone));
    // Here the link is shorter than the head, which does not put it under the head.
    QVERIFY(insertRow(QStringLiteral("/f.txt"), QStringLiteral("/shared/a"), makeFile(QStringLiteral("f.txt"))));

    const QMap<QString, QString> expected{{QStringLiteral("/shared/ab"), QStringLiteral("/a.txt")},
                                          {QStringLiteral("/shared/ab/cd"), QStringLiteral("/b.txt")}};
    QCOMPARE(LocalDB::instance()->liveLinksUnder(QStringLiteral("/shared/ab")), expected);
    QCOMPARE(LocalDB::instance()->liveLinksUnder(QStringLiteral("/shared/x")), (QMap<QString, QString>()));
    // Nothing is purged on the way: the listings do that.
    QCOMPARE(rowCount(), 7);
}

void TestLocalDB::publish_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QVariantHash>("linkData");
    QTest::addColumn<QString>("suffix");
    // True where the row has to hold the creator's link afterwards, false where it keeps the one
    // it had.
    QTest::addColumn<bool>("newLinkStored");
    QTest::addColumn<QVariant>("expires");
    QTest::addColumn<QVariant>("meet");
    QTest::addColumn<int>("writable");
    QTest::addColumn<int>("discuss");
    // The key that has to reach the creator; it is empty unless setKey is true.
    QTest::addColumn<QString>("requestKey");

    // A QDateTime made without a time zone is local time, so these two are stored with the same
    // digits.
    const QDateTime localExpiry(QDate(2031, 5, 6), QTime(7, 8, 9));
    const QDateTime localMeet(QDate(2031, 7, 8), QTime(9, 10, 11));
    const QString title = QStringLiteral("title");

    QTest::newRow("new, no settings") << false << QVariantHash{} << "" << true << null() << null() << 0 << 0 << "";
    QTest::newRow("new, with title") << false << QVariantHash{{title, "Holiday"}} << "" << true << null() << null()
                                     << 0 << 0 << "";
    QTest::newRow("new, writable and discuss")
        << false << QVariantHash{{"writable", true}, {"discuss", true}} << "" << true << null() << null() << 1 << 1 << "";
    QTest::newRow("new, discuss false") << false << QVariantHash{{"writable", true}, {"discuss", false}} << "" << true
                                        << null() << null() << 1 << 0 << "";
    QTest::newRow("new, expires set") << false << QVariantHash{{"setExpires", true}, {"expires", localExpiry}} << ""
                                      << true << text("2031-05-06 07:08:09") << null() << 0 << 0 << "";
    // A date counts only together with its flag. With setExpires missing or false, expires is
    // stored as NULL.
    QTest::newRow("new, expires without flag") << false << QVariantHash{{"expires", localExpiry}} << "" << true
                                               << null() << null() << 0 << 0 << "";
    QTest::newRow("new, expires flag false")
        << false << QVariantHash{{"setExpires", false}, {"expires", localExpiry}} << "" << true << null() << null()
        << 0 << 0 << "";
    // Dates may also come as ISO text. With no zone in the text it is read as local time.
    QTest::newRow("new, meet as ISO text") << false << QVariantHash{{"setMeet", true}, {"meet", "2031-07-08T09:10:11"}}
                                           << "" << true << null() << text("2031-07-08 09:10:11") << 0 << 0 << "";
    QTest::newRow("new, meet without flag") << false << QVariantHash{{"meet", localMeet}} << "" << true << null()
                                            << null() << 0 << 0 << "";
    // 10:00 UTC plus 5:30 is 15:30 local time.
    QTest::newRow("new, UTC expiry stored as local time")
        << false << QVariantHash{{"setExpires", true}, {"expires", QDateTime(QDate(2030, 1, 1), QTime(10, 0), Qt::UTC)}}
        << "" << true << text("2030-01-01 15:30:00") << null() << 0 << 0 << "";
    // 07:08:09 plus 5:30 is 12:38:09. 23:00 plus 5:30 passes midnight and becomes 04:30 on the
    // next day.
    QTest::newRow("new, UTC ISO text stored as local time")
        << false << QVariantHash{{"setExpires", true}, {"expires", "2031-05-06T07:08:09Z"}, {"setMeet", true},
                                 {"meet", "2031-05-06T23:00:00Z"}}
        << "" << true << text("2031-05-06 12:38:09") << text("2031-05-07 04:30:00") << 0 << 0 << "";
    // 12:00 at one hour ahead of UTC is 11:00 UTC, and 5:30 more makes 16:30 local time.
    QTest::newRow("new, offset time stored as local time")
        << false
        << QVariantHash{{"setMeet", true}, {"meet", QDateTime(QDate(2030, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 3600)}}
        << "" << true << null() << text("2030-06-01 16:30:00") << 0 << 0 << "";
    QTest::newRow("new, own key") << false << QVariantHash{{"setKey", true}, {"key", "s3cret"}} << "" << true << null()
                                  << null() << 0 << 0 << "s3cret";
    QTest::newRow("new, key without flag") << false << QVariantHash{{"key", "s3cret"}} << "" << true << null()
                                           << null() << 0 << 0 << "";
    QTest::newRow("new, padded answer") << false << QVariantHash{} << "==" << true << null() << null() << 0 << 0 << "";

    // Publishing again replaces the settings as a whole: dates and flags not given go back to NULL
    // and 0, while the link stays.
    QTest::newRow("existing, no settings resets all but the link")
        << true << QVariantHash{} << "" << false << null() << null() << 0 << 0 << "";
    QTest::newRow("existing, expires given without flag")
        << true << QVariantHash{{"expires", localExpiry}, {"writable", true}} << "" << false << null() << null() << 1
        << 0 << "";
    // With setKey the existing row takes the creator's new link; without it, as in the rows around
    // this one, the old link stays.
    QTest::newRow("existing, own key replaces the link")
        << true << QVariantHash{{"setKey", true}, {"key", "other"}, {"discuss", true}} << "==" << true << null()
        << null() << 0 << 1 << "other";
    QTest::newRow("existing, new dates")
        << true
        << QVariantHash{{"setExpires", true}, {"expires", localExpiry}, {"setMeet", true}, {"meet", localMeet}}
        << "" << false << text("2031-05-06 07:08:09") << text("2031-07-08 09:10:11") << 0 << 0 << "";
    // 22:45 UTC plus 5:30 is 04:15 on the next day.
    QTest::newRow("existing, UTC expiry stored as local time")
        << true << QVariantHash{{"setExpires", true}, {"expires", QDateTime(QDate(2030, 1, 1), QTime(22, 45), Qt::UTC)}}
        << "" << false << text("2030-01-02 04:15:00") << null() << 0 << 0 << "";
}

void TestLocalDB::publish()
{
    QFETCH(bool, existing);
    QFETCH(QVariantHash, linkData);
    QFETCH(QString, suffix);
    QFETCH(bool, newLinkStored);
    QFETCH(QVariant, expires);
    QFETCH(QVariant, meet);
    QFETCH(int, writable);
    QFETCH(int, discuss);
    QFETCH(QString, requestKey);

    const QString item = QStringLiteral("/Photos/Holiday/");
    const QString file = makeFile(QStringLiteral("Holiday"));
    const QString oldLink = QStringLiteral("/shared/old");
    // The old row has both dates and both flags set, so a setting that is not reset shows up
    // below.
    if (existing)
        QVERIFY(insertRow(item, oldLink, file, text("2035-01-01 00:00:00"), true, true, text("2035-02-02 00:00:00")));
    // The second row has settings too, so an update that reaches beyond its own item would change
    // something visible.
    QVERIFY(insertRow(QStringLiteral("/Other"), QStringLiteral("/shared/other"), makeFile(QStringLiteral("Other")),
                      text("2036-01-01 00:00:00"), true, true));

    m_creator->mode = FakeCreator::Answer;
    m_creator->suffix = suffix;
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    // The item path has 16 bytes, so its Base64 already ends in "==". With the suffix "==" the
    // answer ends in four "=", and all of them have to go.
    const QString newLink = LocalDB::trimLink(fakeLink(item));
    QVERIFY(!newLink.endsWith('='));
    // The caller and the cloud are told the link the row holds: a row kept
    // without a key of its own keeps its old link, which is the one that works.
    const QString storedLink = newLinkStored ? newLink : oldLink;
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(item, file, linkData), storedLink);

    // The creator is asked exactly once, even where the row then keeps its old link.
    QCOMPARE(m_creator->added, QStringList{item});
    QCOMPARE(m_creator->keys, QStringList{requestKey});

    const Row row = rowOf(item);
    QVERIFY(row.found);
    QCOMPARE(row.link, storedLink);
    QCOMPARE(row.itemPath, item);
    QCOMPARE(row.filePath, file);
    QCOMPARE(row.expires.isNull(), expires.isNull());
    QCOMPARE(row.expires.toString(), expires.toString());
    QCOMPARE(row.meet.isNull(), meet.isNull());
    QCOMPARE(row.meet.toString(), meet.toString());
    QCOMPARE(row.writable.toInt(), writable);
    QCOMPARE(row.discuss.toInt(), discuss);

    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toString(), item);
    QCOMPARE(added.at(0).at(1).toString(), storedLink);
    // The signal passes on the settings as the caller gave them: dates are not converted, and the
    // flags and the title are still there.
    QCOMPARE(added.at(0).at(2).value<QVariantHash>(), linkData);

    // The other row is untouched.
    const Row other = rowOf(QStringLiteral("/Other"));
    QCOMPARE(other.link, QStringLiteral("/shared/other"));
    QCOMPARE(other.expires.toString(), QStringLiteral("2036-01-01 00:00:00"));
    QCOMPARE(other.writable.toInt(), 1);
    QCOMPARE(rowCount(), 2);
}

void TestLocalDB::expiryUsesLocalTime_data()
{
    QTest::addColumn<QDateTime>("expires");
    QTest::addColumn<bool>("kept");

    const QDateTime utcNow = QDateTime::currentDateTimeUtc();
    const QDateTime localNow = QDateTime::currentDateTime();
    QTest::newRow("UTC, an hour ago") << utcNow.addSecs(-3600) << false;
    // Read as local text without conversion, this time would seem to lie four and a half hours
    // back, and the row would be dropped.
    QTest::newRow("UTC, in an hour") << utcNow.addSecs(3600) << true;
    QTest::newRow("local, an hour ago") << localNow.addSecs(-3600) << false;
    QTest::newRow("local, in an hour") << localNow.addSecs(3600) << true;
    // This offset is 13 and a half hours behind the local zone, far more than the ten minutes that
    // decide here, so a missing conversion would turn the result round.
    QTest::newRow("UTC-8, ten minutes ago") << utcNow.addSecs(-600).toOffsetFromUtc(-8 * 3600) << false;
    QTest::newRow("UTC-8, in ten minutes") << utcNow.addSecs(600).toOffsetFromUtc(-8 * 3600) << true;
}

void TestLocalDB::expiryUsesLocalTime()
{
    QFETCH(QDateTime, expires);
    QFETCH(bool, kept);

    const QString item = QStringLiteral("/Music/set.mp3");
    const QString file = makeFile(QStringLiteral("set.mp3"));
    m_creator->mode = FakeCreator::Answer;

    const QVariantHash linkData{{"setExpires", true}, {"expires", expires}};
    QVERIFY(!LocalDB::instance()->addPublicLinkForFile(item, file, linkData).isEmpty());
    QCOMPARE(rowOf(item).expires.toString(), expires.toLocalTime().toString(kDateFormat));

    // Only the item listing purges.
    QCOMPARE(LocalDB::instance()->publicLinkFiles().size(), 1);
    // This has to come after the file listing, since it deletes the expired row, and the file
    // listing would then find none.
    QCOMPARE(LocalDB::instance()->publicLinkItems().contains(LocalDB::trimLink(fakeLink(item))), kept);
    QCOMPARE(rowOf(item).found, kept);
}

void TestLocalDB::insertClashFails()
{
    const QString file = makeFile(QStringLiteral("shared-file.txt"));
    // The second item has a linkid and a link of its own, but its file path is already in the
    // table, so storing it fails.
    QVERIFY(insertRow(QStringLiteral("/first/name.txt"), QStringLiteral("/shared/first"), file));
    m_creator->mode = FakeCreator::Answer;
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error while adding link: ")));
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/second/name.txt"), file, QVariantHash()), QString());

    // The clash comes up only when the answer is stored, by which time the creator has been asked.
    QCOMPARE(m_creator->added.size(), 1);
    QCOMPARE(added.count(), 0);
    QVERIFY(!rowOf(QStringLiteral("/second/name.txt")).found);
    QCOMPARE(rowOf(QStringLiteral("/first/name.txt")).link, QStringLiteral("/shared/first"));
    QCOMPARE(rowCount(), 1);
}

void TestLocalDB::updateClashFails()
{
    QVERIFY(insertRow(QStringLiteral("/mine.txt"), QStringLiteral("/shared/mine"), makeFile(QStringLiteral("mine.txt")),
                      text("2035-01-01 00:00:00"), true, false));
    QVERIFY(insertRow(QStringLiteral("/theirs.txt"), QStringLiteral("/shared/taken"), makeFile(QStringLiteral("theirs.txt"))));
    m_creator->mode = FakeCreator::Answer;
    // Without its padding this is the link that /theirs.txt holds, so the clash can be seen only
    // after trimming.
    m_creator->fixedLink = QStringLiteral("/shared/taken==");
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    QTest::ignoreMessage(QtWarningMsg, "Error while adding link: another published item holds its token");
    // The key is what makes LocalDB replace the link of the existing row. Without it the old link
    // would stay and nothing would clash.
    const QVariantHash linkData{{"setKey", true}, {"key", "k"}, {"discuss", true}};
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/mine.txt"), makeFile(QStringLiteral("mine.txt")),
                                                       linkData),
             QString());

    QCOMPARE(added.count(), 0);
    // The update fails as a whole: along with the link, the expiry and both flags stay as they
    // were, though the request asked for discuss.
    const Row mine = rowOf(QStringLiteral("/mine.txt"));
    QCOMPARE(mine.link, QStringLiteral("/shared/mine"));
    QCOMPARE(mine.expires.toString(), QStringLiteral("2035-01-01 00:00:00"));
    QCOMPARE(mine.writable.toInt(), 1);
    QCOMPARE(mine.discuss.toInt(), 0);
}

void TestLocalDB::emptyLinkFails()
{
    m_creator->mode = FakeCreator::Answer;
    // Not empty as it arrives, but empty once trimmed, so a check before the trimming would let it
    // through.
    m_creator->fixedLink = QStringLiteral("==");
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error while adding link")));
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/e.txt"), makeFile(QStringLiteral("e.txt")),
                                                       QVariantHash()),
             QString());
    QCOMPARE(added.count(), 0);
    QCOMPARE(rowCount(), 0);
}

void TestLocalDB::creatorErrorRemovesRow()
{
    const QString file = makeFile(QStringLiteral("err.txt"));
    QVERIFY(insertRow(QStringLiteral("/err.txt"), QStringLiteral("/shared/err"), file));
    QVERIFY(insertRow(QStringLiteral("/ok.txt"), QStringLiteral("/shared/ok"), makeFile(QStringLiteral("ok.txt"))));
    m_creator->mode = FakeCreator::Fail;
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    // An error from the creator during a publish also takes away the row the item had before. The
    // row of the other item stays.
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/err.txt"), file, QVariantHash()), QString());
    QCOMPARE(added.count(), 0);
    QVERIFY(!rowOf(QStringLiteral("/err.txt")).found);
    QVERIFY(rowOf(QStringLiteral("/ok.txt")).found);
}

void TestLocalDB::withdraw_data()
{
    // The mode is passed as an int, a type QTest can stream without registration. The outcome is
    // the same for all three: the row goes whether the creator confirms, fails or says nothing.
    QTest::addColumn<int>("mode");

    QTest::newRow("creator answers") << int(FakeCreator::Answer);
    QTest::newRow("creator keeps quiet") << int(FakeCreator::Silent);
    QTest::newRow("creator fails") << int(FakeCreator::Fail);
}

void TestLocalDB::withdraw()
{
    QFETCH(int, mode);

    QVERIFY(insertRow(QStringLiteral("/w.txt"), QStringLiteral("/shared/w=="), makeFile(QStringLiteral("w.txt"))));
    QVERIFY(insertRow(QStringLiteral("/stays.txt"), QStringLiteral("/shared/stays"), makeFile(QStringLiteral("stays.txt"))));
    m_creator->mode = FakeCreator::Mode(mode);
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/w.txt"));

    // The row holds "/shared/w==", but the creator is given the trimmed form, the one callers were
    // told.
    QCOMPARE(m_creator->removed, QStringList{QStringLiteral("/shared/w")});
    QVERIFY(!rowOf(QStringLiteral("/w.txt")).found);
    QVERIFY(rowOf(QStringLiteral("/stays.txt")).found);
    QCOMPARE(added.count(), 0);
}

// A console peer would answer after the emission; the main thread does not wait.
void TestLocalDB::mainThreadCallerWithoutAnswer()
{
    m_creator->mode = FakeCreator::Silent;
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const QString file = makeFile(QStringLiteral("quiet.txt"));

    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/quiet.txt"), file, QVariantHash()), QString());
    QCOMPARE(m_creator->added, QStringList{QStringLiteral("/quiet.txt")});

    // The call has returned, and its request ended with it, so this answer finds nothing it could
    // be stored for.
    LocalDB::instance()->linkAdded(fakeLink(QStringLiteral("/quiet.txt")));
    QCOMPARE(added.count(), 0);
    QCOMPARE(rowCount(), 0);

    // The slot is free again.
    m_creator->mode = FakeCreator::Answer;
    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/quiet.txt"), file, QVariantHash()),
             LocalDB::trimLink(fakeLink(QStringLiteral("/quiet.txt"))));
    // Counts the second publish alone, as the late answer was not announced.
    QCOMPARE(added.count(), 1);
}

void TestLocalDB::answersWithoutRequestChangeNothing_data()
{
    QTest::addColumn<QString>("answer");

    QTest::newRow("linkAdded") << "linkAdded";
    QTest::newRow("linkRemoved") << "linkRemoved";
    QTest::newRow("linkError") << "linkError";
}

void TestLocalDB::answersWithoutRequestChangeNothing()
{
    QFETCH(QString, answer);

    QVERIFY(insertRow(QStringLiteral("/a.txt"), QStringLiteral("/shared/a"), makeFile(QStringLiteral("a.txt"))));
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);
    LocalDB *db = LocalDB::instance();
    // The removal names the link of a row that is there. With no withdrawal pending, even that
    // must not delete it.
    if (answer == QLatin1String("linkAdded"))
        db->linkAdded(QStringLiteral("/shared/stray"));
    else if (answer == QLatin1String("linkRemoved"))
        db->linkRemoved(QStringLiteral("/shared/a"));
    else
        db->linkError(QStringLiteral("stray"));

    QCOMPARE(added.count(), 0);
    QCOMPARE(rowCount(), 1);
    QCOMPARE(rowOf(QStringLiteral("/a.txt")).link, QStringLiteral("/shared/a"));
}

void TestLocalDB::workerThreadWithInProcessCreator()
{
    // FakeCreator is still connected but Silent after init(), so the answers in this test come
    // from this object.
    PlainLinkCreator creator(QStringLiteral("store"), 0x0123456789ABCDEFULL);
    const QString item = QStringLiteral("/Music/song.mp3");
    const QString file = makeFile(QStringLiteral("song.mp3"));
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);
    QSignalSpy removed(LocalDB::instance(), &LocalDB::removeLink);

    QString link;
    // The worker writes link, and the test reads it only after serveUntilFinished() has joined the
    // thread. The other tests with a Caller hand over their results in the same way.
    Caller publisher([&] {
        link = LocalDB::instance()->addPublicLinkForFile(item, file, QVariantHash{{"writable", true}});
    });
    QVERIFY(serveUntilFinished(publisher));

    QVERIFY(link.startsWith(QStringLiteral("/shared/")));
    // "/shared/" has 8 characters, so this asks for something behind it.
    QVERIFY(link.size() > 8);
    QVERIFY(!link.endsWith('='));
    const Row row = rowOf(item);
    QCOMPARE(row.link, link);
    QCOMPARE(row.filePath, file);
    QCOMPARE(row.writable.toInt(), 1);
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toString(), item);
    QCOMPARE(added.at(0).at(1).toString(), link);

    Caller withdrawer([&] {
        LocalDB::instance()->removePublicLinkForFile(item);
    });
    QVERIFY(serveUntilFinished(withdrawer));
    QCOMPARE(removed.count(), 1);
    // The withdrawal passes the creator the same link text that the publish returned.
    QCOMPARE(removed.at(0).at(0).toString(), link);
    QVERIFY(!rowOf(item).found);
}

void TestLocalDB::workerPublishWithoutAnswer()
{
    // The worker gives up after about 0.3 seconds instead of 15, which keeps the test short.
    setWaitLimits(300, 300);
    m_creator->mode = FakeCreator::Silent;
    const QString item = QStringLiteral("/slow.txt");
    const QString file = makeFile(QStringLiteral("slow.txt"));
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    // Tells a call that returned an empty link from one that never got as far as assigning its
    // result.
    QString link = QStringLiteral("unset");
    Caller publisher([&] {
        link = LocalDB::instance()->addPublicLinkForFile(item, file, QVariantHash());
    });
    QVERIFY(serveUntilFinished(publisher));
    QCOMPARE(link, QString());
    // The request did go out while events were served; only its answer is missing.
    QCOMPARE(m_creator->added, QStringList{item});

    // The answer comes after the caller gave up: nothing is stored.
    LocalDB::instance()->linkAdded(fakeLink(item));
    QCOMPARE(added.count(), 0);
    QCOMPARE(rowCount(), 0);
}

void TestLocalDB::workerWithdrawWithoutAnswer()
{
    setWaitLimits(300, 300);
    m_creator->mode = FakeCreator::Silent;
    QVERIFY(insertRow(QStringLiteral("/gone-soon.txt"), QStringLiteral("/shared/soon"), makeFile(QStringLiteral("gone-soon.txt"))));
    QVERIFY(insertRow(QStringLiteral("/stays.txt"), QStringLiteral("/shared/stays"), makeFile(QStringLiteral("stays.txt"))));

    Caller withdrawer([] {
        LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/gone-soon.txt"));
    });
    QVERIFY(serveUntilFinished(withdrawer));
    QCOMPARE(m_creator->removed, QStringList{QStringLiteral("/shared/soon")});
    // Unlike a publish, a withdrawal that gets no answer still takes effect once the wait is over.
    QVERIFY(!rowOf(QStringLiteral("/gone-soon.txt")).found);
    QVERIFY(rowOf(QStringLiteral("/stays.txt")).found);

    // A late confirmation touches no other row.
    LocalDB::instance()->linkRemoved(QStringLiteral("/shared/soon"));
    QVERIFY(rowOf(QStringLiteral("/stays.txt")).found);
}

// The main thread is busy until the callers have given up: their requests
// never reach the creator, and the next caller's goes out exactly once.
void TestLocalDB::abandonedRequestIsNotSent()
{
    setWaitLimits(200, 200);
    m_creator->mode = FakeCreator::Silent;
    const QString file = makeFile(QStringLiteral("late.txt"));
    QVERIFY(insertRow(QStringLiteral("/kept.txt"), QStringLiteral("/shared/kept"), makeFile(QStringLiteral("kept.txt"))));
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    QString link = QStringLiteral("unset");
    Caller publisher([&] {
        link = LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/late.txt"), file, QVariantHash());
        LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/kept.txt"));
    });
    // Joined without serving events: both calls run into their limit of 200 ms, one after the
    // other, while their wake-ups stay in the main thread's queue.
    publisher.join();
    QCOMPARE(link, QString());
    // The withdrawal had no answer, so it removed the row itself.
    QVERIFY(!rowOf(QStringLiteral("/kept.txt")).found);

    // The next request has to stay pending until the test answers it by hand, which 200 ms might
    // not allow.
    setWaitLimits(15000, 10000);
    const QString nextFile = makeFile(QStringLiteral("next.txt"));
    QString nextLink;
    Caller next([&] {
        nextLink = LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/next.txt"), nextFile, QVariantHash());
    });
    QVERIFY(waitForPendingRequest());
    // All wake-ups are queued by now, the stale ones first: the creator (one
    // that answers later) sees the next request once.
    QCoreApplication::processEvents();
    QCOMPARE(m_creator->added, QStringList{QStringLiteral("/next.txt")});
    LocalDB::instance()->linkAdded(fakeLink(QStringLiteral("/next.txt")));
    QVERIFY(serveUntilFinished(next));

    // Looked at again after more events were handled, so a wake-up left over from before did not
    // send the request a second time.
    QCOMPARE(m_creator->added, QStringList{QStringLiteral("/next.txt")});
    QVERIFY(m_creator->removed.isEmpty());
    QCOMPARE(nextLink, LocalDB::trimLink(fakeLink(QStringLiteral("/next.txt"))));
    QCOMPARE(added.count(), 1);
    QVERIFY(!rowOf(QStringLiteral("/late.txt")).found);
    QCOMPARE(rowOf(QStringLiteral("/next.txt")).link, nextLink);
    // /kept.txt was withdrawn and /late.txt never stored, which leaves the row of /next.txt.
    QCOMPARE(rowCount(), 1);
}

// A console peer answers a request after its caller gave up, while the next
// caller's request is pending: the answer is not stored for the next item.
void TestLocalDB::lateAnswerDoesNotReachTheNextRequest()
{
    setWaitLimits(200, 200);
    m_creator->mode = FakeCreator::Silent;
    const QString first = QStringLiteral("/first.txt");
    const QString second = QStringLiteral("/second.txt");
    const QString firstFile = makeFile(QStringLiteral("first.txt"));
    const QString secondFile = makeFile(QStringLiteral("second.txt"));
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    QString firstLink = QStringLiteral("unset");
    Caller firstCaller([&] {
        firstLink = LocalDB::instance()->addPublicLinkForFile(first, firstFile, QVariantHash());
    });
    // Events are served here, so the first request reaches the creator before its caller gives up;
    // in abandonedRequestIsNotSent() it does not get that far.
    QVERIFY(serveUntilFinished(firstCaller));
    QCOMPARE(firstLink, QString());
    QCOMPARE(m_creator->added, QStringList{first});

    setWaitLimits(15000, 10000);
    QString secondLink;
    Caller secondCaller([&] {
        secondLink = LocalDB::instance()->addPublicLinkForFile(second, secondFile, QVariantHash());
    });
    // No events are handled from here until serveUntilFinished() below, so the second request is
    // pending but the creator has not seen it.
    QVERIFY(waitForPendingRequest());

    // An answer that comes before the pending request was sent can not belong to it. Storing it
    // would give the second item the link of the first.
    LocalDB::instance()->linkAdded(fakeLink(first));
    QCOMPARE(added.count(), 0);
    QCOMPARE(rowCount(), 0);

    // Set only now that the late answer has been tried. The second request is then answered as
    // soon as it is sent.
    m_creator->mode = FakeCreator::Answer;
    QVERIFY(serveUntilFinished(secondCaller));
    QCOMPARE(secondLink, LocalDB::trimLink(fakeLink(second)));
    QCOMPARE(rowOf(second).link, secondLink);
    QVERIFY(!rowOf(first).found);
    QCOMPARE(added.count(), 1);
}

// While a worker's request waits for the main thread, a main-thread caller is
// refused at once instead of blocking the answer the worker waits for.
void TestLocalDB::mainThreadCallerDoesNotWaitForAWorker()
{
    m_creator->mode = FakeCreator::Answer;
    const QString workerFile = makeFile(QStringLiteral("worker.txt"));
    QString workerLink;
    Caller worker([&] {
        workerLink = LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/worker.txt"), workerFile, QVariantHash());
    });
    QVERIFY(waitForPendingRequest());

    QCOMPARE(LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/main.txt"), makeFile(QStringLiteral("main.txt")),
                                                       QVariantHash()),
             QString());
    // The creator has seen neither request: the main thread's was refused, and the worker's goes
    // out only when events are served below.
    QVERIFY(m_creator->added.isEmpty());

    QVERIFY(serveUntilFinished(worker));
    QCOMPARE(workerLink, LocalDB::trimLink(fakeLink(QStringLiteral("/worker.txt"))));
    QCOMPARE(m_creator->added, QStringList{QStringLiteral("/worker.txt")});
    QVERIFY(!rowOf(QStringLiteral("/main.txt")).found);
}

// A creator that answers later (a console peer) gets one request at a time;
// each answer lands with the request it was made for.
void TestLocalDB::laterAnswersGoToTheirOwnRequests()
{
    m_creator->mode = FakeCreator::Silent;
    const QStringList items{QStringLiteral("/one.txt"), QStringLiteral("/two.txt"), QStringLiteral("/three.txt")};
    QStringList files;
    for (const QString &item : items)
        files.append(makeFile(item.mid(1)));
    QVERIFY(insertRow(QStringLiteral("/old.txt"), QStringLiteral("/shared/old"), makeFile(QStringLiteral("old.txt"))));

    // One place for each thread, so the workers write without a lock. It is declared before
    // threads, so that on an early return the Callers are destroyed, and joined, while this still
    // exists.
    QString results[3];
    // A Caller holds an atomic and can not be moved, so the vector keeps pointers to them.
    std::vector<std::unique_ptr<Caller>> threads;
    for (int i = 0; i < 3; ++i) {
        // i is taken by value, because the loop goes on while the thread runs.
        threads.emplace_back(std::make_unique<Caller>([&, i] {
            results[i] = LocalDB::instance()->addPublicLinkForFile(items.at(i), files.at(i), QVariantHash());
        }));
    }
    Caller withdrawer([] {
        LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/old.txt"));
    });

    // Answer each request as it shows up; a second one never shows up before the first is answered.
    QStringList answered;
    // Three publishes and one withdrawal make four requests, in whatever order the workers get
    // their turn.
    for (int n = 1; n <= 4; ++n) {
        // The macro handles events between its tries, which is what lets the next request go out.
        // It waits until both lists together hold exactly n requests, one more than were answered
        // so far.
        QTRY_COMPARE_WITH_TIMEOUT(m_creator->added.size() + m_creator->removed.size(), n, 10000);
        // If there are more publish requests than answers to them, the newest request is a
        // publish; otherwise it is the withdrawal.
        if (m_creator->added.size() > answered.size()) {
            const QString item = m_creator->added.last();
            answered.append(item);
            // The padding is added to see that an answer given later is trimmed as well.
            LocalDB::instance()->linkAdded(fakeLink(item) + QStringLiteral("=="));
        } else {
            QCOMPARE(m_creator->removed, QStringList{QStringLiteral("/shared/old")});
            LocalDB::instance()->linkRemoved(m_creator->removed.last());
        }
    }
    for (auto &thread : threads)
        QVERIFY(serveUntilFinished(*thread));
    QVERIFY(serveUntilFinished(withdrawer));

    QCOMPARE(m_creator->added.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(results[i], LocalDB::trimLink(fakeLink(items.at(i))));
        const Row row = rowOf(items.at(i));
        QCOMPARE(row.link, results[i]);
        QCOMPARE(row.filePath, files.at(i));
    }
    QVERIFY(!rowOf(QStringLiteral("/old.txt")).found);
    QCOMPARE(rowCount(), 3);
}

void TestLocalDB::concurrentPublishersGetTheirOwnLinks()
{
    m_creator->mode = FakeCreator::Answer;
    constexpr int kThreads = 3;
    constexpr int kPerThread = 15;
    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);

    QStringList results[kThreads];
    std::vector<std::unique_ptr<Caller>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(std::make_unique<Caller>([&results, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread and item number are both in the path, so no two publishes share an item,
                // a link or a file path.
                const QString item = QStringLiteral("/t%1/item%2.txt").arg(t).arg(i);
                const QVariantHash linkData{{"writable", i % 2 == 0}};
                // No file is made for this path, as publishing does not ask for one. A listing
                // during this test would drop such rows.
                results[t].append(LocalDB::instance()->addPublicLinkForFile(item, QStringLiteral("/files") + item, linkData));
                // Every third item is withdrawn again at once.
                if (i % 3 == 0)
                    LocalDB::instance()->removePublicLinkForFile(item);
            }
        }));
    }
    // Events handled while waiting for one thread also move on the requests of the others, so the
    // order of joining does not matter.
    for (auto &thread : threads)
        QVERIFY(serveUntilFinished(*thread));

    int rows = 0;
    for (int t = 0; t < kThreads; ++t) {
        QCOMPARE(results[t].size(), kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
            const QString item = QStringLiteral("/t%1/item%2.txt").arg(t).arg(i);
            QCOMPARE(results[t].at(i), LocalDB::trimLink(fakeLink(item)));
            const Row row = rowOf(item);
            // Items 0, 3, 6, 9 and 12 were withdrawn, so each thread leaves 10 of its 15 rows,
            // which makes 30 in all.
            QCOMPARE(row.found, i % 3 != 0);
            if (row.found) {
                ++rows;
                QCOMPARE(row.link, results[t].at(i));
                QCOMPARE(row.filePath, QStringLiteral("/files") + item);
                QCOMPARE(row.writable.toInt(), int(i % 2 == 0));
            }
        }
    }
    // Equal counts mean that the table has no row besides those checked above.
    QCOMPARE(rowCount(), rows);
    // Each publish is announced, also for items withdrawn right after: 3 * 15 = 45.
    QCOMPARE(added.count(), kThreads * kPerThread);
    // The notices may come in any order across the threads, so each is checked by itself: the link
    // in it must be the one made for the item in it.
    for (const QList<QVariant> &notice : qAsConst(added))
        QCOMPARE(notice.at(1).toString(), LocalDB::trimLink(fakeLink(notice.at(0).toString())));
}

// Runs the tests under a QCoreApplication, which serves the queued calls and needs no display.
QTEST_GUILESS_MAIN(TestLocalDB)
#include "tst_localdb.moc"
