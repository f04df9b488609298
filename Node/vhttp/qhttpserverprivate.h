#ifndef QHTTPSERVERPRIVATE_H
#define QHTTPSERVERPRIVATE_H

#include "qhttpserver.h"
#include "vhttptypes.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class QTimer;

namespace vhttp {
namespace server {

class QHttpConnectionThread;

class QHttpServerPrivate
{
public:
    // The stack of a connection thread: a quarter of the default 8 MiB, so
    // that several hundred threads stay well within the box's memory.
    static constexpr uint kStackSize = 2 * 1024 * 1024;

    // The descriptor budget. A connection holds its socket, its thread's
    // event-loop wake-up (an eventfd, or a pipe of two) and, while it
    // sends a file, that file; an idle thread holds its wake-up. The rest of
    // the service (listening sockets, database, logs, link) keeps its own
    // share. Qt aborts the process when a thread cannot make its wake-up,
    // so the connections never take more than what is left.
    static constexpr int kReservedDescriptors = 64;
    static constexpr int kConnectionDescriptors = 4;
    static constexpr int kThreadDescriptors = 2;
    // A new thread is made only while this many descriptors are free: Qt
    // ends the process when the thread cannot make its wake-up, and other
    // threads may be opening files at the same time.
    static constexpr int kThreadStartMargin = 8;
    // Evicted connections still closing; accepting waits while this many
    // are, so that they and their replacements fit the budget.
    static constexpr int kEvictionSlack = 16;
    // After a failed accept (no descriptors) the listening socket rests.
    static constexpr int kAcceptRetryDelay = 100;
    static constexpr qint64 kWarningInterval = 1000;

    // A listening server that hands every accepted descriptor to its
    // QHttpServer instead of making a socket itself.
    template <class TServer>
    class BackendServer : public TServer
    {
    public:
        BackendServer(QHttpServer *server)
            : TServer(server)
            , m_server(server)
        {
        }

    protected:
        void incomingConnection(qintptr handle) override { m_server->incomingConnection(handle); }

    private:
        QHttpServer *m_server;
    };

    // An accepted socket with what its connection is to be made with,
    // copied when it was accepted.
    struct Accepted
    {
        qintptr handle = -1;
        TBackend backend = TcpBackend;
        quint64 readBufferSize = 0;
        // Only for TLS: a default QSslConfiguration is made afresh, with
        // its own allocations, each time one is constructed.
        std::optional<QSslConfiguration> config;
        QHttpServer::TServerHandler handler;
        int headTimeout = 0;
        // QHttpConnection::waitingSince's clock, read as it was accepted.
        qint64 acceptedAt = -1;
    };

    // A warning a client can provoke at will: said at most once an
    // interval, with the number of times it happened since.
    struct ThrottledWarning
    {
        // Counts one more; true, with the count since the last time, when
        // it is time to say so.
        bool due(int *times);
        int count = 0;
        QElapsedTimer last;
    };

    explicit QHttpServerPrivate(QHttpServer *server);
    ~QHttpServerPrivate();

    // Drops the listening socket in use and puts a new one in its place.
    void replaceServer();
    // At listen: raises the process's descriptor limit as far as allowed
    // and derives how many connections fit in it.
    void fitDescriptorLimit();
    int connectionLimit() const;

    // In the server's thread.
    void accept(const Accepted &job);
    void threadEnded(QHttpConnectionThread *thread);
    void updateAccepting();
    // In a connection thread whose connection has ended: true when it is
    // to wait for the next one, false when it is to end.
    bool threadIdle(QHttpConnectionThread *thread);
    // In a connection thread whose wait has passed: true when it is off
    // the idle list, false when the server has just taken it (an offer is
    // on its way).
    bool leaveIdle(QHttpConnectionThread *thread);
    int idleCount();
    // Closes every connection and joins every thread, idle ones too.
    void stopThreads();
    // For a connection without a handler (in the connection's thread).
    void relay(QHttpConnection *connection) { q->incomingConnection(connection); }

    QHttpServer *q;
    QHttpServer::TServerHandler m_handler;
    TBackend m_backend = TcpBackend;
    BackendServer<QTcpServer> *m_tcpServer = nullptr;

    int m_maxConnections = QHttpServer::kDefaultMaxConnections;
    int m_descriptorLimit = INT_MAX;
    bool m_limitLogged = false;
    int m_idleTimeout = QHttpServer::kDefaultIdleThreadTimeout;

private:
    // Starts a new thread on its first connection.
    void start(QHttpConnectionThread *thread, const Accepted &job);
    // Tells the thread of the longest-waiting connection to close it; false
    // when every connection has a request under way.
    bool evictOne();
    // A 503 in one send that does not wait (plain TCP), then the close.
    void refuse(const Accepted &job);
    void acceptFailed(QAbstractSocket::SocketError error);

    // Every connection thread not yet deleted; only in the server's thread.
    std::set<QHttpConnectionThread *> m_threads;
    // Kept by the threads themselves as their connections end, so that
    // neither the count nor the reuse waits for the server's event loop,
    // which may be busy accepting: the threads serving a connection, those
    // of them told to close it, and those waiting for one (the last to wait
    // first). Taken before a thread's own lock, never after it.
    std::mutex m_poolMutex;
    std::set<QHttpConnectionThread *> m_busy;
    std::set<QHttpConnectionThread *> m_evicted;
    std::vector<QHttpConnectionThread *> m_idle;

    QTimer *m_acceptRetry = nullptr;
    ThrottledWarning m_acceptFailures;
    ThrottledWarning m_busyRefusals;
    ThrottledWarning m_shortRefusals;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPSERVERPRIVATE_H
