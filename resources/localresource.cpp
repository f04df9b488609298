/*
 * Models files and folders on disk as a tree of nodes, each with a record of attributes guarded by
 * m_recordLock and content read from either a file backend or a memory backend of derived data. A
 * walk goes down by name, pins each node it reaches and refreshes the last one if it is missing or
 * outdated. Clones carry a query and lean on their source and its parent; these links cross nodes,
 * so one shared mutex guards them. Content use runs from openResource() through reads or writes to
 * close(), with writes going to the file backend. Locks are taken in the order node lock, clone
 * mutex, record lock.
 */
#include "localresource.h"

#include "localdb.h"
#include "httpdate.h"
#include "localresourceledger.h"
#include "localresourceprivate.h"
#include "pathguard.h"

#include <QUuid>

#include <cerrno>
#include <utility>

using LocalResourceLocks::cloneMutex;

namespace {

// A node's read time until its record is read: converted to local time once,
// not under the C library's lock for every node made.
QDateTime neverRead()
{
    static const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0);
    return epoch;
}

// With the name "a.txt", a parent path of "/docs" and one of "/docs/" both give "/docs/a.txt".
// Without a parent the name is returned bare, and updateUrl() later puts the leading "/" before
// it.
QString treePathFor(const LocalResource *parent, const QString &name)
{
    if (!parent)
        return name;
    // A parent that is not (yet) a folder on disk has no trailing "/".
    const QString parentPath = parent->path();
    return parentPath.endsWith(QLatin1Char('/')) ? parentPath + name : parentPath + QLatin1Char('/') + name;
}

} // namespace

// One mutex for all trees, because an origin, its clones and a leaned-on parent are separate nodes
// whose links must change together. It is not recursive: nothing that takes it again may be called
// while it is held.
std::mutex &LocalResourceLocks::cloneMutex()
{
    static std::mutex mutex;
    return mutex;
}

LocalResource::LocalResource(QString localPath, QString name, QString query, bool preventDelete,
                             LocalResource *parent)
    : LocalResource(localPath, name, name, query, preventDelete, parent)
{
}

// relativePath places the node in the tree, while name is what fileName() returns; the public
// constructor passes the same text for both. The local path is made absolute without resolving
// links.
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
        // Loading the record makes the tag.
        m_fileBackend.RefreshInfo(this);
        // Comes after the record is loaded, since isDir and isFile decide whether the path ends in
        // "/".
        updateUrl();
        return;
    }
    // A node made with a query is a clone from birth; its refresh loads the
    // record the plain constructor would have loaded.
    doRefresh();
    m_renditionSource = renditionSource(m_query);
    processQuery();
    // Set although there is no origin: the destructor then does not report this node to the parent
    // as a cached child.
    m_copy = true;
}

// Leaves the record with placeholder dates and no attributes, so the caller has to refresh the
// node before relying on it.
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

// Takes the attributes from a record that a folder walk already made instead of reading the disk.
// A key missing from the record reads as false for the flags.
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

// The shallow clone comes first, so the links to the source and this node's own record are in
// place before the nodes cached below the source are dealt with.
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
    // A source with the id "X" and the query "w=100" give "X_copy_w=100". The id is thus the same
    // for each clone of one source with one query, unlike the random ids of other nodes.
    m_id = source->GetID() + QStringLiteral("_copy_%1").arg(query);
    m_rec.treePath = source->path();
    m_rec.storageId = source->storageID();
    m_rec.lastModified = now;
    m_rec.lastRead = neverRead();
    m_rec.created = now;
    m_fileBackend.setConfinementRoot(source->m_fileBackend.confinementRoot());
    m_fillsPages = source->m_fillsPages;
    m_refusal = source->m_refusal;
    m_copy = true;
    m_kind = source->getCurrentBackendType();
    // Has to point at this object's own backend; the source's pointer would lead into the source
    // and share its read position.
    m_current = m_kind == Memory ? static_cast<IResourceBackend *>(&m_memBackend) : &m_fileBackend;
    m_actual = source->isActual();
    m_cachedBytes = m_memBackend.size();

    {
        CloneLocker cloneLocker(cloneMutex());
        // The direct source is kept as origin, even when it is a clone itself, so chains can form.
        // Entering its leaners keeps the source from being freed while this clone still needs it.
        m_origin = source;
        source->m_leaners.insert(this);
        // The parent is taken from the end of the chain: a clone C of a clone B of a node A leans
        // on A's parent, whatever B holds.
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

    // A source that is up to date lends its record and saves a look at the disk; otherwise the
    // clone reads the disk for itself.
    if (!m_actual) {
        doRefresh();
    } else {
        // What the source has yet to make, the clone makes if it is asked.
        const Record record = source->recordAsRead();
        // Data and pending flags come from the same copied record, so they agree even if the
        // source is refreshed in between. The flags are set after the load, for the data alone
        // does not carry them.
        LoadData(source->dataOf(record));
        WriteLocker locker(m_recordLock);
        m_rec.attributesPending = record.attributesPending;
        m_rec.countPending = record.countPending;
    }
    if (!m_query.isEmpty()) {
        m_renditionSource = renditionSource(m_query);
        processQuery();
    }
}

