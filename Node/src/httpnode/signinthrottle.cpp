/*
 * Counts failures per client in a sliding time window and turns a full count into a timed block. A
 * caller asks isRefused before checking credentials and reports the outcome through recordAttempt,
 * which either forgets the client or adds a failure. Clients that find the table full of blocked
 * records are counted together in one shared record by the same rule. One mutex guards the table,
 * the shared record and the clock, and the private helpers rely on their caller holding it.
 */
#include "signinthrottle.h"

#include "clientnetwork.h"

#include <QDebug>
#include <QMutexLocker>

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
    // Call with m_mutex held, since setClock may replace m_clock from another thread.
    return m_clock ? m_clock() : m_uptime.elapsed();
}

QString SignInThrottle::keyOf(const QHostAddress &address)
{
    return clientNetwork(address).toString();
}

bool SignInThrottle::isIdle(const Record &record, qint64 at) const
{
    // A record whose block has run out is idle at once, because countFailure emptied its failures
    // when the block began.
    return record.blockedUntil <= at
           && (record.failures.isEmpty() || record.failures.last() <= at - m_limits.windowMs);
}

bool SignInThrottle::isBlocked(const QHostAddress &address)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_records.constFind(keyOf(address));
    return it != m_records.constEnd() && it->blockedUntil > now();
}

bool SignInThrottle::isRefused(const QHostAddress &address)
{
    return isRefused(keyOf(address));
}

bool SignInThrottle::isRefused(const QString &client)
{
    QMutexLocker locker(&m_mutex);
    const qint64 at = now();
    const auto it = m_records.constFind(client);
    if (it != m_records.constEnd())
        return it->blockedUntil > at;
    // The shared block binds a newcomer only while the table is full of blocked records; once one
    // of those blocks ends, the newcomer is let through.
    return m_shared.blockedUntil > at && !hasPlace(at);
}

bool SignInThrottle::hasPlace(qint64 at) const
{
    if (m_records.size() < m_limits.maxAddresses)
        return true;
    // An unblocked record counts as a place because makeRoom may evict it; here nothing is erased,
    // so asking changes no record.
    for (const Record &record : m_records) {
        if (record.blockedUntil <= at)
            return true;
    }
    return false;
}

bool SignInThrottle::recordAttempt(const QHostAddress &address, bool accepted)
{
    return recordAttempt(keyOf(address), accepted);
}

bool SignInThrottle::recordAttempt(const QString &client, bool accepted)
{
    Failure failure;
    {
        QMutexLocker locker(&m_mutex);
        const qint64 at = now();
        if (accepted)
            forgetUnblocked(client, at);
        else
            failure = noteFailure(client, at);
    }
    // Once per blocked period, and not under the lock: a log handler may call out.
    if (failure.blockBegins)
        qWarning().noquote() << m_limits.blockMessage << client;
    if (failure.sharedBlockBegins)
        qWarning().noquote() << m_limits.blockMessage << "addresses without a place";
    return failure.refused;
}

void SignInThrottle::forgetUnblocked(const QString &key, qint64 at)
{
    // A block stands even when a sign-in begun before it succeeds.
    const auto it = m_records.find(key);
    if (it != m_records.end() && it->blockedUntil <= at)
        m_records.erase(it);
}

SignInThrottle::Failure SignInThrottle::noteFailure(const QString &key, qint64 at)
{
    Failure failure;
    auto it = m_records.find(key);
    if (it == m_records.end() && !makeRoom(at)) {
        // Read before counting, so the failure that starts the shared block is not itself refused:
        // with a budget of 10, the tenth returns false and the eleventh, inside the block, true.
        failure.refused = m_shared.blockedUntil > at;
        failure.sharedBlockBegins = countFailure(m_shared, m_limits.sharedFailures, at);
        return failure;
    }
    if (it == m_records.end())
        it = m_records.insert(key, Record());
    failure.blockBegins = countFailure(*it, m_limits.maxFailures, at);
    return failure;
}

bool SignInThrottle::countFailure(Record &record, int most, qint64 at) const
{
    // Sign-ins that were under way when the block began add nothing.
    if (record.blockedUntil > at)
        return false;
    // With a window of 60000 ms and a failure at 70000, one from 10000 is dropped and one from
    // 10001 still counts.
    while (!record.failures.isEmpty() && record.failures.first() <= at - m_limits.windowMs)
        record.failures.removeFirst();
    record.failures.append(at);
    record.lastFailure = at;
    if (record.failures.size() < most)
        return false;
    // After the block the client starts from zero and has the full number of failures again.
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
    // Idle records are swept only when the table is full, so trackedAddresses may include them
    // until then.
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
    // The evicted client loses its count and starts afresh at its next failure.
    m_records.erase(oldest);
    return true;
}
