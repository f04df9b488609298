#include "localresource.h"

#include "localdb.h"
#include "httpdate.h"
#include "localresourceprivate.h"
#include "pathguard.h"

#include <QUuid>

#include <cerrno>
#include <limits>
#include <typeinfo>
#include <utility>

namespace {

constexpr int kCacheLockWaitMs = 1000;

// A node's read time until its record is read: converted to local time once,
// not under the C library's lock for every node made.
QDateTime neverRead()
{
    static const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0);
    return epoch;
}

// Guards every link between clones and the nodes they lean on (origin,
// parent, clone lists, leaners). A leaf lock: nothing else is locked or
// called while it is held, so it can be taken from any lock state.
std::mutex &cloneMutex()
{
    static std::mutex mutex;
    return mutex;
}

using CloneLocker = std::lock_guard<std::mutex>;
using NodeLocker = std::lock_guard<std::recursive_timed_mutex>;

QString treePathFor(const LocalResource *parent, const QString &name)
{
    if (!parent)
        return name;
    // A parent that is not (yet) a folder on disk has no trailing "/".
    const QString parentPath = parent->path();
    return parentPath.endsWith(QLatin1Char('/')) ? parentPath + name : parentPath + QLatin1Char('/') + name;
}

} // namespace

// The tree's least recently walked cached nodes come first. Unprotected
// cached nodes of one tree top are in it; clones and nodes below them never.
struct LocalResource::Ledger
{
    std::mutex mutex;
    LocalResource *oldest = nullptr;
    LocalResource *newest = nullptr;
    int count = 0;

    void append(LocalResource *node)
    {
        node->m_older = newest;
        node->m_newer = nullptr;
        if (newest)
            newest->m_newer = node;
        else
            oldest = node;
        newest = node;
        node->m_inLedger = true;
        ++count;
    }

    void unlink(LocalResource *node)
    {
        if (node->m_older)
            node->m_older->m_newer = node->m_newer;
        else
            oldest = node->m_newer;
        if (node->m_newer)
            node->m_newer->m_older = node->m_older;
        else
            newest = node->m_older;
        node->m_older = nullptr;
        node->m_newer = nullptr;
        node->m_inLedger = false;
        --count;
    }
};

LocalResource::LocalResource(QString localPath, QString name, QString query, bool preventDelete,
                             LocalResource *parent)
    : LocalResource(localPath, name, name, query, preventDelete, parent)
{
}

LocalResource::LocalResource(QString localPath, QString name, const QString &relativePath, QString query,
                             bool preventDelete, LocalResource *parent)
    : m_fileBackend(localPath, treePathFor(parent, relativePath))
    , m_localPath(QFileInfo(localPath).absoluteFilePath())
    , m_name(name)
    , m_query(query)
{
    initialise(parent, preventDelete, relativePath);
    m_rec.storageId = m_fileBackend.storageID();
    if (m_query.isEmpty()) {
        m_fileBackend.RefreshInfo(this);
        updateUrl();
        updateETag();
        return;
    }
    // A node made with a query is a clone from birth; its refresh loads the
    // record the plain constructor would have loaded.
    doRefresh();
    m_renditionSource = renditionSource(m_query);
    processQuery();
    m_copy = true;
}

LocalResource::LocalResource(QString localPath, QString name, LocalResource *parent)
    : m_fileBackend(localPath, treePathFor(parent, name))
    , m_localPath(QFileInfo(localPath).absoluteFilePath())
    , m_name(name)
{
    initialise(parent, false, name);
    m_rec.storageId = m_fileBackend.storageID();
    // No tag yet: the caller's refresh makes it from the record it reads.
    updateUrl();
}

LocalResource::LocalResource(QString localPath, QString name, LocalResource *parent, const ResourceData &record)
    : m_fileBackend(localPath, treePathFor(parent, name), record.value(QLatin1String(ResourceKey::IsDir)).toBool())
    , m_localPath(QFileInfo(localPath).absoluteFilePath())
    , m_name(name)
{
    initialise(parent, false, name);
    // The listing's size is what the backend would tell (none for a link
    // that leads out), without another look at the disk.
    const auto size = record.constFind(QLatin1String(ResourceKey::Size));
    loadRecord(record, size != record.constEnd() ? size.value().toLongLong() : m_fileBackend.size());
    // A file or folder is taken as read; anything else (a link that leads
    // out or nowhere, a FIFO) is read again when it is walked to.
    m_actual = record.value(QLatin1String(ResourceKey::IsFile)).toBool()
               || record.value(QLatin1String(ResourceKey::IsDir)).toBool();
}

LocalResource::LocalResource(LocalResource *source, QString query)
    : LocalResource(source, query, ShallowClone())
{
    copyCachedSubtree(source);
}

