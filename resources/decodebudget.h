#ifndef DECODEBUDGET_H
#define DECODEBUDGET_H

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// The memory and the processors that picture decodes of the whole process
// share. Each decode reserves its estimated bytes before it reads a pixel
// and gives them back once its picture is encoded; at most maxDecodes run
// at once. A request that may wait (a web request, see DecodeRequester)
// queues in order of arrival, in a bounded queue, for at most maxWait,
// holding nothing while it waits, and leaves the queue once its requester
// has gone; any other decode that does not fit at once is refused, so a
// cloud data connection's other requests never stall behind a picture.
// Thread-safe.
class DecodeBudget
{
public:
    // Two 6 MP previews (about 31 MiB each) fit at once, and the costliest
    // decode allowed at all fits alone: with the service's own 30 MiB the
    // box stays below 128 MiB.
    static constexpr qint64 kPictureBytes = 64 * 1024 * 1024;
    // A grid of thumbnails from a few visitors queues; a flood is refused.
    static constexpr int kMaxQueued = 48;
    static constexpr std::chrono::milliseconds kMaxWait{30000};
    // How often a waiting decode looks whether its requester is still there.
    static constexpr std::chrono::milliseconds kPresencePoll{200};

    enum Result {
        Granted,
        // The budget is full, its queue too or the wait ran out: worth
        // asking again later.
        Busy,
        // More than the whole budget: never granted.
        TooCostly,
        // The requester went while the decode waited.
        Gone
    };

    // One decode's share, given back when it is released or goes. Lives
    // in the thread that took it.
    class Reservation
    {
    public:
        Reservation() = default;
        ~Reservation() { release(); }
        Reservation(const Reservation &) = delete;
        Reservation &operator=(const Reservation &) = delete;

        // Takes bytes from budget (waiting as the thread's requester allows),
        // after releasing what this held before.
        Result take(DecodeBudget &budget, qint64 bytes);
        void release();
        bool isHeld() const { return m_budget != nullptr; }

    private:
        DecodeBudget *m_budget = nullptr;
        qint64 m_bytes = 0;
    };

    DecodeBudget(qint64 capacity, int maxDecodes, std::chrono::milliseconds maxWait = kMaxWait,
                 int maxQueued = kMaxQueued);
    DecodeBudget(const DecodeBudget &) = delete;
    DecodeBudget &operator=(const DecodeBudget &) = delete;

    // The one every picture decode of the process shares: kPictureBytes,
    // as many decodes at once as the box has cores.
    static DecodeBudget &pictures();

    qint64 capacity() const;
    int maxDecodes() const;
    qint64 held() const;
    int running() const;
    int queued() const;
    // Decodes granted, and waits given up because their requester went,
    // since the budget was made.
    quint64 granted() const;
    quint64 abandoned() const;
    // Tests only: how long a queued decode waits at most.
    void setMaxWait(std::chrono::milliseconds maxWait);

private:
    // stillThere is null for a decode that must not wait.
    Result reserve(qint64 bytes, const std::function<bool()> *stillThere);
    void release(qint64 bytes);
    bool fits(qint64 bytes) const;
    void take(qint64 bytes);

    // A standard mutex and condition variable: the thread sanitizer sees
    // their waits.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    const qint64 m_capacity;
    const int m_maxDecodes;
    const int m_maxQueued;
    std::chrono::milliseconds m_maxWait;
    qint64 m_held = 0;
    int m_running = 0;
    quint64 m_nextTicket = 0;
    // Tickets of the waiting decodes, first come first.
    std::deque<quint64> m_queue;
    quint64 m_granted = 0;
    quint64 m_abandoned = 0;
};

// Who waits for the pictures this thread decodes: a request handler
// installs one for the span of a request, with a check that its client is
// still connected (called in this thread, between the steps of a decode
// and while it waits). Without one, a decode never waits for the budget.
class DecodeRequester
{
public:
    explicit DecodeRequester(std::function<bool()> stillThere);
    ~DecodeRequester();
    DecodeRequester(const DecodeRequester &) = delete;
    DecodeRequester &operator=(const DecodeRequester &) = delete;

    // This thread's requester, or null.
    static const DecodeRequester *current();
    // False once this thread's requester has gone; true without one.
    static bool stillThere();

    const std::function<bool()> &check() const { return m_stillThere; }

private:
    std::function<bool()> m_stillThere;
    const DecodeRequester *m_previous;
};

#endif // DECODEBUDGET_H
