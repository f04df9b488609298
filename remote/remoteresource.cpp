#include "remoteresource.h"

#include "httpdate.h"

#include <QUuid>

RemoteResource::RemoteResource(QString storageID, QString remotePath, QString query, bool preventDelete,
                               RemoteResource *parent)
    : m_storageID(std::move(storageID))
    , m_remotePath(std::move(remotePath))
    , m_query(std::move(query))
    , m_id(QUuid::createUuid().toString())
    , m_protected(preventDelete)
    , m_parent(parent)
{
}

RemoteResource::~RemoteResource()
{
    qDeleteAll(m_children);
}

QString RemoteResource::ETag() const { return generateETag(true, m_remotePath, QString(), 0); }
QString RemoteResource::lastModifiedString() const { return HttpDate::toText(lastModified()); }
QString RemoteResource::getContentType() const { return QString(); }
bool RemoteResource::isOpen() const { return false; }
qint64 RemoteResource::size() const { return 0; }
bool RemoteResource::seek(qint64) { return false; }
qint64 RemoteResource::pos() const { return 0; }
qint64 RemoteResource::openResource(QIODevice::OpenMode) { return -1; }
void RemoteResource::close() {}
QByteArray RemoteResource::read(qint64) { return QByteArray(); }
QByteArray RemoteResource::read(qint64, qint64) { return QByteArray(); }
qint64 RemoteResource::write(const QByteArray &) { return -1; }
bool RemoteResource::atEnd() const { return true; }
bool RemoteResource::exists() const { return false; }
bool RemoteResource::isReadable() const { return false; }
bool RemoteResource::isWritable() const { return false; }
bool RemoteResource::isExecutable() const { return false; }
bool RemoteResource::mkcol() { return false; }
bool RemoteResource::parentExists() const { return m_parent != nullptr; }
bool RemoteResource::isDir() const { return false; }
bool RemoteResource::isFile() const { return false; }
QStringList RemoteResource::entryList() { return m_children.keys(); }
void RemoteResource::refresh() {}
CloudResource *RemoteResource::getChild(QStringList path, bool) { return path.isEmpty() ? this : nullptr; }
CloudResource *RemoteResource::getChildClone(QStringList, QString, bool) { return nullptr; }
QString RemoteResource::path() const { return m_remotePath; }
bool RemoteResource::removeChild(QString name) { delete m_children.take(name); return true; }
bool RemoteResource::removeAllChildren()
{
    qDeleteAll(m_children);
    m_children.clear();
    return true;
}
QDateTime RemoteResource::created() const { return QDateTime::fromMSecsSinceEpoch(0); }
QDateTime RemoteResource::lastModified() const { return QDateTime::fromMSecsSinceEpoch(0); }
QDateTime RemoteResource::lastRead() const { return QDateTime::fromMSecsSinceEpoch(0); }
QString RemoteResource::fileName() const { return m_remotePath.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty); }
QUrl RemoteResource::url(QUrl base) const
{
    base.setPath(m_remotePath, QUrl::DecodedMode);
    return base;
}
int RemoteResource::blockSize() const { return 0; }
qint64 RemoteResource::bytesAvailable() const { return 0; }
qint64 RemoteResource::bytesFree() const { return 0; }
qint64 RemoteResource::bytesTotal() const { return 0; }
qint64 RemoteResource::bytesUsed() const { return 0; }
QString RemoteResource::storageID() const { return m_storageID; }
void RemoteResource::updateUrl() {}
int RemoteResource::nLink() const { return 0; }
QString RemoteResource::GetID() const { return m_id; }
bool RemoteResource::isCopy() const { return !m_query.isEmpty(); }
void RemoteResource::SetParentOutdated() {}
void RemoteResource::LoadData(ResourceData) {}
void RemoteResource::LoadEntryData(EntryData) {}
ResourceData RemoteResource::getData() const { return ResourceData(); }
EntryData RemoteResource::getEntryData() const { return EntryData(); }

QHash<QString, RemoteResource *> RemoteResource::getChildResources() const
{
    return m_children;
}
