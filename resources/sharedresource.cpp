/*
 * Turns the public links stored in LocalDB into folder entries. A refresh reads the link paths,
 * asks the root for a clone of each new item, and drops the entries whose link is gone. The same
 * nodes stand in two maps, m_entries by shown name and m_itemNodes by tree path, and both must
 * change together. Links of missing items are only queued during a rebuild, and withdrawMissing
 * removes them later. The folder's mutex is taken before the tree lock, so code holding the tree
 * lock must not call in here.
 */
#include "sharedresource.h"

#include "localdb.h"
#include "rootresource.h"

namespace {

using FolderLocker = std::lock_guard<std::mutex>;

QStringList treeNames(const QString &itemPath)
{
    // Empty parts are skipped: "/docs/a.txt" gives docs and a.txt, and "/" gives an empty list.
    return itemPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

SharedResource::SharedResource(RootResource *root)
    : LocalResource(QStringLiteral("/shared"), QStringLiteral("shared"), QString(), true, nullptr)
    , m_root(root)
{
}

SharedResource::SharedResource(SharedResource *source, RootResource *root)
    : LocalResource(source, QString())
    , m_root(root)
{
    LoadData(source->getData());
    // The argument is ignored by LoadEntryData, which rebuilds from the database. The copy
    // therefore owns its own clones and shares none with the source.
    LoadEntryData(source->getEntryData());
}

SharedResource::~SharedResource()
{
    // Both maps hold the same pointers, so nodes are released through one of them only.
    for (CloudResource *node : qAsConst(m_entries))
        releaseNode(node);
    m_entries.clear();
    m_itemNodes.clear();
}

void SharedResource::releaseNode(CloudResource *node)
{
    // Entries are clones the folder asked for: it owns them.
    if (node && node->isCopy()) {
        node->removeAllChildren();
        delete node;
    }
}

QStringList SharedResource::entryList()
{
    FolderLocker locker(m_mutex);
    return m_entries.keys();
}

void SharedResource::refresh()
{
    // This mutex is not recursive: getData, getEntryData and LoadEntryData run under it and must
    // not take it themselves.
    FolderLocker locker(m_mutex);
    LoadData(getData());
    LoadEntryData(getEntryData());
}

CloudResource *SharedResource::getChild(QStringList path, bool create)
{
    FolderLocker locker(m_mutex);
    if (path.isEmpty())
        return nullptr;
    CloudResource *node = m_entries.value(path.takeFirst());
    if (!node)
        return nullptr;
    // The pointer still belongs to this folder and is good only until a refresh drops the entry.
    return path.isEmpty() ? node : node->getChild(path, create);
}

CloudResource *SharedResource::getChildClone(QStringList path, QString query, bool viaOrigin)
{
    FolderLocker locker(m_mutex);
    if (path.isEmpty())
        return nullptr;
    CloudResource *node = m_entries.value(path.takeFirst());
    if (!node)
        return nullptr;
    // The folder's own entry is never handed out: the tree makes a new clone.
    if (path.isEmpty())
        return m_root->RootResource::getChildClone(treeNames(node->path()), query, viaOrigin);
    return node->getChildClone(path, query, viaOrigin);
}

void SharedResource::LoadEntryData(EntryData)
{
    LocalDB *db = LocalDB::instance();
    // A closed database gives no items, so the loop at the end empties the folder, but no link is
    // queued for withdrawal.
    const QMap<QString, QString> items = db->dbOpen ? db->publicLinkItems() : QMap<QString, QString>();
    QSet<QString> published;
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        const QString &itemPath = it.value();
        // Noted before any test below can skip the item, so an entry that already exists survives
        // the clean-up loop.
        published.insert(itemPath);
        // Also covers two links to one item: the second finds the path taken and adds no second
        // entry.
        if (m_itemNodes.contains(itemPath))
            continue;
        const QStringList names = treeNames(itemPath);
        // Nothing below "shared" itself is an item: a walk there would come
        // back into this folder.
        if (!names.isEmpty() && names.first() == QLatin1String("shared"))
            continue;
        // The qualified call runs RootResource's own routing, even if m_root is of a derived class
        // that overrides it.
        CloudResource *node = m_root->RootResource::getChildClone(names, QString(), false);
        // Neither the root itself nor a node the tree cannot give is an entry.
        if (!node || node == m_root)
            continue;
        if (!node->exists()) {
            // Only an item missing inside a present share loses its link; a
            // drive that is not mounted keeps the links into it.
            if (!names.isEmpty() && m_root->shareIsPresent(names.first()) && !m_toWithdraw.contains(itemPath))
                m_toWithdraw.append(itemPath);
            releaseNode(node);
            continue;
        }
        QString name = node->fileName();
        // The suffix is added to the name as changed so far: with a.txt and a.txt-1 taken, a third
        // a.txt becomes a.txt-1-2.
        for (int n = 1; m_entries.contains(name); ++n)
            name += QStringLiteral("-%1").arg(n);
        m_entries.insert(name, node);
        m_itemNodes.insert(itemPath, node);
    }
    for (auto it = m_itemNodes.begin(); it != m_itemNodes.end();) {
        if (published.contains(it.key())) {
            ++it;
            continue;
        }
        CloudResource *node = it.value();
        // The entry is looked up by its node, since its shown name may carry a suffix. It leaves
        // both maps before the release, so neither keeps a dangling pointer.
        m_entries.remove(m_entries.key(node));
        it = m_itemNodes.erase(it);
        releaseNode(node);
    }
}

void SharedResource::withdrawMissing()
{
    QStringList itemPaths;
    {
        FolderLocker locker(m_mutex);
        // The swap empties the queue under the lock, and the removals then run without it. An item
        // that is still linked and missing is queued again by the next rebuild.
        itemPaths.swap(m_toWithdraw);
    }
    for (const QString &itemPath : qAsConst(itemPaths))
        LocalDB::instance()->removePublicLinkForFile(itemPath);
}

ResourceData SharedResource::getData() const
{
    ResourceData data;
    data.insert(ResourceKey::Size, qlonglong(m_root->size()));
    data.insert(ResourceKey::LastModDate, m_root->lastModified());
    data.insert(ResourceKey::CreatedDate, m_root->created());
    data.insert(ResourceKey::LastReadDate, m_root->lastRead());
    data.insert(ResourceKey::ContentType, QStringLiteral("inode/directory"));
    ResourceRecord::insertReadOnlyFolderFlags(data);
    data.insert(ResourceKey::BlockSize, blockSize());
    // Read once and used twice, so the used figure agrees with the total and available figures in
    // the same record.
    const qint64 available = m_root->bytesAvailable();
    const qint64 total = m_root->bytesTotal();
    data.insert(ResourceKey::BytesAvailable, qlonglong(available));
    data.insert(ResourceKey::BytesFree, qlonglong(m_root->bytesFree()));
    data.insert(ResourceKey::BytesTotal, qlonglong(total));
    data.insert(ResourceKey::BytesUsed, qlonglong(ResourceRecord::bytesUsed(total, available)));
    data.insert(ResourceKey::NLink, qlonglong(m_root->size()));
    data.insert(ResourceKey::StorageID, m_root->storageID());
    return data;
}

EntryData SharedResource::getEntryData() const
{
    EntryData entries;
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
        if (it.value())
            entries.insert(it.key(), it.value()->getData());
    }
    return entries;
}
