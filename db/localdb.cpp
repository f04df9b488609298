#include "localdb.h"

#include "privatefiles.h"
#include "tokencipher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QtEndian>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kConnectionName = QStringLiteral("links");
const QString kDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// Read by the publishing thread right after its request, as errno is.
thread_local QString t_tokenTakenItem;

const QString kCreateTable = QStringLiteral(
    "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,"
    "filepath TEXT UNIQUE, expires DATETIME, writable BOOLEAN, discuss BOOLEAN, meet DATETIME)");
const QString kSelectAll = QStringLiteral("SELECT * from links");
const QString kSelectRow = QStringLiteral("SELECT * from links where linkid = :linkid");
const QString kPurgeExpired = QStringLiteral(
    "DELETE from links where (expires IS NOT NULL) AND expires <= datetime('now','localtime')");
const QString kDeleteRow = QStringLiteral("DELETE from links where linkid = :linkid");
const QString kSelectOne = QStringLiteral(
    "SELECT link, expires, discuss, writable, meet from  links where linkid = :linkid");
const QString kSelectKeys = QStringLiteral("SELECT linkid from links LIMIT :limit");
// More links than this are asked for one by one.
constexpr int kMaxKeptKeys = 100000;
const QString kSelectLinks = QStringLiteral("SELECT link, itempath, filepath from links");
const QString kSelectItemOfLink = QStringLiteral("SELECT itempath from links where link = :link");
// The link column is unique, so this is a look-up in its index; not expired
// is the opposite of what kPurgeExpired deletes.
const QString kSelectLiveLink = QStringLiteral(
    "SELECT link, itempath, filepath from links where link = :link "
    "AND (expires IS NULL OR expires > datetime('now','localtime'))");
// The same, for a link and every link below it ("/" sorts just before "0").
const QString kSelectLiveLinksUnder = QStringLiteral(
    "SELECT link, itempath, filepath from links where (link = :head OR (link >= :below AND link < :after)) "
    "AND (expires IS NULL OR expires > datetime('now','localtime'))");
const QString kUpdate = QStringLiteral(
    "UPDATE links SET %1 writable = :writable, discuss = :discuss, expires = :expires, meet = :meet "
    "WHERE linkid = :linkid");
const QString kInsert = QStringLiteral(
    "INSERT INTO links (linkid, link, itempath, filepath, %1 %2 writable, discuss) "
    "VALUES (:linkid, :link, :itempath, :filepath, %3 %4 :writable, :discuss)");

struct ColumnUpgrade
{
    const char *column;
    const char *statement;
};

const ColumnUpgrade kColumnUpgrades[] = {
    {"expires", "ALTER TABLE links ADD COLUMN expires DATETIME"},
    {"writable", "ALTER TABLE links ADD COLUMN writable BOOLEAN"},
    {"discuss", "ALTER TABLE links ADD COLUMN discuss BOOLEAN"},
    {"meet", "ALTER TABLE links ADD COLUMN meet DATETIME"},
};

bool flagSet(const QVariantHash &linkData, const QString &key)
{
    return linkData.contains(key) && linkData.value(key).toBool();
}

QVariant nullDate()
{
    return QVariant(QVariant::DateTime);
}

// Local time, because the purge compares with SQLite's local time.
QVariant dateText(const QVariant &value)
{
    const QDateTime when = value.toDateTime();
    if (!when.isValid())
        return nullDate();
    return when.toLocalTime().toString(kDateFormat);
}

} // namespace

QString LocalDB::linksTableSchema()
{
    return kCreateTable;
}

LocalDB *LocalDB::instance()
{
    static LocalDB db;
    return &db;
}

namespace {

// The SQLite driver is a plug-in that goes with the application object: the
// statement kept across calls is let go before that.
void dropKeptStatement()
{
    LocalDB::instance()->releaseStatements();
}

} // namespace

void LocalDB::releaseStatements()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_selectOne.reset();
}

LocalDB::LocalDB()
    : m_db(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnectionName))
{
}

LocalDB::~LocalDB()
{
    // Give the connection back while the driver is surely still loaded.
    m_selectOne.reset();
    m_db.close();
    m_db = QSqlDatabase();
    if (m_counterFile >= 0)
        ::close(m_counterFile);
    QSqlDatabase::removeDatabase(kConnectionName);
}

