/*
 * Hands log lines over from the threads that push them to the thread that owns the relay. push()
 * either emits at once or queues the line and makes sure one drain is posted; drain() takes a
 * batch under the lock, emits it unlocked and posts itself again while anything is left. The
 * queue, its byte count, the drop count and the pending flag change only under the mutex.
 */
#include "logrelay.h"

#include "logscrubber.h"

#include <QThread>

#include <utility>

namespace {

qint64 bytesOf(const QString &text)
{
    return qint64(text.size()) * qint64(sizeof(QChar));
}

} // namespace

LogRelay::LogRelay(QObject *parent)
    : QObject(parent)
{
}

void LogRelay::push(QtMsgType type, const QString &message)
{
    // Scrubbed in the logging thread: the relay's thread only emits.
    const QString scrubbed = scrubLogLine(message);
    const bool ownThread = QThread::currentThread() == thread();
    bool emitNow = false;
    bool post = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // With a drain pending, emitting here would overtake lines that were pushed earlier.
        if (ownThread && !m_drainPending) {
            emitNow = true;
        } else {
            enqueue(type, scrubbed);
            // The exchange returns the old flag, so only the push that sets it posts a drain.
            post = !std::exchange(m_drainPending, true);
        }
    }
    // Emitted after the lock is released: a slot that logs would enter push() again, and the mutex
    // is not recursive.
    if (emitNow)
        emit line(type, scrubbed);
    else if (post)
        postDrain();
}

int LogRelay::queuedLines() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return int(m_queue.size());
}

qint64 LogRelay::queuedBytes() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_bytes;
}

void LogRelay::enqueue(QtMsgType type, const QString &message)
{
    const qint64 size = bytesOf(message);
    if (int(m_queue.size()) >= kMaxLines || m_bytes + size > kMaxBytes) {
        ++m_dropped;
        return;
    }
    // The line carries the count of those dropped before it, which restarts at zero.
    m_queue.push_back({type, message, std::exchange(m_dropped, 0)});
    m_bytes += size;
}

void LogRelay::takeBatch(std::vector<Entry> &batch, quint64 &droppedAtEnd)
{
    // A report of dropped lines is a line of the turn as well.
    int budget = kLinesPerTurn;
    while (!m_queue.empty()) {
        Entry &next = m_queue.front();
        // With 255 plain lines taken, a budget of 1 is left, so an entry costing 2 waits for the
        // next turn.
        const int cost = next.droppedBefore > 0 ? 2 : 1;
        if (cost > budget)
            return;
        budget -= cost;
        // Subtracted before the move, which may leave the string empty.
        m_bytes -= bytesOf(next.message);
        batch.push_back(std::move(next));
        m_queue.pop_front();
    }
    // Only an emptied queue gets here; with the budget used up, the count stays for the next
    // drain.
    if (budget > 0)
        droppedAtEnd = std::exchange(m_dropped, 0);
}

void LogRelay::postDrain()
{
    // Queued even in the relay's own thread: each turn lets the events
    // that wait behind the lines run.
    QMetaObject::invokeMethod(this, &LogRelay::drain, Qt::QueuedConnection);
}

void LogRelay::drain()
{
    std::vector<Entry> batch;
    batch.reserve(kLinesPerTurn);
    quint64 droppedAtEnd = 0;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        takeBatch(batch, droppedAtEnd);
    }
    for (const Entry &entry : batch) {
        if (entry.droppedBefore > 0)
            emitDropped(entry.droppedBefore);
        emit line(entry.type, entry.message);
    }
    if (droppedAtEnd > 0)
        emitDropped(droppedAtEnd);

    bool more = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // Lines pushed during the emits posted no drain, as the flag was still set. Checking and
        // updating it under one lock leaves no gap in which a line could be stranded.
        more = !m_queue.empty() || m_dropped > 0;
        m_drainPending = more;
    }
    if (more)
        postDrain();
}

void LogRelay::emitDropped(quint64 count)
{
    emit line(QtWarningMsg, QStringLiteral("\u2026 %1 lines dropped").arg(count));
}
