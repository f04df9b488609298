/*
 * Limits how many decodes run at once and how many bytes they hold together. A Reservation gets
 * its share through reserve and returns it through release. A request that does not fit waits in a
 * first-come queue, but only if its thread has a DecodeRequester, whose check is polled so that
 * the wait ends once the requester is gone. Counters and queue are shared between threads under
 * m_mutex, while the current requester is kept per thread.
 */
#include "decodebudget.h"

#include <QThread>

namespace {
thread_local const DecodeRequester *t_requester = nullptr;
} // namespace

DecodeBudget::Result DecodeBudget::Reservation::take(DecodeBudget &budget, qint64 bytes)
{
    // Any earlier share goes back first; otherwise it would be lost when the fields are
    // overwritten, and this call could wait for bytes it holds itself.
    release();
    const DecodeRequester *requester = DecodeRequester::current();
    const Result result = budget.reserve(bytes, requester ? &requester->check() : nullptr);
    if (result == Granted) {
        m_budget = &budget;
        m_bytes = bytes;
    }
    return result;
}

void DecodeBudget::Reservation::release()
{
    if (!m_budget)
        return;
    m_budget->release(m_bytes);
    m_budget = nullptr;
    m_bytes = 0;
}

DecodeBudget::DecodeBudget(qint64 capacity, int maxDecodes, std::chrono::milliseconds maxWait, int maxQueued)
    : m_capacity(capacity)
    , m_maxDecodes(qMax(1, maxDecodes))
    , m_maxQueued(maxQueued)
    , m_maxWait(maxWait)
{
}

DecodeBudget &DecodeBudget::pictures()
{
    static DecodeBudget budget(kPictureBytes, QThread::idealThreadCount());
    return budget;
}

// Reads the shared counters, so the caller must hold m_mutex; the same goes for take, which has to
// follow under the same lock.
bool DecodeBudget::fits(qint64 bytes) const
{
    return m_running < m_maxDecodes && m_held + bytes <= m_capacity;
}

void DecodeBudget::take(qint64 bytes)
{
    m_held += bytes;
    ++m_running;
    ++m_granted;
}

DecodeBudget::Result DecodeBudget::reserve(qint64 bytes, const std::function<bool()> *stillThere)
{
    bytes = qMax<qint64>(0, bytes);
    std::unique_lock<std::mutex> locker(m_mutex);
    // Such a request would not fit even with nothing running, so waiting is pointless.
    if (bytes > m_capacity)
        return TooCostly;
    // Nobody overtakes a decode that waits.
    if (m_queue.empty() && fits(bytes)) {
        take(bytes);
        return Granted;
    }
    // With 70 of 100 bytes held, a request for 40 queues here, and a later one for 20 queues
    // behind it although it would fit.
    if (!stillThere || int(m_queue.size()) >= m_maxQueued)
        return Busy;
    const quint64 ticket = m_nextTicket++;
    m_queue.push_back(ticket);
    const auto deadline = std::chrono::steady_clock::now() + m_maxWait;
    const auto leave = [this, ticket](Result result) {
        // The ticket is searched for because a waiter that gives up may stand anywhere in the
        // queue.
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (*it == ticket) {
                m_queue.erase(it);
                break;
            }
        }
        // The next in line may fit now.
        m_changed.notify_all();
        return result;
    };
    for (;;) {
        if (m_queue.front() == ticket && fits(bytes)) {
            take(bytes);
            return leave(Granted);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return leave(Busy);
        // The check may look at a socket: not under the lock.
        locker.unlock();
        const bool there = (*stillThere)();
        locker.lock();
        if (!there) {
            ++m_abandoned;
            return leave(Gone);
        }
        // A release during the unlocked check notified nobody here, so the condition is tested
        // again before sleeping.
        if (m_queue.front() == ticket && fits(bytes))
            continue;
        // Wakes at the poll interval even without a notice, to ask again whether the requester is
        // there.
        m_changed.wait_until(locker, qMin(deadline, std::chrono::steady_clock::now() + kPresencePoll));
    }
}

void DecodeBudget::release(qint64 bytes)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_held = qMax<qint64>(0, m_held - bytes);
        m_running = qMax(0, m_running - 1);
    }
    // Only the front ticket may proceed, and waking a single thread could pick another one.
    m_changed.notify_all();
}

qint64 DecodeBudget::capacity() const
{
    return m_capacity;
}

int DecodeBudget::maxDecodes() const
{
    return m_maxDecodes;
}

qint64 DecodeBudget::held() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_held;
}

int DecodeBudget::running() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_running;
}

int DecodeBudget::queued() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return int(m_queue.size());
}

quint64 DecodeBudget::granted() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_granted;
}

quint64 DecodeBudget::abandoned() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_abandoned;
}

// Applies to later requests; those already waiting keep the deadline they computed.
void DecodeBudget::setMaxWait(std::chrono::milliseconds maxWait)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_maxWait = maxWait;
}

// Requesters nest: each remembers the one before it, and its destructor restores that. They must
// therefore end in reverse order, on the thread that made them.
DecodeRequester::DecodeRequester(std::function<bool()> stillThere)
    : m_stillThere(std::move(stillThere))
    , m_previous(t_requester)
{
    t_requester = this;
}

DecodeRequester::~DecodeRequester()
{
    t_requester = m_previous;
}

const DecodeRequester *DecodeRequester::current()
{
    return t_requester;
}

// Without a requester, or with an empty check, the answer is true.
bool DecodeRequester::stillThere()
{
    return !t_requester || !t_requester->m_stillThere || t_requester->m_stillThere();
}
