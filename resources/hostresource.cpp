/*
 * Answers for one host at the top of the tree: paths whose first name is "shared" go to a folder
 * object held here, and the others are left to RootResource. The host's own record, its entry
 * listing and its totals are built from the shares. Methods that touch this state take the
 * recursive tree mutex, so one thread may enter it again on nested calls. Both lookups refresh the
 * shared folder under the lock and withdraw missing items once their own lock is released.
 */
#include "hostresource.h"

#include <QDir>

#include <limits>

namespace {

using TreeLocker = std::lock_guard<std::recursive_mutex>;

// Compared exactly, case included: "Shared" is passed on to RootResource.
const QString kShared = QStringLiteral("shared");

} // namespace

HostResource::HostResource(QString hostName, QString docRoot, QString themeRoot)
    : RootResource(docRoot, themeRoot)
    , hostName(hostName)
    , sharedFolder(this)
{
}

HostResource::~HostResource() = default;

// For "shared" alone the result is the member itself, which lives as long as this host and must
// not be deleted.
CloudResource *HostResource::getChild(QStringList path, bool create)
{
    if (path.isEmpty() || path.first() != kShared)
        return RootResource::getChild(path, create);
    CloudResource *result = nullptr;
    {
        TreeLocker locker(m_mutex);
        // The path is this method's own copy; "shared", "a", "b" becomes "a", "b", relative to the
        // folder.
        path.removeFirst();
        sharedFolder.refresh();
        // Nothing is ever created below "shared".
        result = path.isEmpty() ? static_cast<CloudResource *>(&sharedFolder) : sharedFolder.getChild(path, false);
    }
    // Stays outside the block above: inside it, the withdrawal would run under the lock taken
    // there.
    sharedFolder.withdrawMissing();
    return result;
}

CloudResource *HostResource::getChildClone(QStringList path, QString query, bool viaOrigin)
{
    if (path.isEmpty() || path.first() != kShared)
        return RootResource::getChildClone(path, query, viaOrigin);
    CloudResource *result = nullptr;
    // Set only when the path is "shared" alone; for deeper paths it stays null and the second
    // withdrawal below is skipped.
    SharedResource *folderClone = nullptr;
    {
        TreeLocker locker(m_mutex);
        path.removeFirst();
        sharedFolder.refresh();
        if (path.isEmpty()) {
            // The clone loads its record and entries as it is made.
            folderClone = new SharedResource(&sharedFolder, this);
            result = folderClone;
        } else {
            result = sharedFolder.getChildClone(path, query, viaOrigin);
        }
    }
    // Links of missing items go only now, with no tree lock held.
    sharedFolder.withdrawMissing();
    if (folderClone)
        folderClone->withdrawMissing();
    return result;
}

// Empties each share but keeps the shares themselves.
bool HostResource::removeAllChildren()
{
    TreeLocker locker(m_mutex);
    for (LocalResource *share : qAsConst(shares))
        share->removeAllChildren();
    return true;
}

ResourceData HostResource::getData() const
{
    TreeLocker locker(m_mutex);
    // Read once, so that the used bytes are worked out from the same figures the record reports.
    const qint64 available = bytesAvailable();
    const qint64 total = bytesTotal();
    ResourceData data;
    data.insert(ResourceKey::Size, qlonglong(size()));
    data.insert(ResourceKey::LastModDate, lastModified());
    data.insert(ResourceKey::CreatedDate, created());
    data.insert(ResourceKey::LastReadDate, lastRead());
    data.insert(ResourceKey::ContentType, QStringLiteral("embedded"));
    ResourceRecord::insertReadOnlyFolderFlags(data);
    data.insert(ResourceKey::BlockSize, blockSize());
    data.insert(ResourceKey::BytesAvailable, qlonglong(available));
    data.insert(ResourceKey::BytesFree, qlonglong(bytesFree()));
    data.insert(ResourceKey::BytesTotal, qlonglong(total));
    data.insert(ResourceKey::BytesUsed, qlonglong(ResourceRecord::bytesUsed(total, available)));
    data.insert(ResourceKey::NLink, shares.size());
    // Follows the host name, so renaming the host changes it: "nas" gives "bmFz".
    data.insert(ResourceKey::StorageID, QString::fromLatin1(hostName.toUtf8().toBase64()));
    return data;
}

EntryData HostResource::getEntryData() const
{
    TreeLocker locker(m_mutex);
    EntryData entries;
    for (auto it = shares.constBegin(); it != shares.constEnd(); ++it) {
        LocalResource *share = it.value();
        // A stale share is refreshed first, as its record is copied into the listing.
        if (!share->isActual())
            share->doRefresh();
        entries.insert(it.key(), share->getData());
    }
    return entries;
}

int HostResource::childCount()
{
    TreeLocker locker(m_mutex);
    // Counts the shares as well as what they report: two shares reporting 3 and 4 give 9.
    int count = shares.size();
    for (LocalResource *share : qAsConst(shares))
        count += share->childCount();
    return count;
}

int HostResource::cacheSize()
{
    TreeLocker locker(m_mutex);
    // Summed in 64 bits and capped at the largest int, so a big total can't wrap to a negative
    // size.
    qint64 bytes = documentRoot.cacheSize();
    for (LocalResource *share : qAsConst(shares))
        bytes += share->cacheSize();
    return int(qMin<qint64>(bytes, std::numeric_limits<int>::max()));
}

QString HostResource::localToRemote(QString localPath)
{
    TreeLocker locker(m_mutex);
    for (auto it = shares.constBegin(); it != shares.constEnd(); ++it) {
        const QString shareFolder = it.value()->getLocalPath();
        if (!localPath.startsWith(shareFolder))
            continue;
        return QStringLiteral("/%1/%2/%3")
            .arg(hostName, it.key(), QDir::fromNativeSeparators(localPath.mid(shareFolder.size())));
    }
    // No share's folder begins this path, so it has no remote form.
    return QString();
}

QString HostResource::getHostName() const
{
    TreeLocker locker(m_mutex);
    return hostName;
}

void HostResource::setHostName(const QString &name)
{
    TreeLocker locker(m_mutex);
    hostName = name;
}
