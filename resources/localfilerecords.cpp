#include "localfilebackend.h"

#include "beneath.h"
#include "boundedtable.h"
#include "cloudresource.h"
#include "localdb.h"
#include "localfilelisting.h"
#include "localfilesides.h"
#include "localresource.h"
#include "mimenames.h"
#include "filesuffixes.h"

#include <QDir>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LocalFileSides {

const QString kFolderReadme = QStringLiteral("Readme.md");
const QString kFolderCover = QStringLiteral("folder.jpg");
const QString kReadmeSuffix = QStringLiteral(".Readme.md");
const QString kCoverSuffix = QStringLiteral(".cover.jpg");

} // namespace LocalFileSides

using LocalFileListing::listingFigures;
using LocalFileSides::kCoverSuffix;
using LocalFileSides::kFolderCover;
using LocalFileSides::kFolderReadme;
using LocalFileSides::kReadmeSuffix;

namespace {

const QString kLinkType = QStringLiteral("inode/symlink");
constexpr qint64 kSideFileLimit = 64 * 1024;
constexpr int kRecordSlots = 32;
constexpr int kDescriptionLines = 3;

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

} // namespace

bool LocalFileBackend::RefreshInfo(CloudResource *node)
{
    m_fileInfo.refresh();
    m_leadsOut = -1;
    // A file or folder of ours makes its custom attributes (and a folder its
    // count) when they are asked for: a download or a walk through never
    // needs them, and they take a look at side files and the folder's entries.
    auto *local = dynamic_cast<LocalResource *>(node);
    if (local && (m_fileInfo.isFile() || m_fileInfo.isDir()) && !m_fileInfo.isSymLink() && !leadsOut()) {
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

bool LocalFileBackend::RefreshAttributes(CloudResource *node)
{
    if (node) {
        ResourceData record;
        record.insert(keyString<ResourceKey::CustomAttributes>(), genCustomAttributes(m_fileInfo, -1));
        node->LoadData(record);
    }
    return true;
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
        // A folder's count comes with its attributes when they come later.
        if (!(facts.isDir && attributesLater))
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
        if (facts.isDir && !attributesLater)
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
        s_readmeLookups.fetch_add(1, std::memory_order_relaxed);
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
    noteFolderRead();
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

