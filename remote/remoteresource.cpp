/*
 * Mirrors files and folders of another device as a tree of nodes whose getters answer from cached
 * fields. Refreshes pass through refreshWith, which hands the node to its backend and then stamps
 * it fresh; LoadData takes in values for the node itself, LoadEntryData for its children. Lookups
 * go down the tree one name at a time and give either a cached node or a clone that the tree does
 * not own. Reads go to whichever store current() picks, which changes for good once whole content
 * has been kept in memory.
 */
#include "remoteresource.h"

#include "httpdate.h"
#include "pathguard.h"
#include "remotebackend.h"

#include <QDebug>
#include <QMutexLocker>
#include <QUuid>

#include <mutex>

namespace {

// Guards the links between clones and the nodes they were made from (clone
// lists, origins, clones' parents). A leaf lock: nothing else is taken while
// it is held, so a clone and its origin may go in either order.
std::mutex &cloneLinks()
{
    static std::mutex mutex;
    return mutex;
}

using LinkLocker = std::lock_guard<std::mutex>;

// Empty sections are skipped, so a folder's closing slash does no harm: both "/docs/a" and
// "/docs/a/" give "a", while "/" gives an empty name.
QString lastName(const QString &path)
{
    return path.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
}

// A key missing from the data leaves the field as it was, so a partial description updates just
// what it names.
template <typename T>
void take(const ResourceData &data, const char *key, T *field)
{
    const auto it = data.constFind(QLatin1String(key));
    if (it != data.constEnd())
        *field = it.value().value<T>();
}

} // namespace

// Asks the device for no description: m_upToDate starts false and m_lastRefresh at 0, so the first
// refresh of a linked node is due. A query marks the node as a copy; makeClone sets that mark
// itself for clones without one.
RemoteResource::RemoteResource(QString storageID, QString remotePath, QString query, bool preventDelete,
                               RemoteResource *parent)
    : m_fileName(lastName(remotePath))
    , m_protected(preventDelete)
    , m_remotePath(remotePath)
    , m_lastModified(QDateTime::currentDateTime())
    , m_lastRead(QDateTime::fromMSecsSinceEpoch(0))
    , m_created(m_lastModified)
    , m_parentExists(parent != nullptr)
    , m_id(QUuid::createUuid().toString())
    , m_requestedStorageID(storageID)
    , m_parent(parent)
    , m_isCopy(!query.isEmpty())
    , m_query(query)
    , m_backend(RemoteBackend::create(storageID, remotePath, query))
{
    // The backend's answer may differ from the ID asked for. Children and clones are made with
    // m_requestedStorageID, not with this one.
    m_storageID = m_backend->storageID();
}

// A clone takes itself off its origin's list, a cached node off its parent's table. A node being
// deleted by doRemoveChild has m_beingRemoved set and skips the call to the parent, which has
// already dropped it.
RemoteResource::~RemoteResource()
{
    QMutexLocker locker(&m_lock);
    if (m_isCopy) {
        LinkLocker links(cloneLinks());
        if (m_origin)
            m_origin->m_clones.removeOne(this);
        m_origin = nullptr;
        m_parent = nullptr;
    } else if (!m_beingRemoved && m_parent) {
        m_parent->childRemoved(this);
    }
    // Set before the children go, because removeAllChildren passes this flag on as force; without
    // it protected children would stay behind in a node that is ending.
    m_beingRemoved = true;
    removeAllChildren();
}

IResourceBackend *RemoteResource::current() const
{
    if (m_backendKind == MemoryKind)
        return const_cast<MemFileBackend *>(&m_memory);
    return m_backend.get();
}

QString RemoteResource::ETag() const { return m_etag; }
QString RemoteResource::lastModifiedString() const { return HttpDate::toText(m_lastModified); }
QString RemoteResource::getContentType() const { return m_contentType; }
bool RemoteResource::isOpen() const { return current()->isOpen(); }
qint64 RemoteResource::size() const { return m_size; }
bool RemoteResource::seek(qint64 pos) { return current()->seek(pos); }
qint64 RemoteResource::pos() const { return current()->pos(); }