LocalResource::LocalResource(LocalResource *source, QString query, ShallowClone)
    : m_fileBackend(source->m_localPath, source->path())
    , m_memBackend(source->getMemBackendData(), source->getMemBackendContentType())
    , m_localPath(source->m_localPath)
    , m_name(source->m_name)
    , m_query(query)
{
    const QDateTime now = QDateTime::currentDateTime();
    m_id = source->GetID() + QStringLiteral("_copy_%1").arg(query);
    m_rec.treePath = source->path();
    m_rec.storageId = source->storageID();
    m_rec.lastModified = now;
    m_rec.lastRead = neverRead();
    m_rec.created = now;
    m_fileBackend.setConfinementRoot(source->m_fileBackend.confinementRoot());
    m_fillsPages = source->m_fillsPages;
    m_copy = true;
    m_kind = source->getCurrentBackendType();
    m_current = m_kind == Memory ? static_cast<IResourceBackend *>(&m_memBackend) : &m_fileBackend;
    m_actual = source->isActual();
    m_cachedBytes = m_memBackend.size();

    {
        CloneLocker cloneLocker(cloneMutex());
        m_origin = source;
        source->m_leaners.insert(this);
        LocalResource *node = source;
        while (node->m_origin)
            node = node->m_origin;
        // A parent already out of the tree is not leaned on: nothing of it
        // is needed any more, and it may be on its way to being freed.
        m_parent = node->m_parent && !node->m_parent->m_released ? node->m_parent : nullptr;
        if (m_parent)
            m_parent->m_leaners.insert(this);
        m_rec.parentExists = m_parent && m_parent->parentExists();
    }

    if (!m_actual)
        doRefresh();
    else
        LoadData(source->getData());
    if (!m_query.isEmpty()) {
        m_renditionSource = renditionSource(m_query);
        processQuery();
    }
}

// The source's cached subtree as inner clones, level by level in a loop
// (a deep cached chain costs no stack). Each node is read under its own
// lock, its parent's held (parent before child); an inner clone leans on its
// node, so a node whose children are still to be copied stays alive.
void LocalResource::copyCachedSubtree(LocalResource *source)
{
    QList<QPair<LocalResource *, LocalResource *>> pending{{source, this}};
    while (!pending.isEmpty()) {
        const QPair<LocalResource *, LocalResource *> level = pending.takeLast();
        NodeLocker originLocker(level.first->m_lock);
        for (auto it = level.first->m_children.constBegin(); it != level.first->m_children.constEnd(); ++it) {
            LocalResource *child = it.value();
            LocalResource *inner = nullptr;
            {
                NodeLocker childLocker(child->m_lock);
                inner = new LocalResource(child, QString(), ShallowClone());
            }
            level.second->m_children.insert(it.key(), inner);
            pending.append(qMakePair(child, inner));
        }
    }
}

void LocalResource::initialise(LocalResource *parent, bool preventDelete, const QString &relativePath)
{
    const QDateTime now = QDateTime::currentDateTime();
    m_id = QUuid::createUuid().toString();
    m_rec.treePath = treePathFor(parent, relativePath);
    m_rec.lastModified = now;
    m_rec.lastRead = neverRead();
    m_rec.created = now;
    m_rec.parentExists = parent ? parent->parentExists() : false;
    m_protected = preventDelete;
    m_fillsPages = parent && parent->m_fillsPages;
    m_current = &m_fileBackend;
    m_parent = parent;
    // A tree top keeps the least recently used list of its cached nodes.
    if (!parent)
        m_ledger = std::make_shared<Ledger>();
    // Everything below a tree top stays inside the top's folder.
    m_fileBackend.setConfinementRoot(parent ? parent->m_fileBackend.confinementRoot() : m_localPath);
}

LocalResource::~LocalResource()
{
    leaveLedger();
    QList<LocalResource *> freed;
    LocalResource *reportTo = nullptr;
    {
        CloneLocker cloneLocker(cloneMutex());
        if (m_origin) {
            m_origin->m_clones.removeAll(this);
            unlean(this, m_origin, freed);
            m_origin = nullptr;
        }
        if (m_copy && m_parent)
            unlean(this, m_parent, freed);
        if (!m_copy && !m_detached)
            reportTo = m_parent;
        m_parent = nullptr;
        // Only a clone can be deleted while others lean on it (a cached node
        // waits for them): they stop leaning on it.
        for (LocalResource *leaner : qAsConst(m_leaners)) {
            if (leaner->m_origin == this)
                leaner->m_origin = nullptr;
            if (leaner->m_parent == this)
                leaner->m_parent = nullptr;
        }
        m_leaners.clear();
        m_clones.clear();
        m_detached = true;
    }
    if (reportTo)
        reportTo->childRemoved(this);
    removeAllChildren();
    for (LocalResource *node : qAsConst(freed))
        delete node;
}

void LocalResource::release(LocalResource *node)
{
    if (!node)
        return;
    // Its cached subtree leaves the tree with it, in a loop: a deep cached
    // chain may be dropped from any thread. A node counts as released only
    // once its children no longer point to it, so it is never freed (by the
    // last clone that leans on it) while they still do, nor before it is done.
    QList<LocalResource *> pending{node};
    while (!pending.isEmpty()) {
        LocalResource *current = pending.takeLast();
        current->leaveLedger();
        QList<LocalResource *> children;
        {
            NodeLocker locker(current->m_lock);
            children = current->m_children.values();
            current->m_children.clear();
            current->dropClones();
        }
        bool deleteNow = false;
        {
            CloneLocker cloneLocker(cloneMutex());
            for (LocalResource *child : qAsConst(children)) {
                if (!child->m_copy)
                    child->m_parent = nullptr;
            }
            markReleased(current);
            deleteNow = current->m_copy || current->collectable();
        }
        pending.append(children);
        if (deleteNow)
            delete current;
    }
}

void LocalResource::markReleased(LocalResource *node)
{
    node->m_detached = true;
    node->m_released = true;
    if (!node->m_copy)
        node->m_parent = nullptr;
}

bool LocalResource::collectable() const
{
    return m_released && m_leaners.isEmpty() && m_pins == 0;
}

void LocalResource::unlean(LocalResource *leaner, LocalResource *target, QList<LocalResource *> &freed)
{
    target->m_leaners.remove(leaner);
    if (target->collectable() && !freed.contains(target))
        freed.append(target);
}

void LocalResource::pin(LocalResource *node)
{
    CloneLocker cloneLocker(cloneMutex());
    ++node->m_pins;
}

