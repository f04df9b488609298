#ifndef TRUSTEDDEVICES_H
#define TRUSTEDDEVICES_H

#include "expiringnames.h"

#include <QString>

#include <functional>
#include <mutex>

// The owner's browsers, each known by a device cookie it got when it signed
// in: a sign-in that presents one is judged on that browser's own record,
// so a flood of guesses from elsewhere does not lock the owner out. The box
// keeps only the SHA-256 of each cookie with its expiry, at most
// kMostDevices (the oldest goes), in a file of its own that is rewritten
// whole on every change. Called from connection threads and the main
// thread; the web node owns it.
class TrustedDevices
{
public:
    static constexpr int kMostDevices = 256;
    static constexpr qint64 kLifetimeSeconds = 30 * 24 * 3600;
    static const QString kFileName;
    static const QString kCookieName;

    // Seconds since the epoch; the default is the system clock.
    using Clock = std::function<qint64()>;

    // Kept in the file at path, which is read now; an empty path keeps
    // them in memory only.
    explicit TrustedDevices(const QString &path = QString());

    // For tests: the time source.
    void setClock(Clock clock);

    // A new cookie value (random, 256 bits as hexadecimal) for a browser
    // that just signed in as the owner.
    QString add();
    // The name of a cookie value's record, its hash; empty unless the value
    // is one the box gave and it has not expired.
    QString recordOf(const QString &cookieValue);
    // The device's owner changed, or the device was reset: no browser is
    // trusted any more.
    void clear();
    int count();

private:
    static QString hashOf(const QString &cookieValue);
    qint64 now() const;
    // Lock held.
    void load();
    bool save() const;

    const QString m_path;
    std::mutex m_mutex;
    Clock m_clock;
    // Hash to expiry, in seconds since the epoch.
    ExpiringNames m_expiries{kMostDevices};
};

#endif // TRUSTEDDEVICES_H
