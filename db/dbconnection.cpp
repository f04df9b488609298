/*
 * Keeps user accounts, activation strings and device claims in an SQL database, and makes and
 * checks the password verifiers stored there. A prototype object holds the connection settings and
 * is copied into named clones, which open their own connection. Operations first check that the
 * object was configured, most of them reopen a closed connection, and they run prepared statements
 * in which only checked table names are pasted as text. A password check reads the stored
 * verifier, recomputes it and, when it is in an older form, replaces it. Results come back as a
 * bool, an ok flag or a JSON answer, and database errors go to the log.
 */
#include "dbconnection.h"

#include "dbconnectionfactory.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <crypt.h>
#include <initializer_list>
#include <memory>
#include <string.h>
#include <utility>

namespace {

// Part of the text hashed by createDigestHash(), so a change here makes the digest hashes already
// stored useless until their passwords are set again.
const QString kRealm = QStringLiteral("Vantrel 2.0");
// Gives 19 characters with a 24-hour clock, exactly the width of the accessed column.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

using Bindings = std::initializer_list<std::pair<const char *, QVariant>>;

// Table names are pasted into statements, so only plain identifiers pass.
bool validTableName(const QString &name)
{
    // The length is counted in UTF-16 units, which for the ASCII names let through below equals
    // the bytes.
    if (name.isEmpty() || name.size() > 63)
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const ushort c = name.at(i).unicode();
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit may stand anywhere but first: "users_2" passes, "2users" fails at i = 0. Quotes,
        // spaces, dots and non-ASCII letters fail at any place, so a schema-qualified name is
        // refused too.
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

// Enough of a key to tell two apart in a log, too little to use one.
QString secretPrefix(const QString &secret)
{
    // At most half of the secret is shown: 32 characters give 4, 6 give 3, and a single one gives
    // none, only the dots.
    return secret.left(qMin(4, secret.size() / 2)) + QStringLiteral("...");
}

// Every value goes in bound, never as part of the text.
bool run(QSqlQuery &query, const QString &text, Bindings values = {})
{
    // On failure the reason stays in the query's lastError(), which callers log, so they must keep
    // the query until then. The text is prepared even without values, as for the CREATE TABLE
    // statements.
    if (!query.prepare(text))
        return false;
    for (const auto &value : values)
        query.bindValue(QLatin1String(value.first), value.second);
    return query.exec();
}

// Takes as long for a near miss as for a far one.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // Differences gather by OR, so the loop runs to the end wherever they lie: 0x41 against 0x43
    // leaves 0x02, which no later equal pair can clear.
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

// The user name is part of what is hashed, so two users with one password get different verifiers,
// and renaming a user in the table would break the stored one.
QByteArray hashPhrase(const QString &user, const QString &password)
{
    return (user + QLatin1Char(':') + password).toUtf8();
}

// The verifier of rows written before the salted form.
QByteArray legacyBasicHash(const QString &user, const QString &password)
{
    // Plain Base64 of the phrase, without a salt: user "ann" with password "x" gives "YW5uOng=".
    // The alphabet has no "$", which is how verifyBasicHash() tells this form from the crypt ones.
    return hashPhrase(user, password).toBase64();
}

// A fresh yescrypt setting at the library's default cost, SHA-512 where
// yescrypt is missing; no random bytes are passed, so the library draws the
// salt from the operating system.
QByteArray newSetting()
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    for (const char *prefix : {"$y$", "$6$"}) {
        // Both tests matter: a null return means failure, and the first character is checked
        // because a failure text starts with "*". Either way the next prefix is tried, and an
        // empty result means that neither worked.
        if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, int(sizeof setting)) && setting[0] == '$')
            return QByteArray(setting);
    }
    return QByteArray();
}