void LocalResource::unpin(LocalResource *node)
{
    bool deleteNow = false;
    {
        CloneLocker cloneLocker(cloneMutex());
        --node->m_pins;
        deleteNow = node->collectable();
    }
    if (deleteNow)
        delete node;
}

QString LocalResource::ETag() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.etag;
}

QString LocalResource::lastModifiedString() const
{
    return HttpDate::toText(lastModified());
}

QString LocalResource::getContentType() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.contentType;
}

bool LocalResource::isOpen() const
{
    return m_current->isOpen();
}

qint64 LocalResource::size() const
{
    if (m_current == &m_memBackend)
        return m_memBackend.size();
    ReadLocker locker(m_recordLock);
    return m_rec.fileSize;
}

bool LocalResource::seek(qint64 pos)
{
    return m_current->seek(pos);
}

qint64 LocalResource::pos() const
{
    return m_current->pos();
}

qint64 LocalResource::openResource(QIODevice::OpenMode mode)
{
    const bool writing = mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
    if (writing) {
        // Writes always go to disk, also after derived content was made.
        {
            WriteLocker locker(m_recordLock);
            if (!m_rec.exists)
                m_rec.isFile = true;
        }
        m_current = &m_fileBackend;
        m_writeSession = true;
        if (!m_fileBackend.open(mode))
            return -1;
        WriteLocker locker(m_recordLock);
        m_rec.isWritable = true;
        m_rec.exists = true;
        return m_fileBackend.fileHandle();
    }
    if (m_fillsPages && QFileInfo(m_localPath).suffix().startsWith(QLatin1String("htm")))
        parseTemplate();
    m_current = m_kind == Memory ? static_cast<IResourceBackend *>(&m_memBackend) : &m_fileBackend;
    if (!m_current->open(mode))
        return -1;
    return m_current->fileHandle();
}

int LocalResource::contentDescriptor() const
{
    if (m_current != &m_fileBackend || m_writeSession)
        return -1;
    return m_fileBackend.readDescriptor();
}

void LocalResource::close()
{
    m_current->close();
    if (!m_writeSession)
        return;
    m_writeSession = false;
    WriteLocker locker(m_recordLock);
    m_rec.isReadable = true;
    m_rec.isWritable = true;
}

QByteArray LocalResource::read(qint64 maxSize)
{
    // Never allocate beyond what the content still holds.
    const qint64 left = m_current == &m_memBackend ? m_memBackend.size() - m_memBackend.pos()
                                                   : m_fileBackend.bytesLeft();
    if (left <= 0 || maxSize <= 0)
        return QByteArray();
    return m_current->read(qMin(maxSize, left));
}

QByteArray LocalResource::read(qint64 pos, qint64 len)
{
    if (!m_current->seek(pos))
        return QByteArray();
    return m_current->readFromPosition(pos, len);
}

qint64 LocalResource::write(const QByteArray &data)
{
    return m_fileBackend.write(data);
}

bool LocalResource::atEnd() const
{
    return m_current->atEnd();
}

bool LocalResource::exists() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.exists;
}

bool LocalResource::isReadable() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.isReadable;
}

bool LocalResource::isWritable() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.isWritable;
}

bool LocalResource::isExecutable() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.isExecutable;
}

bool LocalResource::mkcol()
{
    if (!m_fileBackend.mkcol())
        return false;
    WriteLocker locker(m_recordLock);
    m_rec.isDir = true;
    m_rec.exists = true;
    m_rec.isReadable = true;
    m_rec.isWritable = true;
    return true;
}

bool LocalResource::parentExists() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.parentExists;
}

bool LocalResource::remove()
{
    if (m_protected)
        return false;
    removeAllChildren();
    return m_fileBackend.rm();
}

bool LocalResource::isDir() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.isDir;
}

bool LocalResource::isFile() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.isFile;
}

QStringList LocalResource::entryList()
{
    NodeLocker locker(m_lock);
    QStringList uncached;
    m_uncachedListed = &uncached;
    doRefreshAllInfo(true);
    m_uncachedListed = nullptr;
    // A full cache leaves some names of a big listing out; they are listed all the same.
    return m_children.keys() + uncached;
}

void LocalResource::refresh()
{
    LocalResource *origin = nullptr;
    {
        CloneLocker cloneLocker(cloneMutex());
        origin = m_origin;
    }
    // A clone leans on its origin, which therefore outlives this call.
    if (origin) {
        origin->refresh();
        return;
    }
    NodeLocker locker(m_lock);
    doRefreshAllInfo(false);
}

CloudResource *LocalResource::getChild(QStringList path, bool create)
{
    return doGetChild(path, create);
}

CloudResource *LocalResource::getChildClone(QStringList path, QString query, bool viaOrigin)
{
    LocalResource *origin = nullptr;
    if (viaOrigin) {
        // The first node of the origin chain that has none: one hop, however
        // long the chain of clones of clones.
        CloneLocker cloneLocker(cloneMutex());
        origin = m_origin;
        while (origin && origin->m_origin)
            origin = origin->m_origin;
    }
    if (origin)
        return origin->getChildClone(path, query, true);
    return doGetChildClone(path, query);
}

QString LocalResource::getPublicLink()
{
    ReadLocker locker(m_recordLock);
    return m_rec.link;
}

QString LocalResource::getPublicLink(QVariantHash linkData)
{
    LocalDB *db = LocalDB::instance();
    if (!db->dbOpen)
        return getPublicLink();
    linkData.insert(QStringLiteral("title"), getCustomAttributes().value(CustomAttribute::Title).toString());
    {
        WriteLocker locker(m_recordLock);
        m_rec.linkData = linkData;
    }
    // No lock of this node is held while the database waits for the main thread.
    const QString link = db->addPublicLinkForFile(path(), m_localPath, linkData);
    WriteLocker locker(m_recordLock);
    m_rec.link = link;
    return link;
}

