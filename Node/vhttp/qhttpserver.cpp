/*
 * Opens the listening port and packs each accepted socket, with the settings in force at that
 * moment, into a job for the private object, which deals with the connection threads. Both
 * listen() forms first record the backend, replace the TCP server and store the handler and buffer
 * size, and only then open the port; the TLS form also builds its configuration from certificate
 * and key files before that. Requests reach the user through the handler, or through newRequest(),
 * relayed from a connection in its own thread.
 */
#include "qhttpserver.h"
#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserverprivate.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>

#include <algorithm>

namespace vhttp {
namespace server {

namespace {

// The path is matched as a fixed string, so characters such as * or [ in a file name are not read
// as a pattern. An empty path gives an empty list.
QList<QSslCertificate> certificatesIn(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

} // namespace

QHttpServer::QHttpServer(QObject *parent)
    : QObject(parent)
    , d(new QHttpServerPrivate(this))
    , m_sslConfiguration(new QSslConfiguration)
    , m_headTimeout(QHttpConnection::kDefaultHeadTimeout)
{
}

QHttpServer::~QHttpServer()
{
    // Accepting ends first, so that no new connection arrives while the threads are being stopped;
    // the private object they report to is deleted last.
    stopListening();
    d->stopThreads();
    delete m_sslConfiguration;
    delete d;
}

bool QHttpServer::listen(const QHostAddress &address, quint16 port, quint64 readBufferSize, TServerHandler handler)
{
    d->m_backend = TcpBackend;
    d->replaceServer();
    d->m_handler = std::move(handler);
    m_readBufferSize = readBufferSize;

    d->fitDescriptorLimit();
    QTcpServer *server = d->m_tcpServer;
    // Any failure on a fixed port leads to the second try, not just a port in use. Port 0 is not
    // tried again, as that would repeat the same request.
    if (server->listen(address, port) || (port != 0 && server->listen(address, 0)))
        return true;
    qCritical() << "Error:" << server->errorString();
    return false;
}

QList<QSslCipher> QHttpServer::strongCiphers(const QList<QSslCipher> &ciphers)
{
    // Anchored at both ends, so the whole name must fit: ECDHE-RSA-AES128-GCM-SHA256 passes, while
    // ECDHE-RSA-AES128-SHA256, a CBC suite, and AES128-GCM-SHA256, without ECDHE, do not. Built
    // once, on the first call.
    static const QRegularExpression tls12(
        QStringLiteral("^ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$"));
    QList<QSslCipher> strong;
    for (const QSslCipher &cipher : ciphers) {
        if (cipher.protocol() == QSsl::TlsV1_3
            || (cipher.protocol() == QSsl::TlsV1_2 && tls12.match(cipher.name()).hasMatch()))
            strong.append(cipher);
    }
    return strong;
}

// Writes to out only after every step has succeeded, so on failure the caller's configuration is
// unchanged.
bool QHttpServer::tlsConfiguration(const QString &caPath, const QString &certPath, const QString &keyPath,
                                   const QString &keyPassPhrase, QSslConfiguration *out)
{
    if (!QSslSocket::supportsSsl()) {
        qCritical() << "Error: TLS is not available";
        return false;
    }
    // Of TLS 1.2 only suites with forward secrecy and an AEAD cipher (static
    // RSA and the CBC suites are graded weak); TLS 1.3's are all of that kind.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCiphers(strongCiphers(QSslConfiguration::supportedCiphers()));

    const QList<QSslCertificate> authorities = certificatesIn(caPath);
    // A CA file without certificates is only warned about, unlike a missing server certificate or
    // key, which ends the call.
    if (!caPath.isEmpty() && authorities.isEmpty())
        qWarning() << "No CA certificate in" << caPath;
    if (!authorities.isEmpty())
        config.setCaCertificates(authorities);

    const QList<QSslCertificate> certificates = certificatesIn(certPath);
    if (certificates.isEmpty()) {
        qCritical() << "Error: cannot read a TLS certificate from" << certPath;
        return false;
    }
    // The server's own certificate has to come first in the chain, with the authorities that vouch
    // for it after it.
    config.setLocalCertificateChain(certificates + authorities);

    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qCritical() << "Error: cannot open the TLS key" << keyPath << keyFile.errorString();
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    keyFile.close();
    const QByteArray passPhrase = keyPassPhrase.toLocal8Bit();
    // QSslKey must be told the algorithm, so the same text is tried as RSA and then as elliptic
    // curve. A wrong pass phrase leaves both null.
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, passPhrase);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey, passPhrase);
    if (key.isNull()) {
        qCritical() << "Error: cannot read the TLS key" << keyPath << "(wrong pass phrase or not a PEM private key)";
        return false;
    }
    config.setPrivateKey(key);
    // Clients are not asked for a certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    *out = config;
    return true;
}

bool QHttpServer::listen(quint16 port, quint64 readBufferSize, QString caPath, QString certPath, QString keyPath,
                         QString keyPassPhrase, TServerHandler handler)
{
    d->m_backend = SslBackend;
    d->replaceServer();
    d->m_handler = std::move(handler);
    m_readBufferSize = readBufferSize;

    // Built in a local first, so a failure leaves the configuration from an earlier listen() in
    // place.
    QSslConfiguration config;
    if (!tlsConfiguration(caPath, certPath, keyPath, keyPassPhrase, &config))
        return false;
    *m_sslConfiguration = config;

    d->fitDescriptorLimit();
    QTcpServer *server = d->m_tcpServer;
    // Unlike plain TCP, a port that cannot be opened is not replaced by one the system chooses.
    if (!server->listen(QHostAddress::AnyIPv4, port)) {
        qCritical() << "Error:" << server->errorString();
        return false;
    }
    return true;
}

bool QHttpServer::isListening() const
{
    return d->m_tcpServer && d->m_tcpServer->isListening();
}

quint16 QHttpServer::serverPort()
{
    return d->m_tcpServer ? d->m_tcpServer->serverPort() : 0;
}

void QHttpServer::stopListening()
{
    if (d->m_tcpServer)
        d->m_tcpServer->close();
}

TBackend QHttpServer::backendType() const
{
    return d->m_backend;
}

QSslConfiguration QHttpServer::sslConfiguration() const
{
    return *m_sslConfiguration;
}

void QHttpServer::setHeadTimeout(int msecs)
{
    m_headTimeout = msecs;
}

int QHttpServer::headTimeout() const
{
    return m_headTimeout;
}

void QHttpServer::setMaxConnections(int count)
{
    // At least one connection is allowed, so 0 or a negative count becomes 1.
    d->m_maxConnections = std::max(1, count);
}

int QHttpServer::maxConnections() const
{
    return d->m_maxConnections;
}

void QHttpServer::setIdleThreadTimeout(int msecs)
{
    // A negative time-out becomes 0.
    d->m_idleTimeout = std::max(0, msecs);
}

int QHttpServer::idleThreadTimeout() const
{
    return d->m_idleTimeout;
}

int QHttpServer::idleThreads() const
{
    return d->idleCount();
}

void QHttpServer::connectionThreadEnded(void *thread)
{
    d->threadEnded(static_cast<QHttpConnectionThread *>(thread));
}

void QHttpServer::incomingConnection(QHttpConnection *connection)
{
    // A direct connection emits the server's newRequest() in the connection's thread. The default
    // would queue it to the server's thread, since the server lives there, and the request would
    // then be used outside its own thread.
    connect(connection, &QHttpConnection::newRequest, this, &QHttpServer::newRequest, Qt::DirectConnection);
}

void QHttpServer::incomingConnection(qintptr handle)
{
    // Copies, so that a later listen() cannot change what a running
    // connection thread reads; the configuration is shared, not copied.
    QHttpServerPrivate::Accepted job{handle, d->m_backend, m_readBufferSize, std::nullopt, d->m_handler,
                                     m_headTimeout, QDeadlineTimer::current().deadlineNSecs()};
    // Only TLS jobs carry a configuration; for plain TCP it stays empty.
    if (job.backend == SslBackend)
        job.config = *m_sslConfiguration;
    d->accept(job);
}

} // namespace server
} // namespace vhttp
