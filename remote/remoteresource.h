#ifndef REMOTERESOURCE_H
#define REMOTERESOURCE_H

#include "cloudresource.h"

#include <QHash>

// A folder or file of another device, reached over the cloud link. The tree
// root can hold such nodes in its remote table; nothing in this service
// makes one yet, so this kind answers as a node that does not exist.
class RemoteResource : public CloudResource
{
public:
    RemoteResource(QString storageID, QString remotePath, QString query, bool preventDelete, RemoteResource *parent);
    ~RemoteResource() override;

    QString ETag() const override;
    QString lastModifiedString() const override;
    QString getContentType() const override;
    bool isOpen() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    qint64 pos() const override;
    qint64 openResource(QIODevice::OpenMode mode) override;
    void close() override;
    QByteArray read(qint64 maxSize) override;
    QByteArray read(qint64 pos, qint64 len) override;
    qint64 write(const QByteArray &data) override;
    bool atEnd() const override;
    bool exists() const override;
    bool isReadable() const override;
    bool isWritable() const override;
    bool isExecutable() const override;
    bool mkcol() override;
    bool parentExists() const override;
    bool isDir() const override;
    bool isFile() const override;
    QStringList entryList() override;
    void refresh() override;
    CloudResource *getChild(QStringList path, bool create) override;
    CloudResource *getChildClone(QStringList path, QString query, bool viaOrigin) override;
    QString path() const override;
    bool removeChild(QString name) override;
    bool removeAllChildren() override;
    QDateTime created() const override;
    QDateTime lastModified() const override;
    QDateTime lastRead() const override;
    QString fileName() const override;
    QUrl url(QUrl base) const override;
    int blockSize() const override;
    qint64 bytesAvailable() const override;
    qint64 bytesFree() const override;
    qint64 bytesTotal() const override;
    qint64 bytesUsed() const override;
    QString storageID() const override;
    void updateUrl() override;
    int nLink() const override;
    QString GetID() const override;
    bool isCopy() const override;
    void SetParentOutdated() override;
    void LoadData(ResourceData data) override;
    void LoadEntryData(EntryData entries) override;
    ResourceData getData() const override;
    EntryData getEntryData() const override;

    QHash<QString, RemoteResource *> getChildResources() const;

private:
    QString m_storageID;
    QString m_remotePath;
    QString m_query;
    QString m_id;
    bool m_protected;
    RemoteResource *m_parent;
    QHash<QString, RemoteResource *> m_children;
};

#endif // REMOTERESOURCE_H