QString LocalResource::path() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.treePath;
}

bool LocalResource::removeChild(QString name)
{
    NodeLocker locker(m_lock);
    return doRemoveChild(name);
}

bool LocalResource::removeAllChildren()
{
    NodeLocker locker(m_lock);
    const QHash<QString, LocalResource *> children = m_children;
    m_children.clear();
    for (LocalResource *child : children)
        release(child);
    dropClones();
    return true;
}

void LocalResource::dropClones()
{
    CloneLocker cloneLocker(cloneMutex());
    // Clones of a clone stop leaning on it; clones of a cached node keep
    // leaning on it (they hold it alive) and are only no longer listed.
    if (m_copy) {
        for (LocalResource *clone : qAsConst(m_clones)) {
            if (clone->m_origin == this) {
                clone->m_origin = nullptr;
                if (clone->m_parent != this)
                    m_leaners.remove(clone);
            }
        }
    }
    m_clones.clear();
}

void LocalResource::removePublicLink()
{
    LocalDB *db = LocalDB::instance();
    if (db->dbOpen)
        db->removePublicLinkForFile(path());
    WriteLocker locker(m_recordLock);
    m_rec.link.clear();
}

QDateTime LocalResource::created() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.created;
}

QDateTime LocalResource::lastModified() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.lastModified;
}

QDateTime LocalResource::lastRead() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.lastRead;
}

QString LocalResource::fileName() const
{
    return m_name;
}

QUrl LocalResource::url(QUrl base) const
{
    base.setPath(path(), QUrl::DecodedMode);
    if (!m_query.isEmpty())
        base.setQuery(m_query, QUrl::TolerantMode);
    return base;
}

int LocalResource::blockSize() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.blockSize;
}

qint64 LocalResource::bytesAvailable() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.bytesAvailable;
}

qint64 LocalResource::bytesFree() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.bytesFree;
}

qint64 LocalResource::bytesTotal() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.bytesTotal;
}

qint64 LocalResource::bytesUsed() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.bytesUsed;
}

QString LocalResource::storageID() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.storageId;
}

void LocalResource::updateUrl()
{
    WriteLocker locker(m_recordLock);
    QString &treePath = m_rec.treePath;
    if (!treePath.startsWith(QLatin1Char('/')))
        treePath.prepend(QLatin1Char('/'));
    if (m_rec.isDir && !treePath.endsWith(QLatin1Char('/')))
        treePath.append(QLatin1Char('/'));
    if (m_rec.isFile && treePath.endsWith(QLatin1Char('/')))
        treePath.chop(1);
}

int LocalResource::nLink() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.nLink;
}

QString LocalResource::GetID() const
{
    return m_id;
}

bool LocalResource::isCopy() const
{
    return m_copy;
}

void LocalResource::SetParentOutdated()
{
    CloneLocker cloneLocker(cloneMutex());
    if (m_parent)
        m_parent->setOutdated();
}

void LocalResource::LoadData(ResourceData data)
{
    NodeLocker locker(m_lock);
    loadRecord(data, m_fileBackend.size());
}

void LocalResource::loadRecordAttributesLater(const ResourceData &data)
{
    NodeLocker locker(m_lock);
    loadRecord(data, m_fileBackend.size());
    WriteLocker recordLocker(m_recordLock);
    m_rec.attributesPending = true;
}

void LocalResource::makePendingAttributes() const
{
    {
        ReadLocker recordLocker(m_recordLock);
        if (!m_rec.attributesPending)
            return;
    }
    NodeLocker locker(m_lock);
    QString contentType;
    int fileCount = -1;
    {
        ReadLocker recordLocker(m_recordLock);
        if (!m_rec.attributesPending)
            return;
        contentType = m_rec.contentType;
        fileCount = m_rec.isDir ? m_rec.nLink : -1;
    }
    auto &backend = const_cast<LocalFileBackend &>(m_fileBackend);
    QVariantHash attributes = backend.genCustomAttributes(backend.fileInfo(), fileCount, contentType);
    WriteLocker recordLocker(m_recordLock);
    if (!m_rec.attributesPending)
        return;
    // What the link added stays, as it would after the file's own.
    for (auto it = m_rec.customAttributes.cbegin(); it != m_rec.customAttributes.cend(); ++it)
        attributes.insert(it.key(), it.value());
    auto &record = const_cast<Record &>(m_rec);
    record.customAttributes = attributes;
    record.attributesPending = false;
}

