// The file worker's connection, its dispatch and replies, and the table of
// open files; the requests themselves are in vantrelfileworkerrequests.cpp.

#include "vantrelfileworker.h"

#include "linkframebudget.h"
#include "linkmessagecommunicator.h"
#include "linkopenfile.h"
#include "linksocket.h"
#include "vantrellinkclient.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkProxy>
#include <QThread>

QAtomicInt VantrelFileWorker::replyTimeoutMs(LinkMessageCommunicator::kWriteTimeoutMs);

VantrelFileWorker::VantrelFileWorker(HostResource *host, QObject *parent)
    : LinkDataWorker(nullptr)
    , host(host)
{
    Q_UNUSED(parent)
    qRegisterMetaType<LinkSocket *>("LinkSocket*");
    qRegisterMetaType<LinkMessage *>("LinkMessage*");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
}

// The thread, once finished, has already released both; this is for a
// worker whose thread never ran its end.
VantrelFileWorker::~VantrelFileWorker()
{
    endAllFiles();
    delete dataSocket;
}

void VantrelFileWorker::stop()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &VantrelFileWorker::stop, Qt::QueuedConnection);
        return;
    }
    // A worker never moved into a thread of its own has no loop to end.
    if (QCoreApplication::instance() && thread() == QCoreApplication::instance()->thread())
        return;
    // The start may already wait behind this call: it then connects nowhere.
    stopping = true;
    thread()->quit();
}

