#include "ipcserver.h"

#include "peercredentials.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QLocalSocket>
#include <QMutexLocker>

#include <cstdlib>

namespace {

// Replies wait in the socket's own buffer for a client that reads slowly;
// one that lets them pile up past this reads none and is let go.
constexpr qint64 kMaxQueuedReplyBytes = 1024 * 1024;
// At most a frame's worth is taken from the kernel per read, so a client
// that keeps sending only ever holds a frame or two of the service's memory.
constexpr qint64 kReadChunkBytes = kMessageHeadSize + kMaxRequestPayload;

// The payload as text, up to its first zero byte.
QString requestText(const QByteArray &data)
{
    const int zero = data.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? data : data.left(zero));
}

// One record from raw bytes that stay valid while it is read.
template <typename Record>
Record readRecord(const char *at, int size)
{
    Record record;
    QDataStream stream(QByteArray::fromRawData(at, size));
    stream >> record;
    return record;
}

} // namespace

IPCServer::IPCServer(bool service, QObject *parent)
    : QObject(parent)
{
    qDebug() << "Staring IPC server";
    socketName = getIPCSocketName(service);
    // A running service was found by the caller's probe; this is a leftover.
    QFile::remove(socketName);
    if (service)
        server.setSocketOptions(QLocalServer::WorldAccessOption);

    if (!server.listen(socketName)) {
        qCritical() << "Can not start IPC server on local socket/named pipe:" << socketName;
        qCritical() << "Service is already running, exit";
        return;
    }
    connect(&server, &QLocalServer::newConnection, this, &IPCServer::clientConnected);
    state = Started;
    message = tr("Service started");
}

bool IPCServer::isListening() const
{
    return server.isListening();
}

IPCServer::~IPCServer()
{
    // The sockets belong to the local server, which outlives the lists; they
    // must not report back while going.
    for (QLocalSocket *socket : qAsConst(clients)) {
        socket->disconnect(this);
        delete socket;
    }
    clients.clear();
    QFile::remove(socketName);
}

void IPCServer::clientConnected()
{
    QLocalSocket *socket = server.nextPendingConnection();
    if (!socket)
        return;
    socket->setReadBufferSize(kReadChunkBytes);
    connect(socket, &QLocalSocket::readyRead, this, &IPCServer::serviceRequested);
    connect(socket, &QLocalSocket::disconnected, this, &IPCServer::clientDisconnected);
    clients.append(socket);
    buffers.insert(socket, QByteArray());

    uid_t uid = 0;
    if (PeerCredentials::peerUid(socket->socketDescriptor(), &uid))
        peers.insert(socket, uid);
}

void IPCServer::serviceRequested()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket || !buffers.contains(socket))
        return;

    QMutexLocker locker(&mutex);
    const QByteArray input = buffers.value(socket) + socket->readAll();

    // Frames are read in place and the rest is kept once at the end, so a
    // read full of small frames costs time in proportion to its size.
    int offset = 0;
    while (input.size() - offset >= kMessageHeadSize) {
        const MessageHead head = readRecord<MessageHead>(input.constData() + offset, kMessageHeadSize);
        if (head.size < 0 || head.size > kMaxRequestPayload) {
            qWarning() << "Control request with a bad length" << head.size << "dropped, client disconnected";
            locker.unlock();
            dropClient(socket);
            return;
        }
        const int frameSize = kMessageHeadSize + head.size;
        if (input.size() - offset < frameSize)
            break;
        const ServiceRequest request = readRecord<ServiceRequest>(input.constData() + offset, frameSize);
        offset += frameSize;
        handleServiceRequest(socket, request);
        // Its reply may have dropped the client.
        if (!clients.contains(socket))
            return;
    }
    buffers[socket] = input.mid(offset);
}

bool IPCServer::mayCommand(QLocalSocket *socket, qint32 type) const
{
    if (type == GetState)
        return true;
    const auto peer = peers.constFind(socket);
    if (peer != peers.constEnd() && PeerCredentials::isTrusted(peer.value()))
        return true;
    qWarning() << "Control request" << type << "refused for user"
               << (peer != peers.constEnd() ? QString::number(peer.value()) : QStringLiteral("unknown"));
    return false;
}

void IPCServer::handleServiceRequest(QLocalSocket *socket, ServiceRequest request)
{
    const bool known = (request.type >= GetState && request.type <= Quit && request.type != 1);
    if (!known || !mayCommand(socket, request.type))
        return;

    switch (request.type) {
    case GetState: {
        ServiceResponse response;
        response.state = state;
        response.message = message.toUtf8();
        sendResponse(socket, response);
        break;
    }
    case AddShare: {
        const QString text = requestText(request.data);
        emit addShare(text);
        emit showShare(text);
        break;
    }
    case RemoveShare:
        emit removeShare(requestText(request.data));
        break;
    case ShowStorage:
        emit showStorage();
        break;
    case ConnectClient:
        emit connectClient();
        break;
    case DisconnectClient:
        emit disconnectClient();
        break;
    case LinkStorage:
        emit linkStorage();
        break;
    case ParseUrl:
        emit parseUrl(requestText(request.data));
        break;
    case Quit:
        emit disconnectClient();
        emit quit();
        break;
    default:
        break;
    }
}

// Never waits: the event loop writes the reply out when the client reads.
void IPCServer::sendResponse(QLocalSocket *socket, ServiceResponse response)
{
    if (!clients.contains(socket))
        return;
    QDataStream stream(socket);
    stream << response;
    if (stream.status() != QDataStream::Ok) {
        qCritical() << "SendResponse: Data not sent!";
        return;
    }
    if (socket->bytesToWrite() <= kMaxQueuedReplyBytes)
        return;
    qWarning() << "Control client dropped: it reads no replies," << socket->bytesToWrite() << "bytes queued";
    dropClient(socket);
}

void IPCServer::setState(ServiceState newState, QString newMessage)
{
    QMutexLocker locker(&mutex);
    if (newState == state)
        return;
    qDebug() << "Set state:" << newMessage;
    state = newState;
    message = newMessage;
    ServiceResponse response;
    response.state = state;
    response.message = message.toUtf8();
    broadcastResponse(response);
}

void IPCServer::publishState(qint32 newState, QString newMessage)
{
    setState(ServiceState(newState), newMessage);
}

void IPCServer::broadcastResponse(ServiceResponse response)
{
    const QList<QLocalSocket *> targets = clients;
    for (QLocalSocket *socket : targets)
        sendResponse(socket, response);
}

void IPCServer::clientDisconnected()
{
    if (auto *socket = qobject_cast<QLocalSocket *>(sender()))
        dropClient(socket);
}

void IPCServer::dropClient(QLocalSocket *socket)
{
    if (!clients.removeOne(socket))
        return;
    buffers.remove(socket);
    peers.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}
