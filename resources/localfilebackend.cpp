#include "localfilebackend.h"

#include "beneath.h"
#include "cloudresource.h"
#include "localdb.h"
#include "diskentry.h"
#include "filesuffixes.h"
#include "pathguard.h"

#include <QBuffer>
#include <QDir>
#include <QHash>
#include <QHostInfo>
#include <mutex>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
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
    static std::mutex mutex;
    static QHash<QString, QByteArray> displayNames;

    const QByteArray host = QHostInfo::localHostName().toUtf8();
    quint64 device = 0;
    if (path.startsWith(QLatin1Char(':')) || !deviceOf(path, &device))
        return QString::fromLatin1(host.toBase64());

    const QString key = QString::number(device);
    QByteArray volume;
    {
        std::lock_guard<std::mutex> locker(mutex);
        auto it = displayNames.constFind(key);
        if (it != displayNames.constEnd()) {
            volume = it.value();
        } else {
            volume = QStorageInfo(path).displayName().toUtf8();
            displayNames.insert(key, volume);
        }
    }
    return QString::fromLatin1((host + volume).toBase64());
}

constexpr int kMimeCacheLimit = 20000;

// The MIME types a file name matches by its glob patterns, remembered per
// name (listings of a folder ask for the same names again and again).
QStringList mimeTypesForName(const QString &fileName)
{
    static std::mutex mutex;
    static QHash<QString, QStringList> cache;
    {
        std::lock_guard<std::mutex> locker(mutex);
        const auto it = cache.constFind(fileName);
        if (it != cache.constEnd())
            return it.value();
    }
    QStringList names;
    const QList<QMimeType> types = LocalFileBackend::m_db.mimeTypesForFileName(fileName);
    for (const QMimeType &type : types)
        names.append(type.name());
    // A name longer than the system allows is never on disk: asking for such
    // names must not fill the cache with them.
    if (fileName.size() > NAME_MAX)
        return names;
    std::lock_guard<std::mutex> locker(mutex);
    if (cache.size() >= kMimeCacheLimit)
        cache.clear();
    cache.insert(fileName, names);
    return names;
}

QString sidePathOfFile(const QFileInfo &info, const QString &suffix)
{
    return info.absolutePath() + QLatin1Char('/') + info.baseName() + suffix;
}

