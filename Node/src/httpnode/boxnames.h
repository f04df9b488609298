#ifndef BOXNAMES_H
#define BOXNAMES_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

class QSettings;

// The names the box answers to. A page of another site whose name is made
// to lead to the box's address (DNS rebinding) sends that name as its Host;
// the box serves only its own: address literals, "localhost", its host name
// and that name under ".local", names without a dot, names under ".local",
// ".lan", ".home.arpa" and ".internal", and those the owner lists in
// kSettingKey (comma-separated). A refused name is logged once a minute.
// Thread-safe: the request gate asks from every connection thread, the
// console's gate from the main thread.
class BoxNames
{
public:
    static const QString kSettingKey;
    static constexpr qint64 kLogEveryMs = 60000;
    // Refused names remembered for their next log line; past this many,
    // the others share one.
    static constexpr int kMostLoggedNames = 64;

    explicit BoxNames(const QStringList &ownNames = QStringList());
    static BoxNames *fromSettings(QSettings *settings);

    // Is a Host header's value (with or without a port) a name of the box?
    // False, and logged, when not; what comes without a Host names no site.
    bool admits(const QByteArray &hostHeader, const char *door);
    bool isOwnName(const QString &host) const;

    // The name of a Host header's value, lower case, without its port and
    // final dot; empty when the value is malformed.
    static QString nameIn(const QByteArray &hostHeader, bool *valid);

private:
    bool shouldLog(const QString &name);

    const QStringList m_ownNames;
    QMutex m_mutex;
    QElapsedTimer m_clock;
    QHash<QString, qint64> m_lastLogged;
};

#endif // BOXNAMES_H
