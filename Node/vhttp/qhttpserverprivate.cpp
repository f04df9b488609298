#include "qhttpserverprivate.h"
#include "qhttpconnectionthread.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vhttp {
namespace server {

namespace {

const char kBusyAnswer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// What a refused client may have sent already; read away so that the close
// does not reset the connection and destroy the answer.
constexpr int kDrainSize = 4096;

bool descriptorsFree(int count)
{
    std::vector<int> probes;
    probes.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0)
            break;
        probes.push_back(fd);
    }
    for (int fd : probes)
        ::close(fd);
    return int(probes.size()) == count;
}

} // namespace

bool QHttpServerPrivate::ThrottledWarning::due(int *times)
{
    ++count;
    if (last.isValid() && last.elapsed() < kWarningInterval)
        return false;
    last.start();
    *times = count;
    count = 0;
    return true;
}

QHttpServerPrivate::QHttpServerPrivate(QHttpServer *server)
    : q(server)
    , m_acceptRetry(new QTimer(server))
{
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(kAcceptRetryDelay);
    QObject::connect(m_acceptRetry, &QTimer::timeout, q, [this] { updateAccepting(); });
}

QHttpServerPrivate::~QHttpServerPrivate()
{
    delete m_tcpServer;
}

void QHttpServerPrivate::replaceServer()
{
    delete m_tcpServer;
    m_tcpServer = new BackendServer<QTcpServer>(q);
    QObject::connect(m_tcpServer, &QTcpServer::acceptError, q,
                     [this](QAbstractSocket::SocketError error) { acceptFailed(error); });
}

void QHttpServerPrivate::fitDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qWarning() << "Cannot read the descriptor limit:" << std::strerror(errno);
        return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            qWarning() << "Cannot raise the descriptor limit to" << quint64(limit.rlim_max) << std::strerror(errno);
    }
    const qint64 descriptors = limit.rlim_cur == RLIM_INFINITY ? qint64(INT_MAX) : qint64(limit.rlim_cur);
    const qint64 spare = descriptors - kReservedDescriptors
        - qint64(QHttpServer::kMaxIdleThreads) * kThreadDescriptors - qint64(kEvictionSlack) * kConnectionDescriptors;
    m_descriptorLimit = int(qBound<qint64>(1, spare / kConnectionDescriptors, INT_MAX));
    if (m_limitLogged)
        return;
    m_limitLogged = true;
    qInfo().nospace() << "Descriptor limit " << descriptors << ": at most " << connectionLimit()
                      << " connections at once (" << m_maxConnections << " configured)";
}

int QHttpServerPrivate::connectionLimit() const
{
    return std::min(m_maxConnections, m_descriptorLimit);
}

void QHttpServerPrivate::accept(const Accepted &job)
{
    QHttpConnectionThread *fresh = nullptr;
    {
        std::lock_guard<std::mutex> locker(m_poolMutex);
        // Evicted connections still closing do not count: accepting waits
        // while too many of them are.
        const int live = int(m_busy.size() - m_evicted.size());
        if (live >= connectionLimit() && !evictOne()) {
            refuse(job);
            int times = 0;
            if (m_busyRefusals.due(&times))
                qWarning() << "Every connection has a request under way: refused" << times << "connections";
            return;
        }
        // The last to go idle first: the others run out their wait and end.
        while (!m_idle.empty()) {
            QHttpConnectionThread *thread = m_idle.back();
            m_idle.pop_back();
            if (thread->offer(job)) {
                m_busy.insert(thread);
                return;
            }
            // Stopped; threadEnded() follows.
        }
        if (descriptorsFree(kThreadStartMargin)) {
            fresh = new QHttpConnectionThread(this, m_idleTimeout);
            m_busy.insert(fresh);
        }
    }
    if (!fresh) {
        refuse(job);
        int times = 0;
        if (m_shortRefusals.due(&times))
            qWarning() << "Too few descriptors free for a new thread: refused" << times << "connections";
        return;
    }
    start(fresh, job);
}

void QHttpServerPrivate::start(QHttpConnectionThread *thread, const Accepted &job)
{
    const bool offered = thread->offer(job);
    if (offered)
        thread->start(QThread::InheritPriority);
    if (!offered || (!thread->isRunning() && !thread->isFinished())) {
        // Qt has said why; the thread never took the socket.
        {
            std::lock_guard<std::mutex> locker(m_poolMutex);
            m_busy.erase(thread);
        }
        delete thread;
        ::close(int(job.handle));
        return;
    }
    m_threads.insert(thread);
}

