#ifndef QHTTPSERVER_H
#define QHTTPSERVER_H

#include "vhttptypes.h"

#include <QHostAddress>
#include <QObject>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QString>

#include <functional>

namespace vhttp {
namespace server {

class QHttpConnection;
class QHttpRequest;
class QHttpResponse;
class QHttpServerPrivate;

// Listens on one TCP port, plain or TLS, and gives every accepted
// connection a thread of its own, named "UserThread", in which the
// connection reads, parses and answers its requests. A thread whose
// connection has ended waits for the next one (at most kMaxIdleThreads of
// them, each for the idle-thread time-out) rather than ending. The server
// itself only accepts and hands out, in the thread that made it.
//
// At most maxConnections() connections are served at once, fewer when the
// process's descriptor limit leaves room for fewer. Past that, a new
// connection takes the place of the one that has waited longest for a
// request head; when every connection has a request under way, the new one
// is answered 503 and closed at once (plain TCP; over TLS only closed).
class QHttpServer : public QObject
{
    Q_OBJECT

public:
    typedef std::function<void(QHttpRequest *, QHttpResponse *)> TServerHandler;

    explicit QHttpServer(QObject *parent = nullptr);
    // Stops listening and closes the connections still open, waiting for
    // their threads to end.
    ~QHttpServer() override;

    // Plain TCP. A port in use is tried once more as port 0, so the system
    // chooses one; serverPort() tells which.
    bool listen(const QHostAddress &address, quint16 port, quint64 readBufferSize,
                TServerHandler handler = TServerHandler());
    // TLS on every IPv4 address, with Qt's default ciphers and TLS 1.2 or
    // later. Fails, saying why, when the certificate or the key cannot be
    // read.
    bool listen(quint16 port, quint64 readBufferSize, QString caPath, QString certPath, QString keyPath,
                QString keyPassPhrase, TServerHandler handler = TServerHandler());

    // What listen() over TLS serves with, from the same files; false, saying
    // why, when the certificate or the key cannot be read.
    static bool tlsConfiguration(const QString &caPath, const QString &certPath, const QString &keyPath,
                                 const QString &keyPassPhrase, QSslConfiguration *out);
    // The suites of ciphers it offers: TLS 1.3's, and of TLS 1.2 those with
    // ECDHE and AES-GCM or ChaCha20-Poly1305.
    static QList<QSslCipher> strongCiphers(const QList<QSslCipher> &ciphers);

    bool isListening() const;
    quint16 serverPort();
    // Connections already accepted go on.
    void stopListening();
    TBackend backendType() const;
    // What every TLS connection starts from.
    QSslConfiguration sslConfiguration() const;

    // For connections accepted from now on; see QHttpConnection.
    void setHeadTimeout(int msecs);
    int headTimeout() const;

    static constexpr int kDefaultMaxConnections = 512;
    void setMaxConnections(int count);
    int maxConnections() const;

    static constexpr int kMaxIdleThreads = 64;
    static constexpr int kDefaultIdleThreadTimeout = 60000;
    // For threads started from now on.
    void setIdleThreadTimeout(int msecs);
    int idleThreadTimeout() const;
    // Threads waiting for their next connection.
    int idleThreads() const;

signals:
    void newRequest(QHttpRequest *request, QHttpResponse *response);
    void newConnection(QHttpConnection *connection);

protected slots:
    // In the connection's thread, for a connection without a handler:
    // relays its requests through this server's newRequest().
    virtual void incomingConnection(QHttpConnection *connection);
    // In the server's thread, for every accepted socket.
    virtual void incomingConnection(qintptr handle);

private:
    friend class QHttpServerPrivate;

    // Queued by name from a connection thread that has ended: Qt then makes
    // the call's arguments itself, where the thread sanitizer does not look
    // for the hand-over it cannot see.
    Q_INVOKABLE void connectionThreadEnded(void *thread);

    QHttpServerPrivate *d;
    QSslConfiguration *m_sslConfiguration;
    quint64 m_readBufferSize = 0;
    int m_headTimeout;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPSERVER_H
