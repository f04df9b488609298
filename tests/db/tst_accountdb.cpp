/*
 * Checks how DBConnection and its factory keep accounts, activation strings and devices, by
 * running an operation on one connection and reading the rows back with plain SQL on another. Free
 * helpers insert and read rows, make verifiers in several crypt forms and turn an operation's
 * outcome into text that data tables can compare. The main prototype lives for the whole run, and
 * init() installs it again because some tests remove or replace it. Tests that need a broken or
 * differently named schema clone a local prototype. Expected log lines are announced before the
 * call that logs them.
 */
#include "dbconnection.h"
#include "dbconnectionfactory.h"
#include "sessionauth.h"
#include "httpnode/logcapture.h"

#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>
#include <atomic>
#include <crypt.h>
#include <memory>
#include <thread>
#include <vector>

// One SQLite file holds the account tables, made through the prototype that
// the tests install in the factory; every test starts from empty tables and
// looks at the rows through a connection of its own.
namespace {

// Qt keeps SQL connections by name, so the helpers can fetch this one through checkDb() instead of
// having it passed to them.
const QString kCheckConnection = QStringLiteral("tst_accountdb_check");
// Must match the form in which acquireDevice() stores its stamp, because the test compares the two
// as text.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("secret");
const QString kDevice = QStringLiteral("device-42");
const QString kDevicePrefix = QStringLiteral("devi...");

// Returns another handle on the connection opened in initTestCase(), not a new connection. A Qt
// SQL connection belongs to the thread that made it, so the racing threads in signUpRace() take
// clones of their own and leave this one to the main thread.
QSqlDatabase checkDb()
{
    return QSqlDatabase::database(kCheckConnection);
}

// Tells whether the statement ran and drops the error text. Callers wrap it in QVERIFY, which then
// shows the statement that failed.
bool exec(const QString &statement)
{
    QSqlQuery query(checkDb());
    return query.exec(statement);
}

// A failed query gives -1, so a comparison with 0 cannot pass on a table that is not there. The
// name is pasted into the text because SQL has no placeholder for a table; the callers here pass
// fixed names.
int rowCount(const QString &table)
{
    QSqlQuery query(checkDb());
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) || !query.next())
        return -1;
    return query.value(0).toInt();
}

// One account as stored. The found flag tells an absent row from one with empty texts, and
// isActive starts at -1, so an absent row equals neither an inactive (0) nor an active (1)
// account.
struct UserRow
{
    bool found = false;
    int isActive = -1;
    QString basichash;
    QString digesthash;
    QString email;
    QString displayname;
    QString lang;
};

// Reads one account by its exact name. The name is bound, not pasted, so names that hold quotes
// are matched literally. A failed query and an absent account both come back with found false. The
// table can be chosen for configuredTableNames(), which keeps accounts elsewhere.
UserRow userRow(const QString &user, const QString &table = QStringLiteral("users"))
{
    UserRow row;
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("SELECT isActive, basichash, digesthash, email, displayname, lang FROM ") + table
                  + QStringLiteral(" WHERE user = :user"));
    query.bindValue(QStringLiteral(":user"), user);
    if (!query.exec() || !query.next())
        return row;
    row.found = true;
    row.isActive = query.value(0).toInt();
    row.basichash = query.value(1).toString();
    row.digesthash = query.value(2).toString();
    row.email = query.value(3).toString();
    row.displayname = query.value(4).toString();
    row.lang = query.value(5).toString();
    return row;
}

// Writes an account straight into the table, past the class under test, so that a test can begin
// with any verifier form and activity flag. It returns false when a unique column refuses the row,
// which createTablesMakesUniqueColumns() relies on.
bool insertUser(const QString &user, int isActive, const QString &basichash,
                const QString &email = QString(), const QString &displayname = QStringLiteral("Alice"),
                const QString &lang = QStringLiteral("en"))
{
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("INSERT INTO users (user, isActive, basichash, digesthash, email, displayname, lang) "
                                 "VALUES (:user, :isActive, :basichash, :digesthash, :email, :displayname, :lang)"));
    query.bindValue(QStringLiteral(":user"), user);
    query.bindValue(QStringLiteral(":isActive"), isActive);
    query.bindValue(QStringLiteral(":basichash"), basichash);
    // A filler that no digest function would return, so a test can see whether an operation
    // rewrote this column or left it alone.
    query.bindValue(QStringLiteral(":digesthash"), QStringLiteral("old-digest"));
    query.bindValue(QStringLiteral(":email"), email.isNull() ? user + QStringLiteral("@example.org") : email);
    query.bindValue(QStringLiteral(":displayname"), displayname);
    query.bindValue(QStringLiteral(":lang"), lang);
    return query.exec();
}

// The user need not have an account: activate() stores a string for "ghost", who has none.
bool insertActivation(const QString &guid, const QString &user)
{
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("INSERT INTO activation (GUID, user) VALUES (:guid, :user)"));
    query.bindValue(QStringLiteral(":guid"), guid);
    query.bindValue(QStringLiteral(":user"), user);
    return query.exec();
}

// An empty list stands for no strings as well as for a failed query. No order is asked of the
// database, so a caller that expects several strings sorts them first.
QStringList activationStrings(const QString &user)
{
    QStringList guids;
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("SELECT GUID FROM activation WHERE user = :user"));
    query.bindValue(QStringLiteral(":user"), user);
    if (query.exec()) {
        while (query.next())
            guids.append(query.value(0).toString());
    }
    return guids;
}

// A device whose uid equals its own id is an unclaimed one in these tests. The accessed date lies
// long in the past, so a row stamped by a binding can be told from an untouched one. pkey is a
// variant so that a null key can be stored as well.
bool insertDevice(const QString &deviceId, const QString &uid, const QVariant &pkey = QStringLiteral("pk"))
{
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("INSERT INTO devices (deviceId, pkey, uid, accessed) "
                                 "VALUES (:deviceId, :pkey, :uid, :accessed)"));
    query.bindValue(QStringLiteral(":deviceId"), deviceId);
    query.bindValue(QStringLiteral(":pkey"), pkey);
    query.bindValue(QStringLiteral(":uid"), uid);
    query.bindValue(QStringLiteral(":accessed"), QStringLiteral("2001-02-03 04:05:06"));
    return query.exec();
}

struct DeviceRow
{
    bool found = false;
    QString uid;
    QString accessed;
};

// Like userRow(), leaves found false when the device is absent or the query fails. uid is then a
// null string, which compares equal to the "" that the data tables use for "no such device".
DeviceRow deviceRow(const QString &deviceId)
{
    DeviceRow row;
    QSqlQuery query(checkDb());
    query.prepare(QStringLiteral("SELECT uid, accessed FROM devices WHERE deviceId = :deviceId"));
    query.bindValue(QStringLiteral(":deviceId"), deviceId);
    if (!query.exec() || !query.next())
        return row;
    row.found = true;
    row.uid = query.value(0).toString();
    row.accessed = query.value(1).toString();
    return row;
}

// Every row of the three tables as text: shows that an operation changed nothing.
QString snapshot()
{
    QString text;
    for (const char *table : {"users", "activation", "devices"}) {
        QSqlQuery query(checkDb());
        // Sorts by the first column, which is unique in all three tables, so the same rows give
        // the same text whatever order SQLite would otherwise pick.
        if (!query.exec(QStringLiteral("SELECT * FROM %1 ORDER BY 1").arg(QLatin1String(table))))
            return QStringLiteral("unreadable");
        text += QLatin1String(table) + QLatin1Char(':');
        while (query.next()) {
            // Values end in '|' and rows in ';', as in
            // "activation:0123456789abcdef0123456789abcdef|alice|;". A value that moved to another
            // column or row therefore changes the text.
            for (int i = 0; i < query.record().count(); ++i)
                text += query.value(i).toString() + QLatin1Char('|');
            text += QLatin1Char(';');
        }
    }
    return text;
}

// The account names in the users table, sorted.
QStringList userNames()
{
    QStringList names;
    QSqlQuery query(checkDb());
    // A failed query answers with one made-up name, so that the comparison with the expected names
    // fails instead of seeing an empty table.
    if (!query.exec(QStringLiteral("SELECT user FROM users ORDER BY user")))
        return {QStringLiteral("unreadable")};
    while (query.next())
        names.append(query.value(0).toString());
    return names;
}

// The unsalted older form: Base64 of "user:password" in UTF-8. For alice and secret it gives
// YWxpY2U6c2VjcmV0, the text that some data rows spell out.
QString legacyHash(const QString &user, const QString &password)
{
    return QString::fromLatin1((user + QLatin1Char(':') + password).toUtf8().toBase64());
}

// Hashes "user:password" with a complete crypt setting, that is prefix, parameters and salt. The
// library answers a setting it cannot use with null or with a text that begins with '*'; both
// become an empty string here, so a failure cannot pass for a verifier.
QString cryptWithSetting(const char *setting, const QString &user, const QString &password)
{
    // The structure is large, so it goes on the heap, and the parentheses zero it, as crypt_r()
    // needs before its first use. The result points into it and has to be copied into a QString
    // before this function returns.
    std::unique_ptr<crypt_data> data(new crypt_data());
    const char *out = crypt_r((user + QLatin1Char(':') + password).toUtf8().constData(), setting, data.get());
    return out && out[0] != '*' ? QString::fromLatin1(out) : QString();
}

// A verifier in another form of the crypt library, made here with the given prefix.
QString cryptHash(const char *prefix, const QString &user, const QString &password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 asks for the default cost, and a null pointer in place of random bytes lets the
    // library fetch them from the system, so two calls with one prefix give different salts.
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, int(sizeof setting)))
        return QString();
    return cryptWithSetting(setting, user, password);
}

// The two forms that the tests accept for a freshly made verifier: "$y$" is yescrypt and "$6$" is
// SHA-512 crypt. MD5 crypt ("$1$"), SHA-256 crypt ("$5$") and plain Base64 do not count.
bool saltedForm(const QString &hash)
{
    return hash.startsWith(QLatin1String("$y$")) || hash.startsWith(QLatin1String("$6$"));
}

// "W:^pattern": the type letter (D, I, W, C) and a pattern for the message.
void expectMessages(const QStringList &messages)
{
    for (const QString &message : messages) {
        QtMsgType type = QtDebugMsg;
        // 'D' has no case of its own: it falls to the default and keeps the debug type set above.
        switch (message.at(0).toLatin1()) {
        case 'I': type = QtInfoMsg; break;
        case 'W': type = QtWarningMsg; break;
        case 'C': type = QtCriticalMsg; break;
        default: break;
        }
        // mid(2) drops the letter and the colon, so "W:^QSqlError" becomes a warning that must
        // match ^QSqlError. Qt Test also fails a test whose announced message does not come, so
        // the list is a demand and not just a filter.
        QTest::ignoreMessage(type, QRegularExpression(message.mid(2)));
    }
}

// Puts a flag into words, so that a single text column can hold the outcome of operations with
// different return types.
QString okText(bool ok)
{
    return ok ? QStringLiteral("ok") : QStringLiteral("not ok");
}