// Returns -1 when the store does not open. Otherwise the handle comes from the store that was
// opened: the remote one for the backend, a local one for content in memory.
qint64 RemoteResource::openResource(QIODevice::OpenMode mode)
{
    IResourceBackend *backend = current();
    if (!backend->open(mode))
        return -1;
    return backend == m_backend.get() ? m_backend->remoteHandle() : qint64(backend->fileHandle());
}

void RemoteResource::close() { current()->close(); }

QByteArray RemoteResource::read(qint64 maxSize)
{
    if (maxSize <= 0)
        return QByteArray();
    return current()->read(maxSize);
}

QByteArray RemoteResource::read(qint64 pos, qint64 len) { return current()->readFromPosition(pos, len); }

// Goes to the backend even when reads are served from memory. As openResource opens just the
// current store, a backend not itself open for writing gives -1 here.
qint64 RemoteResource::write(const QByteArray &data)
{
    if (!(m_backend->openMode() & QIODevice::WriteOnly))
        return -1;
    return m_backend->write(data);
}

bool RemoteResource::atEnd() const { return current()->atEnd(); }
bool RemoteResource::exists() const { return m_exists; }
bool RemoteResource::isReadable() const { return m_isReadable; }
bool RemoteResource::isWritable() const { return m_isWritable; }
bool RemoteResource::isExecutable() const { return m_isExecutable; }

// The flags are set on the spot, so the node already reads as an existing, writable folder before
// the next refresh.
bool RemoteResource::mkcol()
{
    if (!m_backend->mkcol())
        return false;
    m_exists = true;
    m_isDir = true;
    m_isWritable = true;
    return true;
}

bool RemoteResource::parentExists() const { return m_parentExists; }

bool RemoteResource::remove()
{
    removeAllChildren();
    return m_backend->remove();
}

bool RemoteResource::isDir() const { return m_isDir; }
bool RemoteResource::isFile() const { return m_isFile; }

// Forced, so a linked folder is listed anew even within the fresh second; an unlinked one answers
// with the names it has. They come from a hash, in no fixed order.
QStringList RemoteResource::entryList()
{
    QMutexLocker locker(&m_lock);
    doRefreshAllInfo(true);
    return m_children.keys();
}

void RemoteResource::refresh()
{
    QMutexLocker locker(&m_lock);
    if (RemoteResource *origin = originNode())
        origin->refresh();
    else
        doRefreshAllInfo(false);
}

CloudResource *RemoteResource::getChild(QStringList path, bool create) { return doGetChild(path, create); }

CloudResource *RemoteResource::getChildClone(QStringList path, QString query, bool viaOrigin)
{
    // An origin may itself be a clone, so the call climbs until it meets a node without an origin;
    // the path is then walked from there.
    RemoteResource *origin = viaOrigin ? originNode() : nullptr;
    if (origin)
        return origin->getChildClone(path, query, true);
    return doGetChildClone(path, query);
}

QString RemoteResource::getPublicLink() { return m_publicLink; }

QString RemoteResource::getPublicLink(QVariantHash linkData)
{
    m_publicLink = m_backend->getPublicLink(linkData);
    if (!m_linkData.isEmpty())
        m_linkData = linkData;
    return m_publicLink;
}

QString RemoteResource::path() const { return m_remotePath; }

bool RemoteResource::removeChild(QString name)
{
    QMutexLocker locker(&m_lock);
    return doRemoveChild(name, false);
}

bool RemoteResource::removeAllChildren()
{
    QMutexLocker locker(&m_lock);
    // A copy of the names, since doRemoveChild takes entries out of m_children during the loop.
    const QStringList names = m_children.keys();
    for (const QString &name : names)
        doRemoveChild(name, m_beingRemoved);
    // Clones belong to whoever asked for them (a request's collector, the
    // file worker), which deletes them later: they are let go, not deleted.
    LinkLocker links(cloneLinks());
    for (RemoteResource *clone : qAsConst(m_clones)) {
        clone->m_origin = nullptr;
        clone->m_parent = nullptr;
    }
    m_clones.clear();
    return true;
}