// Sets the state shared by constructors that place a node under a parent or make a tree top. It
// must run before a record is loaded, as it sets the current backend and the confinement root.
void LocalResource::initialise(LocalResource *parent, bool preventDelete, const QString &relativePath)
{
    const QDateTime now = QDateTime::currentDateTime();
    m_id = QUuid::createUuid().toString();
    m_rec.treePath = treePathFor(parent, relativePath);
    m_rec.lastModified = now;
    m_rec.lastRead = neverRead();
    m_rec.created = now;
    // A tree top has no parent node to ask, so it starts with false.
    m_rec.parentExists = parent ? parent->parentExists() : false;
    m_protected = preventDelete;
    // Copied once, when the node is made: a later setFillsPages() on the parent reaches new
    // children but not those already cached.
    m_fillsPages = parent && parent->m_fillsPages;
    m_current = &m_fileBackend;
    m_parent = parent;
    // A tree top keeps the least recently used list of its cached nodes.
    if (!parent)
        m_ledger = std::make_shared<Ledger>();
    // Everything below a tree top stays inside the top's folder.
    m_fileBackend.setConfinementRoot(parent ? parent->m_fileBackend.confinementRoot() : m_localPath);
}

// Cuts the links to other nodes under the clone mutex and puts off whatever needs other locks, or
// the mutex again, until it is released.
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
        // Clones alone lean on their parent. A cached child is instead held in the parent's hash,
        // and leaves it through childRemoved() below.
        if (m_copy && m_parent)
            unlean(this, m_parent, freed);
        // A detached node has already been taken out of its parent, so there is nothing left to
        // report.
        if (!m_copy && !m_detached)
            reportTo = m_parent;
        m_parent = nullptr;
        // Only a clone can be deleted while others lean on it (a cached node
        // waits for them): they stop leaning on it.
        for (LocalResource *leaner : qAsConst(m_leaners)) {
            // Origin and parent are tested separately, because a leaner can hold this node in
            // either role.
            if (leaner->m_origin == this)
                leaner->m_origin = nullptr;
            if (leaner->m_parent == this)
                leaner->m_parent = nullptr;
        }
        m_leaners.clear();
        m_clones.clear();
        m_detached = true;
    }
    // childRemoved() takes the parent's node lock, which comes before the clone mutex in the lock
    // order, so the mutex must be released by now.
    if (reportTo)
        reportTo->childRemoved(this);
    removeAllChildren();
    // These nodes were waiting for this one to stop leaning on them. They are deleted outside the
    // mutex because their own destructors lock it and would otherwise deadlock.
    for (LocalResource *node : qAsConst(freed))
        delete node;
}

