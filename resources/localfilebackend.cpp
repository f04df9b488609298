#include "localfilebackend.h"

#include "cloudresource.h"
#include "db/localdb.h"
#include "pathguard.h"

#include <QBuffer>
#include <QDir>
#include <QHash>
#include <QHostInfo>
#include <mutex>
#include <QStorageInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <sys/stat.h>

QMimeDatabase LocalFileBackend::m_db;

namespace {

const QString kImages = QStringLiteral("jpeg,jpg,png,bmp,svg,gif");
const QString kMarkdownText = QStringLiteral("md,txt");
const QString kFolderReadme = QStringLiteral("Readme.md");
const QString kFolderCover = QStringLiteral("folder.jpg");
constexpr qint64 kSideFileLimit = 64 * 1024;
constexpr int kRecordSlots = 32;
constexpr int kDescriptionLines = 3;

using VolumeFigures = LocalFileBackend::VolumeFigures;

VolumeFigures volumeFiguresOf(const QString &path)
{
    const QStorageInfo storage(path);
    return VolumeFigures{storage.blockSize(), storage.bytesAvailable(), storage.bytesFree(), storage.bytesTotal()};
}

bool suffixIn(const QFileInfo &info, const QString &list)
{
    const QString suffix = info.suffix();
    return !suffix.isEmpty() && list.indexOf(suffix.toLower()) >= 0;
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

// Puts a side file at its new place: what stood there goes first, then the
// old side file is copied (or moved) there unless the item is its own.
void replaceSideFile(const QString &source, const QString &target, bool carry, bool moveIt)
{
    if (QFile::exists(target))
        QFile::remove(target);
    if (!carry || !QFile::exists(source))
        return;
    if (moveIt)
        QFile::rename(source, target);
    else
        QFile::copy(source, target);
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
    if (!isConfined() || !m_file.open(mode)) {
        m_handle = -1;
        return false;
    }
    // Unbuffered: a read-ahead copy in this device would put atEnd (the
    // file's) apart from what the reader has seen.
    QIODevice::open(mode | QIODevice::Unbuffered);
    m_handle = CloudResource::m_Handle.fetchAndAddOrdered(1) + 1;
    return true;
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
    return m_fileInfo.size();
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
    if (node)
        node->LoadData(genData(m_fileInfo));
    return false;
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
    if (!m_fileInfo.isDir() || !isConfined())
        return entries;
    const QFileInfoList list = QDir(m_fileInfo.absoluteFilePath())
                                   .entryInfoList(QDir::AllEntries | QDir::Readable | QDir::NoDotAndDotDot,
                                                  QDir::Name | QDir::DirsFirst | QDir::IgnoreCase);
    entries.reserve(qMax(1, list.size()));
    // Every record of a first-level listing carries the same volume figures.
    VolumeFigures figures;
    if (m_firstLevel)
        figures = volumeFiguresOf(m_fileInfo.absoluteFilePath());
    for (const QFileInfo &entry : list)
        entries.insert(entry.fileName(), genRecord(entry, figures));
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
    const QString contentType = contentTypeOf(info);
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
    const QString readme = readMeFileName(info);
    QFile file(readme);
    if (PathGuard::isPlainFileInside(readme, m_root) && file.open(QIODevice::ReadOnly)) {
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
    const bool coverExists = PathGuard::isPlainFileInside(cover, m_root);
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
    return suffixIn(info, kImages);
}

bool LocalFileBackend::isMarkdown(const QFileInfo &info)
{
    return suffixIn(info, kMarkdownText);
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
    const QMimeDatabase::MatchMode mode = info.isFile() ? QMimeDatabase::MatchDefault : QMimeDatabase::MatchExtension;
    return m_db.mimeTypeForFile(info.absoluteFilePath(), mode).name();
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
    if (!isConfined())
        return false;
    return m_fileInfo.dir().mkdir(m_fileInfo.fileName());
}

bool LocalFileBackend::rm()
{
    if (!isConfined())
        return false;
    if (m_fileInfo.isDir()) {
        const QStringList entries = QDir(m_fileInfo.absoluteFilePath())
                                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            if (entry != kFolderReadme && entry != kFolderCover)
                return false;
        }
    }
    if (!isMarkdown() && QFile::exists(readMeFileName()))
        QFile::remove(readMeFileName());
    if (!isImage() && QFile::exists(coverFileName()))
        QFile::remove(coverFileName());
    if (m_fileInfo.isDir())
        return m_fileInfo.dir().rmdir(m_fileInfo.fileName());
    return m_fileInfo.dir().remove(m_fileInfo.fileName());
}

void LocalFileBackend::carrySideFiles(const QString &dst, bool moveThem) const
{
    const QFileInfo target(dst);
    const QString newReadme = sidePathOfFile(target, QStringLiteral(".Readme.md"));
    const QString newCover = sidePathOfFile(target, QStringLiteral(".cover.jpg"));
    // Compared in the file form: an image's own cover or a markdown file's
    // own readme is not a side file that moves.
    const QString oldReadme = sidePathOfFile(m_fileInfo, QStringLiteral(".Readme.md"));
    const QString oldCover = sidePathOfFile(m_fileInfo, QStringLiteral(".cover.jpg"));
    if (newReadme != oldReadme && newReadme != target.absoluteFilePath())
        replaceSideFile(oldReadme, newReadme, !isMarkdown(), moveThem);
    if (newCover != oldCover && newCover != target.absoluteFilePath())
        replaceSideFile(oldCover, newCover, !isImage(), moveThem);
}

bool LocalFileBackend::rename(const QString &newPath)
{
    if (!isConfined() || !QFile::rename(m_fileInfo.absoluteFilePath(), newPath))
        return false;
    if (!m_fileInfo.isDir())
        carrySideFiles(newPath, false);
    return true;
}

bool LocalFileBackend::cp(const QString &dst)
{
    if (!isConfined())
        return false;
    const QString source = m_fileInfo.absoluteFilePath();
    if (!m_fileInfo.isFile())
        return copyRecursively(source, dst);
    if (QFileInfo(dst).absoluteFilePath() == source)
        return false;

    // Copy beside the target and rename into place, so a failed copy never
    // costs the file that was there.
    const QFileInfo target(dst);
    QString temporary;
    {
        QTemporaryFile placeholder(target.absolutePath() + QStringLiteral("/.vantrel-copy-XXXXXX"));
        if (!placeholder.open())
            return false;
        temporary = placeholder.fileName();
    }
    if (!QFile::copy(source, temporary)) {
        QFile::remove(temporary);
        return false;
    }
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    carrySideFiles(dst, false);
    return true;
}

bool LocalFileBackend::mv(const QString &dst)
{
    if (!isConfined())
        return false;
    const QString source = m_fileInfo.absoluteFilePath();
    const QString target = QFileInfo(dst).absoluteFilePath();
    if (target == source)
        return false;
    // A folder onto an existing folder merges: copy, then remove.
    if (m_fileInfo.isDir() && QFileInfo(target).isDir())
        return cp(dst) && rm();
    // On one file system a move is a rename: nothing is copied, and nothing
    // is lost when it fails. Across volumes the source goes only after the
    // copy fully succeeded.
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0) {
        if (!m_fileInfo.isDir())
            carrySideFiles(target, true);
        return true;
    }
    if (errno != EXDEV)
        return false;
    return cp(dst) && rm();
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
    const QFileInfo source(src);
    if (!source.isDir())
        return QFile::copy(src, dst);

    const QString from = QDir::cleanPath(source.absoluteFilePath());
    const QString to = QDir::cleanPath(QFileInfo(dst).absoluteFilePath());
    if (to == from || to.startsWith(from + QLatin1Char('/')))
        return false;
    if (!QDir(to).exists() && !QDir().mkpath(to))
        return false;
    const QStringList names = QDir(from).entryList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                                                   | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : names) {
        if (!copyRecursively(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name))
            return false;
    }
    return true;
}
