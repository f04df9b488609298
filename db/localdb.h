#ifndef LOCALDB_H
#define LOCALDB_H

#include <QMap>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantHash>
#include "withdrawnlinks.h"
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// The device's public links, one row per published item in "share.db".
// Lives in the main thread; publishing and withdrawing from other threads
// hand the request over to it and wait for the link creator's answer.
class LocalDB : public QObject
{
    Q_OBJECT

public:
    static LocalDB *instance();

    void createDb(const QString &dataDir);

    QString getPublicLinkForFile(const QString &itemPath, QVariantHash &linkData);
    // The row key of an item's link.
    static qint64 itemKey(const QString &itemPath);
    // The row keys of every published item, so that a listing asks for the
    // links of the few that have one; false when there are more than limit
    // or the database cannot say.
    bool publishedKeys(QSet<qint64> *keys, int limit);
    QString addPublicLinkForFile(const QString &itemPath, const QString &filePath, QVariantHash linkData);
    // Whether the calling thread's last publish was of itemPath and failed
    // because every token drawn for it was another item's of the same name.
    static bool lastPublishTokenTaken(const QString &itemPath);
    void removePublicLinkForFile(const QString &itemPath);
    // True when another item than itemPath has this link already.
    bool linkTaken(const QString &link, const QString &itemPath);
    QMap<QString, QString> publicLinkItems();
    // The item and file of one link, by the link as stored, while it has
    // not expired; false when there is no such link.
    bool liveLink(const QString &link, QString *itemPath, QString *filePath);
    // Link -> item path of the live links whose file exists and that are
    // head itself or begin with head and "/": a range of the links' index,
    // not every link.
    QMap<QString, QString> liveLinksUnder(const QString &head);
    QMap<QString, QString> publicLinkFiles();
    // Do the names of a path begin with a link withdrawn within the last day?
    bool wasWithdrawn(const QStringList &names);

    static QString trimLink(QString link);

    // The statement that creates the links table as this version keeps it.
    static QString linksTableSchema();

    // Lets go of the statements kept across calls (before the SQL driver goes).
    void releaseStatements();

    Q_INVOKABLE void clientConnected();
    Q_INVOKABLE void linkAdded(QString strLink);
    Q_INVOKABLE void linkRemoved(QString link);
    Q_INVOKABLE void linkError(QString error);

    // Set once createDb has opened and prepared the database.
    std::atomic<bool> dbOpen{false};

signals:
    void addLink(QString fileName, QString key);
    void removeLink(QString linkId);
    void error(QString linkId);
    void publicLinkAdded(QString itemPath, QString link, QVariantHash linkData);

private slots:
    void sendPendingRequest();

private:
    enum class RequestKind { Publish, Withdraw };

    // One publish or withdrawal. It lives on its caller's stack; while it is
    // pending m_pending points at it, until its answer or, failing one, its
    // caller (before returning) clears that under the mutex.
    struct PendingRequest
    {
        quint64 id = 0;
        RequestKind kind = RequestKind::Publish;
        QString itemPath;
        QString filePath;
        QVariantHash linkData;
        QString link; // publish: the answer; withdraw: the link being withdrawn
        bool answered = false;
        bool tokenTaken = false; // publish: the link drawn is another item's
    };

    LocalDB();
    ~LocalDB() override;

    void updateDb();
    void removeExpiredLinks();
    bool linkExists(qint64 linkid);
    bool deleteLink(qint64 linkid);
    QString storeLink(PendingRequest &request, const QString &link);
    bool linkTakenLocked(const QString &link, const QString &itemPath);
    QMap<QString, QString> listLinks(bool itemPaths);
    struct LinkRow
    {
        QString link;
        QString itemPath;
        QString filePath;
    };
    QList<LinkRow> liveRows(const QString &statement, const QList<QPair<QString, QString>> &values);
    bool runRequest(PendingRequest &request, int waitMs);
    PendingRequest *answeredRequest(const char *answer);
    PendingRequest *answeredRequest(const char *answer, RequestKind kind);
    // False only when the table, as the file stands, has no link of key:
    // a look at the keys kept since the file last changed, no query.
    bool mayHaveLink(qint64 key);
    bool changeCounter(quint32 *counter) const;

    // Standard primitives rather than QWaitCondition and QMutex, whose Qt 5
    // implementation ThreadSanitizer cannot see into.
    WithdrawnLinks m_withdrawn;
    std::condition_variable m_wait;
    std::mutex m_mutex;
    QSqlDatabase m_db;
    std::unique_ptr<QSqlQuery> m_selectOne;
    // The published keys as of the file's change counter, which SQLite
    // moves on every commit of any connection; read without m_mutex.
    int m_counterFile = -1;
    std::shared_mutex m_keysLock;
    QSet<qint64> m_keys;
    quint32 m_keysCounter = 0;
    bool m_keysKnown = false;
    PendingRequest *m_pending = nullptr;
    quint64 m_lastRequestId = 0;
    quint64 m_emittedId = 0;  // the last request whose signal went out
    quint64 m_emittingId = 0; // the request whose signal is going out now
    std::atomic<bool> connected{false};
    std::atomic<int> m_publishWaitMs{15000};
    std::atomic<int> m_withdrawWaitMs{10000};

    friend class TestLocalDB; // shortens the wait limits
};

#endif // LOCALDB_H
