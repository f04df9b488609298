#include "localfilebackend.h"

#include "beneath.h"
#include "boundedtable.h"
#include "cloudresource.h"
#include "localdb.h"
#include "localresource.h"
#include "mimenames.h"
#include "diskentry.h"
#include "filesuffixes.h"
#include "pathguard.h"

#include <QDir>
#include <QHash>
#include <QHostInfo>
#include <mutex>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

QMimeDatabase LocalFileBackend::m_db;

namespace {

const QString kFolderReadme = QStringLiteral("Readme.md");
const QString kFolderCover = QStringLiteral("folder.jpg");
const QString kLinkType = QStringLiteral("inode/symlink");
const QString kReadmeSuffix = QStringLiteral(".Readme.md");
const QString kCoverSuffix = QStringLiteral(".cover.jpg");
constexpr qint64 kSideFileLimit = 64 * 1024;
constexpr int kRecordSlots = 32;
constexpr int kDescriptionLines = 3;

using VolumeFigures = LocalFileBackend::VolumeFigures;

VolumeFigures volumeFiguresOf(const QString &path)
{
    const QStorageInfo storage(path);
    return VolumeFigures{storage.blockSize(), storage.bytesAvailable(), storage.bytesFree(), storage.bytesTotal()};
}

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


QString sidePathOfFile(const QFileInfo &info, const QString &suffix)
{
    return info.absolutePath() + QLatin1Char('/') + info.baseName() + suffix;
}

// The readme and cover of an item whose kind is known: naming them looks at
// nothing on disk.
QString readMePathOf(const QFileInfo &info, bool isDir)
{
    if (FileSuffixes::isMarkdown(info.fileName()))
        return info.absoluteFilePath();
    if (isDir)
        return info.absoluteFilePath() + QLatin1Char('/') + kFolderReadme;
    return sidePathOfFile(info, kReadmeSuffix);
}

QString coverPathOf(const QFileInfo &info, bool isDir)
{
    if (FileSuffixes::isImage(info.fileName()))
        return info.absoluteFilePath();
    if (isDir)
        return info.absoluteFilePath() + QLatin1Char('/') + kFolderCover;
    return sidePathOfFile(info, kCoverSuffix);
}

// At most kSideFileLimit bytes of an open regular file, and whether it holds
// more; size is what fstat told, so a small file takes one read.
bool readHead(int fd, qint64 size, QByteArray *head, bool *more)
{
    // One byte past what fstat told shows whether the file goes on.
    QByteArray bytes(int(qBound<qint64>(0, size, kSideFileLimit) + 1), Qt::Uninitialized);
    qint64 got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += n;
        if (got >= size)
            break;
    }
    *more = got > kSideFileLimit;
    bytes.truncate(int(qMin(got, kSideFileLimit)));
    *head = bytes;
    return true;
}

qint64 msecsOf(const struct statx_timestamp &stamp)
{
    return qint64(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1000000;
}

QDateTime timeOf(const struct statx_timestamp &stamp)
{
    return QDateTime::fromMSecsSinceEpoch(msecsOf(stamp));
}

// The same, taking a time already made for the same millisecond: each
// conversion to local time waits on the C library's lock, and an entry's
// times are often one and the same.
QDateTime timeOf(const struct statx_timestamp &stamp, const QDateTime &known, qint64 knownMsecs)
{
    const qint64 msecs = msecsOf(stamp);
    return msecs == knownMsecs ? known : QDateTime::fromMSecsSinceEpoch(msecs);
}

// Takes one readme's first lines the way a folder's title and description
// are taken from it; head holds at most kSideFileLimit bytes of it, more
// tells whether the file goes on.
void readReadme(const QByteArray &head, bool more, ItemAttributes &attributes)
{
    // Lines as QIODevice::readLine gives them, newline kept.
    struct
    {
        const QByteArray &bytes;
        int pos = 0;
        bool atEnd() const { return pos >= bytes.size(); }
        QByteArray readLine()
        {
            const int newline = bytes.indexOf('\n', pos);
            const int end = newline < 0 ? bytes.size() : newline + 1;
            const QByteArray line = bytes.mid(pos, end - pos);
            pos = end;
            return line;
        }
    } buffer{head};
    auto atEnd = [&buffer, more] { return buffer.atEnd() && !more; };

    const QByteArray first = buffer.readLine();
    if (!first.isEmpty()) {
        attributes.title = QString::fromUtf8(first).trimmed();
        attributes.customTitle = true;
    }

    QByteArray description;
    const QByteArray second = buffer.readLine();
    const QString secondText = QString::fromUtf8(second).trimmed();
    if (!secondText.startsWith(QLatin1String("==")) && !secondText.startsWith(QLatin1String("--")))
        description.append(second);

    int lastStart = -1;
    int lastLength = 0;
    for (int pass = 0; pass < kDescriptionLines; ++pass) {
        if (atEnd())
            break;
        const QByteArray line = buffer.readLine();
        const QString text = QString::fromUtf8(line).trimmed();
        if (text.isEmpty())
            continue;
        if (text.startsWith(QLatin1String("==")) || text.startsWith(QLatin1String("--"))) {
            // An underline makes the line before it a heading, not description.
            if (lastStart >= 0)
                description.remove(lastStart, lastLength);
            break;
        }
        if (text.startsWith(QLatin1Char('#')))
            break;
        lastStart = description.size();
        lastLength = line.size();
        description.append(line);
    }

    if (description.isEmpty())
        return;
    attributes.description = QString::fromUtf8(description).trimmed();
    attributes.longDescr = !atEnd();
    attributes.customDescr = true;
}

QDateTime createdOf(const QFileInfo &info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.metadataChangeTime();
}

// As createdOf, from a description: a birth time of zero counts as none.
QDateTime createdOf(const struct statx &st, const QDateTime &modified)
{
    const bool born = (st.stx_mask & STATX_BTIME) && (st.stx_btime.tv_sec != 0 || st.stx_btime.tv_nsec >= 1000000);
    return timeOf(born ? st.stx_btime : st.stx_ctime, modified, msecsOf(st.stx_mtime));
}

// What the mount of a listed folder says about access to its entries.
struct MountAccess
{
    bool known = false;
    bool readOnly = false;
    bool noExec = false;
};

MountAccess mountAccessOf(int folder)
{
    MountAccess mount;
    struct statvfs figures;
    if (::fstatvfs(folder, &figures) != 0)
        return mount;
    mount.known = true;
    mount.readOnly = figures.f_flag & ST_RDONLY;
    mount.noExec = figures.f_flag & ST_NOEXEC;
    return mount;
}

// Root with the override of file permissions, as the box runs the service,
// outside any user namespace: access(2) then answers from the mode, the
// mount and the immutable flag alone. Asked once.
bool overridesPermissions()
{
    static const bool overrides = [] {
        if (::getuid() != 0 || ::geteuid() != 0)
            return false;
        QFile map(QStringLiteral("/proc/self/uid_map"));
        if (!map.open(QIODevice::ReadOnly) || map.readAll().simplified() != "0 0 4294967295")
            return false;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return false;
        return (data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].permitted & CAP_TO_MASK(CAP_DAC_OVERRIDE)) != 0;
    }();
    return overrides;
}