// Runs one operation by name with fixed arguments; its result as text.
QString runOperation(DBConnection &connection, const QString &operation)
{
    // Starts as true, so "ok=not ok" in a result proves that the operation cleared the flag, while
    // "ok=ok" may mean that it was set or simply left alone.
    bool ok = true;
    if (operation == QLatin1String("createTables"))
        return okText(connection.createTables());
    if (operation == QLatin1String("getLoginByActivateString")) {
        // withoutPrototype() stores this very string for alice, so a refusal there cannot be
        // mistaken for a string that was not found.
        const QString user = connection.getLoginByActivateString(QStringLiteral("0123456789abcdef0123456789abcdef"), ok);
        return QStringLiteral("'%1' ok=%2").arg(user, okText(ok));
    }
    if (operation == QLatin1String("activateUser"))
        return okText(connection.activateUser(kUser));
    if (operation == QLatin1String("deleteActivateString"))
        return okText(connection.deleteActivateString(QStringLiteral("0123456789abcdef0123456789abcdef")));
    if (operation == QLatin1String("activate"))
        return okText(connection.activate(QStringLiteral("0123456789abcdef0123456789abcdef")));
    if (operation == QLatin1String("getBasicHash")) {
        const QString hash = connection.getBasicHash(kUser, ok);
        return QStringLiteral("'%1' ok=%2").arg(hash, okText(ok));
    }
    if (operation == QLatin1String("checkUserPass"))
        return okText(connection.checkUserPass(kUser, kPassword));
    if (operation == QLatin1String("checkEmail"))
        return okText(connection.checkEmail(QStringLiteral("fresh@example.org")));
    if (operation == QLatin1String("createUser")) {
        // A marker that shows whether the call wrote to the caller's string. The failing rows
        // expect "not ok guid=untouched".
        QString guid = QStringLiteral("untouched");
        const bool created = connection.createUser(QStringLiteral("newbie"), QStringLiteral("newbie@example.org"),
                                                   kPassword, QStringLiteral("New"), QStringLiteral("en"),
                                                   QStringLiteral("none"), guid);
        return QStringLiteral("%1 guid=%2").arg(okText(created), guid);
    }
    if (operation == QLatin1String("deviceExists"))
        return okText(connection.deviceExists(kDevice));
    if (operation == QLatin1String("acquireDevice"))
        return okText(connection.acquireDevice(kDevice, kUser));
    if (operation == QLatin1String("getProfileData")) {
        const QJsonObject profile = connection.getProfileData(kUser, ok);
        return QStringLiteral("keys=%1 ok=%2").arg(profile.size()).arg(okText(ok));
    }
    if (operation == QLatin1String("setProfileData")) {
        const QJsonObject answer = connection.setProfileData(
            kUser, QJsonObject{{QStringLiteral("email"), QStringLiteral("changed@example.org")}});
        return QStringLiteral("success=%1 message=%2")
            .arg(answer.value(QStringLiteral("success")).toBool() ? QStringLiteral("true") : QStringLiteral("false"),
                 answer.value(QStringLiteral("message")).toString());
    }
    // Equals no expected result, so a misspelt operation name in a data row fails the comparison
    // instead of passing unnoticed.
    return QStringLiteral("unknown operation");
}

// Threads started together: each waits until all have arrived.
class StartLine
{
public:
    explicit StartLine(int runners)
        : m_runners(runners)
    {
    }
    void arrive()
    {
        // The count rises before the wait, so the last thread to arrive sees the full number and
        // passes, which releases the others. It does not go down again: an object serves for one
        // start, and signUpRace() makes a new one for each round. Fewer threads than m_runners
        // would wait for good.
        ++m_arrived;
        while (m_arrived.load() < m_runners)
            std::this_thread::yield();
    }

private:
    const int m_runners;
    std::atomic<int> m_arrived{0};
};

} // namespace

// Qt Test runs the private slots in the order they are declared, after initTestCase(), and repeats
// a test for each row that its "_data" slot adds. init() runs before each of these rows. QVERIFY
// and QCOMPARE return from the function on failure, so what must be undone in the database has to
// happen before the first check that could fail.
class TestAccountDB : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // the factory and its connections
    void factoryIsOneInstance();
    void connectionsAreClones();
    void connectionGoesWithLastPointer();
    void withoutPrototype_data();
    void withoutPrototype();
    void destroyedPrototypeLeavesFactory();
    void invalidTableName_data();
    void invalidTableName();
    void configuredTableNames();
    void openFailure_data();
    void openFailure();
    void openRetriedLater();
    void failingStatements_data();
    void failingStatements();

    // the schema
    void createTablesMakesUniqueColumns();

    // activation strings
    void activate_data();
    void activate();
    void activateTwice();
    void getLoginByActivateString_data();
    void getLoginByActivateString();

    // verifiers and sign-in
    void createBasicHash();
    void verifyBasicHash_data();
    void verifyBasicHash();
    void createDigestHash_data();
    void createDigestHash();
    void getBasicHash_data();
    void getBasicHash();
    void checkUserPass_data();
    void checkUserPass();

    // accounts
    void checkEmail_data();
    void checkEmail();
    void malformedEmailMakesNoQuery();
    void createUser();
    void createUserExisting();
    void createUserDuplicateEmail();
    void createUserActivationFails();
    void createUserUnhashablePassword_data();
    void createUserUnhashablePassword();
    void createUserDevice_data();
    void createUserDevice();
    void signUpRace_data();
    void signUpRace();

    // devices
    void deviceExists_data();
    void deviceExists();
    void acquireDevice_data();
    void acquireDevice();
    void acquireDeviceUpdateFails();
    void acquireDeviceChangesNothing();

    // profiles
    void getProfileData_data();
    void getProfileData();
    void setProfileData_data();
    void setProfileData();
    void setProfileDataUpdateFails();

    void secretsStayOutOfTheLog();
    void namesHoldingStatementsAreLiteral_data();
    void namesHoldingStatementsAreLiteral();

private:
    DBConnection::Config config() const;

    // Declared before the connections and so destroyed after them: the folder is not deleted while
    // a database file in it may still be open.
    QTemporaryDir m_dir;
    QString m_dbPath;
    std::unique_ptr<DBConnection> m_prototype;
    QSharedPointer<DBConnection> m_db;
};

// The starting point for the local prototypes, which then change a table name or the path. Unless
// the path is changed, they reach the same SQLite file as the main prototype and the checking
// connection.
DBConnection::Config TestAccountDB::config() const
{
    DBConnection::Config config;
    config.driver = QStringLiteral("QSQLITE");
    config.databaseName = m_dbPath;
    return config;
}

// A failure in here makes Qt Test skip the tests. The tables have to exist before init() first
// empties them, so the prototype creates them now. The factory gets a plain pointer; ownership
// stays with m_prototype.
void TestAccountDB::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_dbPath = m_dir.filePath(QStringLiteral("accounts.db"));
    m_prototype = std::make_unique<DBConnection>(config());
    QVERIFY(m_prototype->isConfigured());
    QVERIFY(m_prototype->createTables());
    DBConnectionFactory::factory()->setPrototype(m_prototype.get());

    // Opened by hand rather than through the factory, so that what the tests read does not pass
    // through the class they check. The local handle goes at the end of the function, but the
    // connection stays registered under its name.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kCheckConnection);
    db.setDatabaseName(m_dbPath);
    QVERIFY(db.open());
}

// Releases the clone before its prototype, and both before the checking connection.
void TestAccountDB::cleanupTestCase()
{
    m_db.reset();
    m_prototype.reset();
    // The false keeps database() from opening the connection again. The temporary handle is gone
    // once the statement ends, which matters because removeDatabase() warns about a connection
    // that is still in use.
    QSqlDatabase::database(kCheckConnection, false).close();
    QSqlDatabase::removeDatabase(kCheckConnection);
}

// Installing the prototype again undoes tests such as withoutPrototype(), which leaves the factory
// with none. The rows are deleted rather than the tables dropped, so the schema made at the start
// is kept. Assigning the new clone to m_db lets go of the one from the row before.
void TestAccountDB::init()
{
    DBConnectionFactory::factory()->setPrototype(m_prototype.get());
    QVERIFY(exec(QStringLiteral("DELETE FROM users")));
    QVERIFY(exec(QStringLiteral("DELETE FROM activation")));
    QVERIFY(exec(QStringLiteral("DELETE FROM devices")));
    m_db = DBConnectionFactory::factory()->dbConnection();
    QVERIFY(m_db);
    QVERIFY(m_db->isConfigured());
}

// Asks for the factory from a second thread as well. join() comes before the pointer is read, so
// no lock is needed for it. The last check shows that the factory has no QObject parent that would
// delete it.
void TestAccountDB::factoryIsOneInstance()
{
    DBConnectionFactory *inOtherThread = nullptr;
    std::thread other([&inOtherThread] { inOtherThread = DBConnectionFactory::factory(); });
    other.join();
    QVERIFY(DBConnectionFactory::factory());
    QCOMPARE(DBConnectionFactory::factory(), DBConnectionFactory::factory());
    QCOMPARE(inOtherThread, DBConnectionFactory::factory());
    QVERIFY(!DBConnectionFactory::factory()->parent());
}

// Two clones must have different names and yet share one database. The proof is the row at the
// end: it is written through the checking connection and read through the second clone.
void TestAccountDB::connectionsAreClones()
{
    QSharedPointer<DBConnection> second = DBConnectionFactory::factory()->dbConnection();
    QVERIFY(second->isConfigured());
    QVERIFY(m_db->connectionName() != second->connectionName());
    for (const QString &name : {m_db->connectionName(), second->connectionName()}) {
        // The names are UUIDs in braces. Qt replaces a connection when another is added under the
        // same name, so each clone needs a name that nobody else has, the prototype included.
        QVERIFY(name.startsWith(QLatin1Char('{')));
        QVERIFY(!QUuid(name).isNull());
        QVERIFY(QSqlDatabase::connectionNames().contains(name));
        QVERIFY(name != m_prototype->connectionName());
    }
    QVERIFY(!m_db->parent());
    // Both reach the prototype's database.
    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword)));
    bool ok = false;
    QCOMPARE(second->getBasicHash(kUser, ok), legacyHash(kUser, kPassword));
    QVERIFY(ok);
}

// Two shared pointers hold one connection. Dropping the first must leave it registered with Qt,
// and dropping the second must remove it. The name is saved at the start because the object cannot
// be asked for it once it is gone.
void TestAccountDB::connectionGoesWithLastPointer()
{
    QSharedPointer<DBConnection> connection = DBConnectionFactory::factory()->dbConnection();
    const QString name = connection->connectionName();
    QSharedPointer<DBConnection> copy = connection;
    connection.reset();
    QVERIFY(QSqlDatabase::connectionNames().contains(name));
    copy.reset();
    QVERIFY(!QSqlDatabase::connectionNames().contains(name));
}

// Every operation, with what it answers and logs on a connection that has
// nothing behind it.
void TestAccountDB::withoutPrototype_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("result");

    // The operation's name replaces %1, and the closing "$" demands that nothing follows it.
    const QString notConfigured = QStringLiteral("W:^Account database not configured: %1$");
    // The two lists are paired by index: "checkEmail" is the sixth in one and its "not ok" the
    // sixth in the other. An operation added to one list needs its result at the same place in the
    // other.
    const QStringList operations = {"createTables", "getLoginByActivateString", "activateUser",
                                    "deleteActivateString", "getBasicHash", "checkEmail", "createUser",
                                    "deviceExists", "getProfileData", "setProfileData"};
    const QStringList results = {"not ok", "'' ok=not ok", "not ok", "not ok", "'' ok=not ok", "not ok",
                                 "not ok guid=untouched", "not ok", "keys=0 ok=not ok",
                                 "success=false message=No database connection"};
    for (int i = 0; i < operations.size(); ++i)
        QTest::newRow(qPrintable(operations.at(i)))
            << operations.at(i) << QStringList{notConfigured.arg(operations.at(i))} << results.at(i);
    // activate and checkUserPass are logged under the name of their first step, the lookup of the
    // login and of the verifier, not under their own.
    QTest::newRow("activate") << "activate" << QStringList{notConfigured.arg("getLoginByActivateString")}
                              << "not ok";
    QTest::newRow("checkUserPass") << "checkUserPass" << QStringList{notConfigured.arg("getBasicHash")}
                                   << "not ok";
    // acquireDevice announces itself before it looks at the database, so the info line comes even
    // when there is nothing to work on.
    QTest::newRow("acquireDevice") << "acquireDevice"
                                   << QStringList{"I:^Acquiring device \"devi...\" \"alice\"$",
                                                  notConfigured.arg("acquireDevice")}
                                   << "not ok";
}

