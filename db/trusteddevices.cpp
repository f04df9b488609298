#include "trusteddevices.h"

#include "privatefiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QRandomGenerator>

namespace {

using Locker = std::lock_guard<std::mutex>;

constexpr int kCookieWords = 8; // 32-bit words: 256 bits
constexpr qint64 kLargestFile = 64 * 1024;
constexpr int kHashLength = 64;

} // namespace

const QString TrustedDevices::kFileName = QStringLiteral("devices.trusted");
const QString TrustedDevices::kCookieName = QStringLiteral("vantrel_device");

TrustedDevices::TrustedDevices(const QString &path)
    : m_path(path)
{
    Locker locker(m_mutex);
    load();
}

void TrustedDevices::setClock(Clock clock)
{
    Locker locker(m_mutex);
    m_clock = std::move(clock);
}

qint64 TrustedDevices::now() const
{
    return m_clock ? m_clock() : QDateTime::currentSecsSinceEpoch();
}

QString TrustedDevices::hashOf(const QString &cookieValue)
{
    return QString::fromLatin1(QCryptographicHash::hash(cookieValue.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void TrustedDevices::load()
{
    QFile file(m_path);
    if (m_path.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kLargestFile)
        return;
    // "<hash> <expiry>" a line; anything else is no record of ours.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        bool ok = false;
        const qint64 expiry = fields.value(1).toLongLong(&ok);
        if (fields.size() == 2 && ok && fields.first().size() == kHashLength && m_expiries.size() < kMostDevices)
            m_expiries.insert(QString::fromLatin1(fields.first()), expiry);
    }
}

void TrustedDevices::dropExpired(qint64 at)
{
    for (auto it = m_expiries.begin(); it != m_expiries.end();) {
        if (it.value() <= at)
            it = m_expiries.erase(it);
        else
            ++it;
    }
}

bool TrustedDevices::save() const
{
    if (m_path.isEmpty())
        return true;
    QByteArray bytes;
    for (auto it = m_expiries.constBegin(); it != m_expiries.constEnd(); ++it)
        bytes += it.key().toLatin1() + ' ' + QByteArray::number(it.value()) + '\n';
    if (PrivateFiles::writeFile(m_path, bytes))
        return true;
    qWarning() << "Can not write" << m_path;
    return false;
}

QString TrustedDevices::add()
{
    quint32 words[kCookieWords];
    QRandomGenerator::system()->fillRange(words);
    const QString value = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
    // Written under the lock: the file follows the changes in their order.
    Locker locker(m_mutex);
    const qint64 at = now();
    dropExpired(at);
    if (m_expiries.size() >= kMostDevices) {
        // Every cookie lives as long: the one that expires first is the oldest.
        auto oldest = m_expiries.begin();
        for (auto it = m_expiries.begin(); it != m_expiries.end(); ++it) {
            if (it.value() < oldest.value())
                oldest = it;
        }
        m_expiries.erase(oldest);
    }
    m_expiries.insert(hashOf(value), at + kLifetimeSeconds);
    save();
    return value;
}

QString TrustedDevices::recordOf(const QString &cookieValue)
{
    if (cookieValue.isEmpty())
        return QString();
    const QString hash = hashOf(cookieValue);
    Locker locker(m_mutex);
    const auto it = m_expiries.constFind(hash);
    return it != m_expiries.constEnd() && it.value() > now() ? hash : QString();
}

void TrustedDevices::clear()
{
    Locker locker(m_mutex);
    if (m_expiries.isEmpty() && (m_path.isEmpty() || !QFile::exists(m_path)))
        return;
    m_expiries.clear();
    save();
}

int TrustedDevices::count()
{
    Locker locker(m_mutex);
    return m_expiries.size();
}
