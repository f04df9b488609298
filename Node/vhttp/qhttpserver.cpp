#include "qhttpserver.h"
#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserverprivate.h"
#include "qhttpthreadrunner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

#include <functional>
#include <mutex>

#include <unistd.h>

namespace vhttp {
namespace server {

namespace {

// The thread of one connection: it makes its runner and its connection,
// runs the event loop until the connection ends and deletes what is left.
// Its last act is to take a lock that the server's thread takes after
// waiting for it: the sanitizer cannot see the hand-over inside Qt's own
// wait.
class ConnectionThread : public QThread
{
public:
    ConnectionThread(QHttpServerPrivate *server, QHttpServerPrivate::Accepted job)
        : m_server(server)
        , m_job(std::move(job))
    {
    }

    // From the server's thread: closes the connection, or keeps it from
    // being made.
    void stop()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_stopped = true;
        // By name: a functor would be shared with the other thread through
        // reference counts inside Qt that the sanitizer does not see.
        if (m_runner)
            QMetaObject::invokeMethod(m_runner, "closeConnection", Qt::QueuedConnection);
    }

    void join()
    {
        wait();
        std::lock_guard<std::mutex> locker(m_mutex);
    }

protected:
    void run() override
    {
        {
            // Made in this thread rather than moved here: a move walks the
            // whole event queue of the thread it leaves, the busy accepting one.
            QHttpThreadRunner runner(this);
            bool stopped = false;
            {
                std::lock_guard<std::mutex> locker(m_mutex);
                stopped = m_stopped;
                if (!stopped)
                    m_runner = &runner;
            }
            if (stopped)
                ::close(int(m_job.handle));
            else if (startUp(&runner))
                exec();
            {
                std::lock_guard<std::mutex> locker(m_mutex);
                m_runner = nullptr;
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Still there only when the loop ended without its close.
            delete runner.connection();
        }
        // Rather than a queued connection to finished: Qt would make the
        // connection's argument list here after this lock, and the server's
        // thread free it.
        QHttpServerPrivate *server = m_server;
        QMetaObject::invokeMethod(server->q, [server, this] { server->reap(this); }, Qt::QueuedConnection);
        std::lock_guard<std::mutex> locker(m_mutex);
    }

private:
    bool startUp(QHttpThreadRunner *runner)
    {
        auto *connection = new QHttpConnection;
        connection->setHeadTimeout(m_job.headTimeout);
        if (!connection->setSocketDescriptor(m_job.handle, m_job.backend, m_job.readBufferSize, m_job.config)) {
            qCritical() << "Cannot create connection";
            delete connection;
            return false;
        }
        runner->setConnection(connection);
        QObject::connect(connection, &QHttpConnection::disconnected, connection, &QObject::deleteLater);
        // Direct: this thread object lives in the server's thread, which may
        // be waiting for this one to end.
        QObject::connect(connection, &QHttpConnection::disconnected, this, &QThread::quit, Qt::DirectConnection);
        emit m_server->q->newConnection(connection);
        if (m_job.handler)
            QObject::connect(connection, &QHttpConnection::newRequest, connection, m_job.handler);
        else
            m_server->relay(connection);
        return true;
    }

    QHttpServerPrivate *m_server;
    QHttpServerPrivate::Accepted m_job;
    std::mutex m_mutex;
    bool m_stopped = false;
    QHttpThreadRunner *m_runner = nullptr;
};

QList<QSslCertificate> certificatesIn(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

} // namespace

void QHttpServerPrivate::reap(QThread *thread)
{
    // Once for each thread: the destructor takes what is left.
    if (m_threads.erase(thread) == 0)
        return;
    static_cast<ConnectionThread *>(thread)->join();
    delete thread;
}

QHttpServer::QHttpServer(QObject *parent)
    : QObject(parent)
    , d(new QHttpServerPrivate(this))
    , m_sslConfiguration(new QSslConfiguration)
    , m_headTimeout(QHttpConnection::kDefaultHeadTimeout)
{
}

QHttpServer::~QHttpServer()
{
    stopListening();
    // Each connection is closed in its own thread; the threads then end.
    // Their calls to reap() still queued are dropped with this object.
    for (QThread *thread : d->m_threads)
        static_cast<ConnectionThread *>(thread)->stop();
    for (QThread *thread : d->m_threads) {
        static_cast<ConnectionThread *>(thread)->join();
        delete thread;
    }
    d->m_threads.clear();
    delete m_sslConfiguration;
    delete d;
}

bool QHttpServer::listen(const QHostAddress &address, quint16 port, quint64 readBufferSize, TServerHandler handler)
{
    d->m_backend = TcpBackend;
    d->replaceServer();
    d->m_handler = std::move(handler);
    m_readBufferSize = readBufferSize;

    QTcpServer *server = d->m_tcpServer;
    if (server->listen(address, port) || (port != 0 && server->listen(address, 0)))
        return true;
    qCritical() << "Error:" << server->errorString();
    return false;
}

bool QHttpServer::listen(quint16 port, quint64 readBufferSize, QString caPath, QString certPath, QString keyPath,
                         QString keyPassPhrase, TServerHandler handler)
{
    d->m_backend = SslBackend;
    d->replaceServer();
    d->m_handler = std::move(handler);
    m_readBufferSize = readBufferSize;

    if (!QSslSocket::supportsSsl()) {
        qCritical() << "Error: TLS is not available";
        return false;
    }
    // Qt's defaults are its secure cipher list; only the protocol floor,
    // the server's identity and peer verification change.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();

    const QList<QSslCertificate> authorities = certificatesIn(caPath);
    if (!caPath.isEmpty() && authorities.isEmpty())
        qWarning() << "No CA certificate in" << caPath;
    if (!authorities.isEmpty())
        config.setCaCertificates(authorities);

    const QList<QSslCertificate> certificates = certificatesIn(certPath);
    if (certificates.isEmpty()) {
        qCritical() << "Error: cannot read a TLS certificate from" << certPath;
        return false;
    }
    config.setLocalCertificateChain(certificates + authorities);

    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qCritical() << "Error: cannot open the TLS key" << keyPath << keyFile.errorString();
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    keyFile.close();
    const QByteArray passPhrase = keyPassPhrase.toLocal8Bit();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, passPhrase);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey, passPhrase);
    if (key.isNull()) {
        qCritical() << "Error: cannot read the TLS key" << keyPath << "(wrong pass phrase or not a PEM private key)";
        return false;
    }
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    *m_sslConfiguration = config;

    QTcpServer *server = d->m_tcpServer;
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

void QHttpServer::incomingConnection(QHttpConnection *connection)
{
    connect(connection, &QHttpConnection::newRequest, this, &QHttpServer::newRequest, Qt::DirectConnection);
}

void QHttpServer::incomingConnection(qintptr handle)
{
    // Copies, so that a later listen() cannot change what a running
    // connection thread reads; the configuration is shared, not copied.
    QHttpServerPrivate::Accepted job{handle, d->m_backend, m_readBufferSize, *m_sslConfiguration, d->m_handler,
                                     m_headTimeout};
    auto *thread = new ConnectionThread(d, std::move(job));
    d->m_threads.insert(thread);
    thread->setObjectName(QStringLiteral("UserThread"));
    thread->setStackSize(QHttpServerPrivate::kStackSize);
    thread->start(QThread::InheritPriority);
}

} // namespace server
} // namespace vhttp
