#include "localfilebackend.h"

#include "beneath.h"
#include "localdb.h"
#include "localfilelisting.h"
#include "localfilesides.h"
#include "mimenames.h"
#include "diskentry.h"

#include <QDir>
#include <QStorageInfo>

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

using LocalFileListing::MountAccess;
using LocalFileListing::listingFigures;
using LocalFileSides::kCoverSuffix;
using LocalFileSides::kReadmeSuffix;

namespace {

using VolumeFigures = LocalFileBackend::VolumeFigures;

VolumeFigures volumeFiguresOf(const QString &path)
{
    const QStorageInfo storage(path);
    return VolumeFigures{storage.blockSize(), storage.bytesAvailable(), storage.bytesFree(), storage.bytesTotal()};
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

// As createdOf, from a description: a birth time of zero counts as none.
QDateTime createdOf(const struct statx &st, const QDateTime &modified)
{
    const bool born = (st.stx_mask & STATX_BTIME) && (st.stx_btime.tv_sec != 0 || st.stx_btime.tv_nsec >= 1000000);
    return timeOf(born ? st.stx_btime : st.stx_ctime, modified, msecsOf(st.stx_mtime));
}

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

// Published items are few; a table past this many is asked per entry.
constexpr int kMaxListedLinkKeys = 100000;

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

LocalFileBackend::VolumeFigures LocalFileListing::listingFigures(bool firstLevel, const QString &folder)
{
    return firstLevel ? volumeFiguresOf(folder) : LocalFileBackend::VolumeFigures();
}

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
        noteFolderRead();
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
