#include "localresource.h"

#include "localresourceprivate.h"

#include <sys/stat.h>
#include <typeinfo>
#include <utility>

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
    m_rec.countPending = m_rec.isDir && !data.contains(QLatin1String(ResourceKey::NLink));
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
    bool countPending = false;
    {
        ReadLocker recordLocker(m_recordLock);
        if (!m_rec.attributesPending)
            return;
        contentType = m_rec.contentType;
        countPending = m_rec.countPending;
        fileCount = m_rec.isDir && !countPending ? m_rec.nLink : -1;
    }
    auto &backend = const_cast<LocalFileBackend &>(m_fileBackend);
    const QFileInfo info = backend.fileInfo();
    if (countPending)
        fileCount = LocalFileBackend::getFileCount(info);
    QVariantHash attributes = backend.genCustomAttributes(info, fileCount, contentType);
    WriteLocker recordLocker(m_recordLock);
    if (!m_rec.attributesPending)
        return;
    auto &record = const_cast<Record &>(m_rec);
    if (countPending && record.countPending) {
        record.nLink = fileCount;
        record.countPending = false;
    }
    // What the link added stays, as it would after the file's own.
    for (auto it = m_rec.customAttributes.cbegin(); it != m_rec.customAttributes.cend(); ++it)
        attributes.insert(it.key(), it.value());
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
        take(ResourceKey::NLink, [&r](const QVariant &v) {
            r.nLink = v.toInt();
            r.countPending = false;
        });
        take(ResourceKey::StorageID, [&r](const QVariant &v) { r.storageId = v.toString(); });
        take(ResourceKey::CustomAttributes, [&r](const QVariant &v) {
            r.customAttributes = v.toHash();
            r.attributesPending = false;
        });
        // A description of the item names its link only while it has one: a
        // kept node must not go on showing one withdrawn since. Partial
        // records (a memory backend's, the attributes alone) say nothing of it.
        if (data.contains(QLatin1String(ResourceKey::Exists))) {
            r.link.clear();
            r.linkData.clear();
        }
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
    return recordAsRead();
}

LocalResource::Record LocalResource::recordAsRead() const
{
    ReadLocker locker(m_recordLock);
    return m_rec;
}

ResourceData LocalResource::getData() const
{
    return dataOf(snapshot());
}

ResourceData LocalResource::dataOf(const Record &r) const
{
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
    // Loading the record makes the tag.
    if (!std::exchange(m_readForWalk, false))
        m_fileBackend.RefreshInfo(this);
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

void LocalResource::doRefresh()
{
    // Each backend's record, as it loads, makes the tag: made once more it
    // would only stat the file again.
    m_fileBackend.RefreshInfo(this);
    if (m_kind == Memory)
        m_memBackend.RefreshInfo(this);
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
    m_actual = true;
}

void LocalResource::doRefreshAttributes()
{
    if (m_kind == LocalFile)
        m_fileBackend.RefreshAttributes(this);
    updateETag();
}

QString LocalResource::fileVersionText() const
{
    struct stat st;
    if (m_kind != LocalFile || !m_fileBackend.statInside(m_localPath, true, &st))
        return QString();
    return QStringLiteral("%1.%2 %3 %4:%5")
        .arg(qint64(st.st_mtim.tv_sec))
        .arg(qint64(st.st_mtim.tv_nsec), 9, 10, QLatin1Char('0'))
        .arg(qint64(st.st_size))
        .arg(quint64(st.st_dev))
        .arg(quint64(st.st_ino));
}

void LocalResource::updateETag()
{
    const qint64 currentSize = size();
    const QString source = m_localPath + m_query;
    // The tag follows the file: its time to the nanosecond, its whole size
    // and which file it is, so a rewrite within the second at the same
    // size, or a file put in its place, gets a new one.
    QString version = fileVersionText();
    // A refresh makes the tag as it loads the record and again at its end:
    // the second is the first when nothing it is made of has changed. Of
    // the time's text only local times: the same moment in another time
    // zone form writes another text.
    bool remembered = true;
    if (version.isEmpty()) {
        const QDateTime modified = lastModified();
        remembered = modified.timeSpec() == Qt::LocalTime;
        version = modified.toString(Qt::TextDate);
    }
    {
        ReadLocker locker(m_recordLock);
        if (remembered && m_etagMadeOf.made && m_etagMadeOf.size == currentSize && m_etagMadeOf.version == version
            && m_etagMadeOf.source == source)
            return;
    }
    const QString tag = generateETag(true, source, version, currentSize);
    WriteLocker locker(m_recordLock);
    m_rec.etag = tag;
    m_etagMadeOf = remembered ? ETagInputs{true, currentSize, version, source} : ETagInputs();
}
