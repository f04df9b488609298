/*
 * Decides whether the name a client put in its Host header is one of the box's. The value is cut
 * down to a bare name, that name is matched against fixed rules, the owner's list and the current
 * host name, and a refusal is logged at a bounded rate. Two mutexes guard separate state, the
 * owner's list and the log table, and neither is taken while the other is held.
 */
#include "boxnames.h"

#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutexLocker>
#include <QSettings>

namespace {

const QStringList kPrivateSuffixes{QStringLiteral(".local"), QStringLiteral(".lan"), QStringLiteral(".home.arpa"),
                                   QStringLiteral(".internal")};
const QString kLocalSuffix = QStringLiteral(".local");
constexpr int kMostPortDigits = 5;
constexpr int kMostShownBytes = 64;

QString normalName(QString name)
{
    name = name.trimmed().toLower();
    // One final dot goes, so "Box.Local." and "box.local" compare equal.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

// Digits, or none: a Host may end in a bare colon.
bool isPort(const QByteArray &text)
{
    if (text.size() > kMostPortDigits)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

QStringList normalNames(const QStringList &names)
{
    QStringList normal;
    for (const QString &name : names) {
        const QString one = normalName(name);
        // Blank entries are dropped: "nas.example.org, ," yields one name, and an unset setting
        // yields none.
        if (!one.isEmpty())
            normal.append(one);
    }
    return normal;
}

} // namespace

const QString BoxNames::kSettingKey = QStringLiteral("FileNode/hostNames");

BoxNames::BoxNames(const QStringList &ownNames)
    : m_ownNames(normalNames(ownNames))
{
    // shouldLog() reads elapsed times from this clock, which mean nothing before it is started.
    m_clock.start();
}

QStringList BoxNames::ownNamesIn(QSettings *settings)
{
    // An INI file's value with commas reads as a list already.
    const QVariant value = settings->value(kSettingKey);
    return value.type() == QVariant::StringList ? value.toStringList() : value.toString().split(QLatin1Char(','));
}

BoxNames *BoxNames::fromSettings(QSettings *settings)
{
    return new BoxNames(ownNamesIn(settings));
}

void BoxNames::reread(QSettings *settings)
{
    // Settings are read and normalized before the lock, so request threads wait only for the
    // assignment.
    const QStringList names = normalNames(ownNamesIn(settings));
    QMutexLocker locker(&m_namesMutex);
    m_ownNames = names;
}

QString BoxNames::nameIn(const QByteArray &hostHeader, bool *valid)
{
    *valid = false;
    const QByteArray value = hostHeader.trimmed();
    QByteArray host = value;
    if (value.startsWith('[')) {
        const int close = value.indexOf(']');
        if (close < 0)
            return QString();
        // Only a port may follow the bracket: "[::1]:8080" leaves ":8080", while "[::1]x" is
        // malformed.
        const QByteArray rest = value.mid(close + 1);
        if (!rest.isEmpty() && !(rest.startsWith(':') && isPort(rest.mid(1))))
            return QString();
        const QHostAddress address(QString::fromLatin1(value.mid(1, close - 1)));
        // A zone names an interface of the client's, no host.
        if (address.protocol() != QAbstractSocket::IPv6Protocol || !address.scopeId().isEmpty())
            return QString();
        *valid = true;
        // The address is written out anew, so "[0:0:0:0:0:0:0:1]" and "[::1]" both give "::1".
        return address.toString();
    }
    const int colon = value.lastIndexOf(':');
    if (colon >= 0) {
        if (!isPort(value.mid(colon + 1)))
            return QString();
        host = value.left(colon);
    }
    // A bare IPv6 address ends here: "::1" splits at its last colon into host ":" and port "1",
    // and the colon left in the host gives it away.
    if (host.contains(':') || host.contains('[') || host.contains(']'))
        return QString();
    *valid = true;
    return normalName(QString::fromUtf8(host));
}

bool BoxNames::isOwnName(const QString &host) const
{
    const QString name = normalName(host);
    // IPv6 literals without a dotted part, such as "::1", also pass here.
    if (!name.contains(QLatin1Char('.')))
        return true; // "localhost", the host name, any other name of the local network
    QHostAddress address;
    // A literal is reached without a name lookup, so no other site's DNS can have led the client
    // here.
    if (address.setAddress(name))
        return true;
    for (const QString &suffix : kPrivateSuffixes) {
        if (name.endsWith(suffix))
            return true;
    }
    {
        // The inner block releases the lock before the host name is asked for.
        QMutexLocker locker(&m_namesMutex);
        if (m_ownNames.contains(name))
            return true;
    }
    // Renamed while running: asked each time, and only here.
    const QString hostName = normalName(QHostInfo::localHostName());
    return name == hostName || name == hostName + kLocalSuffix;
}

bool BoxNames::admits(const QByteArray &hostHeader, const char *door)
{
    bool valid = false;
    const QString name = nameIn(hostHeader, &valid);
    if (valid && isOwnName(name))
        return true;
    // A malformed value has no name to show, so its raw bytes are logged, cut to a bounded length.
    const QString shown = valid ? name : QString::fromLatin1(hostHeader.left(kMostShownBytes));
    if (shouldLog(shown))
        qWarning().noquote() << door << "for a name not the box's refused:" << shown;
    return false;
}

BoxNames::Verdict BoxNames::judge(const QList<QByteArray> &hosts, bool hostRequired, const char *door,
                                   QString *refusedName)
{
    // An empty Host names no host either.
    const bool none = hosts.isEmpty() || hosts.first().trimmed().isEmpty();
    // Several Host fields are refused even when they agree or the first is empty.
    if (hosts.size() > 1 || (none && hostRequired))
        return Verdict::Malformed;
    if (none)
        return Verdict::Admitted;
    bool valid = false;
    const QString name = nameIn(hosts.first(), &valid);
    if (!valid)
        return Verdict::Malformed;
    // The value is known to be well formed by now, so a false answer can only mean a foreign name,
    // already logged by admits().
    if (admits(hosts.first(), door))
        return Verdict::Admitted;
    if (refusedName)
        *refusedName = name;
    return Verdict::Foreign;
}

QByteArray BoxNames::refusalPage(const QString &name)
{
    // The name comes from the client, so it is escaped before it enters the page. Both arguments
    // go into one arg() call, which replaces in a single pass: a "%2" inside the name stays as it
    // is.
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>403 Forbidden</title></head>"
                          "<body><p>This box does not answer to the name <b>%1</b>.</p>"
                          "<p>To reach it by this name, add the name to the setting \"%2\".</p></body></html>\n")
        .arg(name.toHtmlEscaped(), kSettingKey)
        .toUtf8();
}

bool BoxNames::shouldLog(const QString &name)
{
    QMutexLocker locker(&m_mutex);
    const qint64 at = m_clock.elapsed();
    // Expired entries are swept only when a new name meets a full table, so the usual call costs
    // one lookup.
    if (m_lastLogged.size() >= kMostLoggedNames && !m_lastLogged.contains(name)) {
        for (auto it = m_lastLogged.begin(); it != m_lastLogged.end();) {
            if (it.value() <= at - kLogEveryMs)
                it = m_lastLogged.erase(it);
            else
                ++it;
        }
    }
    // Past the bound, the other names share one line a minute.
    const QString key = m_lastLogged.size() >= kMostLoggedNames && !m_lastLogged.contains(name) ? QString() : name;
    const auto it = m_lastLogged.constFind(key);
    // A name logged at 1000 ms stays quiet until 61000 ms, when the comparison 1000 > 1000 fails.
    if (it != m_lastLogged.constEnd() && it.value() > at - kLogEveryMs)
        return false;
    // Only a written line renews the time, so a name asked for without pause still gets its line
    // each minute. The table stops at 65 entries: the bounded names and the shared empty key.
    m_lastLogged.insert(key, at);
    return true;
}