void RemoteResource::removePublicLink()
{
    m_backend->removePublicLink();
    m_publicLink.clear();
}

QDateTime RemoteResource::created() const { return m_created; }
QDateTime RemoteResource::lastModified() const { return m_lastModified; }
QDateTime RemoteResource::lastRead() const { return m_lastRead; }
QString RemoteResource::fileName() const { return m_fileName; }

QUrl RemoteResource::url(QUrl base) const
{
    // DecodedMode takes a percent sign literally: a file named "a%20b" becomes "a%2520b" in the
    // encoded URL instead of turning into "a b".
    base.setPath(m_remotePath, QUrl::DecodedMode);
    if (!m_query.isEmpty())
        base.setQuery(m_query, QUrl::TolerantMode);
    return base;
}

int RemoteResource::blockSize() const { return m_blockSize; }
qint64 RemoteResource::bytesAvailable() const { return m_bytesAvailable; }
qint64 RemoteResource::bytesFree() const { return m_bytesFree; }
qint64 RemoteResource::bytesTotal() const { return m_bytesTotal; }
qint64 RemoteResource::bytesUsed() const { return m_bytesUsed; }
QString RemoteResource::storageID() const { return m_storageID; }

// Folders end in a slash and files do not. LoadEntryData and doGetChild append a name directly to
// the path, so "/pics" must become "/pics/" for the child "x.png" to be "/pics/x.png". With
// neither type known the path stays as it is.
void RemoteResource::updateUrl()
{
    if (m_isDir && !m_remotePath.endsWith(QLatin1Char('/')))
        m_remotePath.append(QLatin1Char('/'));
    else if (m_isFile && m_remotePath.endsWith(QLatin1Char('/')))
        m_remotePath.chop(1);
}

int RemoteResource::nLink() const { return m_nLink; }
QString RemoteResource::GetID() const { return m_id; }
bool RemoteResource::isCopy() const { return m_isCopy; }

void RemoteResource::SetParentOutdated()
{
    RemoteResource *parent = nullptr;
    {
        LinkLocker links(cloneLinks());
        // Just the pointer is read under the link lock; setOutdated is called after its release,
        // which keeps that lock a leaf.
        parent = m_parent;
    }
    if (parent)
        parent->setOutdated();
}

RemoteResource *RemoteResource::originNode() const
{
    LinkLocker links(cloneLinks());
    return m_origin;
}

// Any ETag in the data is passed over, as the node works out its own from the fields loaded here.
void RemoteResource::LoadData(ResourceData data)
{
    take(data, ResourceKey::LastModDate, &m_lastModified);
    take(data, ResourceKey::LastReadDate, &m_lastRead);
    take(data, ResourceKey::CreatedDate, &m_created);
    take(data, ResourceKey::ContentType, &m_contentType);
    take(data, ResourceKey::Exists, &m_exists);
    take(data, ResourceKey::ParentExists, &m_parentExists);
    take(data, ResourceKey::IsReadable, &m_isReadable);
    take(data, ResourceKey::IsWritable, &m_isWritable);
    take(data, ResourceKey::IsDir, &m_isDir);
    take(data, ResourceKey::IsFile, &m_isFile);
    take(data, ResourceKey::IsExecutable, &m_isExecutable);
    take(data, ResourceKey::BlockSize, &m_blockSize);
    take(data, ResourceKey::BytesAvailable, &m_bytesAvailable);
    take(data, ResourceKey::BytesFree, &m_bytesFree);
    take(data, ResourceKey::BytesTotal, &m_bytesTotal);
    take(data, ResourceKey::BytesUsed, &m_bytesUsed);
    take(data, ResourceKey::NLink, &m_nLink);
    take(data, ResourceKey::StorageID, &m_storageID);
    take(data, ResourceKey::Link, &m_publicLink);
    take(data, ResourceKey::LinkData, &m_linkData);
    take(data, ResourceKey::Size, &m_size);
    take(data, ResourceKey::CustomAttributes, &m_customAttributes);
    // Offsets and lengths are worked out from the size.
    m_size = qMax<qint64>(0, m_size);
    // Comes after the clamp above, because the size is part of what the tag is made from.
    recomputeETag();
    // Needs the IsDir and IsFile values just taken in.
    updateUrl();
}

