#include "iconcache.h"

#include <QDebug>
#include <QDir>
#include <QFile>

IconCache *IconCache::_instance = nullptr;

namespace {

const QString kContentType = QStringLiteral("image/png");

// One-pass arg() throughout: a "%1" inside a type or path is not a marker.
QString keyFor(const QString &mimeType, bool isFolder, bool open, int size)
{
    if (isFolder)
        return QStringLiteral("%1_open-%2_%3")
            .arg(mimeType, open ? QStringLiteral("1") : QStringLiteral("0"), QString::number(size));
    return QStringLiteral("%1_%2").arg(mimeType, QString::number(size));
}

bool acceptedSize(int size)
{
    return size > 0 && size <= IconCache::kMaxIconSize;
}

// The type, with "/" made "-", becomes a file name in the size folder;
// nothing in it may let that name reach outside the folder.
bool acceptedMimeType(const QString &mimeType)
{
    return mimeType.size() <= IconCache::kMaxMimeTypeLength && !mimeType.contains(QLatin1String(".."))
        && !mimeType.contains(QChar(0)) && !mimeType.contains(QLatin1Char('\\'));
}

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

IconCache *IconCache::Instance()
{
    static std::once_flag created;
    std::call_once(created, [] { _instance = new IconCache(); });
    return _instance;
}

IconCache::IconCache(QObject *parent)
    : QObject(parent)
{
}

void IconCache::setIconDirPath(const QString &path)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (path == m_iconDirPath)
        return;
    m_iconDirPath = path;
    m_icons.clear();
}

QString IconCache::iconDirPath() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_iconDirPath;
}

CloudIcon IconCache::getIconFor(QString mimeType, bool isFolder, bool open, int size)
{
    if (!acceptedSize(size) || !acceptedMimeType(mimeType))
        return CloudIcon();
    const QString key = keyFor(mimeType, isFolder, open, size);
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        const auto found = m_icons.constFind(key);
        if (found != m_icons.cend())
            return *found;
    }
    // The icon read is handed out itself: another thread may clear the
    // table before this one could look it up again.
    const QString dir = iconDirPath();
    const CloudIcon icon = readIcon(dir, mimeType, isFolder, open, size);
    if (icon.isValid())
        store(dir, key, icon);
    return icon;
}

bool IconCache::loadIcon(QString mimeType, bool isFolder, bool open, int size, QString key)
{
    if (!acceptedSize(size) || !acceptedMimeType(mimeType))
        return false;
    const QString dir = iconDirPath();
    const CloudIcon icon = readIcon(dir, mimeType, isFolder, open, size);
    if (!icon.isValid())
        return false;
    store(dir, key, icon);
    return true;
}

int IconCache::size() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    int total = 0;
    for (auto it = m_icons.cbegin(); it != m_icons.cend(); ++it)
        total += it->bytes().size();
    return total;
}

// Reads without the lock; an empty file counts as unreadable, since an icon
// without bytes is invalid and never stored.
CloudIcon IconCache::readIcon(const QString &dir, const QString &mimeType, bool isFolder, bool open, int size)
{
    // An unset path would make the icon files absolute paths from the root.
    if (dir.isEmpty() || !QDir(dir).exists())
        return CloudIcon();

    const QString typeName = QString(mimeType).replace(QLatin1Char('/'), QLatin1Char('-'));
    const QString sizeName = QString::number(size);
    QByteArray bytes = readWhole(QStringLiteral("%1/%2/%3.png").arg(dir, sizeName, typeName));
    if (bytes.isEmpty()) {
        QString fallback;
        if (!isFolder)
            fallback = QStringLiteral("%1/%2/application-blank.png").arg(dir, sizeName);
        else if (!open)
            fallback = QStringLiteral("%1/%2/folder.png").arg(dir, sizeName);
        else
            fallback = QStringLiteral("%1/%2/folder-open.png").arg(dir, sizeName);
        bytes = readWhole(fallback);
        if (bytes.isEmpty()) {
            qWarning() << "Can not load icon" << fallback;
            return CloudIcon();
        }
    }
    return CloudIcon(bytes, kContentType);
}

// Not when the directory changed during the read: the icon is from the old one.
void IconCache::store(const QString &dir, const QString &key, const CloudIcon &icon)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (dir != m_iconDirPath)
        return;
    if (m_icons.size() >= kMaxIcons && !m_icons.contains(key))
        m_icons.clear();
    m_icons.insert(key, icon);
}