void LocalResource::loadRecord(const ResourceData &data, qint64 fileSize)
{
    NodeLocker locker(m_lock);
    {
        WriteLocker recordLocker(m_recordLock);
        Record &r = m_rec;
        auto take = [&data](const char *key, auto apply) {
            const auto it = data.constFind(QLatin1String(key));
            if (it != data.constEnd())
                apply(it.value());
        };
        take(ResourceKey::LastModDate, [&r](const QVariant &v) { r.lastModified = v.toDateTime(); });
        take(ResourceKey::LastReadDate, [&r](const QVariant &v) { r.lastRead = v.toDateTime(); });
        take(ResourceKey::CreatedDate, [&r](const QVariant &v) { r.created = v.toDateTime(); });
        take(ResourceKey::ContentType, [&r](const QVariant &v) { r.contentType = v.toString(); });
        take(ResourceKey::Exists, [&r](const QVariant &v) { r.exists = v.toBool(); });
        take(ResourceKey::ParentExists, [&r](const QVariant &v) { r.parentExists = v.toBool(); });
        take(ResourceKey::IsReadable, [&r](const QVariant &v) { r.isReadable = v.toBool(); });
        take(ResourceKey::IsWritable, [&r](const QVariant &v) { r.isWritable = v.toBool(); });
        take(ResourceKey::IsDir, [&r](const QVariant &v) { r.isDir = v.toBool(); });
        take(ResourceKey::IsFile, [&r](const QVariant &v) { r.isFile = v.toBool(); });
        take(ResourceKey::IsExecutable, [&r](const QVariant &v) { r.isExecutable = v.toBool(); });
        take(ResourceKey::BlockSize, [&r](const QVariant &v) { r.blockSize = int(v.toLongLong()); });
        take(ResourceKey::BytesAvailable, [&r](const QVariant &v) { r.bytesAvailable = v.toLongLong(); });
        take(ResourceKey::BytesFree, [&r](const QVariant &v) { r.bytesFree = v.toLongLong(); });
        take(ResourceKey::BytesTotal, [&r](const QVariant &v) { r.bytesTotal = v.toLongLong(); });
        take(ResourceKey::BytesUsed, [&r](const QVariant &v) { r.bytesUsed = v.toLongLong(); });
        take(ResourceKey::NLink, [&r](const QVariant &v) { r.nLink = v.toInt(); });
        take(ResourceKey::StorageID, [&r](const QVariant &v) { r.storageId = v.toString(); });
        take(ResourceKey::CustomAttributes, [&r](const QVariant &v) {
            r.customAttributes = v.toHash();
            r.attributesPending = false;
        });
        take(ResourceKey::LinkData, [&r](const QVariant &v) { r.linkData = v.toHash(); });
        take(ResourceKey::Link, [&r](const QVariant &v) { r.link = v.toString(); });
        r.fileSize = fileSize;
    }
    updateETag();
    updateUrl();
}

void LocalResource::LoadEntryData(EntryData entries)
{
    NodeLocker locker(m_lock);
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        LocalResource *child = m_children.value(it.key());
        if (child) {
            child->LoadData(it.value());
            continue;
        }
        // A big listing fills the cache only up to its bound; the rest is
        // read from disk when it is walked to.
        if (!ledgerHasRoom()) {
            if (m_uncachedListed)
                m_uncachedListed->append(it.key());
            continue;
        }
        // The listing already read the entry's record: no second look at the disk.
        child = new LocalResource(m_fileBackend.childFilePath(it.key()), it.key(), this, it.value());
        attachChild(it.key(), child);
    }
    const QStringList names = m_children.keys();
    for (const QString &name : names) {
        LocalResource *child = m_children.value(name);
        if (child && !child->preventDelete() && !entries.contains(name))
            doRemoveChild(name);
    }
}

LocalResource::Record LocalResource::snapshot() const
{
    makePendingAttributes();
    ReadLocker locker(m_recordLock);
    return m_rec;
}

ResourceData LocalResource::getData() const
{
    const Record r = snapshot();
    const bool memory = m_kind == Memory;
    ResourceData data;
    data.reserve(32);
    data.insert(ResourceKey::Size, qlonglong(m_current == &m_memBackend ? m_memBackend.size() : r.fileSize));
    data.insert(ResourceKey::LastModDate, r.lastModified);
    data.insert(ResourceKey::CreatedDate, r.created);
    data.insert(ResourceKey::LastReadDate, r.lastRead);
    data.insert(ResourceKey::ContentType, r.contentType);
    data.insert(ResourceKey::Exists, r.exists);
    data.insert(ResourceKey::IsReadable, r.isReadable);
    data.insert(ResourceKey::IsWritable, r.isWritable);
    data.insert(ResourceKey::ParentExists, r.parentExists);
    data.insert(ResourceKey::IsDir, r.isDir);
    data.insert(ResourceKey::IsFile, r.isFile);
    data.insert(ResourceKey::IsExecutable, r.isExecutable);
    data.insert(ResourceKey::BlockSize, r.blockSize);
    data.insert(ResourceKey::BytesAvailable, qlonglong(r.bytesAvailable));
    data.insert(ResourceKey::BytesFree, qlonglong(r.bytesFree));
    data.insert(ResourceKey::BytesTotal, qlonglong(r.bytesTotal));
    data.insert(ResourceKey::BytesUsed, qlonglong(r.bytesUsed));
    data.insert(ResourceKey::NLink, r.nLink);
    data.insert(ResourceKey::StorageID, r.storageId);
    data.insert(ResourceKey::ETag, r.etag);
    data.insert(ResourceKey::CustomAttributes, r.customAttributes);
    if (!r.link.isEmpty()) {
        data.insert(ResourceKey::Link, r.link);
        data.insert(ResourceKey::LinkData, r.linkData);
    }
    if (memory)
        data.insert(ResourceKey::BytesToCache, m_memBackend.getBytes());
    return data;
}

EntryData LocalResource::getEntryData() const
{
    NodeLocker locker(m_lock);
    return const_cast<LocalFileBackend &>(m_fileBackend).getEntryData();
}

