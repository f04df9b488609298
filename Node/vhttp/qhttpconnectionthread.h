#ifndef QHTTPCONNECTIONTHREAD_H
#define QHTTPCONNECTIONTHREAD_H

#include "qhttpserverprivate.h"

#include <QByteArray>
#include <QThread>

#include <condition_variable>
#include <mutex>

class QEventLoop;

namespace vhttp {
class QHttpThreadRunner;

namespace server {

class QHttpConnection;

// A "UserThread" that serves one connection after another: each in an event
// loop, with a runner and a connection of its own made in this thread and
// deleted, with everything still queued for them, before the next one. Between
// connections it puts itself on the server's idle list and waits for an
// offer; it ends when the wait passes its time-out, when the list is full,
// or when the server stops it. The server's thread owns the object: it
// offers, evicts, stops, joins and deletes, and every call below is for that
// thread; a queued call tells it when the thread has ended.
class QHttpConnectionThread : public QThread
{
public:
    QHttpConnectionThread(QHttpServerPrivate *server, int idleTimeout);

    // Gives the thread its next connection; false once it has ended its
    // wait or been stopped (the descriptor is then still the caller's).
    bool offer(const QHttpServerPrivate::Accepted &job);
    // Closes the connection being served (queued to this thread), or the
    // one offered before it starts.
    void evict();
    // Closes the connection, if any, and ends the thread.
    void stop();
    // When the connection being served began waiting for a request head
    // (when it was offered, until it starts); -1 while a request is under
    // way or when there is no connection.
    qint64 waitingSince() const;
    // Waits for the thread's end.
    void join();

protected:
    void run() override;

private:
    bool takeJob(QHttpServerPrivate::Accepted *job);
    void serve(const QHttpServerPrivate::Accepted &job);
    bool startUp(const QHttpServerPrivate::Accepted &job, QHttpThreadRunner *runner, QEventLoop *loop);
    void forgetConnection();

    QHttpServerPrivate *const m_server;
    const int m_idleTimeout;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // All under m_mutex.
    QHttpServerPrivate::Accepted m_job;
    bool m_hasJob = false;
    bool m_stopped = false;
    bool m_ended = false;
    // Offered and not yet started, since then; to be closed unstarted.
    bool m_starting = false;
    qint64 m_offeredAt = -1;
    // The read buffer of every connection this thread serves, one at a time.
    QByteArray m_readBuffer;
    bool m_evictRequested = false;
    QHttpThreadRunner *m_runner = nullptr;
    QHttpConnection *m_connection = nullptr;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPCONNECTIONTHREAD_H
