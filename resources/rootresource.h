#ifndef ROOTRESOURCE_H
#define ROOTRESOURCE_H

#include "cloudresource.h"
#include "localresource.h"

#include <QHash>
#include <mutex>

class RemoteResource;

// The top of the resource tree: routes a path to a share, the theme, a
// folder of another device or the document root, and describes itself as a
// read-only folder whose disk figures add up the storage below it.
class RootResource : public CloudResource
{
public:
    RootResource(QString docRoot, QString themeRoot);
    ~RootResource() override;

    void addLocalResource(QString name, QString localPath);
    void removeShare(QString name);
    void addCustomThemeItem(QString name, QString path);
    // The disk path of a place inside a share; empty for anything else, and
    // every caller refuses the operation on an empty answer.
    // shareFolder receives the folder of the share the path lies in.
    QString getLocalPath(QStringList treePath, QString *shareFolder = nullptr);
    QString sharedRootName() const;
    // Whether a share or another device's folder goes by this name.
    bool hasShareOrRemote(const QString &name) const;
    void updateSharedRoot();
    void doRefreshAllInfo(bool force);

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
    void setSessionId(QString id) override;

    QString sharedStorageId;
    QString sharedRootPath;
    QString sharedVersion;
    RemoteResource *sharedRoot = nullptr;
    bool sharedMode = false;

protected:
    // Called with the lock held.
    void removeLocalResource(QString name);
    void removeRemoteResource(QString name);
    void disposeSharedRoot();
    qint64 diskFigure(qint64 (CloudResource::*figure)() const) const;
    // Whether the share name leads to a folder that is present on disk.
    bool shareIsPresent(const QString &name) const;

    mutable std::recursive_mutex m_mutex;
    QDateTime lastModifiedTime;
    QDateTime lastReadTime;
    QDateTime createdTime;
    QString id;
    LocalResource documentRoot;
    LocalResource themeRoot;
    QHash<QString, LocalResource *> shares;
    QHash<QString, RemoteResource *> remotes;

    friend class SharedResource;
};

#endif // ROOTRESOURCE_H
