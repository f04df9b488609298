#ifndef LINKBACKEND_H
#define LINKBACKEND_H

#include "linkmessage.h"
#include "remotebackend.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

class LinkSocket;

// The storage of a remote node: every operation is one blocking request on
// the link socket of the thread it runs in (a LinkThread's), answered by
// the other device's file worker. Without such a socket every request
// fails at once. The other device keeps the open file under this
// backend's request id, so a backend has one remote file open at a time;
// it is closed there when the backend closes or is destroyed.
//
// What the other device sends is bounded here: a read never yields more
// than was asked, handles keep all their 64 bits, and a reply that does
// not answer the request sent is a failure.
//
// Made and used by one thread at a time, the node's; no lock of its own.
class LinkBackend : public RemoteBackend
{
    Q_OBJECT

public:
    static constexpr int kRequestTimeoutMs = 30000;

    struct Icon
    {
        QByteArray bytes;
        QString contentType;
    };
    // The local icon of a content type; an icon without bytes is none.
    using IconSource = std::function<Icon(const QString &mimeType, bool isFolder, bool open, int size)>;

    // Makes remote nodes use link backends, with icons from icons (which
    // may be empty: no icons). Called once at start-up.
    static void install(IconSource icons);

    LinkBackend(QString storageID, QString fullpath, QString query, qint64 size, QObject *parent = nullptr);
    // Closes a remote file still open.
    ~LinkBackend() override;

    // The connected socket of the current thread when it is a LinkThread.
    static LinkSocket *linkSocket();
    static LinkMessage SendMessage(LinkSocket *socket, const LinkMessage &message);
    // "a=1&b" to a → "1", b → "true"; see the constructor.
    static QHash<QString, QString> parseQuery(const QString &query);

    bool isSequential() const override;
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

    QByteArray readFromPosition(qint64 pos, qint64 len) override;
    bool RefreshInfo(CloudResource *node) override;
    bool RefreshAllInfo(CloudResource *node) override;
    QString storageID() override;
    int fileHandle() override;

    bool isLinked() const override;
    qint64 remoteHandle() const override;
    QByteArray bytesToCache() const override;
    bool mkcol() override;
    bool remove() override;
    bool rename(const QString &newName) override;
    bool move(const QString &destPath) override;
    bool copy(const QString &destPath) override;
    QString getPublicLink(const QVariantHash &linkData) override;
    void removePublicLink() override;

    QHash<QString, QString> queryItems() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    LinkMessage request(LinkMessage::LinkMessageType type, LinkMessage::DataHash data,
                        const QByteArray &payload = QByteArray()) const;
    // Up to len bytes from pos, one request per chunk; fewer when the file
    // ends or a request fails (then *failed is set).
    QByteArray fetch(qint64 pos, qint64 len, bool *failed);
    bool refresh(CloudResource *node, bool children);
    bool transfer(LinkMessage::LinkMessageType type, const QString &key, const QString &target, const char *error);

    QString m_remotePath;
    QHash<QString, QString> m_queryItems;
    QString m_query;
    QString m_contentType;
    QByteArray m_bytesToCache;
    bool m_atEnd = false;
    QString m_requestId;
    QString m_storageID;
    qint64 m_size;
    qint64 m_handle = 0;
};

#endif // LINKBACKEND_H
