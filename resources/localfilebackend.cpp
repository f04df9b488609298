#include "localfilebackend.h"

#include "beneath.h"
#include "localresource.h"
#include "pathguard.h"

#include <QDir>
#include <QHash>
#include <QHostInfo>
#include <mutex>
#include <QStorageInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QMimeDatabase LocalFileBackend::m_db;
std::atomic<quint64> LocalFileBackend::s_folderReads{0};
std::atomic<quint64> LocalFileBackend::s_readmeLookups{0};

void LocalFileBackend::noteFolderRead()
{
    s_folderReads.fetch_add(1, std::memory_order_relaxed);
}

LocalFileBackend::DiskReads LocalFileBackend::diskReads()
{
    DiskReads reads;
    reads.folders = s_folderReads.load(std::memory_order_relaxed);
    reads.readmes = s_readmeLookups.load(std::memory_order_relaxed);
    return reads;
}

namespace {

// The device number of path or of its deepest existing folder.
bool deviceOf(const QString &path, quint64 *device)
{
    const int end = PathGuard::possibleEnd(path);
    QString probe = end > 0 || path.isEmpty() ? path.left(end) : QStringLiteral("/");
    struct stat st;
    while (!probe.isEmpty()) {
        if (::stat(QFile::encodeName(probe).constData(), &st) == 0) {
            *device = quint64(st.st_dev);
            return true;
        }
        const int slash = probe.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break;
        probe = slash == 0 ? QStringLiteral("/") : probe.left(slash);
        if (probe == QLatin1String("/") && ::stat("/", &st) == 0) {
            *device = quint64(st.st_dev);
            return true;
        }
    }
    return false;
}

// Every node computes its storage id; the volume's display name is looked up
// once per device, not once per node (a listing makes thousands of nodes).
QString storageIdOf(const QString &path)
{
    // Per device: its volume's name, and the id last made from it with the
    // host name of the time (a host may be renamed while the service runs).
    struct Volume
    {
        QByteArray displayName;
        QByteArray host;
        QString id;
    };
    static std::mutex mutex;
    static QHash<quint64, Volume> volumes;

    const QByteArray host = QHostInfo::localHostName().toUtf8();
    quint64 device = 0;
    if (path.startsWith(QLatin1Char(':')) || !deviceOf(path, &device))
        return QString::fromLatin1(host.toBase64());

    std::lock_guard<std::mutex> locker(mutex);
    auto it = volumes.find(device);
    if (it == volumes.end())
        it = volumes.insert(device, Volume{QStorageInfo(path).displayName().toUtf8(), QByteArray(), QString()});
    if (it->id.isEmpty() || it->host != host) {
        it->host = host;
        it->id = QString::fromLatin1((host + it->displayName).toBase64());
    }
    return it->id;
}

} // namespace