// Empty when the library refuses (its failure texts start with "*").
QByteArray cryptPhrase(QByteArray phrase, const QByteArray &setting)
{
    QByteArray result;
    // The library reads the phrase as a C string and would stop at a zero byte, so everything
    // after it would not count. Such a phrase is refused with an empty result.
    if (!phrase.contains('\0')) {
        // Heap, not stack: the work area is large, and connection threads
        // may have small stacks.
        std::unique_ptr<crypt_data> data(new crypt_data());
        const char *out = crypt_r(phrase.constData(), setting.constData(), data.get());
        // The returned text lies inside the work area, so it is copied out before the wipe below.
        if (out && out[0] == '$')
            result = QByteArray(out);
        explicit_bzero(data.get(), sizeof(crypt_data));
    }
    // Callers hand in a temporary, so this array is the only owner and data() gives the real
    // buffer. Were it shared with another QByteArray, data() would detach and the wipe would reach
    // only a copy.
    explicit_bzero(phrase.data(), size_t(phrase.size()));
    return result;
}

// The forms new verifiers are made in; anything else is rewritten at sign-in.
bool currentForm(const QString &stored)
{
    // Base64 verifiers fail here and so count as old. The library then judges the rest, so a
    // setting with the right prefix that it does not report as fully acceptable is also rewritten.
    if (!stored.startsWith(QLatin1String("$y$")) && !stored.startsWith(QLatin1String("$6$")))
        return false;
    return crypt_checksalt(stored.toLatin1().constData()) == CRYPT_SALT_OK;
}

} // namespace

DBConnection::DBConnection()
    : QObject(nullptr)
{
}

// Makes a prototype: it registers a connection under a name of its own but does not open it. After
// an early return m_connectionName stays unset, so the destructor has no connection to remove.
DBConnection::DBConnection(const Config &config, QObject *parent)
    : QObject(parent)
    , usersTable(config.usersTable)
    , activationTable(config.activationTable)
    , devicesTable(config.devicesTable)
    , m_isPrototype(true)
{
    // Every bad name is logged before giving up, so a faulty configuration shows all its errors in
    // one run.
    bool namesValid = true;
    for (const QString *name : {&usersTable, &activationTable, &devicesTable}) {
        if (!validTableName(*name)) {
            qCritical() << "Invalid account table name:" << *name;
            namesValid = false;
        }
    }
    if (!namesValid)
        return;
    if (!QSqlDatabase::isDriverAvailable(config.driver)) {
        qCritical() << "Account database driver not available:" << config.driver;
        return;
    }
    // addDatabase() replaces a connection already registered under the same name, so each
    // prototype needs a unique one.
    m_connectionName = QUuid::createUuid().toString();
    m_db = QSqlDatabase::addDatabase(config.driver, m_connectionName);
    m_db.setDatabaseName(config.databaseName);
    m_db.setHostName(config.hostName);
    m_db.setPort(config.port);
    m_db.setUserName(config.userName);
    m_db.setPassword(config.password);
    m_db.setConnectOptions(config.connectOptions);
    m_configured = m_db.isValid();
}

DBConnection::DBConnection(const DBConnection &prototype, const QString &connectionName, QObject *parent)
    : QObject(parent)
{
    cloneFrom(prototype, connectionName);
    openClone();
}