// Brings the children in line with a full listing: known names are updated in place, so pointers
// to them stay good, new names get a node, and names no longer listed are dropped.
void RemoteResource::LoadEntryData(EntryData entries)
{
    QMutexLocker locker(&m_lock);
    // A refused listing leaves the cached children untouched. Exactly kMaxListing entries still
    // pass.
    if (entries.size() > kMaxListing) {
        qWarning().noquote() << "Listing refused, too many entries:" << entries.size() << m_remotePath;
        return;
    }
    // Used without adding a slash, so the node must already be known as a folder, with its path
    // settled by updateUrl.
    QString base = m_remotePath;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (!PathGuard::isSafeName(it.key())) {
            qWarning().noquote() << "Entry name refused in" << m_remotePath;
            continue;
        }
        RemoteResource *child = m_children.value(it.key());
        if (!child) {
            // Created protected, unlike the nodes doGetChild makes: an unforced removal leaves a
            // listed child in the cache.
            child = new RemoteResource(m_requestedStorageID, base + it.key(), QString(), true, this);
            m_children.insert(it.key(), child);
        }
        child->LoadData(it.value());
    }
    const QStringList cached = m_children.keys();
    for (const QString &name : cached) {
        // Forced, since listed children are protected and would otherwise outlive their entry.
        if (!entries.contains(name))
            doRemoveChild(name, true);
    }
}

// Nearly the reverse of LoadData: the ETag is added, while link data and custom attributes are
// left out and have getters of their own.
ResourceData RemoteResource::getData() const
{
    ResourceData data;
    data.insert(QLatin1String(ResourceKey::Size), qlonglong(size()));
    data.insert(QLatin1String(ResourceKey::LastModDate), m_lastModified);
    data.insert(QLatin1String(ResourceKey::CreatedDate), m_created);
    data.insert(QLatin1String(ResourceKey::LastReadDate), m_lastRead);
    data.insert(QLatin1String(ResourceKey::ContentType), m_contentType);
    data.insert(QLatin1String(ResourceKey::Exists), m_exists);
    data.insert(QLatin1String(ResourceKey::IsReadable), m_isReadable);
    data.insert(QLatin1String(ResourceKey::IsWritable), m_isWritable);
    data.insert(QLatin1String(ResourceKey::ParentExists), m_parentExists);
    data.insert(QLatin1String(ResourceKey::IsDir), m_isDir);
    data.insert(QLatin1String(ResourceKey::IsFile), m_isFile);
    data.insert(QLatin1String(ResourceKey::IsExecutable), m_isExecutable);
    data.insert(QLatin1String(ResourceKey::BlockSize), m_blockSize);
    data.insert(QLatin1String(ResourceKey::BytesAvailable), qlonglong(m_bytesAvailable));
    data.insert(QLatin1String(ResourceKey::BytesFree), qlonglong(m_bytesFree));
    data.insert(QLatin1String(ResourceKey::BytesTotal), qlonglong(m_bytesTotal));
    data.insert(QLatin1String(ResourceKey::BytesUsed), qlonglong(m_bytesUsed));
    data.insert(QLatin1String(ResourceKey::NLink), m_nLink);
    if (!m_publicLink.isEmpty())
        data.insert(QLatin1String(ResourceKey::Link), m_publicLink);
    data.insert(QLatin1String(ResourceKey::StorageID), m_storageID);
    data.insert(QLatin1String(ResourceKey::ETag), m_etag);
    return data;
}