QString LocalResource::ETag() const
{
    // The value is copied out while the lock is held, so a refresh on another thread cannot change
    // it halfway. The other getters of the record work the same way.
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

// Memory content is measured directly; for a file this is the size last loaded into the record,
// not a fresh question to the disk.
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

// Returns the backend's handle, or -1 if the backend could not be opened. The mode decides the
// path: a writing session always uses the file backend, a reading one the backend named by m_kind.
qint64 LocalResource::openResource(QIODevice::OpenMode mode)
{
    // ReadWrite contains the WriteOnly bit, so it counts as writing too.
    const bool writing = mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
    if (writing) {
        // Writes always go to disk, also after derived content was made.
        {
            WriteLocker locker(m_recordLock);
            // Only a node with nothing on disk becomes a file here; the record of an existing
            // folder keeps its kind.
            if (!m_rec.exists)
                m_rec.isFile = true;
        }
        m_current = &m_fileBackend;
        m_writeSession = true;
        if (!m_fileBackend.open(mode))
            return -1;
        // Existence is recorded only once the open has succeeded.
        WriteLocker locker(m_recordLock);
        m_rec.isWritable = true;
        m_rec.exists = true;
        return m_fileBackend.fileHandle();
    }
    // The backend is chosen after this step, from m_kind as it stands then. The test is
    // case-sensitive and looks at the start of the suffix: "htm" and "html" match, "HTML" does
    // not.
    if (m_fillsPages && QFileInfo(m_localPath).suffix().startsWith(QLatin1String("htm")))
        parseTemplate();
    m_current = m_kind == Memory ? static_cast<IResourceBackend *>(&m_memBackend) : &m_fileBackend;
    if (!m_current->open(mode))
        return -1;
    return m_current->fileHandle();
}

// Gives a descriptor only while the file itself is being read. For memory content or a write
// session it is -1, and the caller has to go through read().
int LocalResource::contentDescriptor() const
{
    if (m_current != &m_fileBackend || m_writeSession)
        return -1;
    return m_fileBackend.readDescriptor();
}

void LocalResource::close()
{
    m_current->close();
    // A reading session leaves the record as it was; only a write changes the flags below.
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
    // With 10 bytes of memory content, the position at 8 and a maxSize of 4096, this asks for
    // min(4096, 2) = 2 bytes.
    return m_current->read(qMin(maxSize, left));
}

QByteArray LocalResource::read(qint64 pos, qint64 len)
{
    // A failed seek returns an empty array, which a caller cannot tell from the end of the
    // content.
    if (!m_current->seek(pos))
        return QByteArray();
    return m_current->readFromPosition(pos, len);
}

// Goes to the file backend whatever m_current says, so a writing openResource() has to come first.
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

// The record changes only after the folder was made. The tree path is not touched here; its
// trailing "/" comes with updateUrl().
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
    // Cached nodes below are let go before the disk is touched, so they are gone from the cache
    // even if rm() then fails.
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
    // Lends the refresh a local list in which to put names it cannot cache. The node lock is held
    // throughout, so no other thread's refresh can write into it.
    m_uncachedListed = &uncached;
    doRefreshAllInfo(true);
    // Cleared before returning, as the list dies with this call and the pointer would dangle. The
    // names come out of a hash, so their order is not defined.
    m_uncachedListed = nullptr;
    // A full cache leaves some names of a big listing out; they are listed all the same.
    return m_children.keys() + uncached;
}

// A clone passes the call on to its origin and does nothing to its own record.
void LocalResource::refresh()
{
    LocalResource *origin = nullptr;
    {
        CloneLocker cloneLocker(cloneMutex());
        origin = m_origin;
    }
    // A clone leans on its origin, which therefore outlives this call.
    if (origin) {
        // Called with the clone mutex released, because the origin's refresh() locks it again.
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
    // For a clone C of B of A this calls A, which has no origin itself, so the recursion ends
    // after one step.
    if (origin)
        return origin->getChildClone(path, query, true);
    return doGetChildClone(path, query);
}

QString LocalResource::getPublicLink()
{
    ReadLocker locker(m_recordLock);
    return m_rec.link;
}

// Stores the link data, asks the database for a link and keeps it in the record. With the database
// closed, it returns the link already known and stores nothing.
QString LocalResource::getPublicLink(QVariantHash linkData)
{
    LocalDB *db = LocalDB::instance();
    if (!db->dbOpen)
        return getPublicLink();
    // Replaces a title the caller may have put in; without a custom title the value is an empty
    // string.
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
    // doRemoveChild() takes m_lock again, so the node lock must let the same thread in twice.
    return doRemoveChild(name);
}

bool LocalResource::removeAllChildren()
{
    NodeLocker locker(m_lock);
    // Walks a copy, with m_children already empty, so that nothing release() sets off can change
    // the hash being iterated. The copy is cheap, as Qt shares the data until one side changes.
    const QHash<QString, LocalResource *> children = m_children;
    m_children.clear();
    for (LocalResource *child : children)
        release(child);
    dropClones();
    return true;
}

// As with getPublicLink(), the database is called before the record lock is taken, not under it.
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
    // DecodedMode takes the path literally, so a file named "a%20b" is encoded as "a%2520b" and
    // still leads to that file. When this node has no query, one already in base stays.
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

// Brings the path to its normal form: "docs" becomes "/docs/" for a folder, and "/a.txt/" becomes
// "/a.txt" for a file. If the record says neither, a trailing "/" is left as it is. It edits the
// record in place under the write lock, so path() must not be called from here.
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
    // A load may leave some attributes to be made on demand; this is done before the read lock is
    // taken.
    makePendingAttributes();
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
    // The destructor and the making of clones change links under this mutex, so it keeps m_parent
    // from being reset between the test and the call.
    CloneLocker cloneLocker(cloneMutex());
    if (m_parent)
        m_parent->setOutdated();
}