void TestAccountDB::withoutPrototype()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, messages);
    QFETCH(QString, result);

    // Gives the operations something to find or change. Without these rows an unchanged snapshot
    // would not show that the empty connection reached no table.
    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword)));
    QVERIFY(insertActivation(QStringLiteral("0123456789abcdef0123456789abcdef"), kUser));
    QVERIFY(insertDevice(kDevice, kDevice));
    const QString before = snapshot();
    QSignalSpy acquired(DBConnectionFactory::factory(), &DBConnectionFactory::deviceAquired);

    DBConnectionFactory::factory()->setPrototype(nullptr);
    QTest::ignoreMessage(QtWarningMsg, "No account database installed");
    // Without a prototype the factory warns and still hands out an object, not a null pointer.
    // That object has no connection name and refuses the operations one by one, as the rows
    // describe.
    QSharedPointer<DBConnection> connection = DBConnectionFactory::factory()->dbConnection();
    QVERIFY(connection);
    QVERIFY(!connection->isConfigured());
    QVERIFY(connection->connectionName().isEmpty());

    expectMessages(messages);
    QCOMPARE(runOperation(*connection, operation), result);
    QCOMPARE(snapshot(), before);
    QCOMPARE(acquired.count(), 0);
}

// The factory holds a plain pointer, so a prototype that is deleted has to clear it, or the next
// clone would be made from freed memory. The second half shows the limit of that rule.
void TestAccountDB::destroyedPrototypeLeavesFactory()
{
    auto prototype = std::make_unique<DBConnection>(config());
    DBConnectionFactory::factory()->setPrototype(prototype.get());
    QCOMPARE(DBConnectionFactory::factory()->prototype(), prototype.get());
    prototype.reset();
    // The cast gives both sides of QCOMPARE the same type, which the macro needs.
    QCOMPARE(DBConnectionFactory::factory()->prototype(), static_cast<DBConnection *>(nullptr));

    // Another prototype going does not uninstall the one installed.
    DBConnectionFactory::factory()->setPrototype(m_prototype.get());
    DBConnection *other = new DBConnection(config());
    delete other;
    QCOMPARE(DBConnectionFactory::factory()->prototype(), m_prototype.get());
}

// Table names become part of the statement text, where no placeholder can hold them. A name with
// anything but ASCII letters, digits and underscores, or with a digit in front, therefore has to
// be refused before a statement is built. The role column says which of the three settings gets
// the bad name.
void TestAccountDB::invalidTableName_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("name");

    QTest::newRow("statement after it") << "users" << "users; DROP TABLE devices";
    QTest::newRow("comment") << "users" << "users--";
    QTest::newRow("quote") << "activation" << "activation\"";
    QTest::newRow("blank") << "activation" << "my table";
    QTest::newRow("leading digit") << "devices" << "1devices";
    QTest::newRow("parenthesis") << "devices" << "devices)";
    QTest::newRow("empty") << "users" << "";
    // The two bytes are the UTF-8 form of an accented e: a letter in Unicode, but not one that a
    // table name may use.
    QTest::newRow("non-ASCII letter") << "users" << QString::fromUtf8("us\xc3\xa9rs");
    // Sixty-four plain letters, so the length is the one thing that speaks against this name.
    QTest::newRow("too long") << "devices" << QString(64, QLatin1Char('d'));
}

// One bad name is enough to leave the whole prototype unconfigured, whichever role it has. A clone
// takes over that state and registers no connection with Qt. It is then driven through three
// operations that would write, and the snapshot shows that none of them did.
void TestAccountDB::invalidTableName()
{
    QFETCH(QString, role);
    QFETCH(QString, name);

    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword)));
    QVERIFY(insertDevice(kDevice, kDevice));
    const QString before = snapshot();

    DBConnection::Config bad = config();
    if (role == QLatin1String("users"))
        bad.usersTable = name;
    else if (role == QLatin1String("activation"))
        bad.activationTable = name;
    else
        bad.devicesTable = name;
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^Invalid account table name: ")));
    DBConnection prototype(bad);
    QVERIFY(!prototype.isConfigured());
    QVERIFY(prototype.connectionName().isEmpty());

    DBConnection clone(prototype, QStringLiteral("tst_accountdb_bad_clone"));
    QVERIFY(!clone.isConfigured());
    QVERIFY(!QSqlDatabase::connectionNames().contains(QStringLiteral("tst_accountdb_bad_clone")));

    QTest::ignoreMessage(QtWarningMsg, "Account database not configured: createUser");
    QCOMPARE(runOperation(clone, QStringLiteral("createUser")), QStringLiteral("not ok guid=untouched"));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Acquiring device ")));
    QTest::ignoreMessage(QtWarningMsg, "Account database not configured: acquireDevice");
    QCOMPARE(runOperation(clone, QStringLiteral("acquireDevice")), QStringLiteral("not ok"));
    QTest::ignoreMessage(QtWarningMsg, "Account database not configured: setProfileData");
    QCOMPARE(runOperation(clone, QStringLiteral("setProfileData")),
             QStringLiteral("success=false message=No database connection"));
    QCOMPARE(snapshot(), before);
}

// These names are unusual but valid: a capital letter, a leading underscore, a digit at the end. A
// whole sign-up with device, activation and sign-in runs on them, which shows that the statements
// use the configured names throughout.
void TestAccountDB::configuredTableNames()
{
    DBConnection::Config own = config();
    own.usersTable = QStringLiteral("Acct_users");
    own.activationTable = QStringLiteral("_pending2");
    own.devicesTable = QStringLiteral("boxes");
    DBConnection prototype(own);
    QVERIFY(prototype.isConfigured());
    QVERIFY(prototype.createTables());
    DBConnection connection(prototype, QStringLiteral("tst_accountdb_own_tables"));

    // uid equals the device's own id, so the device is unclaimed and the sign-up below can bind
    // it.
    QVERIFY(exec(QStringLiteral("INSERT INTO boxes (deviceId, pkey, uid) VALUES ('box-1', 'pk', 'box-1')")));
    QString guid;
    // The log shows less of a short id: "box-1" is cut to two characters, where "device-42" shows
    // four.
    QTest::ignoreMessage(QtInfoMsg, "Acquiring device \"bo...\" \"frank\"");
    QVERIFY(connection.createUser(QStringLiteral("frank"), QStringLiteral("frank@example.org"), kPassword,
                                  QStringLiteral("Frank"), QStringLiteral("de"), QStringLiteral("box-1"), guid));
    QCOMPARE(userRow(QStringLiteral("frank"), QStringLiteral("Acct_users")).email,
             QStringLiteral("frank@example.org"));
    QSqlQuery query(checkDb());
    QVERIFY(query.exec(QStringLiteral("SELECT GUID, user FROM _pending2")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), guid);
    QCOMPARE(query.value(1).toString(), QStringLiteral("frank"));
    QVERIFY(query.exec(QStringLiteral("SELECT uid FROM boxes WHERE deviceId = 'box-1'")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("frank"));
    query.finish(); // a read left open would hold off the writes below
    QVERIFY(connection.activate(guid));
    QVERIFY(connection.checkUserPass(QStringLiteral("frank"), kPassword));
    // The default tables were not touched.
    QCOMPARE(rowCount(QStringLiteral("users")), 0);
    QCOMPARE(rowCount(QStringLiteral("devices")), 0);
    // Dropped by hand, because init() empties just the three default tables and the file lasts for
    // the whole run.
    QVERIFY(exec(QStringLiteral("DROP TABLE Acct_users")));
    QVERIFY(exec(QStringLiteral("DROP TABLE _pending2")));
    QVERIFY(exec(QStringLiteral("DROP TABLE boxes")));
}

// A database that cannot be opened: the operations with an opening check.
void TestAccountDB::openFailure_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("result");

    // The pattern has no end mark, so whatever text follows the opening quote is accepted.
    const QString cannotOpen = QStringLiteral("C:^Can not open db: \"");
    QTest::newRow("getLoginByActivateString") << "getLoginByActivateString" << QStringList{cannotOpen}
                                              << "'' ok=not ok";
    QTest::newRow("activateUser") << "activateUser" << QStringList{cannotOpen} << "not ok";
    QTest::newRow("deleteActivateString") << "deleteActivateString" << QStringList{cannotOpen} << "not ok";
    QTest::newRow("activate") << "activate" << QStringList{cannotOpen} << "not ok";
    QTest::newRow("getBasicHash") << "getBasicHash" << QStringList{cannotOpen} << "'' ok=not ok";
    QTest::newRow("checkUserPass") << "checkUserPass" << QStringList{cannotOpen} << "not ok";
    QTest::newRow("createTables") << "createTables" << QStringList{cannotOpen} << "not ok";
    QTest::newRow("deviceExists") << "deviceExists" << QStringList{"C:^deviceExists: Database error$"}
                                  << "not ok";
    // An empty list means that silence is expected, not that the log does not matter:
    // openFailure() then records what is logged and compares it with an empty list.
    QTest::newRow("getProfileData") << "getProfileData" << QStringList() << "keys=0 ok=not ok";
    QTest::newRow("setProfileData") << "setProfileData" << QStringList()
                                    << "success=false message=No database connection";
}

void TestAccountDB::openFailure()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, messages);
    QFETCH(QString, result);

    DBConnection::Config unreachable = config();
    // SQLite creates a database file that is not there, but not the folders above it, so this path
    // cannot be opened.
    unreachable.databaseName = m_dir.filePath(QStringLiteral("missing/folder/accounts.db"));
    DBConnection prototype(unreachable);
    QVERIFY(prototype.isConfigured());

    // Both messages are expected from the clone that follows. Being configured says that the
    // settings are acceptable, not that the database could be opened: prototype and clone both
    // report true.
    QTest::ignoreMessage(QtCriticalMsg, "Can't open database.");
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^QSqlError\\(")));
    DBConnection connection(prototype, QStringLiteral("tst_accountdb_unreachable"));
    QVERIFY(connection.isConfigured());

    LogCapture *capture = messages.isEmpty() ? new LogCapture : nullptr;
    expectMessages(messages);
    // The answer and the log are saved and the capture is deleted before anything is compared,
    // since a failing QCOMPARE would return at once and leave the capture in place for the tests
    // after it.
    const QString answer = runOperation(connection, operation);
    const QStringList logged = capture ? capture->messages() : QStringList();
    delete capture;
    QCOMPARE(answer, result);
    // Those two say nothing of a closed database.
    QCOMPARE(logged, QStringList());
}

