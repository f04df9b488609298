#ifndef LOGRELAY_H
#define LOGRELAY_H

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <mutex>
#include <vector>

// Carries log lines from any thread to the console, scrubbed of credentials,
// and emits them in the relay's own thread in the order they were pushed.
// A line pushed in the relay's thread while nothing waits is emitted before
// push returns. Every other line waits in a queue of at most kMaxLines lines
// and kMaxBytes of text; a line that does not fit is counted instead, and
// the count is emitted as one warning where the lines went missing. The
// queue is drained kLinesPerTurn lines per turn of the event loop, so a
// thread that logs heavily neither grows the queue nor starves the events
// that come after its lines.
class LogRelay : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxLines = 1000;
    static constexpr qint64 kMaxBytes = 512 * 1024;
    static constexpr int kLinesPerTurn = 256;

    explicit LogRelay(QObject *parent = nullptr);

    // Thread-safe; waits for nothing but the queue's lock.
    void push(QtMsgType type, const QString &message);

    // What waits for the drain; bytes count the text as held in memory.
    int queuedLines() const;
    qint64 queuedBytes() const;

signals:
    void line(QtMsgType type, QString message);

private:
    struct Entry
    {
        QtMsgType type;
        QString message;
        // Lines that did not fit into the queue just before this one.
        quint64 droppedBefore;
    };

    // Lock held.
    void enqueue(QtMsgType type, const QString &message);
    void takeBatch(std::vector<Entry> &batch, quint64 &droppedAtEnd);

    void postDrain();
    void drain();
    void emitDropped(quint64 count);

    // A standard mutex, so that the thread sanitizer sees the hand-over.
    mutable std::mutex m_mutex;
    std::deque<Entry> m_queue;
    qint64 m_bytes = 0;
    // Lines dropped since the last one queued.
    quint64 m_dropped = 0;
    // From the post of a drain until a drain finds nothing left: while set,
    // lines of the relay's own thread queue behind the others.
    bool m_drainPending = false;
};

#endif // LOGRELAY_H