bool LocalResource::walkEntries(const std::function<bool()> &begun,
                                const std::function<bool(const QString &, ListedItem &&)> &take)
{
    // Kinds built on this one list in their own way.
    if (typeid(*this) != typeid(LocalResource) || m_kind != LocalFile)
        return false;
    NodeLocker locker(m_lock);
    if (!std::exchange(m_readForWalk, false)) {
        m_fileBackend.RefreshInfo(this);
        updateETag();
    }
    if (!isDir() || !begun())
        return false;
    return m_fileBackend.walkListing(take, [this, &take](const QString &name, ResourceData &&record) {
        // What is neither a file nor a folder (a link that leads out or
        // nowhere) is read again as its node would be when walked to.
        if (record.value(keyString<ResourceKey::IsFile>()).toBool()
            || record.value(keyString<ResourceKey::IsDir>()).toBool())
            return take(name, ListedItem::fromRecord(record));
        auto *child = new LocalResource(m_fileBackend.childFilePath(name), name, this, record);
        child->doRefresh();
        const ResourceData data = child->getData();
        release(child);
        return take(name, ListedItem::fromRecord(data));
    });
}

QVariantHash LocalResource::getCustomAttributes() const
{
    makePendingAttributes();
    ReadLocker locker(m_recordLock);
    return m_rec.customAttributes;
}

QVariantHash LocalResource::getLinkData() const
{
    ReadLocker locker(m_recordLock);
    return m_rec.linkData;
}

int LocalResource::getResourceType() const
{
    return isDir() ? Dir : File;
}

void LocalResource::copyTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    auto *local = dynamic_cast<LocalResource *>(dest);
    if (!local) {
        CloudResource::copyTo(dest, errors);
        return;
    }
    if (!m_fileBackend.cp(local->m_localPath, local->m_fileBackend.confinementRoot()) && errors)
        errors->insert(dest->fileName(), copyErrorFor(errno));
}

void LocalResource::moveTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    if (!dynamic_cast<LocalResource *>(dest))
        CloudResource::moveTo(dest, errors);
    else
        transferTo(static_cast<LocalResource *>(dest), errors, &LocalFileBackend::mv);
}

void LocalResource::renameTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    if (!dynamic_cast<LocalResource *>(dest))
        CloudResource::renameTo(dest, errors);
    else
        transferTo(static_cast<LocalResource *>(dest), errors, &LocalFileBackend::rename);
}

void LocalResource::transferTo(LocalResource *dest, QHash<QString, QString> *errors,
                               bool (LocalFileBackend::*operation)(const QString &, const QString &))
{
    if (m_protected) {
        if (errors)
            errors->insert(dest->fileName(), kCopyError);
    } else if (!(m_fileBackend.*operation)(dest->m_localPath, dest->m_fileBackend.confinementRoot()) && errors) {
        errors->insert(dest->fileName(), copyErrorFor(errno));
    }
}

bool LocalResource::copy(const QString &localTargetPath)
{
    return m_fileBackend.cp(localTargetPath);
}

bool LocalResource::move(const QString &localTargetPath)
{
    return m_fileBackend.mv(localTargetPath);
}

bool LocalResource::rename(const QString &localTargetPath)
{
    return m_fileBackend.rename(localTargetPath);
}

bool LocalResource::copyBeneath(const QString &localTargetPath, const QString &targetRoot)
{
    return !targetRoot.isEmpty() && m_fileBackend.cp(localTargetPath, targetRoot);
}

bool LocalResource::moveBeneath(const QString &localTargetPath, const QString &targetRoot)
{
    return !m_protected && !targetRoot.isEmpty() && m_fileBackend.mv(localTargetPath, targetRoot);
}

bool LocalResource::renameBeneath(const QString &localTargetPath, const QString &targetRoot)
{
    return !m_protected && !targetRoot.isEmpty() && m_fileBackend.rename(localTargetPath, targetRoot);
}

QString LocalResource::getRemotePath() const
{
    return path();
}

QString LocalResource::getLocalPath() const
{
    return m_localPath;
}

QString LocalResource::getQuery() const
{
    return m_query;
}

int LocalResource::getCurrentBackendType() const
{
    return m_kind;
}

QByteArray LocalResource::getMemBackendData() const
{
    return m_memBackend.getBytes();
}

QString LocalResource::getMemBackendContentType() const
{
    return m_memBackend.getContentType();
}

bool LocalResource::preventDelete() const
{
    return m_protected;
}

bool LocalResource::isActual() const
{
    return m_actual;
}

void LocalResource::setOutdated()
{
    m_actual = false;
}

LocalResource *LocalResource::getParentResource_ptr() const
{
    CloneLocker cloneLocker(cloneMutex());
    const LocalResource *node = this;
    while (node->m_origin)
        node = node->m_origin;
    return node->m_parent;
}

bool LocalResource::isImage() const
{
    return LocalFileBackend::isImage(QFileInfo(m_localPath));
}

LocalResource *LocalResource::doGetChild(QStringList path, bool create)
{
    // A path with one unusable name is refused before anything is cached.
    if (!PathGuard::isSafePath(path))
        return nullptr;
    // A loop with one pin per level, not one stack frame per name; the
    // caller keeps this node alive.
    QList<LocalResource *> pinned;
    LocalResource *node = this;
    for (const QString &name : qAsConst(path)) {
        node = node->pinnedChild(name, create);
        if (!node)
            break;
        pinned.append(node);
    }
    if (node) {
        NodeLocker locker(node->m_lock);
        if (!node->exists() || !node->isActual())
            node->doRefresh();
    }
    finishWalk(pinned);
    return node;
}