// The first attempt to open fails for want of the folder. Once the folder is there, createTables()
// works on the very same connection object, so a failed opening is not final. The account is
// absent from the new tables, which leaves ok false, and the last check shows that the file was
// made where the configuration says.
void TestAccountDB::openRetriedLater()
{
    const QString folder = m_dir.filePath(QStringLiteral("later"));
    DBConnection::Config later = config();
    later.databaseName = folder + QStringLiteral("/accounts.db");
    DBConnection prototype(later);

    QTest::ignoreMessage(QtCriticalMsg, "Can't open database.");
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^QSqlError\\(")));
    DBConnection connection(prototype, QStringLiteral("tst_accountdb_later"));

    QVERIFY(QDir().mkpath(folder));
    QVERIFY(connection.createTables());
    bool ok = false;
    connection.getProfileData(kUser, ok);
    QVERIFY(!ok);
    QVERIFY(QFileInfo::exists(later.databaseName));
}

// Tables that are not there: every statement fails, with its own message.
void TestAccountDB::failingStatements_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("result");

    // SQLite's text names the table it could not find, so the patterns also show which of the
    // three configured tables an operation went to.
    QTest::newRow("getLoginByActivateString")
        << "getLoginByActivateString" << QStringList{"D:^Can't get user from db \"no such table: absent_activation"}
        << "'' ok=not ok";
    QTest::newRow("activateUser") << "activateUser"
                                  << QStringList{"D:^Can't activate user in db \"no such table: absent_users"}
                                  << "not ok";
    QTest::newRow("deleteActivateString")
        << "deleteActivateString"
        << QStringList{"D:^Can't delete activation string from db \"no such table: absent_activation"} << "not ok";
    QTest::newRow("activate") << "activate" << QStringList{"D:^Can't get user from db "} << "not ok";
    QTest::newRow("getBasicHash") << "getBasicHash"
                                  << QStringList{"D:^Can't get basichash from db \"no such table: absent_users"}
                                  << "'' ok=not ok";
    QTest::newRow("checkUserPass") << "checkUserPass" << QStringList{"D:^Can't get basichash from db "}
                                   << "not ok";
    QTest::newRow("checkEmail") << "checkEmail"
                                << QStringList{"C:^QSqlError\\(.*no such table: absent_users"} << "not ok";
    QTest::newRow("createUser") << "createUser" << QStringList{"W:^QSqlError\\(.*no such table: absent_users"}
                                << "not ok guid=untouched";
    QTest::newRow("deviceExists") << "deviceExists"
                                  << QStringList{"W:^deviceExists: database error: \"no such table: absent_devices"}
                                  << "not ok";
    QTest::newRow("acquireDevice") << "acquireDevice"
                                   << QStringList{"I:^Acquiring device \"devi...\" \"alice\"$",
                                                  "W:^QSqlError\\(.*no such table: absent_devices"}
                                   << "not ok";
    // For a profile, a failed statement looks like an absent account: the object is empty and the
    // flag keeps what the caller put in, which runOperation() set to true.
    QTest::newRow("getProfileData") << "getProfileData" << QStringList{"D:^Can't get profile from db$"}
                                    << "keys=0 ok=ok";
    QTest::newRow("setProfileData") << "setProfileData"
                                    << QStringList{"W:^QSqlError\\(.*no such table: absent_users"}
                                    << "success=false message=Error updating profile.";
}

// The database opens and the table names are valid, so the clone counts as configured. What fails
// is the statement itself, unlike in openFailure(), where the file cannot be reached.
void TestAccountDB::failingStatements()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, messages);
    QFETCH(QString, result);

    DBConnection::Config absent = config();
    absent.usersTable = QStringLiteral("absent_users");
    absent.activationTable = QStringLiteral("absent_activation");
    absent.devicesTable = QStringLiteral("absent_devices");
    DBConnection prototype(absent);
    DBConnection connection(prototype, QStringLiteral("tst_accountdb_absent"));
    QVERIFY(connection.isConfigured());

    expectMessages(messages);
    QCOMPARE(runOperation(connection, operation), result);
}

void TestAccountDB::createTablesMakesUniqueColumns()
{
    QVERIFY(m_db->createTables()); // the tables are there already

    QSqlQuery query(checkDb());
    QVERIFY(query.exec(QStringLiteral("PRAGMA table_info(users)")));
    QStringList columns;
    while (query.next())
        columns.append(query.value(1).toString());
    QCOMPARE(columns, (QStringList{"user", "isActive", "basichash", "digesthash", "email", "displayname", "lang"}));
    QVERIFY(query.exec(QStringLiteral("PRAGMA table_info(activation)")));
    columns.clear();
    while (query.next())
        columns.append(query.value(1).toString());
    QCOMPARE(columns, (QStringList{"GUID", "user"}));
    QVERIFY(query.exec(QStringLiteral("PRAGMA table_info(devices)")));
    columns.clear();
    while (query.next())
        columns.append(query.value(1).toString());
    QCOMPARE(columns, (QStringList{"deviceId", "pkey", "uid", "accessed"}));
    query.finish();

    // A refused account row shares one unique value with the stored one: first the name with a
    // different address, then the address with a different name. Each refusal can so be laid to a
    // single column.
    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword), QStringLiteral("a@example.org")));
    QVERIFY(!insertUser(kUser, 1, legacyHash(kUser, kPassword), QStringLiteral("b@example.org")));
    QVERIFY(!insertUser(QStringLiteral("bob"), 1, legacyHash(kUser, kPassword), QStringLiteral("a@example.org")));
    QVERIFY(insertActivation(QStringLiteral("0123456789abcdef0123456789abcdef"), kUser));
    QVERIFY(!insertActivation(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("bob")));
    QVERIFY(insertDevice(kDevice, kDevice));
    QVERIFY(!insertDevice(kDevice, kUser));
    QCOMPARE(rowCount(QStringLiteral("users")), 1);
}

// activeAfter is the flag of alice, who starts inactive. stringsLeft lists what remains of the two
// stored strings, hers and that of ghost, in sorted order.
void TestAccountDB::activate_data()
{
    QTest::addColumn<QString>("guid");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("activeAfter");
    QTest::addColumn<QStringList>("stringsLeft");

    QTest::newRow("known string") << "0123456789abcdef0123456789abcdef" << true << 1
                                  << QStringList{"fedcba9876543210fedcba9876543210"};
    QTest::newRow("unknown string") << "00000000000000000000000000000000" << false << 0
                                    << QStringList{"0123456789abcdef0123456789abcdef",
                                                   "fedcba9876543210fedcba9876543210"};
    QTest::newRow("empty string") << "" << false << 0
                                  << QStringList{"0123456789abcdef0123456789abcdef",
                                                 "fedcba9876543210fedcba9876543210"};
    // The string is used up and the call succeeds although its user has no account, so success
    // says that the string was known, not that an account changed. The flag of alice stays 0.
    QTest::newRow("string of a missing user") << "fedcba9876543210fedcba9876543210" << true << 0
                                              << QStringList{"0123456789abcdef0123456789abcdef"};
}

void TestAccountDB::activate()
{
    QFETCH(QString, guid);
    QFETCH(bool, result);
    QFETCH(int, activeAfter);
    QFETCH(QStringList, stringsLeft);

    QVERIFY(insertUser(kUser, 0, legacyHash(kUser, kPassword)));
    QVERIFY(insertActivation(QStringLiteral("0123456789abcdef0123456789abcdef"), kUser));
    QVERIFY(insertActivation(QStringLiteral("fedcba9876543210fedcba9876543210"), QStringLiteral("ghost")));

    QCOMPARE(m_db->activate(guid), result);
    QCOMPARE(userRow(kUser).isActive, activeAfter);
    QStringList left = activationStrings(kUser) + activationStrings(QStringLiteral("ghost"));
    left.sort();
    QCOMPARE(left, stringsLeft);
}

// The first use deletes the string, so the second call finds no user for it and fails, while the
// account stays active.
void TestAccountDB::activateTwice()
{
    QVERIFY(insertUser(kUser, 0, legacyHash(kUser, kPassword)));
    QVERIFY(insertActivation(QStringLiteral("0123456789abcdef0123456789abcdef"), kUser));
    QVERIFY(m_db->activate(QStringLiteral("0123456789abcdef0123456789abcdef")));
    QVERIFY(!m_db->activate(QStringLiteral("0123456789abcdef0123456789abcdef")));
    QCOMPARE(userRow(kUser).isActive, 1);
    QCOMPARE(rowCount(QStringLiteral("activation")), 0);
}

// The flag goes in and out: a found string sets it to true, and a miss leaves the caller's value
// alone. That is why the unknown string appears twice, once with each starting value. A caller has
// to pass false to learn of a miss.
void TestAccountDB::getLoginByActivateString_data()
{
    QTest::addColumn<QString>("guid");
    QTest::addColumn<bool>("okBefore");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("okAfter");

    QTest::newRow("found") << "0123456789abcdef0123456789abcdef" << false << "alice" << true;
    QTest::newRow("not found, ok was false") << "00000000000000000000000000000000" << false << "" << false;
    QTest::newRow("not found, ok was true") << "00000000000000000000000000000000" << true << "" << true;
    // The comparison is exact: the stored digits written in capitals are a miss.
    QTest::newRow("other case") << "0123456789ABCDEF0123456789ABCDEF" << false << "" << false;
}

void TestAccountDB::getLoginByActivateString()
{
    QFETCH(QString, guid);
    QFETCH(bool, okBefore);
    QFETCH(QString, user);
    QFETCH(bool, okAfter);

    QVERIFY(insertActivation(QStringLiteral("0123456789abcdef0123456789abcdef"), kUser));
    bool ok = okBefore;
    QCOMPARE(m_db->getLoginByActivateString(guid, ok), user);
    QCOMPARE(ok, okAfter);
}

// Two verifiers of one password must differ and yet both match, since each carries its own salt in
// its text. What stands before the last '$' is the form, the parameters and the salt; the final
// check cuts out that part and compares it alone.
void TestAccountDB::createBasicHash()
{
    const QString first = m_db->createBasicHash(kUser, kPassword);
    const QString second = m_db->createBasicHash(kUser, kPassword);
    QVERIFY2(saltedForm(first), qPrintable(first));
    QVERIFY(!first.contains(QLatin1Char('"')));
    QVERIFY(!first.contains(kPassword));
    QVERIFY(first != second); // a fresh salt each time
    QVERIFY(m_db->verifyBasicHash(kUser, kPassword, first));
    QVERIFY(m_db->verifyBasicHash(kUser, kPassword, second));
    // The salt part of two verifiers differs, not just the digest.
    QVERIFY(first.left(first.lastIndexOf(QLatin1Char('$'))) != second.left(second.lastIndexOf(QLatin1Char('$'))));
}

void TestAccountDB::verifyBasicHash_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("matches");

    // Spelled as UTF-8 bytes, so the names with umlauts do not depend on the encoding in which the
    // compiler reads this source.
    const QString jurgen = QString::fromUtf8("j\xc3\xbcrgen");
    const QString umlauts = QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd");
    // Qt Test calls this slot before init(), so m_db would still be empty if this test ran alone.
    // The factory has been ready since initTestCase() and can give a connection of its own.
    const QSharedPointer<DBConnection> connection = DBConnectionFactory::factory()->dbConnection();
    DBConnection &db = *connection;
    const QString salted = db.createBasicHash(kUser, kPassword);

    QTest::newRow("salted, right") << kUser << kPassword << salted << true;
    QTest::newRow("salted, wrong") << kUser << "Secret" << salted << false;
    // The user name is hashed together with the password, so a verifier copied into another
    // account's row does not match there, even for the same password.
    QTest::newRow("salted, other user") << "bob" << kPassword << salted << false;
    QTest::newRow("salted, empty password") << kUser << "" << salted << false;
    QTest::newRow("salted, non-ASCII") << jurgen << umlauts << db.createBasicHash(jurgen, umlauts) << true;
    QTest::newRow("salted, non-ASCII wrong") << jurgen << "passwort" << db.createBasicHash(jurgen, umlauts) << false;
    QTest::newRow("salted, empty user and password") << "" << "" << db.createBasicHash("", "") << true;
    // This verifier and the MD5 ones come from the test's own helper. The class therefore has to
    // agree with the crypt library, not just with what it wrote itself.
    QTest::newRow("SHA-512, right") << kUser << kPassword << cryptHash("$6$", kUser, kPassword) << true;
    QTest::newRow("MD5 crypt, right") << kUser << kPassword << cryptHash("$1$", kUser, kPassword) << true;
    QTest::newRow("MD5 crypt, wrong") << kUser << "wrong" << cryptHash("$1$", kUser, kPassword) << false;
    QTest::newRow("Base64, right") << kUser << kPassword << "YWxcN1T6w3LerkR7" << true;
    QTest::newRow("Base64, wrong") << kUser << "secreT" << "YWxcN1T6w3LerkR7" << false;
    QTest::newRow("Base64, other user") << "bob" << kPassword << "YWxcN1T6w3LerkR7" << false;
    QTest::newRow("Base64, non-ASCII") << jurgen << umlauts << legacyHash(jurgen, umlauts) << true;
    // Two letters of a Base64 text would be a DES salt to the crypt library.
    QTest::newRow("DES crypt is never consulted") << kUser << kPassword << cryptWithSetting("YW", kUser, kPassword)
                                                  << false;
    QTest::newRow("empty") << kUser << kPassword << "" << false;
    // The crypt library answers a setting it cannot parse with null or a failure mark. Neither may
    // count as a match.
    QTest::newRow("broken setting") << kUser << kPassword << "$y$zz" << false;
    QTest::newRow("dollar only") << kUser << kPassword << "$" << false;
    // One character short of a valid verifier: the whole text has to agree, so a stored value that
    // was cut off lets nobody in.
    QTest::newRow("salted, truncated") << kUser << kPassword << salted.left(salted.size() - 1) << false;
}