// Whether the service may read, write and run an entry, as access(2) tells
// for its path. Read and write are asked at once, as both mostly hold; with
// no execute bit at all nobody, not even root, may run a file. Where the
// answer follows from the description and the folder's mount, nothing is
// asked: a mount point below the folder has a mount of its own.
void accessOf(int folder, const char *name, const struct statx &st, const MountAccess &mount, bool *readable,
              bool *writable, bool *executable)
{
    const bool described = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
                           && (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE)
                           && !(st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (mount.known && described && overridesPermissions()) {
        *readable = true;
        *writable = !mount.readOnly && !(st.stx_attributes & STATX_ATTR_IMMUTABLE);
        *executable = S_ISDIR(st.stx_mode) || ((st.stx_mode & 0111) && !mount.noExec);
        return;
    }
    if (::faccessat(folder, name, R_OK | W_OK, 0) == 0) {
        *readable = true;
        *writable = true;
    } else {
        *readable = ::faccessat(folder, name, R_OK, 0) == 0;
        *writable = ::faccessat(folder, name, W_OK, 0) == 0;
    }
    *executable = (S_ISDIR(st.stx_mode) || (st.stx_mode & 0111)) && ::faccessat(folder, name, X_OK, 0) == 0;
}

// As QFileInfo's isReadable, isWritable and isExecutable, in fewer looks:
// readable and writable are usually both, and a file without an execute
// bit is executable for nobody, not even root.
void accessOf(const QFileInfo &info, bool *readable, bool *writable, bool *executable)
{
    // The compiled-in files are Qt's to describe.
    if (info.absoluteFilePath().startsWith(QLatin1Char(':'))) {
        *readable = info.isReadable();
        *writable = info.isWritable();
        *executable = info.isExecutable();
        return;
    }
    const QByteArray path = QFile::encodeName(info.absoluteFilePath());
    if (::access(path.constData(), R_OK | W_OK) == 0) {
        *readable = true;
        *writable = true;
    } else {
        *readable = ::access(path.constData(), R_OK) == 0;
        *writable = ::access(path.constData(), W_OK) == 0;
    }
    // One bit at a time: these come from the description already read, while
    // permissions() would ask the system for the user's too.
    const bool anyExecute =
        info.permission(QFile::ExeOwner) || info.permission(QFile::ExeGroup) || info.permission(QFile::ExeOther);
    *executable = (info.isDir() || anyExecute) && ::access(path.constData(), X_OK) == 0;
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

bool LocalFileBackend::RefreshInfo(CloudResource *node)
{
    m_fileInfo.refresh();
    m_leadsOut = -1;
    // A file of ours makes its custom attributes when they are asked for:
    // a download never needs them, and they take a look at side files.
    auto *local = dynamic_cast<LocalResource *>(node);
    if (local && m_fileInfo.isFile() && !m_fileInfo.isSymLink() && !leadsOut()) {
        local->loadRecordAttributesLater(ownRecordAttributesLater());
    } else if (node) {
        node->LoadData(ownRecord());
    }
    return false;
}

// A path that leads out of the share through a link describes the link, or
// nothing: never the file or folder outside.
ResourceData LocalFileBackend::ownRecord() const
{
    const QString path = m_fileInfo.absoluteFilePath();
    if (!leadsOut())
        return genData(m_fileInfo);
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        return linkRecord(m_fileInfo.fileName(), st);
    ResourceData record;
    record.insert(keyString<ResourceKey::Exists>(), false);
    record.insert(keyString<ResourceKey::ParentExists>(), m_fileInfo.absoluteDir().exists());
    record.insert(keyString<ResourceKey::StorageID>(), storageIdentity());
    return record;
}

// A link shown as a link: none of its target's size, type or entries.
ResourceData LocalFileBackend::linkRecord(const QString &name, const struct stat &st) const
{
    ResourceData record;
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
    record.insert(keyString<ResourceKey::Size>(), qlonglong(0));
    record.insert(keyString<ResourceKey::LastModDate>(), modified);
    record.insert(keyString<ResourceKey::CreatedDate>(), QDateTime::fromSecsSinceEpoch(st.st_ctim.tv_sec));
    record.insert(keyString<ResourceKey::LastReadDate>(), QDateTime::fromSecsSinceEpoch(st.st_atim.tv_sec));
    record.insert(keyString<ResourceKey::ContentType>(), kLinkType);
    record.insert(keyString<ResourceKey::Exists>(), true);
    record.insert(keyString<ResourceKey::IsReadable>(), false);
    record.insert(keyString<ResourceKey::IsWritable>(), false);
    record.insert(keyString<ResourceKey::ParentExists>(), true);
    record.insert(keyString<ResourceKey::IsDir>(), false);
    record.insert(keyString<ResourceKey::IsFile>(), false);
    record.insert(keyString<ResourceKey::IsExecutable>(), false);
    record.insert(keyString<ResourceKey::NLink>(), 1);
    record.insert(keyString<ResourceKey::StorageID>(), storageIdentity());
    QVariantHash attributes;
    attributes.insert(keyString<CustomAttribute::CustomTitle>(), false);
    attributes.insert(keyString<CustomAttribute::CustomDescr>(), false);
    attributes.insert(keyString<CustomAttribute::LongDescr>(), false);
    attributes.insert(keyString<CustomAttribute::Title>(), name);
    attributes.insert(keyString<CustomAttribute::Description>(), kLinkType);
    attributes.insert(keyString<CustomAttribute::Preview>(), false);
    attributes.insert(keyString<CustomAttribute::Cover>(), false);
    record.insert(keyString<ResourceKey::CustomAttributes>(), attributes);
    return record;
}

bool LocalFileBackend::RefreshAllInfo(CloudResource *node)
{
    RefreshInfo(node);
    if (node && m_fileInfo.isDir())
        node->LoadEntryData(getEntryData());
    return false;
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

bool LocalFileBackend::RefreshAttributes(CloudResource *node)
{
    if (node) {
        ResourceData record;
        record.insert(keyString<ResourceKey::CustomAttributes>(), genCustomAttributes(m_fileInfo, -1));
        node->LoadData(record);
    }
    return true;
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

// What a record tells of an item, read once from a QFileInfo or from one
// description relative to the listed folder.
struct LocalFileBackend::ItemFacts
{
    bool exists = false;
    bool parentExists = false;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    bool isDir = false;
    bool isFile = false;
    // The backend's own item rather than an entry of its folder.
    bool own = false;
    qint64 size = 0;
    QDateTime modified;
    QDateTime created;
    QDateTime read;
};

// The folder a listing reads, held open beneath the share, and its names:
// its entries and their side files are reached relative to it, never again
// by a walk from the share.
struct LocalFileBackend::ListedFolder
{
    Beneath::Descriptor fd;
    // The names of the folder that may be side files of a file in it.
    QSet<QByteArray> sideNames;
    MountAccess mount;
    // The size of the regular file being described, -1 for anything else,
    // and its description.
    mutable qint64 entrySize = -1;
    mutable const struct statx *entryStat = nullptr;
};

namespace {

// Published items are few; a table past this many is asked per entry.
constexpr int kMaxListedLinkKeys = 100000;

LocalFileBackend::VolumeFigures listingFigures(bool firstLevel, const QString &folder)
{
    return firstLevel ? volumeFiguresOf(folder) : LocalFileBackend::VolumeFigures();
}

// Where a side file of a listed entry would lie: the listed folder, or the
// entry's own when it is a folder (opened without following a link), and
// its name; false when there is none. An item that is its own side file (a
// readme, a picture) names itself.
struct SidePlace
{
    int folder = -1;
    Beneath::Descriptor inside;
    QByteArray name;
};

bool sidePlaceOf(const LocalFileBackend::ListedFolder &listed, const QFileInfo &info, bool isDir, bool ownSide,
                 const QString &folderSide, const QString &fileSuffix, SidePlace *place)
{
    if (ownSide) {
        place->folder = listed.fd.get();
        place->name = QFile::encodeName(info.fileName());
        return true;
    }
    if (isDir) {
        place->inside.reset(::openat(listed.fd.get(), QFile::encodeName(info.fileName()).constData(),
                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        place->folder = place->inside.get();
        place->name = QFile::encodeName(folderSide);
        return place->inside.isValid();
    }
    // Most folders hold no side file of a file at all.
    if (listed.sideNames.isEmpty())
        return false;
    place->folder = listed.fd.get();
    place->name = QFile::encodeName(info.baseName() + fileSuffix);
    return listed.sideNames.contains(place->name);
}

bool listedReadme(const LocalFileBackend::ListedFolder &listed, const QFileInfo &info, bool isDir, QByteArray *head,
                  bool *more)
{
    SidePlace place;
    const bool own = FileSuffixes::isMarkdown(info.fileName());
    if (!sidePlaceOf(listed, info, isDir, own, kFolderReadme, kReadmeSuffix, &place))
        return false;
    if (own && listed.entrySize == 0) {
        // An empty file is its own empty readme: nothing to open.
        head->clear();
        *more = false;
        return true;
    }
    const Beneath::Descriptor fd(
        ::openat(place.folder, place.name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // The listing has just described the entry itself as a regular file; the
    // open follows no link and waits for nothing, so no second look.
    if (own && listed.entrySize > 0)
        return fd.isValid() && readHead(fd.get(), listed.entrySize, head, more);
    struct stat st;
    return fd.isValid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)
           && readHead(fd.get(), qint64(st.st_size), head, more);
}

// What the first lines of a file that is its own readme (a text or
// markdown file) make of its title and description, by the file's version:
// a listing reads each such file once, not on every listing, while it
// stays as it is.
struct ReadmeTexts
{
    QString title;
    QString description;
    bool customTitle = false;
    bool customDescr = false;
    bool longDescr = false;
};

// A few hundred bytes each, texts of at most kMaxKeptText characters (a
// longer one is read on every listing): a few folders of thousands of
// files within a few MiB.
constexpr int kMaxReadmeTexts = 16384;
constexpr int kMaxKeptText = 200;

BoundedTable<ReadmeTexts> &ownReadmes()
{
    static BoundedTable<ReadmeTexts> readmes(kMaxReadmeTexts);
    return readmes;
}

// Device, inode, size and the times to the nanosecond: a file rewritten or
// replaced is another version.
QByteArray versionOf(const struct statx &st)
{
    const qint64 fields[] = {qint64(st.stx_dev_major), qint64(st.stx_dev_minor), qint64(st.stx_ino),
                             qint64(st.stx_size), qint64(st.stx_mtime.tv_sec), qint64(st.stx_mtime.tv_nsec),
                             qint64(st.stx_ctime.tv_sec), qint64(st.stx_ctime.tv_nsec)};
    return QByteArray(reinterpret_cast<const char *>(fields), int(sizeof fields));
}

bool listedCover(const LocalFileBackend::ListedFolder &listed, const QFileInfo &info, bool isDir)
{
    SidePlace place;
    struct stat st;
    return sidePlaceOf(listed, info, isDir, FileSuffixes::isImage(info.fileName()), kFolderCover, kCoverSuffix, &place)
           && ::fstatat(place.folder, place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// As contentTypeOf with a root: only the entry itself is looked into, and
// only when it is a regular file and its name leaves the type open.
QString listedContentType(const LocalFileBackend::ListedFolder &listed, const QByteArray &name, const QFileInfo &info,
                          bool isDir)
{
    if (isDir)
        return QStringLiteral("folder");
    const QStringList byName = MimeNames::typesForName(info.fileName());
    if (byName.size() == 1)
        return byName.first();
    Beneath::Descriptor fd(::openat(listed.fd.get(), name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    QFile file;
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return LocalFileBackend::m_db.mimeTypeForFile(info.absoluteFilePath(), QMimeDatabase::MatchExtension).name();
    fd.release();
    return LocalFileBackend::m_db.mimeTypeForFileNameAndData(info.fileName(), &file).name();
}

} // namespace

EntryData LocalFileBackend::getEntryData()
{
    EntryData entries;
    walkEntries([&entries](const QString &name, ResourceData &&record) {
        entries.insert(name, std::move(record));
        return true;
    }, [&entries](int count) { entries.reserve(qMax(1, count)); });
    return entries;
}

// What a walk of one folder shares between its entries.
struct LocalFileBackend::FolderWalk
{
    ListedFolder listed;
    VolumeFigures figures;
    QSet<qint64> publishedKeys;
    const QSet<qint64> *keys = nullptr;
};

bool LocalFileBackend::walkEntries(const std::function<bool(const QString &, ResourceData &&)> &take,
                                   const std::function<void(int)> &counted)
{
    FolderWalk walk;
    return walkFolder(
        walk,
        [this, &walk, &take](const QString &name, const QFileInfo &info, const QString &contentType,
                             const struct statx &st, ItemFacts &facts) {
            facts.modified = timeOf(st.stx_mtime);
            facts.created = createdOf(st, facts.modified);
            facts.read = timeOf(st.stx_atime, facts.modified, msecsOf(st.stx_mtime));
            return take(name, itemRecord(info, facts, contentType, walk.figures, &walk.listed, walk.keys));
        },
        take, counted);
}

bool LocalFileBackend::walkListing(const std::function<bool(const QString &, ListedItem &&)> &take,
                                   const std::function<bool(const QString &, ResourceData &&)> &other)
{
    FolderWalk walk;
    return walkFolder(
        walk,
        [this, &walk, &take](const QString &name, const QFileInfo &info, const QString &contentType,
                             const struct statx &st, ItemFacts &facts) {
            // No dates made: the list shows one, written from the number.
            ListedItem item = describe(info, facts, contentType, &walk.listed, walk.keys);
            item.dated = true;
            item.modified = msecsOf(st.stx_mtime);
            return take(name, std::move(item));
        },
        other, {});
}

bool LocalFileBackend::walkFolder(FolderWalk &walk, const PlainEntry &plain,
                                  const std::function<bool(const QString &, ResourceData &&)> &other,
                                  const std::function<void(int)> &counted)
{
    if (!m_fileInfo.isDir())
        return true;
    const QString folder = m_fileInfo.absoluteFilePath();
    const bool resources = folder.startsWith(QLatin1Char(':'));
    ListedFolder &listed = walk.listed;
    QList<QByteArray> names;
    if (resources) {
        if (!isConfined())
            return true;
        for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Readable | QDir::NoDotAndDotDot))
            names.append(QFile::encodeName(name));
    } else {
        // The names come from the folder that was opened beneath the share,
        // whatever its path leads to by now; so do the entries.
        listed.fd = Beneath::open(confinementFolder(), folder, O_RDONLY | O_DIRECTORY);
        if (!listed.fd.isValid() || !DiskEntry::names(listed.fd.get(), &names))
            return true;
        static const QByteArray readme = QFile::encodeName(kReadmeSuffix);
        static const QByteArray cover = QFile::encodeName(kCoverSuffix);
        for (const QByteArray &name : qAsConst(names)) {
            if (name.endsWith(readme) || name.endsWith(cover))
                listed.sideNames.insert(name);
        }
        listed.mount = mountAccessOf(listed.fd.get());
    }
    if (counted)
        counted(names.size());
    // Every record of a first-level listing carries the same volume figures.
    walk.figures = listingFigures(m_firstLevel, folder);
    // One look at the published items instead of one query per entry.
    LocalDB *db = LocalDB::instance();
    const bool keysKnown = db->dbOpen && db->publishedKeys(&walk.publishedKeys, kMaxListedLinkKeys);
    walk.keys = keysKnown ? &walk.publishedKeys : nullptr;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (const QByteArray &encodedName : qAsConst(names)) {
        // Hidden entries are not listed.
        if (encodedName.startsWith('.'))
            continue;
        const QString name = QFile::decodeName(encodedName);
        const QString path = prefix + name;
        if (!resources) {
            struct statx st;
            ItemFacts facts;
            const Listed kind = listedFacts(listed, encodedName, &st, &facts);
            if (kind == Listed::Hidden)
                continue;
            if (kind == Listed::Plain) {
                const QFileInfo info(path);
                listed.entrySize = facts.isFile ? facts.size : -1;
                listed.entryStat = facts.isFile ? &st : nullptr;
                const bool more = plain(name, info, listedContentType(listed, encodedName, info, facts.isDir), st, facts);
                listed.entrySize = -1;
                listed.entryStat = nullptr;
                if (!more)
                    return false;
                continue;
            }
        }
        const QFileInfo entry(path);
        if (entry.isSymLink() && !resources && !Beneath::open(confinementFolder(), path, O_PATH).isValid()) {
            struct stat st;
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode)
                && !other(name, linkRecord(name, st)))
                return false;
            continue;
        }
        if (!entry.isReadable())
            continue;
        if (!other(name, genRecord(entry, walk.figures, walk.keys)))
            return false;
    }
    return true;
}

// A file or folder (not a link, FIFO or device) of the listed folder, from
// one description of it: General leaves the entry to the general path,
// Hidden means it is not listed (gone, or not readable).
LocalFileBackend::Listed LocalFileBackend::listedFacts(const ListedFolder &folder, const QByteArray &encoded,
                                                       struct statx *st, ItemFacts *facts) const
{
    if (::statx(folder.fd.get(), encoded.constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_BTIME, st) != 0)
        return errno == ENOENT ? Listed::General : Listed::Hidden;
    if (!S_ISREG(st->stx_mode) && !S_ISDIR(st->stx_mode))
        return Listed::General;
    accessOf(folder.fd.get(), encoded.constData(), *st, folder.mount, &facts->readable, &facts->writable,
             &facts->executable);
    if (!facts->readable)
        return Listed::Hidden;
    facts->exists = true;
    facts->parentExists = true;
    facts->isDir = S_ISDIR(st->stx_mode);
    facts->isFile = S_ISREG(st->stx_mode);
    facts->size = qint64(st->stx_size);
    return Listed::Plain;
}

ResourceData LocalFileBackend::genData(QFileInfo info) const
{
    return genRecord(std::move(info), listingFigures(m_firstLevel, m_fileInfo.absoluteFilePath()), nullptr);
}

ResourceData LocalFileBackend::ownRecordAttributesLater() const
{
    return genRecord(m_fileInfo, listingFigures(m_firstLevel, m_fileInfo.absoluteFilePath()), nullptr, true);
}

ResourceData LocalFileBackend::genRecord(QFileInfo info, const VolumeFigures &figures,
                                         const QSet<qint64> *publishedKeys, bool attributesLater) const
{
    if (!info.exists())
        info.refresh();
    ItemFacts facts;
    facts.exists = info.exists();
    facts.own = info == m_fileInfo;
    // What exists has a folder around it: only a missing item asks.
    facts.parentExists = facts.exists || info.absoluteDir().exists();
    facts.isDir = info.isDir();
    if (facts.exists) {
        facts.size = info.size();
        facts.modified = info.lastModified();
        facts.created = createdOf(info);
        facts.read = info.lastRead();
        facts.isFile = info.isFile();
        accessOf(info, &facts.readable, &facts.writable, &facts.executable);
    }
    // Named once: for some names it takes a look into the file.
    return itemRecord(info, facts, contentTypeOf(info, m_root), figures, nullptr, publishedKeys, attributesLater);
}

ResourceData LocalFileBackend::itemRecord(const QFileInfo &info, const ItemFacts &facts, const QString &contentType,
                                          const VolumeFigures &figures, const ListedFolder *folder,
                                          const QSet<qint64> *publishedKeys, bool attributesLater) const
{
    const ListedItem item = describe(info, facts, contentType, folder, publishedKeys, attributesLater);
    ResourceData record;
    record.reserve(kRecordSlots);
    if (!facts.exists) {
        record.insert(keyString<ResourceKey::Exists>(), false);
        record.insert(keyString<ResourceKey::ParentExists>(), facts.parentExists);
    } else {
        record.insert(keyString<ResourceKey::Size>(), qlonglong(facts.size));
        record.insert(keyString<ResourceKey::LastModDate>(), facts.modified);
        record.insert(keyString<ResourceKey::CreatedDate>(), facts.created);
        record.insert(keyString<ResourceKey::LastReadDate>(), facts.read);
        record.insert(keyString<ResourceKey::ContentType>(), contentType);
        record.insert(keyString<ResourceKey::Exists>(), true);
        record.insert(keyString<ResourceKey::IsReadable>(), facts.readable);
        record.insert(keyString<ResourceKey::IsWritable>(), facts.writable);
        record.insert(keyString<ResourceKey::ParentExists>(), facts.parentExists);
        record.insert(keyString<ResourceKey::IsDir>(), facts.isDir);
        record.insert(keyString<ResourceKey::IsFile>(), facts.isFile);
        record.insert(keyString<ResourceKey::IsExecutable>(), facts.executable);
        if (m_firstLevel) {
            record.insert(keyString<ResourceKey::BlockSize>(), figures.blockSize);
            record.insert(keyString<ResourceKey::BytesAvailable>(), qlonglong(figures.available));
            record.insert(keyString<ResourceKey::BytesFree>(), qlonglong(figures.free));
            record.insert(keyString<ResourceKey::BytesTotal>(), qlonglong(figures.total));
            record.insert(keyString<ResourceKey::BytesUsed>(), qlonglong(ResourceRecord::bytesUsed(figures.total, figures.available)));
        }
        record.insert(keyString<ResourceKey::NLink>(), item.childCount);
    }
    record.insert(keyString<ResourceKey::StorageID>(), storageIdentity());
    if (!item.link.isEmpty()) {
        record.insert(keyString<ResourceKey::Link>(), item.link);
        record.insert(keyString<ResourceKey::LinkData>(), item.linkData);
    }
    QVariantHash attributes;
    if (!attributesLater)
        attributes = item.attributes.toHash();
    else if (!item.attributes.itemPath.isEmpty())
        attributes.insert(keyString<CustomAttribute::ItemPath>(), item.attributes.itemPath);
    record.insert(keyString<ResourceKey::CustomAttributes>(), attributes);
    return record;
}

// What an item's record says beyond its facts, in the fields the list
// reply writes; the dates are left to the caller.
ListedItem LocalFileBackend::describe(const QFileInfo &info, const ItemFacts &facts, const QString &contentType,
                                      const ListedFolder *folder, const QSet<qint64> *publishedKeys,
                                      bool attributesLater) const
{
    ListedItem item;
    item.isDir = facts.isDir;
    item.readable = facts.readable;
    item.writable = facts.writable;
    item.size = facts.size;
    item.contentType = contentType;
    int fileCount = -1;
    if (facts.exists) {
        if (facts.isDir)
            fileCount = getFileCount(info);
        item.childCount = facts.isDir ? fileCount : 1;
    }
    if (!attributesLater)
        item.attributes = itemAttributes(info, facts.isDir, fileCount, contentType, folder);
    LocalDB *db = LocalDB::instance();
    // Nothing published: no entry's key to make.
    const bool mayBePublished = db->dbOpen && !(publishedKeys && publishedKeys->isEmpty());
    const QString itemPath = mayBePublished ? itemPathOf(info, facts) : QString();
    if (mayBePublished && (!publishedKeys || publishedKeys->contains(LocalDB::itemKey(itemPath)))) {
        QVariantHash linkData;
        const QString link = db->getPublicLinkForFile(itemPath, linkData);
        if (!link.isEmpty()) {
            item.link = link;
            item.linkData = linkData;
            item.attributes.itemPath = itemPath;
        }
    }
    return item;
}

// The tree path under which the item's public link is stored.
QString LocalFileBackend::itemPathOf(const QFileInfo &info, const ItemFacts &facts) const
{
    QString itemPath = m_remotePath;
    if (!itemPath.startsWith(QLatin1Char('/')))
        itemPath.prepend(QLatin1Char('/'));
    if (!facts.own) {
        if (!itemPath.endsWith(QLatin1Char('/')))
            itemPath.append(QLatin1Char('/'));
        itemPath.append(info.fileName());
    }
    if (facts.isDir && !itemPath.endsWith(QLatin1Char('/')))
        itemPath.append(QLatin1Char('/'));
    return itemPath;
}

QVariantHash LocalFileBackend::genCustomAttributes(const QFileInfo &info, int fileCount) const
{
    return genCustomAttributes(info, fileCount, contentTypeOf(info));
}

QVariantHash LocalFileBackend::genCustomAttributes(const QFileInfo &info, int fileCount,
                                                   const QString &contentType) const
{
    return itemAttributes(info, info.isDir(), fileCount, contentType, nullptr).toHash();
}

ItemAttributes LocalFileBackend::itemAttributes(const QFileInfo &info, bool isDir, int fileCount,
                                                const QString &contentType, const ListedFolder *folder) const
{
    ItemAttributes attributes;

    // Side files are read only as regular files inside the share: a link or
    // a FIFO planted as "Readme.md" must not lead elsewhere or block.
    QByteArray head;
    bool more = false;
    // A listed file that is its own readme and has not changed since it was
    // last read needs no reading; an empty one is never read.
    const bool ownReadme = folder && folder->entryStat && folder->entrySize > 0
                           && FileSuffixes::isMarkdown(info.fileName());
    const QByteArray version = ownReadme ? versionOf(*folder->entryStat) : QByteArray();
    ReadmeTexts known;
    bool hasReadme = ownReadme && ownReadmes().find(version, &known);
    if (hasReadme) {
        attributes.title = known.title;
        attributes.description = known.description;
        attributes.customTitle = known.customTitle;
        attributes.customDescr = known.customDescr;
        attributes.longDescr = known.longDescr;
    } else {
        hasReadme = folder ? listedReadme(*folder, info, isDir, &head, &more) : readmeHead(info, isDir, &head, &more);
        if (hasReadme) {
            readReadme(head, more, attributes);
            if (ownReadme && attributes.title.size() + attributes.description.size() <= kMaxKeptText)
                ownReadmes().insert(version, {attributes.title, attributes.description, attributes.customTitle,
                                              attributes.customDescr, attributes.longDescr});
        }
    }
    if (!hasReadme) {
        attributes.title = info.fileName();
        if (isDir) {
            const int count = fileCount == -1 ? getFileCount(info) : fileCount;
            attributes.description = tr("%1 files").arg(count);
        } else {
            attributes.description = contentType;
        }
    }

    // The cover's path is made only when there is one: most entries have none.
    const bool coverExists = folder ? listedCover(*folder, info, isDir) : isSideFile(coverPathOf(info, isDir));
    attributes.preview = contentType.startsWith(QLatin1String("image")) || coverExists;
    attributes.cover = coverExists;
    if (coverExists)
        attributes.coverImage = QFileInfo(coverPathOf(info, isDir)).fileName();
    return attributes;
}

bool LocalFileBackend::readmeHead(const QFileInfo &info, bool isDir, QByteArray *head, bool *more) const
{
    QFile file;
    if (!openInside(readMePathOf(info, isDir), &file, false))
        return false;
    *head = file.read(kSideFileLimit);
    *more = !file.atEnd();
    file.close();
    return true;
}

QString LocalFileBackend::readMeFileName() const
{
    return readMeFileName(m_fileInfo);
}

QString LocalFileBackend::coverFileName() const
{
    return coverFileName(m_fileInfo);
}

QString LocalFileBackend::readMeFileName(const QFileInfo &info)
{
    return readMePathOf(info, info.isDir());
}

QString LocalFileBackend::coverFileName(const QFileInfo &info)
{
    return coverPathOf(info, info.isDir());
}

bool LocalFileBackend::isImage() const
{
    return isImage(m_fileInfo);
}

bool LocalFileBackend::isMarkdown() const
{
    return isMarkdown(m_fileInfo);
}

bool LocalFileBackend::isImage(const QFileInfo &info)
{
    return FileSuffixes::isImage(info.fileName());
}

bool LocalFileBackend::isMarkdown(const QFileInfo &info)
{
    return FileSuffixes::isMarkdown(info.fileName());
}

int LocalFileBackend::getFileCount(const QFileInfo &info)
{
    // What QDir counts with AllEntries | NoDotAndDotDot (no hidden names, no
    // FIFOs, devices or links to nothing), without a list of the entries:
    // a big folder's count costs no memory.
    const QString path = info.absoluteFilePath();
    if (path.startsWith(QLatin1Char(':')))
        return int(QDir(path, QString(), QDir::NoSort, QDir::AllEntries | QDir::NoDotAndDotDot).count());
    // open(2) and fdopendir rather than opendir: the thread sanitizer learns
    // of a descriptor only from calls like open, and closes made inside Qt
    // are hidden from it, so a number reused by opendir looks like a race.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (entry->d_type == DT_REG || entry->d_type == DT_DIR) {
            ++count;
            continue;
        }
        if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            ++count;
    }
    ::closedir(dir);
    return count;
}

QString LocalFileBackend::contentTypeOf(const QFileInfo &info)
{
    if (info.isDir())
        return QStringLiteral("folder");
    // A name that decides its type alone decides it without the content; the
    // glob match is costly and depends on the name only, so it is remembered.
    const QStringList byName = MimeNames::typesForName(info.fileName());
    if (byName.size() == 1)
        return byName.first();
    // Only a regular file is sniffed: reading a FIFO or a device would block.
    if (!info.isFile())
        return m_db.mimeTypeForFile(info.absoluteFilePath(), QMimeDatabase::MatchExtension).name();
    return m_db.mimeTypeForFile(info.absoluteFilePath(), QMimeDatabase::MatchDefault).name();
}

QString LocalFileBackend::contentTypeOf(const QFileInfo &info, const QString &root)
{
    const QString path = info.absoluteFilePath();
    if (info.isDir() || path.startsWith(QLatin1Char(':')) || MimeNames::typesForName(info.fileName()).size() == 1)
        return contentTypeOf(info);
    // The bytes looked at come from the file beneath the share.
    QFile file;
    Beneath::Descriptor fd = Beneath::openRegular(root.isEmpty() ? QStringLiteral("/") : root, path);
    if (!fd.isValid() || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return m_db.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    fd.release();
    return m_db.mimeTypeForFileNameAndData(info.fileName(), &file).name();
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

bool LocalFileBackend::mkcol()
{
    Beneath::Entry entry;
    if (leadsOut() || !locate(m_fileInfo.absoluteFilePath(), &entry))
        return false;
    return ::mkdirat(entry.folder.get(), entry.name.constData(), 0777) == 0;
}

bool LocalFileBackend::rm()
{
    Beneath::Entry entry;
    struct stat st;
    if (leadsOut() || !locate(m_fileInfo.absoluteFilePath(), &entry) || !Beneath::statEntry(entry, &st))
        return false;
    const int folder = entry.folder.get();
    if (S_ISDIR(st.st_mode)) {
        const Beneath::Descriptor inside(::openat(folder, entry.name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        QList<QByteArray> names;
        if (!inside.isValid() || !DiskEntry::names(inside.get(), &names))
            return false;
        const QByteArray readme = QFile::encodeName(kFolderReadme);
        const QByteArray cover = QFile::encodeName(kFolderCover);
        for (const QByteArray &name : qAsConst(names)) {
            if (name != readme && name != cover)
                return false;
        }
        for (const QByteArray &name : qAsConst(names))
            ::unlinkat(inside.get(), name.constData(), 0);
        return ::unlinkat(folder, entry.name.constData(), AT_REMOVEDIR) == 0;
    }
    // A link is removed as a link; its target stays.
    if (::unlinkat(folder, entry.name.constData(), 0) != 0)
        return false;
    removeSideFiles(entry);
    return true;
}

bool LocalFileBackend::rename(const QString &newPath)
{
    return rename(newPath, m_root);
}

bool LocalFileBackend::rename(const QString &newPath, const QString &newRoot)
{
    return transfer(newPath, newRoot, Transfer::Rename);
}

bool LocalFileBackend::cp(const QString &dst)
{
    return cp(dst, m_root);
}

bool LocalFileBackend::cp(const QString &dst, const QString &dstRoot)
{
    return transfer(dst, dstRoot, Transfer::Copy);
}

bool LocalFileBackend::mv(const QString &dst)
{
    return mv(dst, m_root);
}

bool LocalFileBackend::mv(const QString &dst, const QString &dstRoot)
{
    return transfer(dst, dstRoot, Transfer::Move);
}

// Both ends are reached beneath their shares; the operation then works on
// the two folders held open, so neither end can be swapped for a link.
bool LocalFileBackend::transfer(const QString &dst, const QString &dstRoot, Transfer kind)
{
    Beneath::Entry source;
    Beneath::Entry target;
    struct stat st;
    const QString targetPath = QFileInfo(dst).absoluteFilePath();
    const QString targetRoot = dstRoot.isEmpty() ? QStringLiteral("/") : dstRoot;
    // An item that is itself a link out of the share is not acted on.
    if (leadsOut() || !locate(m_fileInfo.absoluteFilePath(), &source) || !Beneath::statEntry(source, &st)
        || !Beneath::locate(targetRoot, targetPath, false, &target))
        return false;
    bool done = false;
    switch (kind) {
    case Transfer::Copy:
        done = DiskEntry::copy(source, target);
        break;
    case Transfer::Move:
        done = DiskEntry::move(source, target);
        break;
    case Transfer::Rename:
        done = DiskEntry::renameNoReplace(source, target);
        break;
    }
    if (done && !S_ISDIR(st.st_mode))
        carrySideFiles(source, target, kind);
    return done;
}

bool LocalFileBackend::locate(const QString &path, Beneath::Entry *entry) const
{
    return Beneath::locate(confinementFolder(), path, false, entry);
}

// Another item in the folder has the side files' base name: they are its too.
static bool baseIsShared(int folder, const QString &base, const QByteArray &item)
{
    QList<QByteArray> names;
    if (!DiskEntry::names(folder, &names))
        return true;
    const QByteArray readme = QFile::encodeName(base + kReadmeSuffix);
    const QByteArray cover = QFile::encodeName(base + kCoverSuffix);
    for (const QByteArray &name : qAsConst(names)) {
        if (name == item || name == readme || name == cover)
            continue;
        if (QFileInfo(QFile::decodeName(name)).baseName() == base)
            return true;
    }
    return false;
}

void LocalFileBackend::removeSideFiles(const Beneath::Entry &entry) const
{
    const QFileInfo item(QFile::decodeName(entry.name));
    const QString base = item.baseName();
    if (baseIsShared(entry.folder.get(), base, entry.name))
        return;
    if (!isMarkdown(item))
        ::unlinkat(entry.folder.get(), QFile::encodeName(base + kReadmeSuffix).constData(), 0);
    if (!isImage(item))
        ::unlinkat(entry.folder.get(), QFile::encodeName(base + kCoverSuffix).constData(), 0);
}

// The readme and cover of a file go with it: moved when no other item uses
// them, else copied; at the new place a side file that another item there
// uses is left alone.
void LocalFileBackend::carrySideFiles(const Beneath::Entry &source, const Beneath::Entry &target, Transfer kind) const
{
    const QFileInfo from(QFile::decodeName(source.name));
    const QFileInfo to(QFile::decodeName(target.name));
    struct stat sourceFolder;
    struct stat targetFolder;
    if (::fstat(source.folder.get(), &sourceFolder) != 0 || ::fstat(target.folder.get(), &targetFolder) != 0)
        return;
    if (DiskEntry::sameEntry(sourceFolder, targetFolder) && from.baseName() == to.baseName())
        return;
    const bool sourceShared = kind != Transfer::Move || baseIsShared(source.folder.get(), from.baseName(), source.name);
    const bool targetShared = baseIsShared(target.folder.get(), to.baseName(), target.name);
    const struct {
        QString suffix;
        bool own;
    } sides[] = {{kReadmeSuffix, isMarkdown(from)}, {kCoverSuffix, isImage(from)}};
    for (const auto &side : sides) {
        const Beneath::Entry oldSide{Beneath::Descriptor(::dup(source.folder.get())),
                                     QFile::encodeName(from.baseName() + side.suffix)};
        const Beneath::Entry newSide{Beneath::Descriptor(::dup(target.folder.get())),
                                     QFile::encodeName(to.baseName() + side.suffix)};
        if (newSide.name == target.name || targetShared)
            continue;
        struct stat st;
        const bool present = !side.own && Beneath::statEntry(oldSide, &st) && S_ISREG(st.st_mode);
        if (!present) {
            ::unlinkat(newSide.folder.get(), newSide.name.constData(), 0);
            continue;
        }
        if (sourceShared)
            DiskEntry::copy(oldSide, newSide);
        else
            DiskEntry::move(oldSide, newSide);
    }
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

QByteArray LocalFileBackend::versionInside(const QString &path, bool followLast) const
{
    // A compiled-in file has no version to look at.
    if (path.startsWith(QLatin1Char(':')))
        return QByteArray();
    struct stat st;
    const QString root = confinementFolder();
    if (QDir::cleanPath(path) == QDir::cleanPath(root)) {
        // The root itself has no entry in a folder above it.
        if (::stat(QFile::encodeName(root).constData(), &st) != 0)
            return QByteArray();
    } else {
        Beneath::Entry entry;
        if (!Beneath::locate(root, path, followLast, &entry) || !Beneath::statEntry(entry, &st))
            return QByteArray();
    }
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

bool copyRecursively(const QString &src, const QString &dst)
{
    Beneath::Entry source;
    Beneath::Entry target;
    const QString root = QStringLiteral("/");
    return Beneath::locate(root, QFileInfo(src).absoluteFilePath(), false, &source)
           && Beneath::locate(root, QFileInfo(dst).absoluteFilePath(), false, &target)
           && DiskEntry::copy(source, target);
}