void LocalDB::createDb(const QString &dataDir)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Opened again (another data directory): start from a closed connection.
    dbOpen = false;
    m_selectOne.reset();
    if (m_db.isOpen())
        m_db.close();

    // The folder also holds the device's key and certificates.
    PrivateFiles::makeDir(dataDir);
    const QString path = dataDir + QStringLiteral("/share.db");
    m_db.setDatabaseName(path);
    const bool existed = QFileInfo::exists(path);

    if (!m_db.open()) {
        qCritical() << "Can not open db:" << path;
        return;
    }
    {
        std::unique_lock<std::shared_mutex> keysLocker(m_keysLock);
        if (m_counterFile >= 0)
            ::close(m_counterFile);
        m_counterFile = -1;
        m_keysKnown = false;
    }
    if (existed) {
        updateDb();
    } else {
        QSqlQuery query(m_db);
        if (!query.prepare(kCreateTable) || !query.exec()) {
            qCritical() << "Can not create db:" << path;
            return;
        }
    }
    // The file exists now; its header says when it changed.
    {
        std::unique_lock<std::shared_mutex> keysLocker(m_keysLock);
        m_counterFile = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    }
    dbOpen = true;
}

// Mutex held.
void LocalDB::updateDb()
{
    QSqlRecord record;
    {
        QSqlQuery query(m_db);
        if (query.prepare(kSelectAll) && query.exec())
            record = query.record();
        else
            qDebug() << "Can't get links from db";
    }
    for (const ColumnUpgrade &upgrade : kColumnUpgrades) {
        if (record.indexOf(QLatin1String(upgrade.column)) >= 0)
            continue;
        QSqlQuery alter(m_db);
        if (!alter.prepare(QLatin1String(upgrade.statement)) || !alter.exec())
            qWarning() << "Error while updating links db:" << alter.lastError().text();
    }
}

// Mutex held.
void LocalDB::removeExpiredLinks()
{
    QSqlQuery query(m_db);
    if (!query.prepare(kPurgeExpired) || !query.exec())
        qWarning() << "Error while removing expired links:" << query.lastError().text();
}

// Mutex held.
bool LocalDB::linkExists(qint64 linkid)
{
    QSqlQuery query(m_db);
    if (!query.prepare(kSelectRow))
        return false;
    query.bindValue(QStringLiteral(":linkid"), linkid);
    return query.exec() && query.next();
}

// Mutex held.
bool LocalDB::deleteLink(qint64 linkid)
{
    QSqlQuery query(m_db);
    const bool ok = query.prepare(kDeleteRow);
    query.bindValue(QStringLiteral(":linkid"), linkid);
    if (!ok || !query.exec()) {
        qWarning() << "Error while removing link:" << query.lastError().text();
        return false;
    }
    return true;
}

bool LocalDB::changeCounter(quint32 *counter) const
{
    // Bytes 24 to 27 of an SQLite file: the change counter, big-endian.
    uchar bytes[4];
    if (m_counterFile < 0 || ::pread(m_counterFile, bytes, sizeof bytes, 24) != qint64(sizeof bytes))
        return false;
    *counter = qFromBigEndian<quint32>(bytes);
    return true;
}

bool LocalDB::mayHaveLink(qint64 key)
{
    quint32 counter = 0;
    {
        std::shared_lock<std::shared_mutex> keysLocker(m_keysLock);
        if (!changeCounter(&counter))
            return true;
        if (m_keysKnown && m_keysCounter == counter)
            return m_keys.contains(key);
    }
    // The counter is read before the keys: a commit in between shows as a
    // change at the next look.
    QSet<qint64> keys;
    if (!publishedKeys(&keys, kMaxKeptKeys))
        return true;
    std::unique_lock<std::shared_mutex> keysLocker(m_keysLock);
    m_keys = std::move(keys);
    m_keysCounter = counter;
    m_keysKnown = true;
    return m_keys.contains(key);
}

