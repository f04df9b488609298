#include "signinthrottle.h"

#include "clientnetwork.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>

SignInThrottle::SignInThrottle()
    : SignInThrottle(Limits())
{
}

SignInThrottle::SignInThrottle(Limits limits)
    : m_limits(limits)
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

QHostAddress SignInThrottle::keyOf(const QHostAddress &address) const
{
    return m_limits.perNetwork ? clientNetwork(address) : address;
}

bool SignInThrottle::isIdle(const Record &record, qint64 at) const
{
    return record.blockedUntil <= at
           && (record.failures.isEmpty() || record.failures.last() <= at - m_limits.windowMs);
}

bool SignInThrottle::isBlocked(const QHostAddress &address)
{
    QMutexLocker locker(&m_mutex);
    const qint64 at = now();
    const auto it = m_records.constFind(keyOf(address));
    if (it != m_records.constEnd())
        return it->blockedUntil > at;
    // An address without a place waits until a block ends.
    if (m_records.size() < m_limits.maxAddresses)
        return false;
    return std::all_of(m_records.cbegin(), m_records.cend(),
                       [at](const Record &record) { return record.blockedUntil > at; });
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
        qWarning().noquote() << m_limits.blockMessage << keyOf(address).toString();
}

void SignInThrottle::forgetUnblocked(const QHostAddress &address, qint64 at)
{
    // A block stands even when a sign-in begun before it succeeds.
    const auto it = m_records.find(keyOf(address));
    if (it != m_records.end() && it->blockedUntil <= at)
        m_records.erase(it);
}

bool SignInThrottle::noteFailure(const QHostAddress &address, qint64 at)
{
    const QHostAddress key = keyOf(address);
    auto it = m_records.find(key);
    if (it == m_records.end()) {
        if (!makeRoom(at))
            return false;
        it = m_records.insert(key, Record());
    }
    Record &record = *it;
    // Sign-ins that were under way when the block began add nothing.
    if (record.blockedUntil > at)
        return false;
    while (!record.failures.isEmpty() && record.failures.first() <= at - m_limits.windowMs)
        record.failures.removeFirst();
    record.failures.append(at);
    record.lastFailure = at;
    if (record.failures.size() < m_limits.maxFailures)
        return false;
    record.failures.clear();
    record.blockedUntil = at + m_limits.blockMs;
    return true;
}

int SignInThrottle::trackedAddresses()
{
    QMutexLocker locker(&m_mutex);
    return m_records.size();
}

bool SignInThrottle::makeRoom(qint64 at)
{
    if (m_records.size() < m_limits.maxAddresses)
        return true;
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (isIdle(*it, at))
            it = m_records.erase(it);
        else
            ++it;
    }
    if (m_records.size() < m_limits.maxAddresses)
        return true;
    // A blocked address stays: failures from others must not lift its block.
    auto oldest = m_records.end();
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        if (it->blockedUntil <= at && (oldest == m_records.end() || it->lastFailure < oldest->lastFailure))
            oldest = it;
    }
    if (oldest == m_records.end())
        return false;
    m_records.erase(oldest);
    return true;
}
