#ifndef QHTTPRESPONSE_H
#define QHTTPRESPONSE_H

#include "qhttpabstractoutput.h"
#include "vhttptypes.h"

namespace vhttp {
namespace server {

class QHttpConnection;
class QHttpConnectionPrivate;
class QHttpResponsePrivate;

// Writes the answer to one request straight to the connection's socket, in
// the connection's thread: the head on the first write() or on end(), then
// the body as given (the engine adds no framing). A response whose head
// says "Connection: close" (the default) makes the connection close once it
// is written; one that says "Connection: keep-alive" lets the connection
// serve its next request.
class QHttpResponse : public QHttpAbstractOutput
{
    Q_OBJECT

public:
    explicit QHttpResponse(QHttpConnection *connection);
    ~QHttpResponse() override;

    // Only a status set before the head is written goes out.
    void setStatusCode(TStatusCode code);
    void setVersion(const QString &version) override;
    THeaderHash &headers() override;
    void addHeader(const QByteArray &field, const QByteArray &value) override;
    void addHeaders(const QMultiHash<QByteArray, QByteArray> &headers) override;

    // False when the response is finished or the socket is closed.
    bool write(const QByteArray &data) override;
    // The last piece; finishes the response and emits done().
    void end(const QByteArray &data = QByteArray()) override;
    bool waitForBytesWritten(int msecs) override;

    // "HTTP/1.1 100 Continue", ahead of and apart from the response's head.
    void send100Continue();
    // Bytes still queued in the socket, 0 without one.
    quint64 bytesToSend();

    // Whether the client has closed or dropped the connection, seen on the
    // socket itself, so that work done for it between two turns of the
    // connection's event loop can stop. Only in the connection's thread.
    bool peerHasGone() const;

    // Whether sendFile() can be used: plain TCP, connected, not finished.
    bool canSendFile() const;
    // Up to length body bytes straight from the file descriptor fd at
    // offset to the socket, without copying them through memory; writes the
    // head first. Returns the bytes the kernel took: fewer than length when
    // the socket is full (bytesWritten() follows once it has room again) or
    // its queue still holds earlier bytes. -1 when the file or the socket
    // failed, or the file ended before length bytes.
    qint64 sendFile(int fd, qint64 offset, qint64 length);

signals:
    void headerAdded(const QByteArray &field, const QByteArray &value);
    void bytesAdded(const QByteArray &data);
    void statuscodeIsSet(TStatusCode code);

private:
    friend class QHttpConnectionPrivate;
    void writeHead();
    // bytesWritten() once the socket can take bytes again.
    void waitForRoom(int socketDescriptor);

    QHttpResponsePrivate *d;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPRESPONSE_H