LocalFileBackend::LocalFileBackend(const QString &localPath, const QString &remotePath, QObject *parent)
    : IResourceBackend(parent)
    , m_file(localPath)
    , m_fileInfo(localPath)
    , m_remotePath(remotePath)
{
    m_storageID = storageIdOf(m_fileInfo.absoluteFilePath());

    QString name = m_remotePath;
    if (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    if (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    // The disk is asked only for a share's own folder.
    m_firstLevel = !name.isEmpty() && !name.contains(QLatin1Char('/')) && m_fileInfo.isDir();
}

LocalFileBackend::LocalFileBackend(const QString &localPath, const QString &remotePath, bool isDir)
    : IResourceBackend(nullptr)
    , m_file(localPath)
    , m_fileInfo(localPath)
    , m_remotePath(remotePath)
{
    QString name = m_remotePath;
    if (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    if (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    m_firstLevel = isDir && !name.isEmpty() && !name.contains(QLatin1Char('/'));
}

LocalFileBackend::~LocalFileBackend()
{
    if (isOpen())
        close();
}

bool LocalFileBackend::isSequential() const
{
    return false;
}

bool LocalFileBackend::open(QIODevice::OpenMode mode)
{
    if (!openFile(mode)) {
        m_handle = -1;
        return false;
    }
    // Unbuffered: a read-ahead copy in this device would put atEnd (the
    // file's) apart from what the reader has seen.
    QIODevice::open(mode | QIODevice::Unbuffered);
    // As QFile opens to append: at where the next byte goes.
    if ((mode & QIODevice::Append) && !seek(m_file.size())) {
        QIODevice::close();
        m_file.close();
        m_handle = -1;
        return false;
    }
    m_handle = CloudResource::m_Handle.fetchAndAddOrdered(1) + 1;
    return true;
}

// The file is reached beneath the share on the descriptor, and only a
// regular file is opened: a FIFO or device would block or mislead a reader.
bool LocalFileBackend::openFile(QIODevice::OpenMode mode)
{
    if (m_file.isOpen())
        return false;
    const QString path = m_fileInfo.absoluteFilePath();
    if (path.startsWith(QLatin1Char(':'))) {
        m_file.setFileName(path);
        return m_file.open(mode);
    }
    int flags = (mode & QIODevice::ReadWrite) == QIODevice::ReadWrite ? O_RDWR
                : (mode & QIODevice::WriteOnly)                      ? O_WRONLY
                                                                     : O_RDONLY;
    if (mode & QIODevice::WriteOnly) {
        if (!(mode & QIODevice::ExistingOnly))
            flags |= O_CREAT;
        if (mode & QIODevice::NewOnly)
            flags |= O_EXCL;
        if (mode & QIODevice::Append)
            flags |= O_APPEND;
        else if ((mode & QIODevice::Truncate) || !(mode & QIODevice::ReadOnly))
            flags |= O_TRUNC;
    }
    Beneath::Descriptor fd;
    if (flags == O_RDONLY) {
        fd = Beneath::openRegular(confinementFolder(), path);
    } else {
        // Refused before anything is truncated: the type is checked on a
        // descriptor that does not write.
        struct stat st;
        const Beneath::Descriptor probe = Beneath::open(confinementFolder(), path, O_PATH);
        if (probe.isValid() && (::fstat(probe.get(), &st) != 0 || !S_ISREG(st.st_mode)))
            return false;
        fd = Beneath::open(confinementFolder(), path, flags | O_NONBLOCK, 0666);
        if (fd.isValid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
            return false;
        const int status = fd.isValid() ? ::fcntl(fd.get(), F_GETFL) : -1;
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return false;
    }
    // Writes go to the disk at once: a full disk fails the write that hit
    // it, not a close nobody checks, and readers see what was written.
    const QIODevice::OpenMode fileMode = flags == O_RDONLY ? mode : mode | QIODevice::Unbuffered;
    if (!fd.isValid() || !m_file.open(fd.get(), fileMode, QFileDevice::AutoCloseHandle))
        return false;
    fd.release();
    return true;
}

QString LocalFileBackend::confinementFolder() const
{
    return m_root.isEmpty() ? QStringLiteral("/") : m_root;
}

void LocalFileBackend::close()
{
    if (!m_file.isOpen())
        return;
    m_handle = 0;
    CloudResource::m_Handle.fetchAndSubOrdered(1);
    m_file.close();
}

qint64 LocalFileBackend::size() const
{
    // A link out of the share has no size here: its target's is not told.
    if (m_fileInfo.isSymLink() && leadsOut())
        return 0;
    return m_fileInfo.size();
}

bool LocalFileBackend::leadsOut() const
{
    if (m_leadsOut < 0) {
        const QString path = m_fileInfo.absoluteFilePath();
        m_leadsOut = !m_root.isEmpty() && !path.startsWith(QLatin1Char(':'))
                     && !Beneath::open(m_root, path, O_PATH).isValid() && errno != ENOENT;
    }
    return m_leadsOut > 0;
}

bool LocalFileBackend::seek(qint64 pos)
{
    QIODevice::seek(pos);
    return m_file.seek(pos);
}

bool LocalFileBackend::atEnd() const
{
    return m_file.atEnd();
}

QByteArray LocalFileBackend::readFromPosition(qint64 pos, qint64 len)
{
    if (!m_file.isOpen() || pos < 0 || len <= 0 || !seek(pos))
        return QByteArray();
    // Never allocate more than the file can give (a range may ask for more).
    return read(qMin(len, qMax<qint64>(0, m_file.size() - pos)));
}

qint64 LocalFileBackend::bytesLeft() const
{
    return m_file.isOpen() ? m_file.size() - m_file.pos() : 0;
}

QString LocalFileBackend::storageID()
{
    return storageIdentity();
}

QString LocalFileBackend::storageIdentity() const
{
    std::call_once(m_storageOnce, [this] {
        if (m_storageID.isEmpty())
            m_storageID = storageIdOf(m_fileInfo.absoluteFilePath());
    });
    return m_storageID;
}

int LocalFileBackend::readDescriptor() const
{
    if (!m_file.isOpen() || !(m_file.openMode() & QIODevice::ReadOnly))
        return -1;
    return m_file.handle();
}

int LocalFileBackend::fileHandle()
{
    return m_handle;
}

void LocalFileBackend::setConfinementRoot(const QString &root)
{
    m_root = root;
    m_leadsOut = -1;
}

QString LocalFileBackend::confinementRoot() const
{
    return m_root;
}

bool LocalFileBackend::isConfined() const
{
    return PathGuard::resolvesInside(m_fileInfo.absoluteFilePath(), m_root);
}

QString LocalFileBackend::getFullPath() const
{
    return m_fileInfo.absoluteFilePath();
}

QString LocalFileBackend::fileName() const
{
    return m_fileInfo.fileName();
}

QString LocalFileBackend::childFilePath(const QString &name) const
{
    return m_fileInfo.absoluteFilePath() + QDir::separator() + name;
}

const QFileInfo &LocalFileBackend::fileInfo() const
{
    return m_fileInfo;
}

bool LocalFileBackend::openInside(const QString &path, QFile *file, bool followLast) const
{
    if (path.startsWith(QLatin1Char(':'))) {
        file->setFileName(path);
        return QFileInfo(path).isFile() && PathGuard::resolvesInside(path, m_root) && file->open(QIODevice::ReadOnly);
    }
    Beneath::Descriptor fd = Beneath::openRegular(confinementFolder(), path, nullptr, followLast);
    if (!fd.isValid() || !file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return false;
    fd.release();
    return true;
}

bool LocalFileBackend::statInside(const QString &path, bool followLast, struct stat *st) const
{
    // A compiled-in file has no entry to look at.
    if (path.startsWith(QLatin1Char(':')))
        return false;
    const QString root = confinementFolder();
    // The root itself has no entry in a folder above it.
    if (QDir::cleanPath(path) == QDir::cleanPath(root))
        return ::stat(QFile::encodeName(root).constData(), st) == 0;
    Beneath::Entry entry;
    return Beneath::locate(root, path, followLast, &entry) && Beneath::statEntry(entry, st);
}

QByteArray LocalFileBackend::versionInside(const QString &path, bool followLast) const
{
    struct stat st;
    if (!statInside(path, followLast, &st))
        return QByteArray();
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) + ':'
           + QByteArray::number(quint32(st.st_mode)) + ':' + QByteArray::number(qint64(st.st_size)) + ':'
           + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec))
           + ':' + QByteArray::number(qint64(st.st_ctim.tv_sec)) + '.'
           + QByteArray::number(qint64(st.st_ctim.tv_nsec));
}

bool LocalFileBackend::isSideFile(const QString &path) const
{
    if (path.startsWith(QLatin1Char(':')))
        return QFileInfo(path).isFile() && PathGuard::resolvesInside(path, m_root);
    Beneath::Entry entry;
    struct stat st;
    return Beneath::locate(confinementFolder(), path, false, &entry) && Beneath::statEntry(entry, &st)
           && S_ISREG(st.st_mode);
}

qint64 LocalFileBackend::readData(char *data, qint64 maxSize)
{
    return m_file.read(data, maxSize);
}

qint64 LocalFileBackend::writeData(const char *data, qint64 len)
{
    return m_file.write(data, len);
}