DBConnection::~DBConnection()
{
    // A prototype leaves the factory first, so no clone is made from it
    // while it goes.
    if (m_isPrototype)
        DBConnectionFactory::factory()->forgetPrototype(this);
    if (m_connectionName.isEmpty())
        return;
    m_db.close();
    // removeDatabase() expects no QSqlDatabase object to refer to the connection any more, so the
    // member is emptied first; otherwise Qt warns that the connection is still in use.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

// Copies what the prototype is made of; reads it only, so the factory can do
// this under its lock while the prototype lives in another thread.
void DBConnection::cloneFrom(const DBConnection &prototype, const QString &connectionName)
{
    usersTable = prototype.usersTable;
    activationTable = prototype.activationTable;
    devicesTable = prototype.devicesTable;
    if (!prototype.m_configured || !validTableName(usersTable) || !validTableName(activationTable)
        || !validTableName(devicesTable))
        return;
    // By name: the overload meant for cloning in another thread.
    m_db = QSqlDatabase::cloneDatabase(prototype.m_connectionName, connectionName);
    if (!m_db.isValid())
        return;
    // Set only once the clone is valid, as the destructor takes a non-empty name to mean a
    // registered connection.
    m_connectionName = connectionName;
    m_configured = true;
}

void DBConnection::openClone()
{
    if (!m_configured || m_db.isOpen() || m_db.open())
        return;
    // Made all the same: later operations try to open again.
    qCritical() << "Can't open database.";
    qCritical() << m_db.lastError();
}

// The operation name serves the log only. Callers test this before touching m_db, which has no
// usable driver when setup failed.
bool DBConnection::configured(const char *operation) const
{
    if (m_configured)
        return true;
    qWarning() << "Account database not configured:" << operation;
    return false;
}

bool DBConnection::ensureOpen()
{
    // isOpen() tells the driver's own state and asks nothing of the server, so a link dropped at
    // the far end shows up only when a statement fails.
    return m_db.isOpen() || m_db.open();
}

bool DBConnection::openOrLog()
{
    if (ensureOpen())
        return true;
    qCritical() << "Can not open db:" << m_db.lastError().text();
    return false;
}

bool DBConnection::createTables()
{
    if (!configured("createTables") || !openOrLog())
        return false;
    // Existing tables are left as they are, so this can run at each start, but a column added here
    // does not reach a table made earlier. The unique user column also carries the rules that
    // createUser() and getProfileData() depend on.
    const QString statements[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (user VARCHAR(255) NOT NULL UNIQUE, "
                       "isActive INTEGER NOT NULL DEFAULT 0, basichash VARCHAR(255), digesthash CHAR(32), "
                       "email VARCHAR(255) UNIQUE, displayname VARCHAR(255), lang VARCHAR(16))")
            .arg(usersTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (GUID CHAR(32) NOT NULL PRIMARY KEY, "
                       "user VARCHAR(255) NOT NULL)")
            .arg(activationTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (deviceId VARCHAR(255) NOT NULL PRIMARY KEY, "
                       "pkey TEXT, uid VARCHAR(255) NOT NULL, accessed VARCHAR(19))")
            .arg(devicesTable),
    };
    for (const QString &statement : statements) {
        QSqlQuery query(m_db);
        if (!run(query, statement)) {
            qWarning() << "Can't create account tables:" << query.lastError().text();
            return false;
        }
    }
    return true;
}

// When no row matches, ok is left as the caller set it, so it has to start out false, as
// activate() does. The same holds for getBasicHash() and getProfileData().
QString DBConnection::getLoginByActivateString(QString guid, bool &ok)
{
    if (!configured("getLoginByActivateString") || !openOrLog()) {
        ok = false;
        return QString();
    }
    QSqlQuery query(m_db);
    if (!run(query, QStringLiteral("select user from ") + activationTable + QStringLiteral(" where GUID = :GUID"),
             {{":GUID", guid}})) {
        qDebug() << "Can't get user from db" << query.lastError().text();
        ok = false;
        return QString();
    }
    if (query.next()) {
        const int column = query.record().indexOf(QStringLiteral("user"));
        if (column >= 0) {
            ok = true;
            return query.value(column).toString();
        }
    }
    return QString();
}

// True means that the statement ran, not that a row matched: an unknown user also gives true.
bool DBConnection::activateUser(QString user)
{
    if (!configured("activateUser") || !openOrLog())
        return false;
    QSqlQuery query(m_db);
    if (!run(query, QStringLiteral("update ") + usersTable + QStringLiteral(" set isActive=1 where user = :user"),
             {{":user", user}})) {
        qDebug() << "Can't activate user in db" << query.lastError().text();
        return false;
    }
    return true;
}

bool DBConnection::deleteActivateString(QString guid)
{
    if (!configured("deleteActivateString") || !openOrLog())
        return false;
    QSqlQuery query(m_db);
    if (!run(query, QStringLiteral("delete from ") + activationTable + QStringLiteral(" where GUID = :GUID"),
             {{":GUID", guid}})) {
        qDebug() << "Can't delete activation string from db" << query.lastError().text();
        return false;
    }
    return true;
}

// The string is deleted last, so if the update fails it is still there for another try. If only
// the delete fails, the result is false with the account already active; a repeat is harmless, as
// it sets the same value again.
bool DBConnection::activate(QString guid)
{
    bool ok = false;
    const QString user = getLoginByActivateString(guid, ok);
    if (!ok)
        return false;
    if (!activateUser(user))
        return false;
    return deleteActivateString(guid);
}

// Inactive accounts are filtered out in the query and look just like unknown ones: ok stays
// untouched. checkUserPass() therefore refuses them, and setProfileData() answers that the user
// was not found.
QString DBConnection::getBasicHash(QString user, bool &ok)
{
    if (!configured("getBasicHash") || !openOrLog()) {
        ok = false;
        return QString();
    }
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("select basichash from ") + usersTable
                 + QStringLiteral(" where user = :login and isActive=1"),
             {{":login", user}})) {
        qDebug() << "Can't get basichash from db" << query.lastError().text();
        ok = false;
        return QString();
    }
    if (query.next()) {
        const int column = query.record().indexOf(QStringLiteral("basichash"));
        if (column >= 0) {
            ok = true;
            return query.value(column).toString();
        }
    }
    return QString();
}

// Each call draws a new salt, so the same user and password give a different text every time;
// compare through verifyBasicHash(), not by making a second one. An empty result means failure and
// must not be stored.
QString DBConnection::createBasicHash(const QString &user, const QString &password)
{
    const QByteArray setting = newSetting();
    const QByteArray hash = setting.isEmpty() ? QByteArray() : cryptPhrase(hashPhrase(user, password), setting);
    if (hash.isEmpty()) {
        qWarning() << "Can't make a password verifier";
        return QString();
    }
    return QString::fromLatin1(hash);
}

bool DBConnection::verifyBasicHash(const QString &user, const QString &password, const QString &stored)
{
    if (stored.startsWith(QLatin1Char('$'))) {
        const QByteArray expected = stored.toUtf8();
        // The whole stored verifier serves as the setting: crypt takes the method, cost and salt
        // from its front and, for the right password, returns the identical text. A refused
        // setting gives an empty result, which counts as a mismatch.
        const QByteArray computed = cryptPhrase(hashPhrase(user, password), expected);
        return !computed.isEmpty() && constantTimeEquals(computed, expected);
    }
    // Never handed to crypt: it would take two letters of Base64 for a DES salt.
    if (stored.isEmpty())
        return false;
    return constantTimeEquals(legacyBasicHash(user, password), stored.toUtf8());
}

// The MD5 of user, realm and password joined by colons, as HTTP Digest authentication uses it; its
// 32 hex digits fill the digesthash column.
QString DBConnection::createDigestHash(const QString &user, const QString &password)
{
    const QByteArray text = (user + QLatin1Char(':') + kRealm + QLatin1Char(':') + password).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

// The outcome of the upgrade is ignored on purpose of the result: a failed rewrite does not refuse
// a correct password, and the next sign-in tries again since the old form is still stored.
bool DBConnection::checkUserPass(const QString &user, const QString &password)
{
    bool ok = false;
    const QString stored = getBasicHash(user, ok);
    if (!ok || !verifyBasicHash(user, password, stored))
        return false;
    // The only moment the password is at hand to make the salted form from.
    if (!currentForm(stored))
        upgradeBasicHash(user, password, stored);
    return true;
}

// Relies on getBasicHash() having opened the connection just before. If the verifier was changed
// in between, the update matches no row and still returns true.
bool DBConnection::upgradeBasicHash(const QString &user, const QString &password, const QString &stored)
{
    const QString fresh = createBasicHash(user, password);
    if (fresh.isEmpty())
        return false;
    QSqlQuery query(m_db);
    // Only over the verifier just checked: a password changed meanwhile stays.
    if (!run(query,
             QStringLiteral("UPDATE ") + usersTable
                 + QStringLiteral(" set basichash=:basichash where user=:login and basichash=:old"),
             {{":basichash", fresh}, {":login", user}, {":old", stored}})) {
        qWarning() << "Can't upgrade basichash in db" << query.lastError().text();
        return false;
    }
    return true;
}

bool DBConnection::checkEmail(QString email)
{
    const int at = email.indexOf(QLatin1Char('@'));
    const int dot = email.lastIndexOf(QLatin1Char('.'));
    if (at <= 0 || at + 1 >= dot || dot + 2 >= email.size())
        return false;
    if (!configured("checkEmail"))
        return false;
    QSqlQuery query(m_db);
    if (!run(query, QStringLiteral("select user from ") + usersTable + QStringLiteral(" where email = :email"),
             {{":email", email}})) {
        qCritical() << query.lastError();
        return false;
    }
    if (query.next()) {
        qCritical() << "Email already exists" << email;
        return false;
    }
    return true;
}

// Writes guid only on success, so a caller's value survives a failure. The lookup at the start
// just gives an early answer for a taken name; the insert is what settles it.
bool DBConnection::createUser(QString user, QString email, QString password, QString displayname, QString lang,
                              QString deviceId, QString &guid)
{
    if (!configured("createUser"))
        return false;
    {
        QSqlQuery query(m_db);
        if (!run(query, QStringLiteral("select user from ") + usersTable + QStringLiteral(" where user = :user"),
                 {{":user", user}})) {
            qWarning() << query.lastError();
            return false;
        }
        if (query.next()) {
            qCritical() << "User already exists" << user;
            return false;
        }
    }
    // Hashed before the write starts, so no lock is held while it works.
    const QString basicHash = createBasicHash(user, password);
    if (basicHash.isEmpty())
        return false;
    const QString digestHash = createDigestHash(user, password);
    const QString newGuid = QUuid::createUuid().toString(QUuid::Id128);

    // Both rows or neither: a failed sign-up leaves no account behind. The
    // unique user and email columns decide a race between two sign-ups.
    const bool inTransaction = m_db.driver()->hasFeature(QSqlDriver::Transactions) && m_db.transaction();
    bool stored = false;
    {
        // The block destroys both queries before the commit or rollback below, so neither holds a
        // statement open at that point.
        QSqlQuery query(m_db);
        if (!run(query,
                 QStringLiteral("INSERT INTO ") + usersTable
                     + QStringLiteral(" (user, isActive, basichash, digesthash, email, displayname, lang) VALUES "
                                      "(:user, :isActive, :basichash, :digesthash, :email, :displayname, :lang)"),
                 {{":user", user},
                  {":isActive", 1},
                  {":basichash", basicHash},
                  {":digesthash", digestHash},
                  {":email", email},
                  {":displayname", displayname},
                  {":lang", lang}})) {
            qCritical() << query.lastQuery();
            qCritical() << query.lastError();
        } else {
            QSqlQuery activation(m_db);
            if (!run(activation,
                     QStringLiteral("INSERT INTO ") + activationTable
                         + QStringLiteral(" (GUID, user) VALUES (:GUID, :user)"),
                     {{":GUID", newGuid}, {":user", user}})) {
                qCritical() << activation.lastQuery();
                qCritical() << activation.lastError().text();
            } else {
                stored = true;
            }
        }
    }
    if (inTransaction) {
        if (stored && !m_db.commit()) {
            qCritical() << "Can't store new account:" << m_db.lastError().text();
            stored = false;
        }
        // Reached after a failed insert and also after a failed commit, which has just set stored
        // to false.
        if (!stored)
            m_db.rollback();
    }
    if (!stored)
        return false;

    guid = newGuid;
    // The value "none" stands for no device. The claim comes after the commit and its result is
    // ignored, so a device that can't be claimed does not undo the account.
    if (deviceId != QLatin1String("none"))
        acquireDevice(deviceId, user);
    return true;
}

// True for any row with this id, whether claimed or free. A database error also gives false, so
// false alone does not prove the device is unknown.
bool DBConnection::deviceExists(QString deviceId)
{
    if (!configured("deviceExists"))
        return false;
    if (!ensureOpen()) {
        qCritical() << "deviceExists: Database error";
        return false;
    }
    QSqlQuery query(m_db);
    if (!run(query, QStringLiteral("SELECT pkey from ") + devicesTable + QStringLiteral(" where deviceId = :deviceId"),
             {{":deviceId", deviceId}})) {
        qWarning() << "deviceExists: database error:" << query.lastError().text();
        return false;
    }
    if (query.next() && query.record().indexOf(QStringLiteral("pkey")) >= 0)
        return true;
    // A device id is also its key: only a prefix goes to the log.
    qWarning() << "Device id not found" << secretPrefix(deviceId);
    return false;
}

// A row whose uid equals its own deviceId is free. With device "d1" free, a call for "ann" sets
// uid to "ann"; a second call for "ann" returns true at the first lookup, and one for "bob" finds
// neither his row nor a free one and returns false.
bool DBConnection::acquireDevice(QString deviceId, QString uid)
{
    qInfo() << "Acquiring device" << secretPrefix(deviceId) << uid;
    if (!configured("acquireDevice"))
        return false;
    {
        QSqlQuery query(m_db);
        if (!run(query,
                 QStringLiteral("SELECT uid from ") + devicesTable
                     + QStringLiteral(" where deviceId = :deviceId and uid = :uid"),
                 {{":deviceId", deviceId}, {":uid", uid}})) {
            qWarning() << query.lastError();
            return false;
        }
        // Already this user's: accessed keeps its old time and no signal is sent.
        if (query.next())
            return true;
    }
    {
        QSqlQuery query(m_db);
        if (!run(query,
                 QStringLiteral("SELECT uid from ") + devicesTable
                     + QStringLiteral(" where deviceId = :deviceId and uid = :deviceId"),
                 {{":deviceId", deviceId}})) {
            qWarning() << query.lastError().text();
            return false;
        }
        // Either the device has no row or someone else holds it; the caller can't tell which.
        if (!query.next())
            return false;
    }
    QSqlQuery query(m_db);
    const QString now = QDateTime::currentDateTime().toString(kDateFormat);
    // The condition repeats the check for a free row, so the database decides between two claims
    // at once: the first changes uid, and the second then matches no row. The single :deviceId
    // binding fills both of its places.
    if (!run(query,
             QStringLiteral("UPDATE ") + devicesTable
                 + QStringLiteral(" set uid=:uid, accessed=:now where deviceId=:deviceId and uid = :deviceId"),
             {{":uid", uid}, {":now", now}, {":deviceId", deviceId}})) {
        qWarning() << "Failed query: " << query.executedQuery();
        qWarning() << "user: " << uid;
        qWarning() << "device: " << secretPrefix(deviceId);
        qWarning() << "Error:" << query.lastError().text();
        qWarning() << "Type:" << int(query.lastError().type());
        return false;
    }
    // Another user may have claimed it since the check: then nothing changed.
    if (query.numRowsAffected() == 0) {
        qWarning() << "Device claimed meanwhile" << secretPrefix(deviceId);
        return false;
    }
    // Sent through the factory, not this connection, so listeners need not know which clone made
    // the claim. It goes out only for a new claim, after the update has run.
    emit DBConnectionFactory::factory()->deviceAquired(deviceId, uid);
    return true;
}

QJsonObject DBConnection::getProfileData(QString user, bool &ok)
{
    QJsonObject result;
    if (!configured("getProfileData") || !ensureOpen()) {
        ok = false;
        return result;
    }
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT email, displayname, lang from ") + usersTable
                 + QStringLiteral(" where user = :login"),
             {{":login", user}})) {
        qDebug() << "Can't get profile from db";
        return result;
    }
    // Runs at most once, as user is unique. No row leaves the object empty and ok as it was; NULL
    // columns come out as empty strings.
    while (query.next()) {
        ok = true;
        result.insert(QStringLiteral("email"), query.value(0).toString());
        result.insert(QStringLiteral("displayname"), query.value(1).toString());
        result.insert(QStringLiteral("lang"), query.value(2).toString());
    }
    return result;
}