QString LocalDB::getPublicLinkForFile(const QString &itemPath, QVariantHash &linkData)
{
    // Most items have no link: their requests need not queue for the database.
    if (!mayHaveLink(itemKey(itemPath)))
        return QString();
    std::lock_guard<std::mutex> locker(m_mutex);
    if (!m_db.isOpen()) {
        qCritical() << "Database error";
        return QString();
    }
    // Every record of a listing asks this once: the statement is prepared
    // once per connection, not once per entry.
    if (!m_selectOne) {
        static const bool routineAdded = (qAddPostRoutine(dropKeptStatement), true);
        Q_UNUSED(routineAdded)
        m_selectOne = std::make_unique<QSqlQuery>(m_db);
        if (!m_selectOne->prepare(kSelectOne)) {
            qDebug() << "Can't get link from db" << m_selectOne->lastError().text();
            m_selectOne.reset();
            return QString();
        }
    }
    QSqlQuery &query = *m_selectOne;
    query.bindValue(QStringLiteral(":linkid"), itemKey(itemPath));
    if (!query.exec()) {
        qDebug() << "Can't get link from db" << query.lastError().text();
        return QString();
    }
    QString link;
    if (query.next()) {
        linkData.insert(QStringLiteral("expires"), query.value(1));
        linkData.insert(QStringLiteral("discuss"), query.value(2));
        linkData.insert(QStringLiteral("writable"), query.value(3));
        linkData.insert(QStringLiteral("meet"), query.value(4));
        link = trimLink(query.value(0).toString());
    }
    // Let go of the row, so no read stays open under later writes.
    query.finish();
    return link;
}

qint64 LocalDB::itemKey(const QString &itemPath)
{
    return TokenCipher::stringToHash(itemPath);
}

bool LocalDB::publishedKeys(QSet<qint64> *keys, int limit)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (!m_db.isOpen())
        return false;
    QSqlQuery query(m_db);
    if (!query.prepare(kSelectKeys))
        return false;
    // One more than the limit tells that there are too many.
    query.bindValue(QStringLiteral(":limit"), limit + 1);
    if (!query.exec()) {
        qDebug() << "Can't get link keys from db" << query.lastError().text();
        return false;
    }
    keys->clear();
    while (query.next())
        keys->insert(query.value(0).toLongLong());
    return keys->size() <= limit;
}

QString LocalDB::addPublicLinkForFile(const QString &itemPath, const QString &filePath, QVariantHash linkData)
{
    t_tokenTakenItem.clear();
    if (!connected) {
        qCritical() << "Not connected";
        emit error(itemPath);
        return QString();
    }
    PendingRequest request;
    request.kind = RequestKind::Publish;
    request.itemPath = itemPath;
    request.filePath = filePath;
    request.linkData = std::move(linkData);
    if (!runRequest(request, m_publishWaitMs) || !request.answered)
        return QString();
    if (request.tokenTaken)
        t_tokenTakenItem = itemPath;
    return request.link;
}

bool LocalDB::lastPublishTokenTaken(const QString &itemPath)
{
    return !t_tokenTakenItem.isEmpty() && t_tokenTakenItem == itemPath;
}

void LocalDB::removePublicLinkForFile(const QString &itemPath)
{
    if (!connected) {
        emit error(itemPath);
        return;
    }
    PendingRequest request;
    request.kind = RequestKind::Withdraw;
    request.itemPath = itemPath;
    request.link = getPublicLinkForFile(itemPath, request.linkData);
    runRequest(request, m_withdrawWaitMs);
}

