/*
 * Encodes and decodes the frames of the control socket, derives the socket's path and sends a
 * request over it. Both writers go through writeFrame, so a request and a response differ only in
 * what the leading number means. request() needs a connected socket, and serviceTrusted() judges
 * the other end of that same connection. Whatever comes back is gathered unparsed in one buffer,
 * under the mutex.
 */
#include "ipcclient.h"

#include "peercredentials.h"

#include <QDataStream>
#include <QMutexLocker>

#include <unistd.h>

namespace {

const QString kSocketFolder = QStringLiteral("/tmp/");
const QString kSocketBaseName = QStringLiteral("vtrservice");
constexpr int kWriteWaitMs = 1000;

// Requests and responses share one frame layout.
QDataStream &writeFrame(QDataStream &stream, qint32 code, const QByteArray &payload)
{
    stream.setVersion(QDataStream::Qt_5_0);
    stream << code << qint32(payload.size());
    // Raw bytes, because streaming the QByteArray itself would put a second length in front: type
    // 2 with a 5-byte payload makes 4 + 4 + 5 = 13 bytes.
    stream.writeRawData(payload.constData(), payload.size());
    return stream;
}

} // namespace

QDataStream &operator<<(QDataStream &stream, const ServiceRequest &request)
{
    return writeFrame(stream, request.type, request.data);
}

QDataStream &operator>>(QDataStream &stream, ServiceRequest &request)
{
    if (stream.atEnd())
        return stream;
    stream.setVersion(QDataStream::Qt_5_0);
    qint32 type = 0;
    qint32 size = 0;
    stream >> type >> size;
    request.data.clear();
    // A hostile length must not size the buffer.
    if (size > kMaxRequestPayload) {
        stream.setStatus(QDataStream::ReadCorruptData);
    } else if (size > 0) {
        request.data.resize(size);
        const int got = stream.readRawData(request.data.data(), size);
        // A frame cut short keeps only the bytes that arrived; a failed read gives -1 and leaves
        // the payload empty.
        request.data.resize(qMax(got, 0));
    }
    request.type = type;
    return stream;
}

QDataStream &operator<<(QDataStream &stream, const ServiceResponse &response)
{
    return writeFrame(stream, response.state, response.message);
}

QDataStream &operator>>(QDataStream &stream, MessageHead &head)
{
    if (stream.atEnd())
        return stream;
    stream.setVersion(QDataStream::Qt_5_0);
    stream >> head.type >> head.size;
    return stream;
}

QString getIPCSuffix(bool service)
{
    if (service)
        return QString();
    // User 1000 gets "-3e8", which makes the path /tmp/vtrservice-3e8.
    return QStringLiteral("-") + QString::number(uint(getuid()), 16);
}

QString getIPCSocketName(bool service)
{
    return kSocketFolder + kSocketBaseName + getIPCSuffix(service);
}

IPCClient::IPCClient(QObject *parent)
    : QLocalSocket(parent)
{
    connect(this, &QLocalSocket::readyRead, this, &IPCClient::responseReceived);
}

IPCClient::~IPCClient() = default;

void IPCClient::request(ServiceRequest request)
{
    QDataStream stream(this);
    stream << request;
    waitForBytesWritten(kWriteWaitMs);
    flush();
}

bool IPCClient::serviceTrusted() const
{
    uid_t uid = 0;
    // The uid starts as root's number, so it may be judged only after the lookup has succeeded.
    return PeerCredentials::peerUid(socketDescriptor(), &uid) && PeerCredentials::isTrusted(uid);
}

void IPCClient::responseReceived()
{
    QMutexLocker locker(&mutex);
    responseBuffer.append(readAll());
}
