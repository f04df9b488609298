#ifndef QHTTPCONNECTIONPRIVATE_H
#define QHTTPCONNECTIONPRIVATE_H

#include "httprequestparser.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "vhttptypes.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QPointer>

#include <atomic>
#include <mutex>

class QSslSocket;
class QTcpSocket;
class QTimer;

namespace vhttp {
namespace server {

class QHttpConnection;

class QHttpConnectionPrivate : public details::HttpRequestParser<QHttpConnectionPrivate>
{
public:
    // Bytes read from the socket per parser run.
    static constexpr int kReadSize = QHttpConnection::kReadSize;
    // What a socket buffers unread when the server gives no size.
    static constexpr qint64 kSocketReadBuffer = 64 * 1024;
    // A closing connection waits for its bytes to go out while the client
    // takes some of them at least once in this long...
    static constexpr int kFlushTimeout = 30000;
    // ...and, when the client may still be sending, this long for the
    // client to close, so the answer is not lost to a reset.
    static constexpr int kLingerTimeout = 2000;

    enum class State {
        Handshake, // TLS handshake running
        Reading,   // parsing a head or a body
        Waiting,   // message complete, its response not yet ended
        Closing,   // flushing before the close
        Lingering, // answer sent, reading and dropping what the client still sends
        Closed
    };

    explicit QHttpConnectionPrivate(QHttpConnection *q);

    // The body consumer of the parser.
    bool requestBody(const char *at, size_t length);

    QTcpSocket *socket() const;
    qint64 queuedBytes() const;
    void wireSocket();

    void onReadyRead();
    void onBytesWritten(qint64 written);
    void onBodyStalled();
    void onFlushTimeout();
    quint64 bytesDelivered() const;
    void onEncrypted();
    void onSocketError(QAbstractSocket::SocketError error);
    void onHeadTimeout();
    void onResponseDone(QHttpResponse *response, bool last);

    // False when the request was refused instead of handed out.
    bool startRequest();
    void finishMessage();
    void failRequest(TStatusCode status);
    void nextMessage();
    void scheduleRead();
    void beginClose(bool linger);
    void finishClose();
    void closeSocket(bool abort);
    void socketGone();
    void cleanUp();

    QHttpConnection *q;
    TBackend m_backend = TcpBackend;
    QTcpSocket *m_tcpSocket = nullptr;
    QSslSocket *m_sslSocket = nullptr;
    State m_state = State::Closed;

    // Its own buffer, made only when none was given.
    QByteArray m_buffer;
    char *m_readBuffer = nullptr;
    char *readBuffer();
    int m_bufferPos = 0;
    int m_bufferLength = 0;
    bool m_inReadStep = false;
    bool m_readScheduled = false;

    QPointer<QHttpRequest> m_lastRequest;
    QPointer<QHttpResponse> m_lastResponse;
    // Of the current request: its message is complete, its response ended.
    bool m_messageComplete = true;
    bool m_responseDone = true;
    bool m_linger = false;
    bool m_disconnectSignalled = false;

    int m_headTimeout = 30000;
    QTimer *m_headTimer = nullptr;
    QTimer *m_flushTimer = nullptr;
    QTimer *m_lingerTimer = nullptr;
    QTimer *m_bodyTimer = nullptr;
    // Bytes the kernel took from this connection's socket, in every way.
    quint64 m_bytesTaken = 0;
    quint64 m_deliveredAtFlushCheck = 0;

    std::recursive_mutex m_mutex;
    // Read by the server's thread to choose a connection to drop.
    std::atomic<qint64> m_waitingSince{-1};
};

} // namespace server
} // namespace vhttp

#endif // QHTTPCONNECTIONPRIVATE_H
