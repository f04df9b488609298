#ifndef QHTTPCONNECTION_H
#define QHTTPCONNECTION_H

#include "vhttptypes.h"

#include <QObject>
#include <QSslConfiguration>

class QSslSocket;
class QTcpSocket;

namespace vhttp {
namespace server {

class QHttpConnectionPrivate;
class QHttpRequest;
class QHttpResponse;

// One accepted connection, in the thread that created it. Reads at most
// 4096 bytes at a time into its parser and emits newRequest() for every
// request head. Requests are served one after another: the next one is
// parsed only once the response to the current one has ended with
// keep-alive; a response that ends with "Connection: close" closes the
// connection after it is written. A head that does not arrive within the
// head time-out, a request the parser refuses, a request that could smuggle
// another (two lengths, or a length with a transfer coding) and a collected
// body past QHttpRequest::kMaxCollectedBody are answered (408, 400, 413)
// and the connection is closed.
class QHttpConnection : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultHeadTimeout = 30000;
    // Every request starts out collecting its body with this capacity.
    static constexpr int kCollectCapacity = 81920;
    // A request path of more names is refused (414) before anyone walks it.
    static constexpr int kMaxPathNames = 64;

    explicit QHttpConnection(QObject *parent = nullptr);
    ~QHttpConnection() override;

    // Takes over an accepted socket; for TLS the handshake then runs on
    // its own, within the head time-out. False when the socket cannot be used.
    // acceptedAt (waitingSince's clock) is when the server took it, which
    // orders connections by their arrival rather than by when their threads
    // got to them; by default, now.
    bool setSocketDescriptor(qintptr handle, TBackend backend, quint64 readBufferSize,
                             const QSslConfiguration &config, qint64 acceptedAt = -1);

    // Bytes of the buffer the parser reads the socket into.
    static constexpr int kReadSize = 4096;
    // Reads into buffer (kReadSize bytes that outlive the connection, such
    // as its thread's) rather than one of its own; before the first read.
    // A buffer this large made for every connection costs the allocator a
    // sweep of its small free blocks each time.
    void useReadBuffer(char *buffer);

    TBackend backendType() const;
    QTcpSocket *tcpSocket() const;
    QSslSocket *sslSocket() const;

    // Reads on if the connection waits for nothing; otherwise the next
    // request is read once the current response has ended with keep-alive.
    void reinit();

    // Milliseconds a request head (and a TLS handshake) may take, counted
    // from the connection's start or from the end of the previous response;
    // also the longest a request body may go without a byte.
    void setHeadTimeout(int msecs);
    int headTimeout() const;

    // Drops the connection at once; disconnected() follows.
    void close();

    // Bytes of this connection that have left the system towards the
    // client: what the kernel took, less what it still holds unacknowledged.
    // Progress by this count is progress of the client, however slow, even
    // while no write notification comes.
    quint64 bytesDelivered() const;

    // Safe from any thread: the monotonic time in nanoseconds
    // (QDeadlineTimer's clock) at which the connection began waiting for a
    // request head, or -1 while a request is under way. Connections that
    // came within one millisecond still have an order.
    qint64 waitingSince() const;

signals:
    void newRequest(QHttpRequest *req, QHttpResponse *res);
    void disconnected();

private:
    friend class QHttpConnectionPrivate;
    friend class QHttpResponse;
    QHttpConnectionPrivate *d;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPCONNECTION_H