void VantrelFileWorker::threadStarted()
{
    if (dataSocket || stopping)
        return;
    dataSocket = new LinkSocket(true);
    dataSocket->setFrameBudget(&LinkFrameBudget::dataConnections());
    dataSocket->setSslConfiguration(VantrelLinkClient::sslConfiguration.get());
    connect(dataSocket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &VantrelFileWorker::onSslError);
    connect(dataSocket, &LinkSocket::newMessage, this, &VantrelFileWorker::messageRecieved);
    // Connected means the relay's certificate has been accepted.
    connect(dataSocket, &QSslSocket::encrypted, this, &VantrelFileWorker::socketConnected);
    // Queued: a write inside a request may see the connection go, and the
    // open files it ends are still in that request's hands.
    connect(dataSocket, &QAbstractSocket::disconnected, this, &VantrelFileWorker::socketDropped, Qt::QueuedConnection);
    connect(dataSocket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                // A wait that ran out leaves the connection as it was.
                if (error != QAbstractSocket::SocketTimeoutError && error != QAbstractSocket::TemporaryError)
                    socketDropped();
            },
            Qt::QueuedConnection);
    dataSocket->setProxy(QNetworkProxy::DefaultProxy);
    dataSocket->connectToHostEncrypted(VantrelLinkClient::cloudHost.get(), VantrelLinkClient::cloudPort.get(),
                                       QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    dataSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    dataSocket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

void VantrelFileWorker::threadCompleted()
{
    endAllFiles();
    if (!dataSocket)
        return;
    // Ending on purpose is no drop to report.
    dataSocket->disconnect(this);
    if (dataSocket->state() == QAbstractSocket::ConnectedState)
        dataSocket->disconnectFromHost();
    dataSocket->deleteLater();
    dataSocket = nullptr;
}

void VantrelFileWorker::socketConnected()
{
    emit linkConnected();
}

void VantrelFileWorker::onSslError(QList<QSslError> errorList)
{
    // Not ignored: a relay whose certificate does not verify is refused.
    QStringList reasons;
    for (const QSslError &error : qAsConst(errorList))
        reasons.append(error.errorString());
    qWarning().noquote() << "Data connection refused:" << reasons.join(QStringLiteral("; "));
}

void VantrelFileWorker::socketDropped()
{
    if (dropped)
        return;
    dropped = true;
    endAllFiles();
    if (dataSocket && dataSocket->state() != QAbstractSocket::UnconnectedState)
        dataSocket->abort();
    emit linkDropped();
}

VantrelFileWorker::Handler VantrelFileWorker::handlerFor(int type)
{
    struct Route
    {
        LinkMessage::LinkMessageType type;
        Handler handler;
    };
    static const Route kRoutes[] = {
        {LinkMessage::Ping, &VantrelFileWorker::handlePingRequest},
        {LinkMessage::MkDir, &VantrelFileWorker::handleMkDirRequest},
        {LinkMessage::Remove, &VantrelFileWorker::handleRemoveRequest},
        {LinkMessage::FileInfo, &VantrelFileWorker::handleFileInfoRequest},
        {LinkMessage::FileOpen, &VantrelFileWorker::handleFileOpenRequest},
        {LinkMessage::FileClose, &VantrelFileWorker::handleFileCloseRequest},
        {LinkMessage::FilePos, &VantrelFileWorker::handleFilePosRequest},
        {LinkMessage::FileSeek, &VantrelFileWorker::handleFileSeekRequest},
        {LinkMessage::FileRead, &VantrelFileWorker::handleFileReadRequest},
        {LinkMessage::FileWrite, &VantrelFileWorker::handleFileWriteRequest},
        {LinkMessage::GetPublicLink, &VantrelFileWorker::handleGetLinkRequest},
        {LinkMessage::RemovePublicLink, &VantrelFileWorker::handleRemoveLinkRequest},
        {LinkMessage::Copy, &VantrelFileWorker::handleCopyRequest},
        {LinkMessage::Move, &VantrelFileWorker::handleMoveRequest},
        {LinkMessage::Rename, &VantrelFileWorker::handleRenameRequest},
    };
    for (const Route &route : kRoutes) {
        if (route.type == type)
            return route.handler;
    }
    return nullptr;
}

void VantrelFileWorker::messageRecieved(LinkSocket *serverSocket, LinkMessage *message)
{
    // Freed as soon as it is served, not at the next turn of the loop: a
    // peer that keeps the connection busy cannot pile messages up.
    const std::unique_ptr<LinkMessage> owned(message);
    const int type = message->getMessageType();
    if (Handler handler = handlerFor(type)) {
        // One request that could not get its memory must not end the others.
        try {
            (this->*handler)(message, serverSocket);
        } catch (...) {
            qCritical().noquote() << QStringLiteral("Critical error during handling message with type ")
                                         + LinkMessage::typeName(type) + QStringLiteral(" from ")
                                         + message->getSenderID();
        }
        return;
    }
    // Notices of the command connection and types no version knows go unanswered.
    if (type == LinkMessage::UpdateShare || type < LinkMessage::Null || type > LinkMessage::Rename)
        return;
    qWarning().noquote() << QStringLiteral("FileWorker: you sent it to wrong guy: ") + LinkMessage::typeName(type)
                                + QStringLiteral(" from ") + message->getSenderID();
}

// Open files

bool VantrelFileWorker::endFile(const QString &id, bool commit, QString *error)
{
    auto it = openFiles.find(id);
    if (it == openFiles.end())
        return true;
    const std::unique_ptr<LinkOpenFile> file = std::move(it->second);
    openFiles.erase(it);
    return commit ? file->close(error) : true;
}

void VantrelFileWorker::endAllFiles()
{
    // Without a close from the cloud nothing new is put in place.
    openFiles.clear();
}

// Replies

void VantrelFileWorker::sendErrReply(LinkSocket *socket, LinkMessage::LinkMessageType type,
                                     LinkMessage::LinkMessageResult result, const QString &error)
{
    LinkMessage reply;
    reply.setMessageType(type);
    reply.setResultCode(result);
    reply.setErrorMsg(error);
    writeReply(socket, reply);
}

void VantrelFileWorker::sendOkReply(LinkSocket *socket, LinkMessage::LinkMessageType type,
                                    const LinkMessage::DataHash &data, const LinkMessage::EntryHash &entryData)
{
    LinkMessage reply;
    reply.setMessageType(type);
    reply.setResultCode(LinkMessage::OK);
    reply.setData(data);
    reply.setEntryData(entryData);
    writeReply(socket, reply);
}

void VantrelFileWorker::sendOkReply(LinkSocket *socket, LinkMessage::LinkMessageType type,
                                    const LinkMessage::DataHash &data, const QByteArray &payload)
{
    LinkMessage reply;
    reply.setMessageType(type);
    reply.setResultCode(LinkMessage::OK);
    reply.setData(data);
    reply.setPayLoad(payload);
    writeReply(socket, reply);
}

void VantrelFileWorker::writeReply(LinkSocket *socket, const LinkMessage &reply)
{
    // A reply that cannot be written is lost; the requester's own wait ends.
    if (!socket->writeMessage(reply, replyTimeoutMs.loadRelaxed()))
        qDebug().noquote() << "Reply not written:" << LinkMessage::typeName(reply.getMessageType());
}
