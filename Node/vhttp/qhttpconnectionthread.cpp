#include "qhttpconnectionthread.h"
#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpthreadrunner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>

#include <unistd.h>

namespace vhttp {
namespace server {

QHttpConnectionThread::QHttpConnectionThread(QHttpServerPrivate *server, int idleTimeout)
    : m_server(server)
    , m_idleTimeout(idleTimeout)
{
    setObjectName(QStringLiteral("UserThread"));
    setStackSize(QHttpServerPrivate::kStackSize);
}

bool QHttpConnectionThread::offer(const QHttpServerPrivate::Accepted &job)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_stopped || m_ended || m_hasJob)
            return false;
        m_job = job;
        m_hasJob = true;
        m_starting = true;
        // The connection's own clock and unit: a starting connection
        // competes with the running ones for eviction.
        m_offeredAt = job.acceptedAt >= 0 ? job.acceptedAt : QDeadlineTimer::current().deadlineNSecs();
        m_evictRequested = false;
    }
    m_wake.notify_one();
    return true;
}

void QHttpConnectionThread::evict()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // By name: a functor would be shared with the other thread through
    // reference counts inside Qt that the sanitizer does not see.
    if (m_runner)
        QMetaObject::invokeMethod(m_runner, "closeConnection", Qt::QueuedConnection);
    else
        m_evictRequested = true;
}

void QHttpConnectionThread::stop()
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_stopped = true;
        if (m_runner)
            QMetaObject::invokeMethod(m_runner, "closeConnection", Qt::QueuedConnection);
    }
    m_wake.notify_one();
}

qint64 QHttpConnectionThread::waitingSince() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (m_connection)
        return m_connection->waitingSince();
    return m_starting ? m_offeredAt : -1;
}

void QHttpConnectionThread::join()
{
    wait();
    // The thread's last act is to take this lock: the sanitizer cannot see
    // the hand-over inside Qt's own wait.
    std::lock_guard<std::mutex> locker(m_mutex);
}

void QHttpConnectionThread::run()
{
    QHttpServerPrivate *server = m_server;
    QHttpServerPrivate::Accepted job;
    bool more = takeJob(&job);
    while (more) {
        serve(job);
        job = QHttpServerPrivate::Accepted();
        more = server->threadIdle(this) && takeJob(&job);
    }
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_ended = true;
    }
    // Rather than a queued connection to finished: Qt would make the
    // connection's argument list here after this lock, and the server's
    // thread free it. By name, not as a functor: a functor made here and
    // read there is a hand-over the sanitizer cannot see.
    QMetaObject::invokeMethod(server->q, "connectionThreadEnded", Qt::QueuedConnection, Q_ARG(void *, this));
    std::lock_guard<std::mutex> locker(m_mutex);
}

bool QHttpConnectionThread::takeJob(QHttpServerPrivate::Accepted *job)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idleTimeout);
    bool listed = true;
    while (!m_hasJob && !m_stopped) {
        if (!listed) {
            m_wake.wait(locker);
            continue;
        }
        if (m_wake.wait_until(locker, deadline) != std::cv_status::timeout || m_hasJob || m_stopped)
            continue;
        // The server's lock comes first: this one is let go meanwhile.
        locker.unlock();
        listed = m_server->leaveIdle(this);
        locker.lock();
        if (listed)
            return false;
        // The server took this thread just now; its offer follows.
    }
    if (m_stopped) {
        if (m_hasJob)
            ::close(int(m_job.handle));
        m_hasJob = false;
        return false;
    }
    *job = std::move(m_job);
    m_job = QHttpServerPrivate::Accepted();
    m_hasJob = false;
    return true;
}

void QHttpConnectionThread::serve(const QHttpServerPrivate::Accepted &job)
{
    // Both made in this thread rather than moved here: a move walks the
    // whole event queue of the thread it leaves, the busy accepting one.
    QEventLoop loop;
    QHttpThreadRunner runner(this, &loop);
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_stopped || m_evictRequested) {
            m_starting = false;
            ::close(int(job.handle));
            return;
        }
        m_runner = &runner;
    }
    if (startUp(job, &runner, &loop))
        loop.exec();
    forgetConnection();
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_runner = nullptr;
        m_starting = false;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Still there only when the loop ended without its close.
    delete runner.connection();
    // Whatever the connection's objects still had queued in this thread
    // would otherwise run in the next connection's loop.
    QCoreApplication::removePostedEvents(nullptr);
}

bool QHttpConnectionThread::startUp(const QHttpServerPrivate::Accepted &job, QHttpThreadRunner *runner,
                                    QEventLoop *loop)
{
    // Plain TCP reads no configuration: one empty one serves every thread.
    static const QSslConfiguration kPlain;
    auto *connection = new QHttpConnection;
    if (m_readBuffer.isEmpty())
        m_readBuffer.resize(QHttpConnection::kReadSize);
    connection->useReadBuffer(m_readBuffer.data());
    connection->setHeadTimeout(job.headTimeout);
    if (!connection->setSocketDescriptor(job.handle, job.backend, job.readBufferSize, job.config ? *job.config : kPlain,
                                         job.acceptedAt)) {
        qCritical() << "Cannot create connection";
        delete connection;
        return false;
    }
    runner->setConnection(connection);
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_connection = connection;
        m_starting = false;
    }
    // After the connection's own clean-up, its first receiver: the server
    // stops looking at it before it goes.
    QObject::connect(connection, &QHttpConnection::disconnected, runner, [this, connection, loop] {
        forgetConnection();
        connection->deleteLater();
        loop->quit();
    });
    emit m_server->q->newConnection(connection);
    if (job.handler)
        QObject::connect(connection, &QHttpConnection::newRequest, connection, job.handler);
    else
        m_server->relay(connection);
    return true;
}

void QHttpConnectionThread::forgetConnection()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_connection = nullptr;
}

} // namespace server
} // namespace vhttp