// Takes the one request slot, has the request sent to the creator and waits
// for the answer; returns false when the slot could not be had. On return the
// request is no longer pending, so no later answer can reach it.
bool LocalDB::runRequest(PendingRequest &request, int waitMs)
{
    const bool ownThread = QThread::currentThread() == thread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> locker(m_mutex);

    if (ownThread) {
        // Waiting here would block the thread that has to produce the answer.
        if (m_pending) {
            qDebug() << "Link request refused: another one is pending";
            return false;
        }
    } else {
        while (m_pending) {
            if (m_wait.wait_until(locker, deadline) == std::cv_status::timeout)
                break;
        }
        if (m_pending) {
            qDebug() << "Link request timed out waiting for the pending one";
            return false;
        }
    }

    request.id = ++m_lastRequestId;
    request.answered = false;
    m_pending = &request;

    if (ownThread) {
        // The in-process creator answers inside the emission.
        locker.unlock();
        sendPendingRequest();
        locker.lock();
    } else {
        // Only a wake-up crosses the threads; the main thread reads the
        // request from the slot, so a late wake-up cannot send stale data.
        QMetaObject::invokeMethod(this, "sendPendingRequest", Qt::QueuedConnection);
        while (!request.answered) {
            if (m_wait.wait_until(locker, deadline) == std::cv_status::timeout)
                break;
        }
    }

    if (m_pending == &request) {
        // No answer: give the request up here, under the mutex, so that a late
        // answer finds nothing pending instead of a later caller's request.
        if (request.kind == RequestKind::Withdraw && !request.link.isEmpty()) {
            deleteLink(TokenCipher::stringToHash(request.itemPath));
            m_withdrawn.note(request.link);
        }
        m_pending = nullptr;
        m_wait.notify_all();
        qDebug() << "No answer from the link creator for" << request.itemPath;
    }
    return true;
}

// In the object's thread: emits the pending request unless it went out
// already. The wake-up of a caller that gave up finds nothing, or sends the
// request of the caller after it (whose own wake-up then finds it sent).
void LocalDB::sendPendingRequest()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    if (!m_pending || m_pending->id == m_emittedId) {
        qDebug() << "No link request left to send";
        return;
    }
    const bool publish = m_pending->kind == RequestKind::Publish;
    const QString itemPath = m_pending->itemPath;
    const QString link = m_pending->link;
    const QString key = flagSet(m_pending->linkData, QStringLiteral("setKey"))
        ? m_pending->linkData.value(QStringLiteral("key")).toString()
        : QString();
    m_emittedId = m_pending->id;
    m_emittingId = m_pending->id;
    locker.unlock();

    if (publish)
        emit addLink(itemPath, key);
    else
        emit removeLink(link);

    locker.lock();
    m_emittingId = 0;
}

// Mutex held. The request an answer belongs to: the one whose signal is going
// out right now (the in-process creator answers inside the emission), else the
// last one whose signal went out (a console peer answers later), provided it is
// still pending.
LocalDB::PendingRequest *LocalDB::answeredRequest(const char *answer)
{
    if (!m_pending) {
        qDebug() << "Ignoring" << answer << "without a pending request";
        return nullptr;
    }
    const quint64 id = m_emittingId ? m_emittingId : m_emittedId;
    if (id != m_pending->id) {
        qDebug() << "Ignoring" << answer << "that is not for the pending request";
        return nullptr;
    }
    return m_pending;
}

LocalDB::PendingRequest *LocalDB::answeredRequest(const char *answer, RequestKind kind)
{
    PendingRequest *request = answeredRequest(answer);
    if (request && request->kind != kind) {
        qDebug() << "Ignoring" << answer << "for a request of the other kind";
        return nullptr;
    }
    return request;
}