LocalResource *LocalResource::doGetChildClone(QStringList path, QString query)
{
    if (!PathGuard::isSafePath(path))
        return nullptr;
    // As doGetChild: a loop, the caller keeps this node alive. Folders on
    // the way are cached when they exist; the first that does not ends the
    // walk, and the clone stands for the whole rest of the path.
    QList<LocalResource *> pinned;
    LocalResource *node = this;
    int passed = 0;
    while (passed < path.size() - 1) {
        LocalResource *next = node->pinnedChild(path.at(passed), true);
        if (!next)
            break;
        pinned.append(next);
        node = next;
        ++passed;
    }
    if (passed == path.size() - 1) {
        if (LocalResource *cached = node->pinnedChild(path.last(), false)) {
            pinned.append(cached);
            node = cached;
            ++passed;
        }
    }
    LocalResource *clone = passed == path.size() ? node->makeClone(query) : node->makeTailClone(path.mid(passed), query);
    finishWalk(pinned);
    return clone;
}

LocalResource *LocalResource::getCloneBeneath(QStringList names, QString query)
{
    if (!PathGuard::isSafePath(names))
        return nullptr;
    // A top of its own, not cached in the tree: nothing walked below the
    // share (with the share's wider bound) comes with it. Its tree path is
    // this node's, so records read as they do for the owner.
    auto *top = new LocalResource(m_localPath, m_name, path(), QString(), true, nullptr);
    LocalResource *clone = top->doGetChildClone(names, query);
    // The clone leans on the top, which goes with the clone.
    release(top);
    return clone;
}

LocalResource *LocalResource::pinnedChild(const QString &name, bool cacheIfOnDisk)
{
    {
        NodeLocker locker(m_lock);
        if (LocalResource *child = m_children.value(name)) {
            pin(child);
            return child;
        }
    }
    if (!cacheIfOnDisk)
        return nullptr;
    // The disk is read outside the lock, so walks through one folder do not queue up.
    auto *made = new LocalResource(m_fileBackend.childFilePath(name), name, this);
    made->doRefresh();
    if (!made->exists()) {
        // Asking for names that are not there must not grow the cache.
        release(made);
        return nullptr;
    }
    LocalResource *child = nullptr;
    {
        NodeLocker locker(m_lock);
        // Another walk may have cached it meanwhile.
        child = m_children.value(name);
        if (!child) {
            attachChild(name, made);
            child = made;
            made = nullptr;
        }
        pin(child);
    }
    release(made);
    return child;
}

LocalResource *LocalResource::makeClone(const QString &query)
{
    LocalResource *clone = nullptr;
    bool refreshClone = false;
    {
        NodeLocker locker(m_lock);
        refreshClone = isActual();
        // The clone constructor read the disk already when this node was stale.
        clone = new LocalResource(this, query);
        CloneLocker cloneLocker(cloneMutex());
        m_clones.append(clone);
    }
    if (refreshClone)
        clone->doRefresh();
    clone->noteRendition();
    return clone;
}

// A clone of names the folder has not cached: listed only as a clone, so
// nothing of it stays once its owner deletes it.
LocalResource *LocalResource::makeTailClone(const QStringList &tail, const QString &query)
{
    const QString relativePath = tail.join(QLatin1Char('/'));
    const QString childPath = m_fileBackend.childFilePath(relativePath);
    LocalResource *clone = nullptr;
    if (tail.size() == 1 && query.isEmpty())
        clone = new LocalResource(childPath, relativePath, this);
    else
        clone = new LocalResource(childPath, tail.last(), relativePath, query, false, this);
    clone->m_copy = true;
    if (query.isEmpty()) {
        clone->doRefresh();
        clone->m_readForWalk = true;
    }
    {
        NodeLocker locker(m_lock);
        CloneLocker cloneLocker(cloneMutex());
        clone->m_origin = this;
        m_leaners.insert(clone);
        m_clones.append(clone);
    }
    clone->noteRendition();
    return clone;
}

void LocalResource::finishWalk(const QList<LocalResource *> &pinned)
{
    touch(m_ledger, pinned);
    trim(m_ledger);
    for (LocalResource *node : pinned)
        unpin(node);
}

void LocalResource::addSymbolicLink(QString name, QString localPath)
{
    NodeLocker locker(m_lock);
    if (m_children.contains(name))
        return;
    auto *child = new LocalResource(localPath, name, QString(), true, this);
    // A linked folder is a top of its own: what lies below it stays inside it.
    child->m_fileBackend.setConfinementRoot(child->m_localPath);
    child->m_fileBackend.RefreshInfo(child);
    attachChild(name, child);
}

bool LocalResource::doRemoveChild(QString name)
{
    NodeLocker locker(m_lock);
    LocalResource *child = m_children.take(name);
    if (child) {
        release(child);
    }
    return true;
}

void LocalResource::childRemoved(LocalResource *node)
{
    NodeLocker locker(m_lock);
    if (node->isCopy()) {
        CloneLocker cloneLocker(cloneMutex());
        m_clones.removeAll(node);
        return;
    }
    if (m_children.value(node->fileName()) == node)
        m_children.remove(node->fileName());
}

void LocalResource::doRefresh()
{
    m_fileBackend.RefreshInfo(this);
    if (m_kind == Memory)
        m_memBackend.RefreshInfo(this);
    updateETag();
    m_actual = true;
}

void LocalResource::doRefreshAllInfo(bool force)
{
    if (!force && m_actual) {
        if (m_kind == LocalFile)
            m_actual = QFileInfo(m_localPath).lastModified() == lastModified();
        if (m_actual && exists())
            return;
    }
    if (m_kind == Memory) {
        m_fileBackend.RefreshInfo(this);
        m_memBackend.RefreshInfo(this);
    } else {
        m_fileBackend.RefreshAllInfo(this);
    }
    updateETag();
    m_actual = true;
}

void LocalResource::doRefreshAttributes()
{
    if (m_kind == LocalFile)
        m_fileBackend.RefreshAttributes(this);
    updateETag();
}

