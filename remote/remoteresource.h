#ifndef REMOTERESOURCE_H
#define REMOTERESOURCE_H

#include "cloudresource.h"
#include "memfilebackend.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QRecursiveMutex>

#include <memory>

class RemoteBackend;

// A file or folder of another device. Its description is what that device
// last sent, asked for at most once a second unless forced; its storage is
// a RemoteBackend (a link backend once the link library is installed), and
// content the other device sends whole with a description (an icon, a
// resized picture) is kept in memory and served from there.
//
// A node owns its cached children. A clone belongs to whoever asked for it
// (a request's collector, the file worker), which frees it; a node that
// drops its clones, or goes, only lets them go, so a request still serving
// one never meets a freed node. Names the other device sends are checked as
// local names are before they become children, and a listing of more than
// kMaxListing entries is refused.
//
// One recursive lock a node guards its cache; walks take it from parent to
// child and hold it across a new child's refresh, a cached node destroyed by
// someone else than its owner takes its parent's. The links between clones
// and their origins have a leaf lock of their own.
class RemoteResource : public CloudResource
{
public:
    static constexpr int kMaxListing = 65536;
    // A description younger than this is not asked for again.
    static constexpr quint64 kFreshMs = 1000;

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
    bool remove() override;
    bool isDir() const override;
    bool isFile() const override;
    QStringList entryList() override;
    void refresh() override;
    CloudResource *getChild(QStringList path, bool create) override;
    CloudResource *getChildClone(QStringList path, QString query, bool viaOrigin) override;
    QString getPublicLink() override;
    QString getPublicLink(QVariantHash linkData) override;
    QString path() const override;
    bool removeChild(QString name) override;
    bool removeAllChildren() override;
    void removePublicLink() override;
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
    QVariantHash getCustomAttributes() const override;
    QVariantHash getLinkData() const override;
    bool copy(const QString &target) override;
    bool move(const QString &target) override;
    bool rename(const QString &target) override;

    QString getRemotePath() const;
    QString getQuery() const;
    bool preventDelete() const;
    // A copy; the children stay the node's.
    QHash<QString, RemoteResource *> getChildResources() const;
    void setOutdated();
    void childRemoved(RemoteResource *child);

    void doRefresh();
    void doRefreshAllInfo(bool force);
    RemoteResource *doGetChild(QStringList path, bool create);
    RemoteResource *doGetChildClone(QStringList path, QString query);
    bool doRemoveChild(QString name, bool force);

private:
    enum BackendKind { LinkKind = 0, MemoryKind = 2 };

    // Whether a refresh is due; clears the fresh flag when a second passed.
    bool refreshDue(bool force);
    void refreshWith(bool listing, bool force);
    void refreshed();
    void recomputeETag();
    RemoteResource *makeClone(const QString &remotePath, const QString &query);
    // The node this clone was made from; null for other nodes and for a
    // clone whose origin has let it go.
    RemoteResource *originNode() const;
    IResourceBackend *current() const;

    QString m_fileName;
    QString m_etag;
    QString m_contentType;
    QString m_storageID;
    bool m_protected;
    QString m_remotePath;
    bool m_exists = false;
    bool m_isReadable = false;
    bool m_isWritable = false;
    bool m_isExecutable = false;
    qint64 m_size = 0;
    QDateTime m_lastModified;
    QDateTime m_lastRead;
    QDateTime m_created;
    bool m_parentExists;
    bool m_isDir = false;
    bool m_isFile = false;
    int m_blockSize = 0;
    qint64 m_bytesAvailable = 0;
    qint64 m_bytesUsed = 0;
    qint64 m_bytesFree = 0;
    qint64 m_bytesTotal = 0;
    QString m_id;
    int m_nLink = 0;
    QString m_requestedStorageID;
    QString m_publicLink;
    QVariantHash m_linkData;
    bool m_upToDate = false;
    qint64 m_lastRefresh = 0;
    bool m_beingRemoved = false;
    mutable QRecursiveMutex m_lock;
    QHash<QString, RemoteResource *> m_children;
    QList<RemoteResource *> m_clones;
    QVariantHash m_customAttributes;
    RemoteResource *m_origin = nullptr;
    RemoteResource *m_parent;
    bool m_isCopy;
    QString m_query;
    int m_backendKind = LinkKind;
    MemFileBackend m_memory;
    std::unique_ptr<RemoteBackend> m_backend;
};

#endif // REMOTERESOURCE_H