// Mutex held. The row of the pending publish, inserted or updated.
// Mutex held. Answers the link the row holds afterwards; empty when
// nothing could be stored.
QString LocalDB::storeLink(PendingRequest &request, const QString &link)
{
    if (link.isEmpty()) {
        qWarning() << "Error while adding link: the link creator sent an empty link";
        return QString();
    }
    const qint64 rowKey = TokenCipher::stringToHash(request.itemPath);
    const QVariantHash &data = request.linkData;
    const bool setKey = flagSet(data, QStringLiteral("setKey"));
    const bool exists = linkExists(rowKey);
    // Only a new row or a new key writes the link; the column is unique.
    if ((setKey || !exists) && linkTakenLocked(link, request.itemPath)) {
        qWarning() << "Error while adding link: another published item holds its token";
        request.tokenTaken = true;
        return QString();
    }
    const bool setExpires = flagSet(data, QStringLiteral("setExpires"));
    const bool setMeet = flagSet(data, QStringLiteral("setMeet"));
    const bool writable = data.value(QStringLiteral("writable")).toBool();
    const bool discuss = data.value(QStringLiteral("discuss")).toBool();

    if (exists) {
        const QString statement = kUpdate.arg(setKey ? QStringLiteral("link = :link,") : QString());
        QSqlQuery query(m_db);
        const bool ok = query.prepare(statement);
        if (setKey)
            query.bindValue(QStringLiteral(":link"), link);
        query.bindValue(QStringLiteral(":writable"), writable);
        query.bindValue(QStringLiteral(":discuss"), discuss);
        query.bindValue(QStringLiteral(":expires"),
                        setExpires ? dateText(data.value(QStringLiteral("expires"))) : nullDate());
        query.bindValue(QStringLiteral(":meet"),
                        setMeet ? dateText(data.value(QStringLiteral("meet"))) : nullDate());
        query.bindValue(QStringLiteral(":linkid"), rowKey);
        if (!ok || !query.exec()) {
            qWarning() << "Error while updating link:" << statement << query.lastError().text();
            return QString();
        }
        if (setKey)
            return link;
        // The row keeps its old link: that one is what works, so that one is
        // answered and announced, not the token just made.
        QSqlQuery stored(m_db);
        stored.prepare(kSelectOne);
        stored.bindValue(QStringLiteral(":linkid"), rowKey);
        if (!stored.exec() || !stored.next())
            return QString();
        return trimLink(stored.value(0).toString());
    }

    const QString statement = kInsert.arg(setExpires ? QStringLiteral("expires,") : QString(),
                                          setMeet ? QStringLiteral("meet,") : QString(),
                                          setExpires ? QStringLiteral(":expires,") : QString(),
                                          setMeet ? QStringLiteral(":meet,") : QString());
    QSqlQuery query(m_db);
    const bool ok = query.prepare(statement);
    query.bindValue(QStringLiteral(":linkid"), rowKey);
    query.bindValue(QStringLiteral(":link"), link);
    query.bindValue(QStringLiteral(":itempath"), request.itemPath);
    query.bindValue(QStringLiteral(":filepath"), request.filePath);
    if (setExpires)
        query.bindValue(QStringLiteral(":expires"), dateText(data.value(QStringLiteral("expires"))));
    if (setMeet)
        query.bindValue(QStringLiteral(":meet"), dateText(data.value(QStringLiteral("meet"))));
    query.bindValue(QStringLiteral(":writable"), writable);
    query.bindValue(QStringLiteral(":discuss"), discuss);
    if (!ok || !query.exec()) {
        qWarning() << "Error while adding link:" << query.lastError().text();
        return QString();
    }
    return link;
}

void LocalDB::clientConnected()
{
    connected = true;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        removeExpiredLinks();
    }
    qDebug() << "Shared links:" << publicLinkFiles().size();
}

void LocalDB::linkAdded(QString strLink)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    PendingRequest *request = answeredRequest("linkAdded", RequestKind::Publish);
    if (!request)
        return;
    const QString link = storeLink(*request, trimLink(strLink));
    request->link = link;
    request->answered = true;
    m_pending = nullptr;
    m_wait.notify_all();
    // Still under the mutex: the woken caller returns only after the notice.
    if (!link.isEmpty())
        emit publicLinkAdded(request->itemPath, link, request->linkData);
}

void LocalDB::linkRemoved(QString link)
{
    Q_UNUSED(link)
    std::lock_guard<std::mutex> locker(m_mutex);
    PendingRequest *request = answeredRequest("linkRemoved", RequestKind::Withdraw);
    if (!request)
        return;
    deleteLink(TokenCipher::stringToHash(request->itemPath));
    m_withdrawn.note(request->link);
    request->link.clear();
    request->answered = true;
    m_pending = nullptr;
    m_wait.notify_all();
}

void LocalDB::linkError(QString error)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    PendingRequest *request = answeredRequest("linkError");
    if (!request)
        return;
    qDebug() << "Error while adding" << request->filePath << ", removing from db.";
    deleteLink(TokenCipher::stringToHash(request->itemPath));
    qDebug() << "Error:" << error;
    request->link.clear();
    request->answered = true;
    m_pending = nullptr;
    m_wait.notify_all();
}