// Reads one readme's first lines the way a folder's title and description
// are taken from it; at most kSideFileLimit bytes are looked at.
void readReadme(QFile &file, QVariantHash &attributes)
{
    QByteArray head = file.read(kSideFileLimit);
    const bool more = !file.atEnd();
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    auto atEnd = [&buffer, more] { return buffer.atEnd() && !more; };

    const QByteArray first = buffer.readLine();
    if (first.isEmpty()) {
        attributes.insert(CustomAttribute::Title, QString());
    } else {
        attributes.insert(CustomAttribute::Title, QString::fromUtf8(first).trimmed());
        attributes.insert(CustomAttribute::CustomTitle, true);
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

    if (description.isEmpty()) {
        attributes.insert(CustomAttribute::Description, QString());
        attributes.insert(CustomAttribute::LongDescr, false);
        return;
    }
    attributes.insert(CustomAttribute::Description, QString::fromUtf8(description).trimmed());
    attributes.insert(CustomAttribute::LongDescr, !atEnd());
    attributes.insert(CustomAttribute::CustomDescr, true);
}

QDateTime createdOf(const QFileInfo &info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.metadataChangeTime();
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
    m_firstLevel = m_fileInfo.isDir() && !name.isEmpty() && !name.contains(QLatin1Char('/'));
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
    if (!fd.isValid() || !m_file.open(fd.get(), mode, QFileDevice::AutoCloseHandle))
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
    if (node)
        node->LoadData(ownRecord());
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
    record.insert(ResourceKey::Exists, false);
    record.insert(ResourceKey::ParentExists, m_fileInfo.absoluteDir().exists());
    record.insert(ResourceKey::StorageID, m_storageID);
    return record;
}

// A link shown as a link: none of its target's size, type or entries.
ResourceData LocalFileBackend::linkRecord(const QString &name, const struct stat &st) const
{
    ResourceData record;
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
    record.insert(ResourceKey::Size, qlonglong(0));
    record.insert(ResourceKey::LastModDate, modified);
    record.insert(ResourceKey::CreatedDate, QDateTime::fromSecsSinceEpoch(st.st_ctim.tv_sec));
    record.insert(ResourceKey::LastReadDate, QDateTime::fromSecsSinceEpoch(st.st_atim.tv_sec));
    record.insert(ResourceKey::ContentType, kLinkType);
    record.insert(ResourceKey::Exists, true);
    record.insert(ResourceKey::IsReadable, false);
    record.insert(ResourceKey::IsWritable, false);
    record.insert(ResourceKey::ParentExists, true);
    record.insert(ResourceKey::IsDir, false);
    record.insert(ResourceKey::IsFile, false);
    record.insert(ResourceKey::IsExecutable, false);
    record.insert(ResourceKey::NLink, 1);
    record.insert(ResourceKey::StorageID, m_storageID);
    QVariantHash attributes;
    attributes.insert(CustomAttribute::CustomTitle, false);
    attributes.insert(CustomAttribute::CustomDescr, false);
    attributes.insert(CustomAttribute::LongDescr, false);
    attributes.insert(CustomAttribute::Title, name);
    attributes.insert(CustomAttribute::Description, kLinkType);
    attributes.insert(CustomAttribute::Preview, false);
    attributes.insert(CustomAttribute::Cover, false);
    record.insert(ResourceKey::CustomAttributes, attributes);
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
        record.insert(ResourceKey::CustomAttributes, genCustomAttributes(m_fileInfo, -1));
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

EntryData LocalFileBackend::getEntryData()
{
    EntryData entries;
    if (!m_fileInfo.isDir())
        return entries;
    const QString folder = m_fileInfo.absoluteFilePath();
    QList<QByteArray> names;
    if (folder.startsWith(QLatin1Char(':'))) {
        if (!isConfined())
            return entries;
        for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Readable | QDir::NoDotAndDotDot))
            names.append(QFile::encodeName(name));
    } else {
        // The names come from the folder that was opened beneath the share,
        // whatever its path leads to by now.
        const Beneath::Descriptor dir = Beneath::open(confinementFolder(), folder, O_RDONLY | O_DIRECTORY);
        if (!dir.isValid() || !DiskEntry::names(dir.get(), &names))
            return entries;
    }
    entries.reserve(qMax(1, names.size()));
    // Every record of a first-level listing carries the same volume figures.
    VolumeFigures figures;
    if (m_firstLevel)
        figures = volumeFiguresOf(folder);
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (const QByteArray &encodedName : qAsConst(names)) {
        // Hidden entries are not listed.
        if (encodedName.startsWith('.'))
            continue;
        const QString name = QFile::decodeName(encodedName);
        const QFileInfo entry(prefix + name);
        if (entry.isSymLink() && !folder.startsWith(QLatin1Char(':'))
            && !Beneath::open(confinementFolder(), entry.absoluteFilePath(), O_PATH).isValid()) {
            struct stat st;
            if (::lstat(QFile::encodeName(entry.absoluteFilePath()).constData(), &st) == 0 && S_ISLNK(st.st_mode))
                entries.insert(name, linkRecord(name, st));
            continue;
        }
        if (!entry.isReadable())
            continue;
        entries.insert(name, genRecord(entry, figures));
    }
    return entries;
}

ResourceData LocalFileBackend::genData(QFileInfo info) const
{
    VolumeFigures figures;
    if (m_firstLevel)
        figures = volumeFiguresOf(m_fileInfo.absoluteFilePath());
    return genRecord(std::move(info), figures);
}

