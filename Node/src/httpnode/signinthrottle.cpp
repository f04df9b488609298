#include "signinthrottle.h"

#include <QDebug>
#include <QMutexLocker>

SignInThrottle::SignInThrottle()
{
    m_uptime.start();
}

void SignInThrottle::setClock(Clock clock)
{
    QMutexLocker locker(&m_mutex);
    m_clock = std::move(clock);
}

qint64 SignInThrottle::now() const
{
    return m_clock ? m_clock() : m_uptime.elapsed();
}

bool SignInThrottle::isIdle(const Record &record, qint64 at) const
{
    return record.blockedUntil <= at && (record.failures.isEmpty() || record.failures.last() <= at - kWindowMs);
}

bool SignInThrottle::isBlocked(const QHostAddress &address)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_records.constFind(address);
    return it != m_records.constEnd() && it->blockedUntil > now();
}

void SignInThrottle::recordAttempt(const QHostAddress &address, bool accepted)
{
    bool blockBegins = false;
    {
        QMutexLocker locker(&m_mutex);
        const qint64 at = now();
        if (accepted)
            forgetUnblocked(address, at);
        else
            blockBegins = noteFailure(address, at);
    }
    // Once per blocked period, and not under the lock: a log handler may call out.
    if (blockBegins)
        qWarning().noquote() << "Too many failed sign-ins from" << address.toString();
}

void SignInThrottle::forgetUnblocked(const QHostAddress &address, qint64 at)
{
    // A block stands even when a sign-in begun before it succeeds.
    const auto it = m_records.find(address);
    if (it != m_records.end() && it->blockedUntil <= at)
        m_records.erase(it);
}

bool SignInThrottle::noteFailure(const QHostAddress &address, qint64 at)
{
    auto it = m_records.find(address);
    if (it == m_records.end()) {
        makeRoom(at);
        it = m_records.insert(address, Record());
    }
    Record &record = *it;
    // Sign-ins that were under way when the block began add nothing.
    if (record.blockedUntil > at)
        return false;
    while (!record.failures.isEmpty() && record.failures.first() <= at - kWindowMs)
        record.failures.removeFirst();
    record.failures.append(at);
    record.lastFailure = at;
    if (record.failures.size() < kMaxFailures)
        return false;
    record.failures.clear();
    record.blockedUntil = at + kBlockMs;
    return true;
}

int SignInThrottle::trackedAddresses()
{
    QMutexLocker locker(&m_mutex);
    return m_records.size();
}

void SignInThrottle::makeRoom(qint64 at)
{
    if (m_records.size() < kMaxAddresses)
        return;
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (isIdle(*it, at))
            it = m_records.erase(it);
        else
            ++it;
    }
    if (m_records.size() < kMaxAddresses)
        return;
    auto oldest = m_records.begin();
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        if (it->lastFailure < oldest->lastFailure)
            oldest = it;
    }
    m_records.erase(oldest);
}