void TestAccountDB::verifyBasicHash()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, stored);
    QFETCH(bool, matches);

    QCOMPARE(m_db->verifyBasicHash(user, password, stored), matches);
}

// The digests are constants and not computed here, so a change in how the class builds them shows.
// The one for alice and secret is expected again in createUser().
void TestAccountDB::createDigestHash_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("digest");

    QTest::newRow("plain") << "alice" << "secret" << "f6babec40ccabcf55a64fe95d088471a";
    QTest::newRow("non-ASCII") << QString::fromUtf8("j\xc3\xbcrgen") << QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd")
                               << "3f021071880bb6006fbeba1447c23098";
    QTest::newRow("empty") << "" << "" << "c964e556ae9c0b6942d01905b740ce03";
}

void TestAccountDB::createDigestHash()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, digest);

    QCOMPARE(m_db->createDigestHash(user, password), digest);
}

// An inactive account is treated like an absent one: no verifier comes back, which is what keeps
// it from signing in. As with activation strings, a miss leaves ok as the caller set it.
void TestAccountDB::getBasicHash_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("okBefore");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<bool>("okAfter");

    QTest::newRow("active") << "alice" << false << "YWxcN1T6w3LerkR7" << true;
    QTest::newRow("inactive") << "bob" << false << "" << false;
    QTest::newRow("absent") << "carol" << false << "" << false;
    QTest::newRow("absent, ok was true") << "carol" << true << "" << true;
}

void TestAccountDB::getBasicHash()
{
    QFETCH(QString, user);
    QFETCH(bool, okBefore);
    QFETCH(QString, hash);
    QFETCH(bool, okAfter);

    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword)));
    QVERIFY(insertUser(QStringLiteral("bob"), 0, legacyHash(QStringLiteral("bob"), kPassword)));
    bool ok = okBefore;
    QCOMPARE(m_db->getBasicHash(user, ok), hash);
    QCOMPARE(ok, okAfter);
}

// Sign-in: a verifier in an older form becomes a salted one when, and only
// when, the password matched.
void TestAccountDB::checkUserPass_data()
{
    // The form column names the kind of stored verifier, and the test function turns it into a
    // real one. Any name it does not list, such as "salted", stands for the form that
    // createBasicHash() makes.
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("isActive");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("rewritten");

    QTest::newRow("Base64, right") << "base64" << 1 << "secret" << true << true;
    QTest::newRow("Base64, wrong") << "base64" << 1 << "Secret" << false << false;
    QTest::newRow("Base64, inactive") << "base64" << 0 << "secret" << false << false;
    QTest::newRow("MD5 crypt, right") << "md5crypt" << 1 << "secret" << true << true;
    QTest::newRow("MD5 crypt, wrong") << "md5crypt" << 1 << "wrong" << false << false;
    // SHA-256 crypt has a salt as well, yet it is not one of the two forms that saltedForm()
    // accepts, so a successful sign-in replaces it. SHA-512 crypt is one of them and stays.
    QTest::newRow("SHA-256 crypt, right") << "sha256crypt" << 1 << "secret" << true << true;
    QTest::newRow("salted, right") << "salted" << 1 << "secret" << true << false;
    QTest::newRow("salted, wrong") << "salted" << 1 << "" << false << false;
    QTest::newRow("SHA-512, right") << "sha512crypt" << 1 << "secret" << true << false;
}

void TestAccountDB::checkUserPass()
{
    QFETCH(QString, form);
    QFETCH(int, isActive);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    QFETCH(bool, rewritten);

    QString stored;
    if (form == QLatin1String("base64"))
        stored = legacyHash(kUser, kPassword);
    else if (form == QLatin1String("md5crypt"))
        stored = cryptHash("$1$", kUser, kPassword);
    else if (form == QLatin1String("sha256crypt"))
        stored = cryptHash("$5$", kUser, kPassword);
    else if (form == QLatin1String("sha512crypt"))
        stored = cryptHash("$6$", kUser, kPassword);
    else
        stored = m_db->createBasicHash(kUser, kPassword);
    // cryptHash() gives an empty text if the crypt library does not offer the form. The row then
    // fails here and not further down with a puzzling result.
    QVERIFY(!stored.isEmpty());
    QVERIFY(insertUser(kUser, isActive, stored));
    const UserRow before = userRow(kUser);

    QCOMPARE(m_db->checkUserPass(kUser, password), accepted);
    const UserRow after = userRow(kUser);
    // A new verifier can be made only while the clear password is at hand, and a sign-in is such a
    // moment. It must have matched first, or a wrong password would be written into the account.
    if (rewritten) {
        QVERIFY2(saltedForm(after.basichash), qPrintable(after.basichash));
        QVERIFY(after.basichash != stored);
        QVERIFY(m_db->verifyBasicHash(kUser, kPassword, after.basichash));
        // Signed in again: the password still works and the verifier stays.
        QVERIFY(m_db->checkUserPass(kUser, kPassword));
        QCOMPARE(userRow(kUser).basichash, after.basichash);
    } else {
        QCOMPARE(after.basichash, stored);
    }
    // The rewrite touches the verifier alone: the digest must still be the filler that
    // insertUser() stored.
    QCOMPARE(after.digesthash, before.digesthash);
    QCOMPARE(after.isActive, before.isActive);
    QVERIFY(!m_db->checkUserPass(QStringLiteral("nobody"), kPassword));
}

void TestAccountDB::checkEmail_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");

    QTest::newRow("shortest") << "a@b.cd" << true << "";
    QTest::newRow("usual") << "someone@example.org" << true << "";
    QTest::newRow("dots before the at sign") << "first.last@example.co.uk" << true << "";
    QTest::newRow("two at signs") << "a@b@c.de" << true << "";
    QTest::newRow("begins with the at sign") << "@b.cd" << false << "";
    QTest::newRow("stop right after the at sign") << "a@.cd" << false << "";
    QTest::newRow("one character after the stop") << "a@b.c" << false << "";
    QTest::newRow("ends with the stop") << "a@bc." << false << "";
    QTest::newRow("no stop") << "a@bcd" << false << "";
    QTest::newRow("stop only before the at sign") << "a.b@cd" << false << "";
    QTest::newRow("no at sign") << "ab.cd" << false << "";
    QTest::newRow("empty") << "" << false << "";
    QTest::newRow("already used") << "taken@example.org" << false << "Email already exists \"taken@example.org\"";
    QTest::newRow("used, other case") << "Taken@example.org" << true << "";
}

void TestAccountDB::checkEmail()
{
    QFETCH(QString, email);
    QFETCH(bool, accepted);
    QFETCH(QString, message);

    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword), QStringLiteral("taken@example.org")));
    if (!message.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(message));
    QCOMPARE(m_db->checkEmail(email), accepted);
}

// A malformed address is refused before any statement: on tables that are
// not there, nothing is logged.
void TestAccountDB::malformedEmailMakesNoQuery()
{
    DBConnection::Config absent = config();
    absent.usersTable = QStringLiteral("absent_users");
    DBConnection prototype(absent);
    DBConnection connection(prototype, QStringLiteral("tst_accountdb_no_query"));
    QStringList logged;
    {
        // The capture has a block of its own, so it ends before the comparison and a failure is
        // reported in the usual way.
        LogCapture capture;
        for (const char *email : {"@b.cd", "a@.cd", "a@b.c", "a@bcd", ""})
            QVERIFY(!connection.checkEmail(QLatin1String(email)));
        logged = capture.messages();
    }
    QCOMPARE(logged, QStringList());
    {
        // The counterpart that gives the silence above its meaning: on the same absent table a
        // well-formed address does leave a log line, so the capture works and the others were
        // refused earlier.
        LogCapture capture;
        QVERIFY(!connection.checkEmail(QStringLiteral("a@b.cd")));
        logged = capture.messages();
    }
    QCOMPARE(logged.size(), 1); // the well-formed one did query
}

// Follows one account from sign-up to sign-in. The string passed in starts as "before", so the
// pattern check also shows that the call replaced it. A second user with the same password then
// shows that neither the activation string nor the verifier is shared.
void TestAccountDB::createUser()
{
    QString guid = QStringLiteral("before");
    QVERIFY(m_db->createUser(kUser, QStringLiteral("alice@example.org"), kPassword, QStringLiteral("Alice A."),
                             QStringLiteral("de"), QStringLiteral("none"), guid));
    // 32 lower-case hexadecimal digits without braces or hyphens, the shape that the fixed strings
    // in the other tests have as well.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(guid).hasMatch(), qPrintable(guid));

    const UserRow row = userRow(kUser);
    QVERIFY(row.found);
    // The account is active from the start, though an activation string is stored too. Using that
    // string later removes it and leaves sign-in working.
    QCOMPARE(row.isActive, 1);
    QVERIFY2(saltedForm(row.basichash), qPrintable(row.basichash));
    QVERIFY(m_db->verifyBasicHash(kUser, kPassword, row.basichash));
    QCOMPARE(row.digesthash, QStringLiteral("f6babec40ccabcf55a64fe95d088471a"));
    QCOMPARE(row.email, QStringLiteral("alice@example.org"));
    QCOMPARE(row.displayname, QStringLiteral("Alice A."));
    QCOMPARE(row.lang, QStringLiteral("de"));
    QCOMPARE(activationStrings(kUser), QStringList{guid});

    QString other;
    QVERIFY(m_db->createUser(QStringLiteral("bob"), QStringLiteral("bob@example.org"), kPassword, QString(),
                             QStringLiteral("en"), QStringLiteral("none"), other));
    QVERIFY(other != guid);
    // Same password, other salt.
    QVERIFY(userRow(QStringLiteral("bob")).basichash != row.basichash);

    QVERIFY(m_db->activate(guid));
    QCOMPARE(activationStrings(kUser), QStringList());
    QVERIFY(m_db->checkUserPass(kUser, kPassword));
}

// The new address is unused, so the taken name alone is the reason for the refusal. The unchanged
// string and the equal snapshots show that the attempt left no trace, not even an activation
// string.
void TestAccountDB::createUserExisting()
{
    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword)));
    const QString before = snapshot();
    QString guid = QStringLiteral("untouched");
    QTest::ignoreMessage(QtCriticalMsg, "User already exists \"alice\"");
    QVERIFY(!m_db->createUser(kUser, QStringLiteral("new@example.org"), QStringLiteral("other"), QString(),
                              QString(), QStringLiteral("none"), guid));
    QCOMPARE(guid, QStringLiteral("untouched"));
    QCOMPARE(snapshot(), before);
}