ResourceData LocalFileBackend::genRecord(QFileInfo info, const VolumeFigures &figures) const
{
    ResourceData record;
    record.reserve(kRecordSlots);
    if (!info.exists())
        info.refresh();

    int fileCount = -1;
    // Named once: for some names it takes a look into the file.
    const QString contentType = contentTypeOf(info, m_root);
    if (!info.exists()) {
        record.insert(ResourceKey::Exists, false);
        record.insert(ResourceKey::ParentExists, info.absoluteDir().exists());
    } else {
        record.insert(ResourceKey::Size, qlonglong(info.size()));
        record.insert(ResourceKey::LastModDate, info.lastModified());
        record.insert(ResourceKey::CreatedDate, createdOf(info));
        record.insert(ResourceKey::LastReadDate, info.lastRead());
        record.insert(ResourceKey::ContentType, contentType);
        record.insert(ResourceKey::Exists, true);
        record.insert(ResourceKey::IsReadable, info.isReadable());
        record.insert(ResourceKey::IsWritable, info.isWritable());
        record.insert(ResourceKey::ParentExists, info.absoluteDir().exists());
        record.insert(ResourceKey::IsDir, info.isDir());
        record.insert(ResourceKey::IsFile, info.isFile());
        record.insert(ResourceKey::IsExecutable, info.isExecutable());
        if (m_firstLevel) {
            record.insert(ResourceKey::BlockSize, figures.blockSize);
            record.insert(ResourceKey::BytesAvailable, qlonglong(figures.available));
            record.insert(ResourceKey::BytesFree, qlonglong(figures.free));
            record.insert(ResourceKey::BytesTotal, qlonglong(figures.total));
            record.insert(ResourceKey::BytesUsed, qlonglong(ResourceRecord::bytesUsed(figures.total, figures.available)));
        }
        if (info.isDir())
            fileCount = getFileCount(info);
        record.insert(ResourceKey::NLink, info.isDir() ? fileCount : 1);
    }
    record.insert(ResourceKey::StorageID, m_storageID);

    QVariantHash attributes = genCustomAttributes(info, fileCount, contentType);
    LocalDB *db = LocalDB::instance();
    if (db->dbOpen) {
        const QString itemPath = itemPathOf(info);
        QVariantHash linkData;
        const QString link = db->getPublicLinkForFile(itemPath, linkData);
        if (!link.isEmpty()) {
            record.insert(ResourceKey::Link, link);
            record.insert(ResourceKey::LinkData, linkData);
            attributes.insert(CustomAttribute::ItemPath, itemPath);
        }
    }
    record.insert(ResourceKey::CustomAttributes, attributes);
    return record;
}

// The tree path under which the item's public link is stored.
QString LocalFileBackend::itemPathOf(const QFileInfo &info) const
{
    QString itemPath = m_remotePath;
    if (!itemPath.startsWith(QLatin1Char('/')))
        itemPath.prepend(QLatin1Char('/'));
    if (!(info == m_fileInfo)) {
        if (!itemPath.endsWith(QLatin1Char('/')))
            itemPath.append(QLatin1Char('/'));
        itemPath.append(info.fileName());
    }
    if (info.isDir() && !itemPath.endsWith(QLatin1Char('/')))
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
    QVariantHash attributes;
    attributes.insert(CustomAttribute::CustomTitle, false);
    attributes.insert(CustomAttribute::CustomDescr, false);
    attributes.insert(CustomAttribute::LongDescr, false);

    // Side files are read only as regular files inside the share: a link or
    // a FIFO planted as "Readme.md" must not lead elsewhere or block.
    QFile file;
    if (openInside(readMeFileName(info), &file, false)) {
        readReadme(file, attributes);
        file.close();
    } else {
        attributes.insert(CustomAttribute::Title, info.fileName());
        if (info.isDir()) {
            const int count = fileCount == -1 ? getFileCount(info) : fileCount;
            attributes.insert(CustomAttribute::Description, tr("%1 files").arg(count));
        } else {
            attributes.insert(CustomAttribute::Description, contentType);
        }
    }

    const QString cover = coverFileName(info);
    const bool coverExists = isSideFile(cover);
    attributes.insert(CustomAttribute::Preview, contentType.startsWith(QLatin1String("image")) || coverExists);
    attributes.insert(CustomAttribute::Cover, coverExists);
    if (coverExists)
        attributes.insert(CustomAttribute::CoverImage, QFileInfo(cover).fileName());
    return attributes;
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
    if (isMarkdown(info))
        return info.absoluteFilePath();
    if (info.isDir())
        return info.absoluteFilePath() + QLatin1Char('/') + kFolderReadme;
    return sidePathOfFile(info, QStringLiteral(".Readme.md"));
}

QString LocalFileBackend::coverFileName(const QFileInfo &info)
{
    if (isImage(info))
        return info.absoluteFilePath();
    if (info.isDir())
        return info.absoluteFilePath() + QLatin1Char('/') + kFolderCover;
    return sidePathOfFile(info, QStringLiteral(".cover.jpg"));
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
    return int(QDir(info.absoluteFilePath(), QString(), QDir::NoSort, QDir::AllEntries | QDir::NoDotAndDotDot).count());
}

QString LocalFileBackend::contentTypeOf(const QFileInfo &info)
{
    if (info.isDir())
        return QStringLiteral("folder");
    // A name that decides its type alone decides it without the content; the
    // glob match is costly and depends on the name only, so it is remembered.
    const QStringList byName = mimeTypesForName(info.fileName());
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
    if (info.isDir() || path.startsWith(QLatin1Char(':')) || mimeTypesForName(info.fileName()).size() == 1)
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