int LocalResource::childCount()
{
    NodeLocker locker(m_lock);
    int count = m_children.size();
    {
        CloneLocker cloneLocker(cloneMutex());
        count += m_clones.size();
    }
    for (LocalResource *child : qAsConst(m_children))
        count += child->childCount();
    return count;
}

int LocalResource::cacheSize()
{
    std::unique_lock<std::recursive_timed_mutex> locker(m_lock, std::chrono::milliseconds(kCacheLockWaitMs));
    if (!locker.owns_lock())
        return 0;
    qint64 bytes = m_cachedBytes;
    for (LocalResource *child : qAsConst(m_children))
        bytes += child->cacheSize();
    {
        // A clone leaves this list first thing when it is deleted, so every
        // clone seen here is whole; its count is kept apart from its bytes.
        CloneLocker cloneLocker(cloneMutex());
        for (LocalResource *clone : qAsConst(m_clones))
            bytes += clone->m_cachedBytes;
    }
    return int(qMin<qint64>(bytes, std::numeric_limits<int>::max()));
}

void LocalResource::updateETag()
{
    const qint64 currentSize = size();
    const QDateTime modified = lastModified();
    const QString source = m_localPath + m_query;
    // A refresh makes the tag as it loads the record and again at its end:
    // the second is the first when nothing it is made of has changed. Only
    // local times: the same moment in another time zone form writes another text.
    const bool local = modified.timeSpec() == Qt::LocalTime;
    {
        ReadLocker locker(m_recordLock);
        if (local && m_etagMadeOf.made && m_etagMadeOf.size == currentSize && m_etagMadeOf.modified == modified
            && m_etagMadeOf.source == source)
            return;
    }
    const QString tag = generateETag(true, source, modified.toString(Qt::TextDate), currentSize);
    WriteLocker locker(m_recordLock);
    m_rec.etag = tag;
    m_etagMadeOf = local ? ETagInputs{true, currentSize, modified, source} : ETagInputs();
}

void LocalResource::setFillsPages(bool fills)
{
    m_fillsPages = fills;
}

bool LocalResource::fillsPages() const
{
    return m_fillsPages;
}

void LocalResource::attachChild(const QString &name, LocalResource *child)
{
    m_children.insert(name, child);
    enterLedger(child);
}

void LocalResource::enterLedger(LocalResource *child)
{
    bool gone = false;
    {
        CloneLocker cloneLocker(cloneMutex());
        gone = m_released;
    }
    // Nodes below a clone belong to its request, nodes below a node that
    // left the tree go with it: neither is the tree's to count or drop.
    if (m_copy || gone || !m_ledger)
        return;
    child->m_ledger = m_ledger;
    // A protected node (a theme item) is never dropped; what lies below it is.
    if (child->m_protected)
        return;
    std::lock_guard<std::mutex> locker(m_ledger->mutex);
    m_ledger->append(child);
}

void LocalResource::leaveLedger()
{
    if (!m_ledger)
        return;
    std::lock_guard<std::mutex> locker(m_ledger->mutex);
    if (m_inLedger)
        m_ledger->unlink(this);
}

bool LocalResource::ledgerHasRoom() const
{
    if (m_copy || !m_ledger)
        return true;
    std::lock_guard<std::mutex> locker(m_ledger->mutex);
    return m_ledger->count < kMaxCachedNodes;
}

// The deepest node of a walk is touched first, so a folder counts as more
// recently used than what lies below it and goes after it.
void LocalResource::touch(const std::shared_ptr<Ledger> &ledger, const QList<LocalResource *> &path)
{
    if (!ledger || path.isEmpty())
        return;
    std::lock_guard<std::mutex> locker(ledger->mutex);
    for (int i = path.size() - 1; i >= 0; --i) {
        LocalResource *node = path.at(i);
        if (node->m_ledger != ledger || !node->m_inLedger)
            continue;
        ledger->unlink(node);
        ledger->append(node);
    }
}

void LocalResource::trim(const std::shared_ptr<Ledger> &ledger)
{
    if (!ledger)
        return;
    // Each round drops a node and what it caches; the rounds are counted
    // only so that a node that turns busy again and again cannot spin us.
    for (int round = 0; round < kMaxCachedNodes && dropOneFromCache(ledger); ++round) {
    }
}

bool LocalResource::dropOneFromCache(const std::shared_ptr<Ledger> &ledger)
{
    LocalResource *victim = nullptr;
    LocalResource *parent = nullptr;
    {
        std::lock_guard<std::mutex> ledgerLocker(ledger->mutex);
        if (ledger->count <= kMaxCachedNodes)
            return false;
        CloneLocker cloneLocker(cloneMutex());
        for (LocalResource *node = ledger->oldest; node; node = node->m_newer) {
            if (node->m_pins == 0 && node->m_leaners.isEmpty() && !node->m_released && node->m_parent) {
                victim = node;
                break;
            }
        }
        if (!victim)
            return false;
        // Both stay alive while the parent's lock is taken, with no other lock held.
        parent = victim->m_parent;
        ++victim->m_pins;
        ++parent->m_pins;
    }
    bool dropped = false;
    {
        NodeLocker parentLocker(parent->m_lock);
        bool idle = false;
        {
            CloneLocker cloneLocker(cloneMutex());
            idle = victim->m_pins == 1 && victim->m_leaners.isEmpty() && !victim->m_released;
        }
        // Under the parent's lock no walk can reach it any more.
        if (idle && parent->m_children.value(victim->m_name) == victim) {
            parent->m_children.remove(victim->m_name);
            release(victim);
            dropped = true;
        }
    }
    if (!dropped)
        touch(ledger, {victim});
    unpin(victim);
    unpin(parent);
    return true;
}