// Two sign-ups one after the other with one address: the second one only
// finds out when writing, and leaves nothing behind.
void TestAccountDB::createUserDuplicateEmail()
{
    QString first;
    QVERIFY(m_db->createUser(kUser, QStringLiteral("shared@example.org"), kPassword, QString(), QString(),
                             QStringLiteral("none"), first));
    const QString before = snapshot();

    QString second = QStringLiteral("untouched");
    // The failed statement is logged with its placeholders and not with the bound values, so the
    // verifier and the digest do not reach the log. The escaped outer quotes are those that QDebug
    // puts around a QString.
    QTest::ignoreMessage(QtCriticalMsg,
                         "\"INSERT INTO users (user, isActive, basichash, digesthash, email, displayname, lang) "
                         "VALUES (:user, :isActive, :basichash, :digesthash, :email, :displayname, :lang)\"");
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^QSqlError\\(.*UNIQUE constraint failed: users.email")));
    QVERIFY(!m_db->createUser(QStringLiteral("bob"), QStringLiteral("shared@example.org"), kPassword, QString(),
                              QString(), QStringLiteral("none"), second));
    QCOMPARE(second, QStringLiteral("untouched"));
    QCOMPARE(snapshot(), before);
    QVERIFY(!userRow(QStringLiteral("bob")).found);
}

// The activation string cannot be stored: the account row goes with it.
void TestAccountDB::createUserActivationFails()
{
    // Just the activation table is absent. The account itself goes to the real users table, so
    // finding that table empty at the end shows that an insert that had worked was taken back.
    DBConnection::Config noActivation = config();
    noActivation.activationTable = QStringLiteral("absent_activation");
    DBConnection prototype(noActivation);
    DBConnection connection(prototype, QStringLiteral("tst_accountdb_no_activation"));

    QString guid = QStringLiteral("untouched");
    QTest::ignoreMessage(QtCriticalMsg, "\"INSERT INTO absent_activation (GUID, user) VALUES (:GUID, :user)\"");
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^\"no such table: absent_activation")));
    QVERIFY(!connection.createUser(kUser, QStringLiteral("alice@example.org"), kPassword, QString(), QString(),
                                   QStringLiteral("none"), guid));
    QCOMPARE(guid, QStringLiteral("untouched"));
    QVERIFY(!userRow(kUser).found);
    QCOMPARE(rowCount(QStringLiteral("users")), 0);
}

void TestAccountDB::createUserUnhashablePassword_data()
{
    QTest::addColumn<QString>("password");

    // A C string ends at the NUL. The crypt library would hash no more than the part up to "sec",
    // and other passwords with the same beginning would then match, so such a password has to be
    // refused.
    QTest::newRow("NUL character") << QStringLiteral("sec") + QChar(0) + QStringLiteral("ret");
    // libxcrypt takes at most CRYPT_MAX_PASSPHRASE_SIZE bytes, which is 512, so the 600 letters
    // are too many even before the user name is put in front.
    QTest::newRow("longer than the library takes") << QString(600, QLatin1Char('p'));
}

// Without a verifier there is nothing to sign in with, so no row may be written: both tables must
// be empty and the caller's string must keep its text.
void TestAccountDB::createUserUnhashablePassword()
{
    QFETCH(QString, password);

    QString guid = QStringLiteral("untouched");
    QTest::ignoreMessage(QtWarningMsg, "Can't make a password verifier");
    QVERIFY(!m_db->createUser(kUser, QStringLiteral("alice@example.org"), password, QString(), QString(),
                              QStringLiteral("none"), guid));
    QCOMPARE(guid, QStringLiteral("untouched"));
    QCOMPARE(rowCount(QStringLiteral("users")), 0);
    QCOMPARE(rowCount(QStringLiteral("activation")), 0);
}

// The sign-up succeeds in all these rows, even when the device belongs to bob or does not exist.
// uidAfter and notices show what became of the device, which is a side effect and not a condition.
void TestAccountDB::createUserDevice_data()
{
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("uidBefore"); // empty: no such device
    QTest::addColumn<QString>("uidAfter");
    QTest::addColumn<int>("notices");

    // A device with the id "none" really exists in this row and is unclaimed, yet it is not bound.
    // The word stands for "no device", so it is not looked up as an id.
    QTest::newRow("none binds nothing") << "none" << "none" << "none" << 0;
    QTest::newRow("unclaimed device") << "device-42" << "device-42" << "alice" << 1;
    QTest::newRow("device of another user") << "device-42" << "bob" << "bob" << 0;
    QTest::newRow("no such device") << "device-42" << "" << "" << 0;
}

void TestAccountDB::createUserDevice()
{
    QFETCH(QString, deviceId);
    QFETCH(QString, uidBefore);
    QFETCH(QString, uidAfter);
    QFETCH(int, notices);

    if (!uidBefore.isEmpty())
        QVERIFY(insertDevice(deviceId, uidBefore));
    QSignalSpy acquired(DBConnectionFactory::factory(), &DBConnectionFactory::deviceAquired);
    // Any other id is tried and announced, whether or not the device can be bound afterwards.
    if (deviceId != QLatin1String("none"))
        QTest::ignoreMessage(QtInfoMsg, "Acquiring device \"devi...\" \"alice\"");

    QString guid;
    QVERIFY(m_db->createUser(kUser, QStringLiteral("alice@example.org"), kPassword, QString(), QString(), deviceId,
                             guid));
    QVERIFY(userRow(kUser).found);
    // For the row without a device, deviceRow() returns a null string here, which equals the
    // expected "".
    QCOMPARE(deviceRow(deviceId).uid, uidAfter);
    QCOMPARE(acquired.count(), notices);
    if (notices)
        QCOMPARE(acquired.at(0), (QVariantList{deviceId, kUser}));
}

// Sign-ups racing in threads of their own, each with its own connection:
// the unique columns let exactly one of them win.
void TestAccountDB::signUpRace_data()
{
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<QStringList>("emails");

    // One column clashes and the other does not: first the same name with two addresses, then two
    // names with the same address. So each unique column has to decide a race by itself.
    QTest::newRow("same user") << QStringList{"carol", "carol"}
                               << QStringList{"carol1@example.org", "carol2@example.org"};
    QTest::newRow("same address") << QStringList{"dave", "erin"}
                                  << QStringList{"same@example.org", "same@example.org"};
}

void TestAccountDB::signUpRace()
{
    QFETCH(QStringList, users);
    QFETCH(QStringList, emails);

    // A race does not show in every run, so it is repeated. The tables are not emptied between
    // rounds; the round number in names and addresses keeps the rounds apart and lets the totals
    // be checked at the end.
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        const QString suffix = QString::number(round);
        StartLine start(2);
        // No lock is needed: a thread writes to the slots of its own index alone, and they are
        // read after join().
        bool created[2] = {false, false};
        QString guids[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value, because the loop changes it while the threads run.
            // The rest is captured by reference, which holds because the threads are joined before
            // these locals go.
            threads.emplace_back([&, i] {
                // Made inside the thread, since Qt wants a connection used in the thread that
                // created it. It comes before the start line, so that the time it takes to open
                // does not spread the two sign-ups apart.
                QSharedPointer<DBConnection> connection = DBConnectionFactory::factory()->dbConnection();
                start.arrive();
                created[i] = connection->createUser(users.at(i) + suffix, suffix + emails.at(i), kPassword,
                                                    QString(), QString(), QStringLiteral("none"), guids[i]);
            });
        }
        for (std::thread &thread : threads)
            thread.join();

        // A sum of 2 would mean that a duplicate got in, and 0 that both sign-ups failed, for
        // instance by blocking each other.
        QCOMPARE(int(created[0]) + int(created[1]), 1);
        const int winner = created[0] ? 0 : 1;
        QSqlQuery query(checkDb());
        query.prepare(QStringLiteral("SELECT user FROM users WHERE user = :a OR user = :b OR email = :email"));
        query.bindValue(QStringLiteral(":a"), users.at(0) + suffix);
        query.bindValue(QStringLiteral(":b"), users.at(1) + suffix);
        query.bindValue(QStringLiteral(":email"), suffix + emails.at(winner));
        QVERIFY(query.exec());
        QStringList rows;
        while (query.next())
            rows.append(query.value(0).toString());
        QCOMPARE(rows, QStringList{users.at(winner) + suffix});
        QCOMPARE(userRow(users.at(winner) + suffix).email, suffix + emails.at(winner));
        QCOMPARE(activationStrings(users.at(winner) + suffix), QStringList{guids[winner]});
        // When both used the same name, the check above has already shown that the winner's string
        // is the only one stored for it.
        if (users.at(0) != users.at(1))
            QCOMPARE(activationStrings(users.at(1 - winner) + suffix), QStringList());
    }
    // One account and one string for each round: no loser left anything behind in either table.
    QCOMPARE(rowCount(QStringLiteral("users")), rounds);
    QCOMPARE(rowCount(QStringLiteral("activation")), rounds);
}

void TestAccountDB::deviceExists_data()
{
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("message");

    QTest::newRow("with key") << "device-42" << true << "";
    // The device row alone decides; its key may be null.
    QTest::newRow("without key") << "device-43" << true << "";
    QTest::newRow("absent") << "device-44" << false << "Device id not found \"devi...\"";
    // An id of two characters is cut to one, so that the log does not show the whole of it.
    QTest::newRow("absent, short") << "ab" << false << "Device id not found \"a...\"";
    QTest::newRow("other case") << "DEVICE-42" << false << "Device id not found \"DEVI...\"";
}

void TestAccountDB::deviceExists()
{
    QFETCH(QString, deviceId);
    QFETCH(bool, exists);
    QFETCH(QString, message);

    QVERIFY(insertDevice(QStringLiteral("device-42"), QStringLiteral("device-42")));
    // QVariant(QVariant::String) is a null text and is stored as SQL NULL, in contrast to the
    // default key "pk".
    QVERIFY(insertDevice(QStringLiteral("device-43"), QStringLiteral("device-43"), QVariant(QVariant::String)));
    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QCOMPARE(m_db->deviceExists(deviceId), exists);
}

// Only an unclaimed device, whose uid is its own id, is bound. The result and bound columns part
// where nothing is left to do: a device that is with this user already answers true, but without
// an update or a signal.
void TestAccountDB::acquireDevice_data()
{
    QTest::addColumn<QString>("uidBefore"); // empty: no such device
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("uidAfter");
    QTest::addColumn<bool>("bound");

    QTest::newRow("unclaimed") << "device-42" << "alice" << true << "alice" << true;
    QTest::newRow("already bound to the same user") << "alice" << "alice" << true << "alice" << false;
    QTest::newRow("bound to another user") << "bob" << "alice" << false << "bob" << false;
    QTest::newRow("no such device") << "" << "alice" << false << "" << false;
    // Binding a device to its own id would leave it unclaimed, so this answers true and the row,
    // its date included, stays as it was.
    QTest::newRow("to itself") << "device-42" << "device-42" << true << "device-42" << false;
}

void TestAccountDB::acquireDevice()
{
    QFETCH(QString, uidBefore);
    QFETCH(QString, uid);
    QFETCH(bool, result);
    QFETCH(QString, uidAfter);
    QFETCH(bool, bound);

    if (!uidBefore.isEmpty())
        QVERIFY(insertDevice(kDevice, uidBefore));
    QVERIFY(insertDevice(QStringLiteral("device-7"), QStringLiteral("device-7")));
    QSignalSpy acquired(DBConnectionFactory::factory(), &DBConnectionFactory::deviceAquired);
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("Acquiring device \"devi...\" \"%1\"").arg(uid)));

    // Read before and after the call, because the exact second cannot be known. Text in this form
    // sorts by time: with 12:00:07 before and 12:00:08 after, a stamp of either second lies within
    // the bounds.
    const QString before = QDateTime::currentDateTime().toString(kDateFormat);
    QCOMPARE(m_db->acquireDevice(kDevice, uid), result);
    const QString after = QDateTime::currentDateTime().toString(kDateFormat);

    const DeviceRow row = deviceRow(kDevice);
    QCOMPARE(row.uid, uidAfter);
    if (bound) {
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                     .match(row.accessed).hasMatch(),
                 qPrintable(row.accessed));
        QVERIFY(before <= row.accessed && row.accessed <= after);
        QCOMPARE(acquired.count(), 1);
        QCOMPARE(acquired.at(0), (QVariantList{kDevice, uid}));
    } else {
        // An existing row that was not bound must keep the old date from insertDevice(), which
        // shows that no update ran on it.
        if (row.found)
            QCOMPARE(row.accessed, QStringLiteral("2001-02-03 04:05:06"));
        QCOMPARE(acquired.count(), 0);
    }
    // The other device is not touched.
    QCOMPARE(deviceRow(QStringLiteral("device-7")).uid, QStringLiteral("device-7"));
}

