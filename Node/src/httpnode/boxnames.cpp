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

} // namespace

const QString BoxNames::kSettingKey = QStringLiteral("FileNode/hostNames");

BoxNames::BoxNames(const QStringList &ownNames)
    : m_ownNames([&ownNames] {
        QStringList names;
        for (const QString &name : ownNames) {
            const QString normal = normalName(name);
            if (!normal.isEmpty())
                names.append(normal);
        }
        return names;
    }())
{
    m_clock.start();
}

BoxNames *BoxNames::fromSettings(QSettings *settings)
{
    // An INI file's value with commas reads as a list already.
    const QVariant value = settings->value(kSettingKey);
    const QStringList names = value.type() == QVariant::StringList ? value.toStringList()
                                                                   : value.toString().split(QLatin1Char(','));
    return new BoxNames(names);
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
        const QByteArray rest = value.mid(close + 1);
        if (!rest.isEmpty() && !(rest.startsWith(':') && isPort(rest.mid(1))))
            return QString();
        const QHostAddress address(QString::fromLatin1(value.mid(1, close - 1)));
        if (address.protocol() != QAbstractSocket::IPv6Protocol)
            return QString();
        *valid = true;
        return address.toString();
    }
    const int colon = value.lastIndexOf(':');
    if (colon >= 0) {
        if (!isPort(value.mid(colon + 1)))
            return QString();
        host = value.left(colon);
    }
    if (host.contains(':') || host.contains('[') || host.contains(']'))
        return QString();
    *valid = true;
    return normalName(QString::fromUtf8(host));
}

bool BoxNames::isOwnName(const QString &host) const
{
    const QString name = normalName(host);
    if (!name.contains(QLatin1Char('.')))
        return true; // "localhost", the host name, any other name of the local network
    QHostAddress address;
    if (address.setAddress(name))
        return true;
    for (const QString &suffix : kPrivateSuffixes) {
        if (name.endsWith(suffix))
            return true;
    }
    if (m_ownNames.contains(name))
        return true;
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
    const QString shown = valid ? name : QString::fromLatin1(hostHeader.left(kMostShownBytes));
    if (shouldLog(shown))
        qWarning().noquote() << door << "for a name not the box's refused:" << shown;
    return false;
}

bool BoxNames::shouldLog(const QString &name)
{
    QMutexLocker locker(&m_mutex);
    const qint64 at = m_clock.elapsed();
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
    if (it != m_lastLogged.constEnd() && it.value() > at - kLogEveryMs)
        return false;
    m_lastLogged.insert(key, at);
    return true;
}