// Email, displayname and lang are written on every call, so a key absent from data overwrites its
// column rather than leaving it alone. The password is asked for and checked only when
// changePassword is true.
QJsonObject DBConnection::setProfileData(QString user, QJsonObject data)
{
    const auto answer = [](bool success, const QString &message) {
        return QJsonObject{{QStringLiteral("success"), success}, {QStringLiteral("message"), message}};
    };
    if (!configured("setProfileData") || !ensureOpen())
        return answer(false, tr("No database connection"));

    const QString password = data.value(QStringLiteral("password")).toString();
    const bool change = data.value(QStringLiteral("changePassword")).toBool();
    QString set;
    QString basicHash;
    QString digestHash;
    if (change) {
        bool ok = false;
        const QString stored = getBasicHash(user, ok);
        if (!ok)
            return answer(false, tr("User not found."));
        if (!verifyBasicHash(user, password, stored))
            return answer(false, tr("Wrong password."));
        const QString new1 = data.value(QStringLiteral("newPassword1")).toString();
        const QString new2 = data.value(QStringLiteral("newPassword2")).toString();
        if (new1.isEmpty() || new2.isEmpty())
            return answer(false, tr("Password can not be empty."));
        if (new1 != new2)
            return answer(false, tr("Passwords do not match."));
        // The password was verified just above, so comparing plain texts is enough to catch a new
        // one equal to the current one.
        if (new1 == password)
            return answer(false, tr("Can not use old password."));
        basicHash = createBasicHash(user, new1);
        if (basicHash.isEmpty())
            return answer(false, tr("Error updating profile."));
        // Both hashes must change in the same update, or the digest hash would go on matching the
        // old password.
        digestHash = createDigestHash(user, new1);
        // The trailing comma joins this to the fixed columns; without a password change the part
        // stays empty and the statement remains valid.
        set = QStringLiteral("basichash=:basichash, digesthash=:digesthash,");
    }

    QSqlQuery query(m_db);
    const QString text =
        QStringLiteral("UPDATE %1 set %2 email=:email, displayname=:displayname, lang=:lang where user=:login")
            .arg(usersTable, set);
    bool ran = query.prepare(text);
    if (ran) {
        // These placeholders exist in the text only when set was filled, so the bindings follow
        // the same condition.
        if (change) {
            query.bindValue(QStringLiteral(":basichash"), basicHash);
            query.bindValue(QStringLiteral(":digesthash"), digestHash);
        }
        query.bindValue(QStringLiteral(":email"), data.value(QStringLiteral("email")).toString());
        query.bindValue(QStringLiteral(":displayname"), data.value(QStringLiteral("displayname")).toString());
        query.bindValue(QStringLiteral(":lang"), data.value(QStringLiteral("lang")).toString());
        query.bindValue(QStringLiteral(":login"), user);
        ran = query.exec();
    }
    if (!ran) {
        qWarning() << query.lastError();
        return answer(false, tr("Error updating profile."));
    }
    return answer(true, tr("Profile successfully updated."));
}