// The trigger lets the device be looked up and makes the update fail, which leads to the path
// where an unclaimed device was found but cannot be written. That path must answer false, send no
// signal and log the statement without the full id.
void TestAccountDB::acquireDeviceUpdateFails()
{
    QVERIFY(insertDevice(kDevice, kDevice));
    QVERIFY(exec(QStringLiteral("CREATE TRIGGER devices_frozen BEFORE UPDATE ON devices "
                                "BEGIN SELECT RAISE(ABORT, 'devices are frozen'); END")));
    QSignalSpy acquired(DBConnectionFactory::factory(), &DBConnectionFactory::deviceAquired);
    bool result = true;
    QStringList logged;
    {
        LogCapture capture;
        result = m_db->acquireDevice(kDevice, kUser);
        logged = capture.messages();
    }
    // Dropped before the first check on the outcome: a failing check leaves the function at once,
    // and the trigger would stay in the file and break the tests that follow.
    QVERIFY(exec(QStringLiteral("DROP TRIGGER devices_frozen")));

    QVERIFY(!result);
    // The notice comes first, then five lines about the failure: statement, user, device prefix,
    // error text and error type. The number is checked before at(), which must not go past the
    // end.
    QCOMPARE(logged.size(), 6);
    QCOMPARE(logged.at(0), QStringLiteral("Acquiring device \"devi...\" \"alice\""));
    // The two blanks after the colon are right: one belongs to the logged text and QDebug adds the
    // other between its items. The statement also names the old uid in its condition, so a device
    // that was claimed in between is not taken over.
    QCOMPARE(logged.at(1), QStringLiteral("Failed query:  \"UPDATE devices set uid=:uid, accessed=:now "
                                          "where deviceId=:deviceId and uid = :deviceId\""));
    QCOMPARE(logged.at(2), QStringLiteral("user:  \"alice\""));
    QCOMPARE(logged.at(3), QStringLiteral("device:  \"devi...\""));
    QVERIFY2(logged.at(4).startsWith(QLatin1String("Error: \"devices are frozen")), qPrintable(logged.at(4)));
    // Qt's SQLite driver reports a failed step as a connection error.
    QCOMPARE(logged.at(5), QStringLiteral("Type: %1").arg(int(QSqlError::ConnectionError)));
    QCOMPARE(deviceRow(kDevice).uid, kDevice);
    QCOMPARE(acquired.count(), 0);
}

// The update runs but changes no row (as when another user claimed the
// device in between): no binding is reported.
void TestAccountDB::acquireDeviceChangesNothing()
{
    QVERIFY(insertDevice(kDevice, kDevice));
    // RAISE(IGNORE) skips the change of the row without an error. The statement succeeds, and just
    // the number of changed rows tells that nothing was bound.
    QVERIFY(exec(QStringLiteral("CREATE TRIGGER devices_skipped BEFORE UPDATE ON devices "
                                "BEGIN SELECT RAISE(IGNORE); END")));
    QSignalSpy acquired(DBConnectionFactory::factory(), &DBConnectionFactory::deviceAquired);
    QTest::ignoreMessage(QtInfoMsg, "Acquiring device \"devi...\" \"alice\"");
    QTest::ignoreMessage(QtWarningMsg, "Device claimed meanwhile \"devi...\"");
    const bool result = m_db->acquireDevice(kDevice, kUser);
    // Here too the trigger goes before a check can leave the function.
    QVERIFY(exec(QStringLiteral("DROP TRIGGER devices_skipped")));

    QVERIFY(!result);
    QCOMPARE(deviceRow(kDevice).uid, kDevice);
    QCOMPARE(acquired.count(), 0);
}

// Unlike the verifier, the profile is given out for an inactive account as well. An absent account
// gives an empty object and leaves ok as it came in, so the caller has to start with false to
// notice it.
void TestAccountDB::getProfileData_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("okBefore");
    QTest::addColumn<QJsonObject>("profile");
    QTest::addColumn<bool>("okAfter");

    const QJsonObject alice{{"email", "alice@example.org"}, {"displayname", "Alice"}, {"lang", "fr"}};
    QTest::newRow("active") << "alice" << false << alice << true;
    QTest::newRow("inactive") << "bob" << false
                              << QJsonObject{{"email", "bob@example.org"}, {"displayname", "Bob"}, {"lang", ""}}
                              << true;
    QTest::newRow("absent") << "carol" << false << QJsonObject() << false;
    QTest::newRow("absent, ok was true") << "carol" << true << QJsonObject() << true;
}

void TestAccountDB::getProfileData()
{
    QFETCH(QString, user);
    QFETCH(bool, okBefore);
    QFETCH(QJsonObject, profile);
    QFETCH(bool, okAfter);

    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword), QString(), QStringLiteral("Alice"),
                       QStringLiteral("fr")));
    // The null language is stored as it is, and the expected profile shows that it comes back as
    // an empty text under its key.
    QVERIFY(insertUser(QStringLiteral("bob"), 0, legacyHash(QStringLiteral("bob"), kPassword), QString(),
                       QStringLiteral("Bob"), QString()));
    bool ok = okBefore;
    QCOMPARE(m_db->getProfileData(user, ok), profile);
    QCOMPARE(ok, okAfter);
}

void TestAccountDB::setProfileData_data()
{
    QTest::addColumn<QString>("form");     // of the stored verifier: salted or base64
    QTest::addColumn<int>("isActive");
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("passwordAfter"); // the one that verifies afterwards

    // The rows that succeed write these three values, so the test function can compare the stored
    // row with constants.
    const QJsonObject fields{{"email", "new@example.org"}, {"displayname", "Alice B."}, {"lang", "it"}};
    // Lays extra keys over the plain profile fields. The changed() helper below does the same on
    // top of a complete and valid password change, so a row names just the point in which it
    // departs from that.
    const auto with = [&fields](const QJsonObject &extra) {
        QJsonObject data = fields;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            data.insert(it.key(), it.value());
        return data;
    };
    const QJsonObject change{{"changePassword", true}, {"password", "secret"},
                             {"newPassword1", "n3w-pass"}, {"newPassword2", "n3w-pass"}};
    // A value "<absent>" takes the key out.
    const auto changed = [&](const QJsonObject &extra) {
        QJsonObject data = with(change);
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it.value() == QJsonValue(QStringLiteral("<absent>")))
                data.remove(it.key());
            else
                data.insert(it.key(), it.value());
        }
        return data;
    };
    const QString updated = QStringLiteral("Profile successfully updated.");

    QTest::newRow("profile only") << "salted" << 1 << fields << true << updated << "secret";
    // With the flag false, the wrong old password and the two differing new ones must not matter:
    // the profile is saved and the password stays.
    QTest::newRow("no change ignores the password fields")
        << "salted" << 1
        << with({{"changePassword", false}, {"password", "wrong"}, {"newPassword1", "x"}, {"newPassword2", "y"}})
        << true << updated << "secret";
    QTest::newRow("no change asked, password fields given")
        << "salted" << 1 << with({{"password", "wrong"}, {"newPassword1", "x"}, {"newPassword2", "x"}}) << true
        << updated << "secret";
    QTest::newRow("change") << "salted" << 1 << changed({}) << true << updated << "n3w-pass";
    QTest::newRow("change from Base64") << "base64" << 1 << changed({}) << true << updated << "n3w-pass";
    // A password change needs the current verifier, and an inactive account is answered as if it
    // were not there. The profile fields are not saved either.
    QTest::newRow("change, inactive user") << "salted" << 0 << changed({}) << false << "User not found." << "secret";
    QTest::newRow("change, wrong password") << "salted" << 1 << changed({{"password", "Secret"}}) << false
                                            << "Wrong password." << "secret";
    QTest::newRow("change, no password") << "base64" << 1 << changed({{"password", "<absent>"}}) << false
                                         << "Wrong password." << "secret";
    // The number is not turned into the text "42"; a value that is no text counts as a wrong
    // password.
    QTest::newRow("change, password not a text") << "salted" << 1 << changed({{"password", 42}}) << false
                                                 << "Wrong password." << "secret";
    // Only a JSON true asks for a change. The text "true" does not, so the profile is saved, the
    // password fields are ignored and the old password still works.
    QTest::newRow("change asked as text") << "salted" << 1 << changed({{"changePassword", "true"}}) << true
                                          << updated << "secret";
    // The new passwords also differ here, "" against "n3w-pass", yet the answer speaks of an empty
    // one: emptiness is checked before equality.
    QTest::newRow("change, first new one empty") << "salted" << 1 << changed({{"newPassword1", ""}}) << false
                                                 << "Password can not be empty." << "secret";
    QTest::newRow("change, second new one missing")
        << "salted" << 1 << changed({{"newPassword2", "<absent>"}}) << false
        << "Password can not be empty." << "secret";
    QTest::newRow("change, new ones differ") << "salted" << 1 << changed({{"newPassword2", "n3w-Pass"}}) << false
                                             << "Passwords do not match." << "secret";
    // The current password is right and the new ones agree, so what is left to object to is that
    // they equal the old one.
    QTest::newRow("change, old one again")
        << "salted" << 1 << changed({{"newPassword1", "secret"}, {"newPassword2", "secret"}}) << false
        << "Can not use old password." << "secret";
}

// Runs one request against alice and then compares her row and that of bob, who stands by with the
// same password. An update that reached too far would show in his verifier or his address.
void TestAccountDB::setProfileData()
{
    QFETCH(QString, form);
    QFETCH(int, isActive);
    QFETCH(QJsonObject, data);
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(QString, passwordAfter);

    const QString stored = form == QLatin1String("base64") ? legacyHash(kUser, kPassword)
                                                           : m_db->createBasicHash(kUser, kPassword);
    QVERIFY(insertUser(kUser, isActive, stored));
    QVERIFY(insertUser(QStringLiteral("bob"), 1, legacyHash(QStringLiteral("bob"), kPassword)));
    const UserRow before = userRow(kUser);
    const UserRow bob = userRow(QStringLiteral("bob"));

    const QJsonObject answer = m_db->setProfileData(kUser, data);
    // The whole answer is compared, so an additional key in it would fail the row as well.
    QCOMPARE(answer, (QJsonObject{{"success", success}, {"message", message}}));

    const UserRow after = userRow(kUser);
    // Holds after success and refusal alike, because passwordAfter names the old password wherever
    // it should still work.
    QVERIFY(m_db->verifyBasicHash(kUser, passwordAfter, after.basichash));
    if (!success) {
        QCOMPARE(after.basichash, before.basichash);
        QCOMPARE(after.digesthash, before.digesthash);
        QCOMPARE(after.email, before.email);
        QCOMPARE(after.displayname, before.displayname);
        QCOMPARE(after.lang, before.lang);
    } else {
        QCOMPARE(after.email, QStringLiteral("new@example.org"));
        QCOMPARE(after.displayname, QStringLiteral("Alice B."));
        QCOMPARE(after.lang, QStringLiteral("it"));
        // A request that leaves the password alone must keep both stored forms exactly, even
        // though the profile fields in the same row were updated.
        if (passwordAfter == kPassword) {
            QCOMPARE(after.basichash, before.basichash);
            QCOMPARE(after.digesthash, before.digesthash);
        } else {
            // After a change the verifier and the digest both have to follow the new password and
            // the old one must stop working, or the two ways of signing in would want different
            // passwords.
            QVERIFY2(saltedForm(after.basichash), qPrintable(after.basichash));
            QVERIFY(!m_db->verifyBasicHash(kUser, kPassword, after.basichash));
            QCOMPARE(after.digesthash, m_db->createDigestHash(kUser, passwordAfter));
        }
    }
    QCOMPARE(after.isActive, isActive);
    // The other account is not touched.
    const UserRow bobAfter = userRow(QStringLiteral("bob"));
    QCOMPARE(bobAfter.basichash, bob.basichash);
    QCOMPARE(bobAfter.email, bob.email);
}

