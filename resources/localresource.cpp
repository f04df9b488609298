#include "localresource.h"

#include "db/localdb.h"
#include "httpdate.h"
#include "pathguard.h"

#include <QUuid>

#include <limits>

namespace {

constexpr int kCacheLockWaitMs = 1000;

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
using ReadLocker = std::shared_lock<std::shared_mutex>;
using WriteLocker = std::unique_lock<std::shared_mutex>;

QString treePathFor(const LocalResource *parent, const QString &name)
{
    return parent ? parent->path() + name : name;
}

// Drops one leaner from target; a released node that nobody leans on any
// more is collected to be freed once the clone mutex is let go.
void unlean(LocalResource *leaner, LocalResource *target, QSet<LocalResource *> &leaners,
            bool released, QList<LocalResource *> &freed)
{
    leaners.remove(leaner);
    if (released && leaners.isEmpty() && !freed.contains(target))
        freed.append(target);
}

} // namespace

LocalResource::LocalResource(QString localPath, QString name, QString query, bool preventDelete,
                             LocalResource *parent)
    : m_fileBackend(localPath, treePathFor(parent, name))
    , m_localPath(QFileInfo(localPath).absoluteFilePath())
    , m_name(name)
    , m_query(query)
{
    initialise(parent, preventDelete);
    if (m_query.isEmpty()) {
        m_fileBackend.RefreshInfo(this);
        updateUrl();
        updateETag();
        return;
    }
    // A node made with a query is a clone from birth; its refresh loads the
    // record the plain constructor would have loaded.
    doRefresh();
    processQuery();
    m_copy = true;
}

LocalResource::LocalResource(QString localPath, QString name, LocalResource *parent, const ResourceData *record)
    : m_fileBackend(localPath, treePathFor(parent, name))
    , m_localPath(QFileInfo(localPath).absoluteFilePath())
    , m_name(name)
{
    initialise(parent, false);
    if (record) {
        LoadData(*record);
    } else {
        updateUrl();
        updateETag();
    }
}

LocalResource::LocalResource(LocalResource *source, QString query)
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
    m_rec.lastRead = QDateTime::fromMSecsSinceEpoch(0);
    m_rec.created = now;
    m_fileBackend.setConfinementRoot(source->m_fileBackend.confinementRoot());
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

    {
        // The source's cached subtree is copied as inner clones, each child
        // read under its own lock (parent before child).
        NodeLocker sourceLocker(source->m_lock);
        for (auto it = source->m_children.constBegin(); it != source->m_children.constEnd(); ++it) {
            LocalResource *child = it.value();
            NodeLocker childLocker(child->m_lock);
            m_children.insert(it.key(), new LocalResource(child, QString()));
        }
    }

    if (!m_actual)
        doRefresh();
    else
        LoadData(source->getData());
    if (!m_query.isEmpty())
        processQuery();
}

void LocalResource::initialise(LocalResource *parent, bool preventDelete)
{
    const QDateTime now = QDateTime::currentDateTime();
    m_id = QUuid::createUuid().toString();
    m_rec.treePath = treePathFor(parent, m_name);
    m_rec.storageId = m_fileBackend.storageID();
    m_rec.lastModified = now;
    m_rec.lastRead = QDateTime::fromMSecsSinceEpoch(0);
    m_rec.created = now;
    m_rec.parentExists = parent ? parent->parentExists() : false;
    m_protected = preventDelete;
    m_current = &m_fileBackend;
    m_parent = parent;
    // Everything below a tree top stays inside the top's folder.
    m_fileBackend.setConfinementRoot(parent ? parent->m_fileBackend.confinementRoot() : m_localPath);
}

LocalResource::~LocalResource()
{
    QList<LocalResource *> freed;
    LocalResource *reportTo = nullptr;
    {
        CloneLocker cloneLocker(cloneMutex());
        if (m_origin) {
            m_origin->m_clones.removeAll(this);
            unlean(this, m_origin, m_origin->m_leaners, m_origin->m_released, freed);
            m_origin = nullptr;
        }
        if (m_copy && m_parent)
            unlean(this, m_parent, m_parent->m_leaners, m_parent->m_released, freed);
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
    bool deleteNow = false;
    {
        CloneLocker cloneLocker(cloneMutex());
        node->m_detached = true;
        node->m_released = true;
        if (!node->m_copy)
            node->m_parent = nullptr;
        deleteNow = node->m_copy || node->m_leaners.isEmpty();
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
    m_current = m_kind == Memory ? static_cast<IResourceBackend *>(&m_memBackend) : &m_fileBackend;
    if (!m_current->open(mode))
        return -1;
    return m_current->fileHandle();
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
    doRefreshAllInfo(true);
    return m_children.keys();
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
        CloneLocker cloneLocker(cloneMutex());
        origin = m_origin;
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
    for (LocalResource *child : children) {
        child->removeAllChildren();
        release(child);
    }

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
    return true;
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
    const qint64 fileSize = m_fileBackend.size();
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
        take(ResourceKey::CustomAttributes, [&r](const QVariant &v) { r.customAttributes = v.toHash(); });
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
        // The listing already read the entry's record: no second look at the disk.
        child = new LocalResource(m_fileBackend.childFilePath(it.key()), it.key(), this, &it.value());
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

QVariantHash LocalResource::getCustomAttributes() const
{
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
    NodeLocker locker(m_lock);
    if (path.isEmpty()) {
        if (!exists() || !isActual())
            doRefresh();
        return this;
    }
    const QString name = path.takeFirst();
    LocalResource *child = m_children.value(name);
    if (child)
        return child->doGetChild(path, create);
    if (!create)
        return nullptr;
    child = new LocalResource(m_fileBackend.childFilePath(name), name, this, nullptr);
    child->doRefresh();
    attachChild(name, child);
    return child->doGetChild(path, create);
}

LocalResource *LocalResource::doGetChildClone(QStringList path, QString query)
{
    if (!PathGuard::isSafePath(path))
        return nullptr;
    NodeLocker locker(m_lock);
    if (path.isEmpty()) {
        const bool wasActual = isActual();
        LocalResource *clone = new LocalResource(this, query);
        // The clone constructor read the disk already when this node was stale.
        if (wasActual)
            clone->doRefresh();
        CloneLocker cloneLocker(cloneMutex());
        m_clones.append(clone);
        return clone;
    }
    const QString name = path.takeFirst();
    LocalResource *child = m_children.value(name);
    if (child)
        return child->doGetChildClone(path, query);
    if (!path.isEmpty()) {
        child = new LocalResource(m_fileBackend.childFilePath(name), name, QString(), false, this);
        attachChild(name, child);
        return child->doGetChildClone(path, query);
    }
    // A clone of a name the folder has not cached: listed only as a clone.
    LocalResource *clone = new LocalResource(m_fileBackend.childFilePath(name), name, query, false, this);
    clone->m_copy = true;
    if (query.isEmpty())
        clone->doRefresh();
    CloneLocker cloneLocker(cloneMutex());
    clone->m_origin = this;
    m_leaners.insert(clone);
    m_clones.append(clone);
    return clone;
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
        child->removeAllChildren();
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
    const QString modified = lastModified().toString(Qt::TextDate);
    const QString tag = generateETag(true, m_localPath + m_query, modified, currentSize);
    WriteLocker locker(m_recordLock);
    m_rec.etag = tag;
}

void LocalResource::processQuery()
{
    // No query option produces derived content yet; the file is served as it is.
}

void LocalResource::attachChild(const QString &name, LocalResource *child)
{
    m_children.insert(name, child);
}
