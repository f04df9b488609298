#ifndef SIGNINTHROTTLE_H
#define SIGNINTHROTTLE_H

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QVector>

#include <functional>

// Keeps guessing slow: a client (an IPv4 address, an IPv6 /64, or a name
// the caller gives, such as a trusted browser's) that fails maxFailures
// times within windowMs is refused for blockMs, whatever it sends then.
// The defaults are those of sign-ins (kMaxFailures, kWindowMs, kBlockMs);
// lookups of public links use the same with their own limits. At most
// maxAddresses clients are tracked, and a blocked one is never dropped to
// make room. While every place is held by a blocked client the failures of
// those without one share one budget of sharedFailures a window; once that
// is spent each of them is refused like a blocked client, before anything
// it sends is checked (isRefused), the right credentials too. Called from
// every connection thread; its owner keeps it.
class SignInThrottle
{
public:
    static constexpr int kMaxFailures = 10;
    static constexpr qint64 kWindowMs = 60000;
    static constexpr qint64 kBlockMs = 60000;
    static constexpr int kMaxAddresses = 1024;
    static constexpr int kSharedFailures = 10;

    struct Limits
    {
        int maxFailures = kMaxFailures;
        qint64 windowMs = kWindowMs;
        qint64 blockMs = kBlockMs;
        int maxAddresses = kMaxAddresses;
        int sharedFailures = kSharedFailures;
        // Logged once per block, before the address.
        const char *blockMessage = "Too many failed sign-ins from";
    };

    // Milliseconds on a clock that never goes back.
    using Clock = std::function<qint64()>;

    SignInThrottle();
    explicit SignInThrottle(Limits limits);
    const Limits &limits() const { return m_limits; }

    // For tests: the time source; the default is the process's monotonic clock.
    void setClock(Clock clock);

    // The client an address belongs to.
    static QString keyOf(const QHostAddress &address);

    // The client's own block: one without a place is never blocked.
    bool isBlocked(const QHostAddress &address);
    // To be asked before a client's credentials are looked at: its own
    // block or, without a place, that of the shared budget.
    bool isRefused(const QHostAddress &address);
    bool isRefused(const QString &client);
    // The outcome of one sign-in whose credentials were checked; true when
    // the failure is refused, being beyond the budget of clients without a
    // place.
    bool recordAttempt(const QHostAddress &address, bool accepted);
    bool recordAttempt(const QString &client, bool accepted);
    int trackedAddresses();

private:
    struct Record
    {
        QVector<qint64> failures; // within the window, oldest first
        qint64 blockedUntil = 0;
        qint64 lastFailure = 0;
    };

    struct Failure
    {
        bool refused = false;
        bool blockBegins = false;
        bool sharedBlockBegins = false;
    };

    qint64 now() const;
    bool isIdle(const Record &record, qint64 at) const;
    // Could a client without a record get one now?
    bool hasPlace(qint64 at) const;
    void forgetUnblocked(const QString &key, qint64 at);
    Failure noteFailure(const QString &key, qint64 at);
    // True when the record's block begins with this failure.
    bool countFailure(Record &record, int most, qint64 at) const;
    // Frees a place for one more address: idle ones go first, then the
    // unblocked one that failed longest ago; false when all are blocked.
    bool makeRoom(qint64 at);

    const Limits m_limits;
    QMutex m_mutex;
    Clock m_clock;
    QElapsedTimer m_uptime;
    QHash<QString, Record> m_records;
    // The failures of clients without a place.
    Record m_shared;
};

#endif // SIGNINTHROTTLE_H
