/*
 * Gives browsers random device cookies and recognises them later by their SHA-256 hash. The
 * constructor reads the stored records through load; add and clear change m_expiries and then
 * rewrite the file through save, while recordOf only looks a hash up. One mutex covers the table,
 * the clock and the file.
 */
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
// A larger file is ignored as a whole. A full table stays far below this: 256 lines of 64 + 1 + 10
// + 1 bytes make 19,456.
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
    // Call with the lock held, as setClock may replace m_clock. During load no clock is set yet,
    // so the system time applies.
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
        // value(1) is empty for a line without a second field, such as the one after the last
        // newline; ok is then false and the line is skipped.
        const qint64 expiry = fields.value(1).toLongLong(&ok);
        if (fields.size() == 2 && ok && fields.first().size() == kHashLength)
            m_expiries.insert(QString::fromLatin1(fields.first()), expiry, now());
    }
}

bool TrustedDevices::save() const
{
    if (m_path.isEmpty())
        return true;
    QByteArray bytes;
    const QHash<QString, qint64> &all = m_expiries.all();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it)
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
    // Every cookie lives as long: the one that expires first is the oldest.
    m_expiries.dropExpired(at);
    m_expiries.insert(hashOf(value), at + kLifetimeSeconds, at);
    // A failed write is only logged: the cookie is still good until the process ends.
    save();
    return value;
}

QString TrustedDevices::recordOf(const QString &cookieValue)
{
    if (cookieValue.isEmpty())
        return QString();
    const QString hash = hashOf(cookieValue);
    Locker locker(m_mutex);
    return m_expiries.contains(hash, now()) ? hash : QString();
}

void TrustedDevices::clear()
{
    Locker locker(m_mutex);
    // A file may remain while the table is empty, for instance when all its records had expired on
    // loading; it is then still overwritten with nothing.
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
