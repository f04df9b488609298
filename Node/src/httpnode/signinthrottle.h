#ifndef SIGNINTHROTTLE_H
#define SIGNINTHROTTLE_H

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QVector>

#include <functional>

// Keeps password guessing slow: a client address that fails to sign in
// kMaxFailures times within kWindowMs is refused sign-in for kBlockMs,
// whatever it sends then. At most kMaxAddresses addresses are tracked.
// Called from every connection thread; the node owns it.
class SignInThrottle
{
public:
    static constexpr int kMaxFailures = 10;
    static constexpr qint64 kWindowMs = 60000;
    static constexpr qint64 kBlockMs = 60000;
    static constexpr int kMaxAddresses = 1024;

    // Milliseconds on a clock that never goes back.
    using Clock = std::function<qint64()>;

    SignInThrottle();

    // For tests: the time source; the default is the process's monotonic clock.
    void setClock(Clock clock);

    bool isBlocked(const QHostAddress &address);
    // The outcome of one sign-in whose credentials were checked.
    void recordAttempt(const QHostAddress &address, bool accepted);
    int trackedAddresses();

private:
    struct Record
    {
        QVector<qint64> failures; // within the window, oldest first
        qint64 blockedUntil = 0;
        qint64 lastFailure = 0;
    };

    qint64 now() const;
    bool isIdle(const Record &record, qint64 at) const;
    void forgetUnblocked(const QHostAddress &address, qint64 at);
    // True when this failure begins a block.
    bool noteFailure(const QHostAddress &address, qint64 at);
    // Frees a place for one more address: idle ones go first, then the
    // one that failed longest ago.
    void makeRoom(qint64 at);

    QMutex m_mutex;
    Clock m_clock;
    QElapsedTimer m_uptime;
    QHash<QHostAddress, Record> m_records;
};

#endif // SIGNINTHROTTLE_H
