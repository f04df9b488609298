/*
 * Builds a response's head and moves head and body to the connection's socket. Fields gather in a
 * header table with a separate list of name order; the first write(), sendFile() or end() turns
 * them into the head through makeHead(), which also settles whether the connection stays open.
 * Body bytes then go through the socket's queue, or past it with sendfile on plain TCP, where the
 * queue must be empty first to keep the bytes in order. end() marks the response finished, after
 * which further writes are refused, and reports through done() whether to close.
 */
#include "qhttpresponse.h"
#include "qhttpconnection.h"
#include "qhttpresponseprivate.h"
#include "stringify.h"

#include "qhttpconnectionprivate.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace vhttp {
namespace server {

namespace {

// Above this a body piece is written on its own rather than copied behind
// the head into one write.
constexpr int kJoinLimit = 64 * 1024;
// The most one sendfile call is asked for; the caller's steps are smaller.
constexpr qint64 kMaxSendfileCall = 0x7ffff000;

void appendLine(QByteArray &head, const QByteArray &name, const QByteArray &value)
{
    head.append(name);
    head.append(": ", 2);
    head.append(value);
    head.append("\r\n", 2);
}

// Holds back partial segments while set, so that a head and the start of
// its body leave together: a small file is one packet, not two.
class SegmentCork
{
public:
    // A negative socket makes the object do nothing, which lets the caller decide at run time
    // whether to cork.
    explicit SegmentCork(int socket)
        : m_socket(socket)
    {
        // When the option cannot be set, the socket is forgotten so that the destructor does not
        // try to clear it.
        if (m_socket >= 0 && !set(1))
            m_socket = -1;
    }
    ~SegmentCork()
    {
        if (m_socket >= 0)
            set(0);
    }
    // A copy would lift the cork when it is destroyed, while the first object still relies on it.
    SegmentCork(const SegmentCork &) = delete;
    SegmentCork &operator=(const SegmentCork &) = delete;

private:
    bool set(int on) { return ::setsockopt(m_socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0; }

    int m_socket;
};

} // namespace

QByteArray QHttpResponsePrivate::httpDate()
{
    // Formatting is dear next to a small response; the text changes once a
    // second and is shared by all connection threads.
    static std::mutex mutex;
    // No current time gives -1, so the first call formats the text.
    static qint64 second = -1;
    static QByteArray text;
    // Read before the lock is taken, so a thread that had to wait may set the text back by a
    // second; what it returns still matches its own reading.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000;
    std::lock_guard<std::mutex> locker(mutex);
    if (now != second) {
        const QDateTime time = QDateTime::fromSecsSinceEpoch(now, Qt::UTC);
        // The C locale keeps day and month names in English whatever the system's language. Second
        // 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
        text = QLocale::c().toString(time, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1()
            + QByteArrayLiteral(" GMT");
        second = now;
    }
    return text;
}

// Changes the caller's table and order as well as returning the text: the fields it adds stay in
// both. The keepAlive result is true only when the connection field asks for keep-alive, so a
// missing field or any other value means close.
QByteArray QHttpResponsePrivate::makeHead(const QString &version, TStatusCode status, THeaderHash &headers,
                                          QList<QByteArray> &order, bool *keepAlive)
{
    const QByteArray connection = headers[QByteArrayLiteral("connection")];
    *keepAlive = THeaderHash::sameName(connection, QByteArrayLiteral("keep-alive"));
    if (!*keepAlive && !THeaderHash::sameName(connection, QByteArrayLiteral("close"))) {
        headers.insert(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
        if (!order.contains(QByteArrayLiteral("Connection")))
            order.append(QByteArrayLiteral("Connection"));
    }
    if (!headers.contains(QByteArrayLiteral("date"))) {
        headers.insert(QByteArrayLiteral("Date"), httpDate());
        if (!order.contains(QByteArrayLiteral("Date")))
            order.append(QByteArrayLiteral("Date"));
    }

    QByteArray head;
    head.reserve(256);
    head.append("HTTP/", 5);
    head.append(version.toLatin1());
    head.append(' ');
    head.append(QByteArray::number(status));
    head.append(' ');
    head.append(Stringify::toString(status));
    head.append("\r\n", 2);
    for (const QByteArray &name : qAsConst(order)) {
        // The table gives a name's values newest first.
        const QList<QByteArray> values = headers.values(name);
        // Walking backwards restores the order of insertion: a name given "a" and then "b" is
        // listed as "b", "a" and written as "a", "b". A name in the order without values writes no
        // line.
        for (int i = values.size() - 1; i >= 0; --i)
            appendLine(head, name, values.at(i));
    }
    // Picks up fields set through headers(), which never passed addToOrder(). Names already
    // written above are skipped, or they would go out twice.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (!order.contains(it.key()))
            appendLine(head, it.key(), it.value());
    }
    head.append("\r\n", 2);
    return head;
}

QByteArray QHttpResponsePrivate::errorHead(TStatusCode status)
{
    THeaderHash headers;
    QList<QByteArray> order;
    headers.insert(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0"));
    order.append(QByteArrayLiteral("Content-Length"));
    // No connection field is set here, so makeHead() adds "close" and this stays false; the value
    // is not needed further.
    bool keepAlive = false;
    return makeHead(QStringLiteral("1.1"), status, headers, order, &keepAlive);
}

QHttpResponse::QHttpResponse(QHttpConnection *connection)
    : QHttpAbstractOutput(nullptr)
    , d(new QHttpResponsePrivate)
{
    d->m_version = QStringLiteral("1.1");
    // A response whose status is never set goes out as 400.
    d->m_status = 400;
    d->m_connection = connection;
    if (connection) {
        d->m_backend = connection->backendType();
        d->m_tcpSocket = connection->tcpSocket();
        d->m_sslSocket = connection->sslSocket();
        // Deletion is deferred to the event loop, so a disconnect noticed inside one of this
        // object's own methods does not destroy it under that method.
        connect(connection, &QHttpConnection::disconnected, this, &QObject::deleteLater);
    }
}

QHttpResponse::~QHttpResponse()
{
    // The notifier must go before the descriptor it watches is closed. The descriptor is a
    // duplicate, so closing it leaves the connection's socket open.
    delete d->m_roomNotifier;
    if (d->m_roomDescriptor >= 0)
        ::close(d->m_roomDescriptor);
    delete d;
}

void QHttpResponse::setStatusCode(TStatusCode code)
{
    d->m_status = code;
    emit statuscodeIsSet(code);
}

void QHttpResponse::setVersion(const QString &version)
{
    d->m_version = version;
}

THeaderHash &QHttpResponse::headers()
{
    return d->m_headers;
}

void QHttpResponse::addHeader(const QByteArray &field, const QByteArray &value)
{
    // Once finished, the field is no longer stored, though headerAdded() is still emitted. A field
    // added between the head and the end is stored but does not go out.
    if (!d->m_finished) {
        d->m_headers.insert(field, value);
        d->addToOrder(field);
    }
    emit headerAdded(field, value);
}

void QHttpResponse::addHeaders(const QMultiHash<QByteArray, QByteArray> &headers)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        addHeader(it.key(), it.value());
}

void QHttpResponse::writeHead()
{
    const QByteArray head = QHttpResponsePrivate::makeHead(d->m_version, d->m_status, d->m_headers, d->m_order,
                                                           &d->m_keepAlive);
    d->writeToSocket(head);
    d->m_headWritten = true;
}

bool QHttpResponse::write(const QByteArray &data)
{
    // Emitted before the check, so listeners also see data that is then refused.
    emit bytesAdded(data);
    if (d->m_finished)
        return false;
    if (!d->m_headWritten)
        writeHead();
    return d->writeToSocket(data);
}

void QHttpResponse::end(const QByteArray &data)
{
    emit bytesAdded(data);
    if (d->m_finished) {
        qWarning() << "Response write failed";
        return;
    }
    if (!d->m_headWritten) {
        QByteArray head = QHttpResponsePrivate::makeHead(d->m_version, d->m_status, d->m_headers, d->m_order,
                                                         &d->m_keepAlive);
        d->m_headWritten = true;
        // A body of exactly 65536 bytes still shares one write with the head; one byte more and it
        // is written apart, which saves copying it.
        if (data.size() <= kJoinLimit) {
            head.append(data);
            d->writeToSocket(head);
        } else {
            d->writeToSocket(head);
            d->writeToSocket(data);
        }
    } else {
        d->writeToSocket(data);
    }
    // Hands the bytes to the system now instead of on the next loop turn.
    if (d->isConnected())
        d->socket()->flush();
    // Set before done() is emitted, so a receiver already finds the response finished and cannot
    // write to it again.
    d->m_finished = true;
    emit done(!d->m_keepAlive);
}

bool QHttpResponse::waitForBytesWritten(int msecs)
{
    if (d->m_finished || !d->isConnected())
        return false;
    return d->socket()->waitForBytesWritten(msecs);
}

void QHttpResponse::send100Continue()
{
    if (d->m_finished)
        return;
    // The head is not marked as written, so the real one still follows. Flushing matters because
    // the client may hold back its body until this line arrives.
    if (d->writeToSocket(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n")))
        d->socket()->flush();
}

quint64 QHttpResponse::bytesToSend()
{
    return quint64(d->queuedBytes());
}

bool QHttpResponse::peerHasGone() const
{
    QTcpSocket *socket = d->isConnected() ? d->socket() : nullptr;
    // Without a connected socket there is nobody left to answer, which counts as gone.
    const int descriptor = socket ? int(socket->socketDescriptor()) : -1;
    if (descriptor < 0)
        return true;
    // The zero timeout makes this a mere look that does not block. No event, or a failed poll, is
    // taken as the client still being there.
    pollfd events{descriptor, POLLIN | POLLRDHUP, 0};
    if (::poll(&events, 1, 0) <= 0)
        return false;
    if (events.revents & (POLLHUP | POLLERR | POLLRDHUP))
        return true;
    // A read that ends with nothing is the client's close; pipelined
    // requests are left for the connection.
    char byte;
    // Peeking leaves the byte in the socket. 1 means data is waiting and -1 an error or nothing to
    // read; just 0 marks the end of the stream.
    return ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool QHttpResponse::canSendFile() const
{
    // TLS is ruled out because sendfile would put the file's bytes on the wire unencrypted.
    return d->m_backend == TcpBackend && !d->m_finished && d->isConnected();
}

qint64 QHttpResponse::sendFile(int fd, qint64 offset, qint64 length)
{
    if (!canSendFile() || fd < 0 || offset < 0 || length < 0)
        return -1;
    QTcpSocket *socket = d->socket();
    const int socketDescriptor = int(socket->socketDescriptor());
    const bool headFirst = !d->m_headWritten;
    if (headFirst)
        writeHead();
    // Set only when the head goes out with this call. It lasts until the function returns, by
    // whichever path, and clearing it then releases a last partial segment.
    const SegmentCork cork(headFirst ? socketDescriptor : -1);
    // What the socket holds goes out before any byte that bypasses it.
    if (d->queuedBytes() > 0 && (!socket->flush() || d->queuedBytes() > 0))
        return 0;

    // sendfile advances this variable and leaves the file's own offset alone, so a retry after an
    // interruption or a short count carries on at the right byte.
    off_t position = off_t(offset);
    qint64 sent = 0;
    bool full = false;
    bool failed = false;
    while (sent < length) {
        const ssize_t n = ::sendfile(socketDescriptor, fd, &position,
                                     size_t(std::min(length - sent, kMaxSendfileCall)));
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is non-blocking and its buffer has filled up. This is no failure: what
            // was sent so far is returned and the caller continues from there.
            full = true;
            break;
        } else {
            // An error, or the file ended before the bytes promised.
            failed = true;
            break;
        }
    }
    // These bytes bypass the socket object, so they are added to the connection's count here, even
    // when the transfer failed part of the way.
    if (QHttpConnection *connection = d->m_connection)
        connection->d->m_bytesTaken += quint64(sent);
    if (failed)
        return -1;
    // Only a full socket arms the notifier; the early return of 0 above does not.
    if (full)
        waitForRoom(socketDescriptor);
    return sent;
}

void QHttpResponse::waitForRoom(int socketDescriptor)
{
    if (!d->m_roomNotifier) {
        // Duplicated on first use and kept for later waits; the flag keeps it from leaking into
        // programs the process starts.
        d->m_roomDescriptor = ::fcntl(socketDescriptor, F_DUPFD_CLOEXEC, 0);
        if (d->m_roomDescriptor < 0) {
            // Without a descriptor to watch, the caller's timer retries.
            qWarning() << "No descriptor to watch the socket:" << strerror(errno);
            return;
        }
        d->m_roomNotifier = new QSocketNotifier(d->m_roomDescriptor, QSocketNotifier::Write);
        connect(d->m_roomNotifier, &QSocketNotifier::activated, this, [this] {
            // A write notifier fires again and again while there is room, so it is switched off at
            // once: each wait gives one bytesWritten(). The next full socket enables it again
            // below.
            d->m_roomNotifier->setEnabled(false);
            emit bytesWritten();
        });
    }
    d->m_roomNotifier->setEnabled(true);
}

} // namespace server
} // namespace vhttp