// Covers direct children alone, from the cache, without asking the device.
EntryData RemoteResource::getEntryData() const
{
    QMutexLocker locker(&m_lock);
    EntryData entries;
    for (auto it = m_children.constBegin(); it != m_children.constEnd(); ++it) {
        if (it.value())
            entries.insert(it.key(), it.value()->getData());
    }
    return entries;
}

QVariantHash RemoteResource::getCustomAttributes() const { return m_customAttributes; }
QVariantHash RemoteResource::getLinkData() const { return m_linkData; }
bool RemoteResource::copy(const QString &target) { return m_backend->copy(target); }
bool RemoteResource::move(const QString &target) { return m_backend->move(target); }
bool RemoteResource::rename(const QString &target) { return m_backend->rename(target); }

QString RemoteResource::getRemotePath() const { return m_remotePath; }
QString RemoteResource::getQuery() const { return m_query; }
bool RemoteResource::preventDelete() const { return m_protected; }

QHash<QString, RemoteResource *> RemoteResource::getChildResources() const
{
    QMutexLocker locker(&m_lock);
    return m_children;
}

// Makes the next refresh due even if the last one is less than a second old.
void RemoteResource::setOutdated() { m_upToDate = false; }

void RemoteResource::childRemoved(RemoteResource *child)
{
    QMutexLocker locker(&m_lock);
    if (child->isCopy()) {
        LinkLocker links(cloneLinks());
        m_clones.removeOne(child);
        return;
    }
    const auto it = m_children.find(child->fileName());
    // The pointer is compared too, as another node may by now be cached under the same name and
    // must stay.
    if (it != m_children.end() && it.value() == child)
        m_children.erase(it);
}

bool RemoteResource::refreshDue(bool force)
{
    // Without a link not even a forced refresh is due.
    if (!m_backend->isLinked())
        return false;
    // Unsigned: a clock that went back counts as a long time.
    const quint64 elapsed = quint64(QDateTime::currentMSecsSinceEpoch() - m_lastRefresh);
    // With the last refresh at 10000 ms, a call at 11000 finds 1000 elapsed and the node still
    // fresh; at 11001 it is stale. A clock set back by 5 ms wraps to a huge number and counts as
    // stale.
    if (elapsed > kFreshMs)
        m_upToDate = false;
    return !m_upToDate || force;
}

// Reached whatever the backend brought, so a device that did not answer is also left alone for the
// fresh period unless forced. The time is taken after the request, so a slow answer does not use
// up that period.
void RemoteResource::refreshed()
{
    m_upToDate = true;
    recomputeETag();
    m_lastRefresh = QDateTime::currentMSecsSinceEpoch();
}

void RemoteResource::doRefresh()
{
    refreshWith(false, false);
}

void RemoteResource::doRefreshAllInfo(bool force)
{
    refreshWith(true, force);
}

void RemoteResource::refreshWith(bool listing, bool force)
{
    if (!refreshDue(force))
        return;
    if (m_backendKind == MemoryKind) {
        // Content held here has no listing; its type lies over the description.
        m_backend->RefreshInfo(this);
        // Must run after the backend's call, so that its values overwrite those of the device.
        m_memory.RefreshInfo(this);
    } else {
        if (listing)
            m_backend->RefreshAllInfo(this);
        else
            m_backend->RefreshInfo(this);
        const QByteArray bytes = m_backend->bytesToCache();
        // Empty bytes mean there is nothing to keep. Once the bytes are stored, nothing sets the
        // kind back, and later refreshes take the branch above.
        if (!bytes.isEmpty() && m_memory.open(QIODevice::WriteOnly)) {
            m_memory.write(bytes);
            m_memory.close();
            m_backendKind = MemoryKind;
        }
    }
    refreshed();
}