// The request is valid in itself, its password change included; what fails is the address, which
// belongs to bob. The equal snapshots show that the password was not changed ahead of the profile:
// either both take effect or neither does.
void TestAccountDB::setProfileDataUpdateFails()
{
    QVERIFY(insertUser(kUser, 1, legacyHash(kUser, kPassword)));
    QVERIFY(insertUser(QStringLiteral("bob"), 1, legacyHash(QStringLiteral("bob"), kPassword)));
    const QString before = snapshot();

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^QSqlError\\(.*UNIQUE constraint failed: users.email")));
    const QJsonObject answer = m_db->setProfileData(
        kUser, QJsonObject{{"email", "bob@example.org"}, {"changePassword", true}, {"password", "secret"},
                           {"newPassword1", "n3w-pass"}, {"newPassword2", "n3w-pass"}});
    QCOMPARE(answer, (QJsonObject{{"success", false}, {"message", "Error updating profile."}}));
    QCOMPARE(snapshot(), before);
}

// Passwords, activation strings and device keys appear in no log line, on
// the paths that work and on those that fail.
void TestAccountDB::secretsStayOutOfTheLog()
{
    // The values are unusual enough not to turn up in a message by chance. Both keys begin with
    // "K3y-", the part that the log may show, and differ after it.
    const QString password = QStringLiteral("Pa55-w0rd-never-logged");
    const QString newPassword = QStringLiteral("N3w-pa55-never-logged");
    const QString key = QStringLiteral("K3y-0123456789abcdef");
    const QString otherKey = QStringLiteral("K3y-fedcba9876543210");
    QVERIFY(insertDevice(key, key));
    QVERIFY(insertUser(QStringLiteral("olduser"), 1, legacyHash(QStringLiteral("olduser"), password)));

    QStringList logged;
    QString guid;
    {
        LogCapture capture;
        QVERIFY(m_db->createUser(kUser, QStringLiteral("alice@example.org"), password, QString(), QString(), key,
                                 guid));
        // Refused because alice exists by now. The string from the first sign-up stays in guid, as
        // createUserExisting() shows for a refused call, and the activations below need it.
        QVERIFY(!m_db->createUser(kUser, QStringLiteral("alice2@example.org"), password, QString(), QString(), key,
                                  guid));
        QVERIFY(!m_db->deviceExists(otherKey));
        QVERIFY(!m_db->acquireDevice(otherKey, kUser));
        QVERIFY(m_db->acquireDevice(key, kUser));
        QVERIFY(!m_db->acquireDevice(key, QStringLiteral("bob")));
        QVERIFY(m_db->activate(guid));
        QVERIFY(!m_db->activate(guid));
        QVERIFY(!m_db->checkUserPass(kUser, password + QLatin1Char('x')));
        QVERIFY(m_db->checkUserPass(kUser, password));
        QVERIFY(m_db->checkUserPass(QStringLiteral("olduser"), password));
        // First a change with the wrong current password, then one that works, so that both
        // passwords pass through the refusing path and one of them is replaced in earnest. The
        // answers do not matter here, just what is logged.
        m_db->setProfileData(kUser, QJsonObject{{"changePassword", true}, {"password", newPassword},
                                                {"newPassword1", password}, {"newPassword2", password}});
        m_db->setProfileData(kUser, QJsonObject{{"changePassword", true}, {"password", password},
                                                {"newPassword1", newPassword}, {"newPassword2", newPassword}});

        // Makes the next binding fail in its update, the path that logs the statement, the user
        // and the device.
        QVERIFY(exec(QStringLiteral("CREATE TRIGGER devices_frozen BEFORE UPDATE ON devices "
                                    "BEGIN SELECT RAISE(ABORT, 'devices are frozen'); END")));
        QVERIFY(insertDevice(otherKey, otherKey));
        QVERIFY(!m_db->acquireDevice(otherKey, kUser));
        QVERIFY(exec(QStringLiteral("DROP TRIGGER devices_frozen")));

        // With tables that are not there, the same secrets now go through statements that fail,
        // where a message is most likely to quote what it was given.
        DBConnection::Config absent = config();
        absent.usersTable = QStringLiteral("absent_users");
        absent.activationTable = QStringLiteral("absent_activation");
        absent.devicesTable = QStringLiteral("absent_devices");
        DBConnection prototype(absent);
        DBConnection broken(prototype, QStringLiteral("tst_accountdb_secrets"));
        QString brokenGuid;
        QVERIFY(!broken.createUser(kUser, QStringLiteral("x@example.org"), password, QString(), QString(), key,
                                   brokenGuid));
        QVERIFY(!broken.activate(guid));
        QVERIFY(!broken.checkUserPass(kUser, password));
        QVERIFY(!broken.deviceExists(key));
        QVERIFY(!broken.acquireDevice(key, kUser));
        logged = capture.messages();
    }

    // An empty string is contained in any text, so without this check an empty guid would make the
    // search below fail for the wrong reason.
    QVERIFY(!guid.isEmpty());
    // Collected after the run, since the stored verifiers are known only then. The Base64 forms
    // are listed too, because they can be turned back into the password.
    QStringList secrets{password, newPassword, key, otherKey, guid, legacyHash(kUser, password),
                        legacyHash(QStringLiteral("olduser"), password), userRow(kUser).basichash,
                        userRow(QStringLiteral("olduser")).basichash};
    for (const QString &message : qAsConst(logged)) {
        for (const QString &secret : qAsConst(secrets))
            QVERIFY2(!message.contains(secret), qPrintable(message));
    }
    // The log does name the device, by a prefix.
    QVERIFY(logged.contains(QStringLiteral("Acquiring device \"K3y-...\" \"alice\"")));
    QVERIFY(logged.contains(QStringLiteral("Device id not found \"K3y-...\"")));
}

// A name that holds a quote and a statement is one literal account name on
// every path: it signs in only with its own password, never as another
// account, and no operation on it touches another row.
void TestAccountDB::namesHoldingStatementsAreLiteral_data()
{
    QTest::addColumn<QString>("name");
    // Pasted between quotes, this name would close the text and add a condition that holds for
    // every row. The other names try a second statement, a comment that cuts off the rest, and the
    // name of an existing account.
    QTest::newRow("always true") << "a' OR '1'='1";
    QTest::newRow("second statement") << "x'); DROP TABLE users; --";
    QTest::newRow("another account, rest commented out") << "alice' --";
    QTest::newRow("another account or true") << "alice' OR 'a'='a";
    QTest::newRow("update of every row") << "z'; UPDATE users SET isActive=0, email='x'; --";
    QTest::newRow("double quote") << "al\"ice\" OR \"1\"=\"1";
    // Meant for quoting that puts a backslash before a quote: the backslash already in the name
    // would cancel the added one, and the quote would end the text after all.
    QTest::newRow("backslash before the quote") << "\\' OR 1=1 --";
}

void TestAccountDB::namesHoldingStatementsAreLiteral()
{
    QFETCH(QString, name);
    const QString password = QStringLiteral("own-Pa55");
    QVERIFY(insertUser(kUser, 1, m_db->createBasicHash(kUser, kPassword)));
    QVERIFY(insertDevice(kDevice, kDevice));
    // Kept to the end of the test, where alice's row is compared with it field by field.
    const UserRow alice = userRow(kUser);
    QVERIFY(alice.found);

    // Before the account exists: nothing signs in, nothing changes.
    QString before = snapshot();
    QVERIFY(!m_db->checkUserPass(name, kPassword));
    QVERIFY(!m_db->deviceExists(name));
    bool ok = false;
    QCOMPARE(m_db->getProfileData(name, ok), QJsonObject());
    QVERIFY(!ok);
    // The answer is not looked at. What counts is the snapshot: an update for a name without an
    // account must not land on another row.
    m_db->setProfileData(name, QJsonObject{{"email", "taken@example.org"}, {"displayname", "Mallory"}});
    QCOMPARE(snapshot(), before);

    // Made and activated as exactly that name, bound to the device.
    QString guid;
    QVERIFY(m_db->createUser(name, QStringLiteral("named@example.org"), password, QStringLiteral("Named"),
                             QStringLiteral("en"), kDevice, guid));
    QStringList both{kUser, name};
    // userNames() is sorted by the database and this list by Qt. For the ASCII names used here
    // both go by character code, so the orders agree.
    both.sort();
    QCOMPARE(userNames(), both);
    QCOMPARE(activationStrings(name), QStringList{guid});
    QCOMPARE(deviceRow(kDevice).uid, name);
    QVERIFY(m_db->activate(guid));
    QCOMPARE(rowCount(QStringLiteral("activation")), 0);

    // Signs in with its own password only.
    SessionAuth auth(m_db.data(), QStringLiteral("Vantrel 2.0"));
    // SessionAuth is built on the same connection, so the sign-ins are now checked through the
    // layer that uses the database class. The password of alice must not open the account, even
    // where its name begins with hers.
    QVERIFY(auth.checkUserPass(name, password));
    QVERIFY(!auth.checkUserPass(name, kPassword));
    QVERIFY(!auth.checkUserPass(name, QString()));
    QVERIFY(auth.checkUserPass(kUser, kPassword));
    // Set back to false, so the true checked below can come only from a row that was found.
    ok = false;
    QCOMPARE(m_db->getProfileData(name, ok).value("email").toString(), QStringLiteral("named@example.org"));
    QVERIFY(ok);

    // A password change reaches that row and no other.
    const QJsonObject answer = m_db->setProfileData(
        name, QJsonObject{{"email", "named@example.org"}, {"displayname", "Named"}, {"lang", "de"},
                          {"changePassword", true}, {"password", password},
                          {"newPassword1", "n3w-Pa55"}, {"newPassword2", "n3w-Pa55"}});
    QCOMPARE(answer.value("success").toBool(), true);
    QVERIFY(auth.checkUserPass(name, QStringLiteral("n3w-Pa55")));
    QVERIFY(!auth.checkUserPass(name, password));
    QCOMPARE(userRow(name).lang, QStringLiteral("de"));

    // Compared with the row read at the start: creating, activating and changing the other account
    // must have left alice alone. The two counts then show that no table was emptied or dropped
    // and that no row was added on the way.
    const UserRow aliceAfter = userRow(kUser);
    QCOMPARE(aliceAfter.basichash, alice.basichash);
    QCOMPARE(aliceAfter.digesthash, alice.digesthash);
    QCOMPARE(aliceAfter.email, alice.email);
    QCOMPARE(aliceAfter.displayname, alice.displayname);
    QCOMPARE(aliceAfter.lang, alice.lang);
    QCOMPARE(aliceAfter.isActive, 1);
    QCOMPARE(rowCount(QStringLiteral("users")), 2);
    QCOMPARE(rowCount(QStringLiteral("devices")), 1);
}

// Needs a QCoreApplication and no display. The moc file is included because the class with
// Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestAccountDB)
#include "tst_accountdb.moc"