bool LocalDB::linkTaken(const QString &link, const QString &itemPath)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return linkTakenLocked(link, itemPath);
}

// Mutex held.
bool LocalDB::linkTakenLocked(const QString &link, const QString &itemPath)
{
    QSqlQuery query(m_db);
    if (!query.prepare(kSelectItemOfLink))
        return false;
    query.bindValue(QStringLiteral(":link"), trimLink(link));
    if (!query.exec())
        return false;
    while (query.next()) {
        if (query.value(0).toString() != itemPath)
            return true;
    }
    return false;
}

// The rows of a statement on live links, each its link, item and file, with
// the given values bound; empty when it fails.
QList<LocalDB::LinkRow> LocalDB::liveRows(const QString &statement, const QList<QPair<QString, QString>> &values)
{
    QList<LinkRow> rows;
    std::lock_guard<std::mutex> locker(m_mutex);
    if (!m_db.isOpen())
        return rows;
    QSqlQuery query(m_db);
    if (!query.prepare(statement))
        return rows;
    for (const auto &value : values)
        query.bindValue(value.first, value.second);
    if (!query.exec()) {
        qDebug() << "Can't get links from db" << query.lastError().text();
        return rows;
    }
    while (query.next())
        rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    return rows;
}

bool LocalDB::liveLink(const QString &link, QString *itemPath, QString *filePath)
{
    const QList<LinkRow> rows = liveRows(kSelectLiveLink, {{QStringLiteral(":link"), link}});
    if (rows.isEmpty())
        return false;
    *itemPath = rows.first().itemPath;
    *filePath = rows.first().filePath;
    return true;
}

QMap<QString, QString> LocalDB::liveLinksUnder(const QString &head)
{
    const QList<LinkRow> rows = liveRows(kSelectLiveLinksUnder, {{QStringLiteral(":head"), head},
                                                                 {QStringLiteral(":below"), head + QLatin1Char('/')},
                                                                 {QStringLiteral(":after"), head + QLatin1Char('0')}});
    QMap<QString, QString> links;
    // As in a listing: a link whose file is gone leads nowhere.
    for (const LinkRow &row : rows) {
        if (QFileInfo::exists(row.filePath))
            links.insert(row.link, row.itemPath);
    }
    return links;
}

QMap<QString, QString> LocalDB::publicLinkItems()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    removeExpiredLinks();
    return listLinks(true);
}

QMap<QString, QString> LocalDB::publicLinkFiles()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return listLinks(false);
}

// Mutex held. Rows whose file is gone are deleted on the way.
QMap<QString, QString> LocalDB::listLinks(bool itemPaths)
{
    QMap<QString, QString> links;
    QStringList orphans;
    {
        QSqlQuery query(m_db);
        if (!query.prepare(kSelectLinks) || !query.exec()) {
            qDebug() << "Can't get links from db";
            return links;
        }
        while (query.next()) {
            const QString link = query.value(0).toString();
            const QString itemPath = query.value(1).toString();
            const QString filePath = query.value(2).toString();
            const QFileInfo file(filePath);
            if (file.exists()) {
                links.insert(link, itemPaths ? itemPath : filePath);
            } else if (file.absoluteDir().exists()) {
                qDebug() << "Removing link for non-existing" << filePath << TokenCipher::stringToHash(itemPath);
                orphans.append(itemPath);
            }
            // A file whose folder is gone too may lie on a drive that is not
            // mounted: its link stays for when the drive is back.
        }
    }
    // After the select has finished, so the deletes do not run under its cursor.
    for (const QString &itemPath : qAsConst(orphans))
        deleteLink(TokenCipher::stringToHash(itemPath));
    return links;
}

bool LocalDB::wasWithdrawn(const QStringList &names)
{
    // A token may hold "/": every head of the path may be the link.
    QString link = QLatin1Char('/') + names.value(0);
    for (int i = 1; i < names.size(); ++i) {
        link += QLatin1Char('/') + names.at(i);
        if (m_withdrawn.contains(trimLink(link)))
            return true;
    }
    return false;
}

QString LocalDB::trimLink(QString link)
{
    while (link.endsWith(QLatin1Char('=')))
        link.chop(1);
    return link;
}