void RemoteResource::recomputeETag()
{
    // The query is included because clones of one path with different queries may hold different
    // content.
    m_etag = generateETag(true, m_remotePath + m_query, m_lastModified.toString(Qt::TextDate), size());
}

// The caller becomes the owner of the result. This node notes the clone just to be able to cut the
// links when it goes.
RemoteResource *RemoteResource::makeClone(const QString &remotePath, const QString &query)
{
    auto *clone = new RemoteResource(m_requestedStorageID, remotePath, query, false, this);
    // The constructor sets this just for a non-empty query; without it the destructor would treat
    // a plain clone as a cached child.
    clone->m_isCopy = true;
    {
        LinkLocker links(cloneLinks());
        clone->m_origin = this;
        m_clones.append(clone);
    }
    // Outside the block above, so the link lock is not held during a request to the device.
    clone->doRefresh();
    return clone;
}

// Takes one name and leaves the rest to the child: for "a", "b" this node finds "a", and "a" finds
// "b". An empty path is the node itself. Null means a refused name or, without create, one that is
// not cached.
RemoteResource *RemoteResource::doGetChild(QStringList path, bool create)
{
    QMutexLocker locker(&m_lock);
    if (path.isEmpty())
        return this;
    const QString name = path.takeFirst();
    if (!PathGuard::isSafeName(name))
        return nullptr;
    if (RemoteResource *child = m_children.value(name))
        return child->doGetChild(path, create);
    if (!create)
        return nullptr;
    auto *child = new RemoteResource(m_requestedStorageID, m_remotePath + name, QString(), false, this);
    // Refreshed before going deeper, because the next level appends its name to this child's path
    // and needs the slash a folder gets once its type is known. The child is cached even if the
    // device does not have it; its exists() tells.
    child->doRefresh();
    m_children.insert(name, child);
    return child->doGetChild(path, true);
}

// Builds paths without relying on a known type: from "/docs" with "a", "b.txt", the node in
// between gets "/docs/a/" and the clone "/docs/a/b.txt".
RemoteResource *RemoteResource::doGetChildClone(QStringList path, QString query)
{
    QMutexLocker locker(&m_lock);
    if (path.isEmpty())
        return makeClone(m_remotePath, query);
    const QString name = path.takeFirst();
    if (!PathGuard::isSafeName(name))
        return nullptr;
    QString childPath = m_remotePath;
    if (!childPath.endsWith(QLatin1Char('/')))
        childPath.append(QLatin1Char('/'));
    childPath.append(name);
    if (!path.isEmpty())
        childPath.append(QLatin1Char('/'));
    // If this was the last name, the child receives an empty path and clones itself, becoming the
    // origin.
    if (RemoteResource *child = m_children.value(name))
        return child->doGetChildClone(path, query);
    // The last name is not cached: the clone gets the child's path but has this node as origin,
    // and no child is added.
    if (path.isEmpty())
        return makeClone(childPath, query);
    // A node in between is cached without a refresh; just the clone at the end asks the device.
    auto *child = new RemoteResource(m_requestedStorageID, childPath, QString(), false, this);
    m_children.insert(name, child);
    return child->doGetChildClone(path, query);
}

// Returns true in every case, also for an unknown name or a protected child that stays, so the
// result does not tell whether a node was deleted.
bool RemoteResource::doRemoveChild(QString name, bool force)
{
    QMutexLocker locker(&m_lock);
    RemoteResource *child = m_children.value(name);
    if (!child)
        return true;
    // Has two effects: the child's own children are removed by force, and its destructor does not
    // call back into this node.
    child->m_beingRemoved = true;
    child->removeAllChildren();
    // A protected child has lost its cached children by now but stays itself, so the flag is
    // cleared for its further use.
    if (!force && child->m_protected && !child->isCopy()) {
        child->m_beingRemoved = false;
        return true;
    }
    // Out of the table before the delete, so that m_children never holds a freed node.
    m_children.remove(name);
    delete child;
    return true;
}
