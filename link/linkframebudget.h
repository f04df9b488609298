#ifndef LINKFRAMEBUDGET_H
#define LINKFRAMEBUDGET_H

#include <QList>
#include <QtGlobal>

#include <mutex>

class QObject;

// The bytes of link frames that sockets sharing it hold together: frames
// received and not yet served, replies written and not yet gone out.
// A reader reserves a whole frame before it reads the frame's body, so
// frames never wait half-read on each other's room; while a frame does
// not fit, its reader stops reading and is woken (its slot "resumeReading",
// queued) once bytes are released. Replies are charged without a wait: a
// worker must be able to answer the frame it holds. Thread-safe.
class LinkFrameBudget
{
public:
    static constexpr qint64 kDataConnectionBytes = 64 * 1024 * 1024;

    explicit LinkFrameBudget(qint64 capacity);
    LinkFrameBudget(const LinkFrameBudget &) = delete;
    LinkFrameBudget &operator=(const LinkFrameBudget &) = delete;

    // The one every data connection of the process shares.
    static LinkFrameBudget &dataConnections();

    // True when the bytes are the reader's now; else the reader waits to
    // be woken and asks again.
    bool reserve(qint64 bytes, QObject *reader);
    void charge(qint64 bytes);
    void release(qint64 bytes);
    // A reader that goes away is not woken any more.
    void forget(QObject *reader);

    qint64 capacity() const;
    qint64 held() const;
    // The most held at once since the last resetPeak.
    qint64 peak() const;
    void resetPeak();
    // Tests only: set while no bytes are held.
    void setCapacity(qint64 capacity);

private:
    void add(qint64 bytes);

    // A standard mutex: the thread sanitizer sees its waits, which a
    // contended QMutex takes inside the uninstrumented Qt library.
    mutable std::mutex m_mutex;
    qint64 m_capacity;
    qint64 m_held = 0;
    qint64 m_peak = 0;
    QList<QObject *> m_waiting;
};

#endif // LINKFRAMEBUDGET_H