int LocalResource::getResourceType() const
{
    return isDir() ? Dir : File;
}

void LocalResource::copyTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    auto *local = dynamic_cast<LocalResource *>(dest);
    // Other kinds of resource get the base class's generic copy.
    if (!local) {
        CloudResource::copyTo(dest, errors);
        return;
    }
    // The destination's own confinement root goes along, so the target is bound by its tree and
    // not by the source's. The error text relies on cp() leaving its reason in errno.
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

// Shared by moveTo() and renameTo(), which differ only in the backend method passed as operation.
// A null errors map means that the reason for a failure is dropped.
void LocalResource::transferTo(LocalResource *dest, QHash<QString, QString> *errors,
                               bool (LocalFileBackend::*operation)(const QString &, const QString &, bool *))
{
    // Reset first, so that transferUnconfirmed() speaks of this transfer and not of an earlier
    // one, even when this one is refused or fails.
    m_transferUnsynced = false;
    if (m_protected) {
        if (errors)
            errors->insert(dest->fileName(), kCopyError);
        return;
    }
    // Done is done: a sync that failed after it is said beside, not as a failure.
    bool unsynced = false;
    if (!(m_fileBackend.*operation)(dest->m_localPath, dest->m_fileBackend.confinementRoot(), &unsynced)) {
        if (errors)
            errors->insert(dest->fileName(), copyErrorFor(errno));
        return;
    }
    m_transferUnsynced = unsynced;
}

bool LocalResource::transferUnconfirmed() const
{
    return m_transferUnsynced;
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

// An empty root is refused here instead of being passed on. Unlike moveBeneath(), this does not
// ask m_protected, since a copy leaves the source in place.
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
    // Only the flag changes; the record stays readable as it is until doGetChild() next ends at
    // this node and refreshes it.
    m_actual = false;
}

// Answers for a clone with the parent of the node at the end of its origin chain. The mutex is
// released on return and nothing is pinned, so the caller must make sure that the parent stays
// alive.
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

// Walks down the names and returns the last node, or null when a name is unsafe or has no child.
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
        // The pins taken so far are not dropped here; finishWalk() below gets them on this path as
        // well.
        if (!node)
            break;
        pinned.append(node);
    }
    if (node) {
        NodeLocker locker(node->m_lock);
        // Only the node at the end of the walk is refreshed here, under its own lock, which is
        // released before finishWalk() runs.
        if (!node->exists() || !node->isActual())
            node->doRefresh();
    }
    finishWalk(pinned);
    return node;
}

void LocalResource::addSymbolicLink(QString name, QString localPath)
{
    NodeLocker locker(m_lock);
    // The first entry under a name wins; a second link with the same name is ignored.
    if (m_children.contains(name))
        return;
    // The fourth argument protects the node, so remove() on it refuses to delete the linked
    // folder.
    auto *child = new LocalResource(localPath, name, QString(), true, this);
    // A linked folder is a top of its own: what lies below it stays inside it.
    child->m_fileBackend.setConfinementRoot(child->m_localPath);
    // The constructor loaded the record with the parent's confinement root in force, so it is
    // loaded again under the new one.
    child->m_fileBackend.RefreshInfo(child);
    attachChild(name, child);
}

bool LocalResource::doRemoveChild(QString name)
{
    NodeLocker locker(m_lock);
    LocalResource *child = m_children.take(name);
    // A name that is not cached gives null here, and the call still returns true.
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
    // The name may by now belong to a newer node, so the entry is removed only if it is still this
    // one.
    if (m_children.value(node->fileName()) == node)
        m_children.remove(node->fileName());
}

// Counts the cached children, this node's clones and, recursively, the same below each child. Two
// children and one clone, with three more nodes under one child, give 2 + 1 + 3 = 6; what lies
// below a clone is not counted.
int LocalResource::childCount()
{
    NodeLocker locker(m_lock);
    int count = m_children.size();
    {
        // Held only for this block, because childCount() on the children locks the same mutex.
        CloneLocker cloneLocker(cloneMutex());
        count += m_clones.size();
    }
    for (LocalResource *child : qAsConst(m_children))
        count += child->childCount();
    return count;
}

void LocalResource::setFillsPages(bool fills)
{
    m_fillsPages = fills;
}

bool LocalResource::fillsPages() const
{
    return m_fillsPages;
}