// The connection that has waited longest for a request head: idle after a
// response, or with its head missing or partial. Under the pool's lock.
bool QHttpServerPrivate::evictOne()
{
    QHttpConnectionThread *oldest = nullptr;
    qint64 oldestSince = 0;
    for (QHttpConnectionThread *thread : m_busy) {
        if (m_evicted.count(thread) > 0)
            continue;
        const qint64 since = thread->waitingSince();
        if (since < 0 || (oldest && since >= oldestSince))
            continue;
        oldest = thread;
        oldestSince = since;
    }
    if (!oldest)
        return false;
    m_evicted.insert(oldest);
    oldest->evict();
    if (int(m_evicted.size()) >= kEvictionSlack && m_tcpServer->isListening())
        m_tcpServer->pauseAccepting();
    return true;
}

void QHttpServerPrivate::refuse(const Accepted &job)
{
    const int fd = int(job.handle);
    // Over TLS the plain answer would be noise to the client.
    if (job.backend == TcpBackend) {
        char scratch[kDrainSize];
        // Neither may wait: a client that has sent nothing yet or cannot
        // take the answer now gets only the close.
        if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            qDebug() << "Refused connection:" << std::strerror(errno);
        if (::send(fd, kBusyAnswer, sizeof kBusyAnswer - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            qDebug() << "Refused connection:" << std::strerror(errno);
    }
    ::close(fd);
}

void QHttpServerPrivate::acceptFailed(QAbstractSocket::SocketError error)
{
    // Qt has paused accepting. Descriptors come free as connections end,
    // so accepting resumes after a rest.
    int times = 0;
    if (m_acceptFailures.due(&times))
        qWarning() << "Cannot accept connections:" << error << times << "failures since the last report";
    m_acceptRetry->start();
    updateAccepting();
}

void QHttpServerPrivate::updateAccepting()
{
    if (!m_tcpServer || !m_tcpServer->isListening())
        return;
    bool tooManyClosing = false;
    {
        std::lock_guard<std::mutex> locker(m_poolMutex);
        tooManyClosing = int(m_evicted.size()) >= kEvictionSlack;
    }
    if (m_acceptRetry->isActive() || tooManyClosing)
        m_tcpServer->pauseAccepting();
    else
        m_tcpServer->resumeAccepting();
}

bool QHttpServerPrivate::threadIdle(QHttpConnectionThread *thread)
{
    bool resume = false;
    bool wait = false;
    {
        std::lock_guard<std::mutex> locker(m_poolMutex);
        m_busy.erase(thread);
        resume = m_evicted.erase(thread) > 0 && int(m_evicted.size()) == kEvictionSlack - 1;
        wait = int(m_idle.size()) < QHttpServer::kMaxIdleThreads;
        if (wait)
            m_idle.push_back(thread);
    }
    if (resume)
        QMetaObject::invokeMethod(q, [this] { updateAccepting(); }, Qt::QueuedConnection);
    return wait;
}

bool QHttpServerPrivate::leaveIdle(QHttpConnectionThread *thread)
{
    std::lock_guard<std::mutex> locker(m_poolMutex);
    const auto found = std::find(m_idle.begin(), m_idle.end(), thread);
    if (found == m_idle.end())
        return false;
    m_idle.erase(found);
    return true;
}

int QHttpServerPrivate::idleCount()
{
    std::lock_guard<std::mutex> locker(m_poolMutex);
    return int(m_idle.size());
}

void QHttpServerPrivate::threadEnded(QHttpConnectionThread *thread)
{
    // Once for each thread: stopThreads() takes what is left.
    if (m_threads.erase(thread) == 0)
        return;
    thread->join();
    {
        std::lock_guard<std::mutex> locker(m_poolMutex);
        m_busy.erase(thread);
        m_evicted.erase(thread);
        m_idle.erase(std::remove(m_idle.begin(), m_idle.end(), thread), m_idle.end());
    }
    delete thread;
    updateAccepting();
}

void QHttpServerPrivate::stopThreads()
{
    // Each connection is closed in its own thread; the threads then end.
    // Their calls still queued to the server are dropped with it.
    for (QHttpConnectionThread *thread : m_threads)
        thread->stop();
    for (QHttpConnectionThread *thread : m_threads) {
        thread->join();
        delete thread;
    }
    m_threads.clear();
    std::lock_guard<std::mutex> locker(m_poolMutex);
    m_busy.clear();
    m_evicted.clear();
    m_idle.clear();
}

} // namespace server
} // namespace vhttp
