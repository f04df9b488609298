#ifndef BOXNAMES_H
#define BOXNAMES_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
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
// console's gate from the main thread, and the owner's names change when
// the settings do.
class BoxNames
{
public:
    enum class Verdict { Admitted, Malformed, Foreign };

    static const QString kSettingKey;
    static constexpr qint64 kLogEveryMs = 60000;
    // Refused names remembered for their next log line; past this many,
    // the others share one.
    static constexpr int kMostLoggedNames = 64;

    explicit BoxNames(const QStringList &ownNames = QStringList());
    static BoxNames *fromSettings(QSettings *settings);
    // The owner's names read again from the settings.
    void reread(QSettings *settings);

    // The Host headers of a request, judged alike at every door (an absolute
    // target's authority stands in the Host's place, the HTTP parser puts it
    // there): HTTP/1.1 names one host, HTTP/1.0 may name none; more than one
    // or a malformed one is a bad request; a name not the box's is Foreign,
    // logged, and given in refusedName.
    Verdict judge(const QList<QByteArray> &hosts, bool hostRequired, const char *door,
                  QString *refusedName = nullptr);

    // Is a Host header's value (with or without a port) a name of the box?
    // False, and logged, when not; what comes without a Host names no site.
    bool admits(const QByteArray &hostHeader, const char *door);
    bool isOwnName(const QString &host) const;

    // The name of a Host header's value, lower case, without its port and
    // final dot; empty when the value is malformed.
    static QString nameIn(const QByteArray &hostHeader, bool *valid);

    // What a browser is shown for a name not the box's: the name and the
    // setting that admits it, nothing else of the box (a page of the site
    // that made the name lead here can read it).
    static QByteArray refusalPage(const QString &name);

private:
    static QStringList ownNamesIn(QSettings *settings);
    bool shouldLog(const QString &name);

    mutable QMutex m_namesMutex;
    QStringList m_ownNames;
    QMutex m_mutex;
    QElapsedTimer m_clock;
    QHash<QString, qint64> m_lastLogged;
};

#endif // BOXNAMES_H
