/*
 * Counts held bytes under one mutex and lists the readers whose frame did not fit. A release
 * empties that list and wakes all of them, and each must then reserve again. Charged bytes skip
 * the capacity test, so the count can pass the capacity.
 */
#include "linkframebudget.h"

#include <QMetaObject>
#include <QObject>

LinkFrameBudget::LinkFrameBudget(qint64 capacity)
    : m_capacity(capacity)
{
}

LinkFrameBudget &LinkFrameBudget::dataConnections()
{
    static LinkFrameBudget budget(kDataConnectionBytes);
    return budget;
}

// With a capacity of 64 and 50 held, 20 more are refused; with nothing held, even 80 are granted.
bool LinkFrameBudget::reserve(qint64 bytes, QObject *reader)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Nothing held: a frame larger than the whole budget still goes through.
    if (m_held > 0 && m_held + bytes > m_capacity) {
        // Listed once however often it is refused, so one release queues one wake-up for it.
        if (!m_waiting.contains(reader))
            m_waiting.append(reader);
        return false;
    }
    add(bytes);
    return true;
}

void LinkFrameBudget::charge(qint64 bytes)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    add(bytes);
}

// The caller must hold m_mutex; std::mutex is not recursive, so locking it again here would
// deadlock.
void LinkFrameBudget::add(qint64 bytes)
{
    m_held += bytes;
    m_peak = qMax(m_peak, m_held);
}

void LinkFrameBudget::release(qint64 bytes)
{
    if (bytes <= 0)
        return;
    std::lock_guard<std::mutex> locker(m_mutex);
    m_held = qMax<qint64>(0, m_held - bytes);
    // Each asks again in its own thread; one that still does not fit
    // waits anew. Under the lock, so that none is deleted meanwhile.
    const QList<QObject *> waiting = m_waiting;
    m_waiting.clear();
    for (QObject *reader : waiting)
        QMetaObject::invokeMethod(reader, "resumeReading", Qt::QueuedConnection);
}

void LinkFrameBudget::forget(QObject *reader)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_waiting.removeAll(reader);
}

qint64 LinkFrameBudget::capacity() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_capacity;
}

qint64 LinkFrameBudget::held() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_held;
}

qint64 LinkFrameBudget::peak() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_peak;
}

void LinkFrameBudget::resetPeak()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Bytes still held count towards the new peak, so it restarts from them and not from 0.
    m_peak = m_held;
}

void LinkFrameBudget::setCapacity(qint64 capacity)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_capacity = capacity;
}
