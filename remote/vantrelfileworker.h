#ifndef VANTRELFILEWORKER_H
#define VANTRELFILEWORKER_H

#include "linkdataworker.h"
#include "linkmessage.h"

#include <QAtomicInt>
#include <QIODevice>
#include <QList>
#include <QSslError>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

class CloudResource;
class HostResource;
class LinkOpenFile;
class LinkSocket;

// Serves one cloud data connection in a thread of its own: the TLS
// connection to the relay, the cloud's file requests carried out on the
// device's tree, one reply each, in arrival order, and the files the cloud
// has opened on this connection.
//
// Paths are device paths: the host name, then a share's name (or "shared",
// the public links) and the names inside it; nothing else of the tree is
// reached, no name may climb, and every change lands beneath a share.
// At most kMaxOpenFiles files are open at once; all of them end when the
// connection drops or the thread ends, new content of a truncating open
// thrown away unless the cloud closed the file.
//
// Made in the main thread, then lives in its own: every slot but stop()
// runs there, and so do the socket (owned, created by threadStarted and
// released by threadCompleted) and the open files (owned). The host is
// the tree's, not owned.
class VantrelFileWorker : public LinkDataWorker
{
    Q_OBJECT

public:
    static constexpr int kMaxOpenFiles = 256;
    // What a FileRead without "maxReadSize" reads.
    static constexpr qint64 kDefaultReadSize = 524288;

    // How long a reply may take to go out; one that does not ends the
    // connection. Read as each reply is written.
    static QAtomicInt replyTimeoutMs;

    // parent is not handed to QObject: the creator moves the worker into its thread.
    VantrelFileWorker(HostResource *host, QObject *parent = nullptr);
    ~VantrelFileWorker() override;

public slots:
    void stop() override;
    void threadStarted() override;
    void threadCompleted() override;
    void messageRecieved(LinkSocket *serverSocket, LinkMessage *message);
    void socketConnected();
    void onSslError(QList<QSslError> errorList);

private slots:
    void socketDropped();

private:
    using Handler = void (VantrelFileWorker::*)(LinkMessage *, LinkSocket *);
    static Handler handlerFor(int type);

    void handlePingRequest(LinkMessage *message, LinkSocket *socket);
    void handleMkDirRequest(LinkMessage *message, LinkSocket *socket);
    void handleRemoveRequest(LinkMessage *message, LinkSocket *socket);
    void handleFileInfoRequest(LinkMessage *message, LinkSocket *socket);
    void handleFileOpenRequest(LinkMessage *message, LinkSocket *socket);
    void handleFileCloseRequest(LinkMessage *message, LinkSocket *socket);
    void handleFilePosRequest(LinkMessage *message, LinkSocket *socket);
    void handleFileSeekRequest(LinkMessage *message, LinkSocket *socket);
    void handleFileReadRequest(LinkMessage *message, LinkSocket *socket);
    void handleFileWriteRequest(LinkMessage *message, LinkSocket *socket);
    void handleGetLinkRequest(LinkMessage *message, LinkSocket *socket);
    void handleRemoveLinkRequest(LinkMessage *message, LinkSocket *socket);
    void handleCopyRequest(LinkMessage *message, LinkSocket *socket);
    void handleMoveRequest(LinkMessage *message, LinkSocket *socket);
    void handleRenameRequest(LinkMessage *message, LinkSocket *socket);

    // Copy, Move and Rename differ only in their keys, texts and operation.
    struct Transfer;
    void handleTransfer(LinkMessage *message, LinkSocket *socket, const Transfer &transfer);

    // True when data holds key; else answers BadData with the missing text.
    bool requireKey(const LinkMessage::DataHash &data, const QString &key, const QString &missing,
                    LinkMessage *message, LinkSocket *socket);
    // The names below the host name of a device path, or false after
    // answering why not (an empty path, another host, a name that climbs).
    bool namesOf(const QString &devicePath, LinkSocket *socket, LinkMessage::LinkMessageType type,
                 QStringList *names);
    // The node at those names of devicePath, or null after answering why
    // not. A node that is a clone belongs to the caller. notFoundLog starts
    // the debug line of a path with no node.
    CloudResource *nodeAt(const QStringList &names, const QString &devicePath, const QString &query, bool viaOrigin,
                          LinkSocket *socket, LinkMessage::LinkMessageType type, const char *notFoundLog);
    // Both steps; names receives the names below the host name.
    CloudResource *resolve(const QString &devicePath, const QString &query, bool viaOrigin, LinkSocket *socket,
                           LinkMessage::LinkMessageType type, const char *notFoundLog, QStringList *names = nullptr);
    // The place on disk of names beneath a share (never the share's own
    // folder), with the share's folder; empty outside one.
    QString placeInShare(const QStringList &names, QString *shareFolder = nullptr) const;
    // Opens file as mode asks: reads and writes in place on the node, an
    // open that truncates on a replacement; writes only inside a share.
    qint64 openFile(LinkOpenFile *file, const QStringList &names, QIODevice::OpenMode mode) const;
    // The open file an "ID" names, or null after answering why not.
    LinkOpenFile *openFileFor(LinkMessage *message, LinkSocket *socket, const char *unknownLog = nullptr);

    // Out of the table; new content is put in place only when commit is
    // asked for, and then a failure is said in error.
    bool endFile(const QString &id, bool commit, QString *error = nullptr);
    void endAllFiles();

    void sendErrReply(LinkSocket *socket, LinkMessage::LinkMessageType type, LinkMessage::LinkMessageResult result,
                      const QString &error);
    void sendOkReply(LinkSocket *socket, LinkMessage::LinkMessageType type,
                     const LinkMessage::DataHash &data = LinkMessage::DataHash(),
                     const LinkMessage::EntryHash &entryData = LinkMessage::EntryHash());
    void sendOkReply(LinkSocket *socket, LinkMessage::LinkMessageType type, const LinkMessage::DataHash &data,
                     const QByteArray &payload);
    void writeReply(LinkSocket *socket, const LinkMessage &reply);

    HostResource *host;
    LinkSocket *dataSocket = nullptr;
    // Request "ID" to the file it names.
    std::map<QString, std::unique_ptr<LinkOpenFile>> openFiles;
    bool dropped = false;
    bool stopping = false;
};

#endif // VANTRELFILEWORKER_H
