// Lock order of a node, outermost first (the tree root's and the
// public-links folder's mutexes come before all of them):
//   m_lock            recursive, one a node; parent before child, never the
//                     reverse. cacheSize waits at most a second for each.
//   Ledger::mutex     one a tree top; may be taken under node locks.
//   cloneMutex()      process-wide; may be taken under both of the above.
//   m_recordLock      innermost; nothing is taken while it is held.
// So no node's m_lock while holding a ledger, clone or record lock, and no
// ledger mutex while holding the clone mutex. A node is deleted with no
// ledger or clone mutex held; a dying cached node that is not detached
// locks its parent (childRemoved) holding no lock of its own.
//
// Lifetime of a node (m_children under m_lock, the rest under cloneMutex()):
//   cached     in m_parent's m_children, or a tree top. Entered by
//              attachChild (walk, listing) or addSymbolicLink; left by
//              release() from its owner (the parent, the root for a share).
//              Freed only through release(); a tree top held by value dies
//              with its holder.
//   pinned     m_pins > 0: a walk runs below it without its owner's lock.
//              pin() under that lock, unpin() after; the last unpin frees
//              a released node.
//   leaned on  m_leaners not empty: clones whose m_origin or m_parent it is.
//              Entered when such a clone is made, left when it is deleted
//              (or a clone's dropClones); the last leaner frees a released
//              node as it goes.
//   released   m_released: out of the tree for good, children cut loose,
//              clones unlisted. Entered by release(), never left; release()
//              frees it at once unless pinned or leaned on, else see above.
//   detached   m_detached: its destructor reports to nobody. Set with
//              released, and by the destructor itself; never cleared.
// A clone (m_copy) is never in the tree's cache (inner clones sit in their
// clone's m_children and go with it). Its request's owner deletes it, leaned
// on or not (its leaners lose it); release() of a clone frees it at once.

#ifndef LOCALRESOURCE_H
#define LOCALRESOURCE_H

#include "cloudresource.h"
#include "decodebudget.h"
#include "heaptrim.h"
#include "localfilebackend.h"
#include "memfilebackend.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QSet>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

enum BackendType {
    LocalFile = 1,
    Memory = 2
};

// A file or folder on the device's disk as the tree shows it. Folder nodes
// cache the children they were asked for; every request works on clones of
// its own (made by getChildClone), which belong to whoever asked for them.
//
// Lifetime: a clone leans on the node it was made from and on its parent. A
// cached node that the tree drops while clones still lean on it leaves the
// tree at once but is freed only when the last of them is gone, so a request
// never touches a deleted node and every node is deleted exactly once.
//
// The cache holds only names that exist on disk, and at most kMaxCachedNodes
// nodes per tree top; past that the least recently walked nodes that nothing
// leans on or pins are dropped, and read from disk again when next walked.
// Walks are loops, never one stack frame per name: any caller may hand in
// a path of any depth.
class LocalResource : public CloudResource
{
public:
    // A cached node costs a few KiB (two backends, the record with its
    // attributes): 2048 of them keep a tree within about 8 MiB on a small
    // box and still hold every folder a few users browse at once. A clone of
    // a folder copies its cached subtree, which this keeps small as well.
    static constexpr int kMaxCachedNodes = 2048;

    LocalResource(QString localPath, QString name, QString query, bool preventDelete, LocalResource *parent);
    LocalResource(LocalResource *source, QString query);
    ~LocalResource() override;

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
    // As LoadData, for a record of this node's own regular file whose custom
    // attributes hold only its link's: the rest is made when first asked.
    void loadRecordAttributesLater(const ResourceData &data);
    void LoadEntryData(EntryData entries) override;
    ResourceData getData() const override;
    EntryData getEntryData() const override;
    // A folder on disk listed without nodes for its entries: begun is
    // called once its own record is fresh, then take with what the list
    // reply shows of each entry, in the folder's order, until it returns
    // false. False when this node does not list so (then entryList and
    // getChild do) or the walk was stopped; begun tells the two apart.
    bool walkEntries(const std::function<bool()> &begun,
                     const std::function<bool(const QString &, ListedItem &&)> &take);
    QVariantHash getCustomAttributes() const override;
    QVariantHash getLinkData() const override;
    int getResourceType() const override;
    // Between local nodes the disk does the work, beneath both shares.
    void copyTo(CloudResource *dest, QHash<QString, QString> *errors) override;
    void moveTo(CloudResource *dest, QHash<QString, QString> *errors) override;
    void renameTo(CloudResource *dest, QHash<QString, QString> *errors) override;
    bool transferUnconfirmed() const override;
    bool copy(const QString &localTargetPath) override;
    bool move(const QString &localTargetPath) override;
    bool rename(const QString &localTargetPath) override;
    bool copyBeneath(const QString &localTargetPath, const QString &targetRoot) override;
    bool moveBeneath(const QString &localTargetPath, const QString &targetRoot) override;
    bool renameBeneath(const QString &localTargetPath, const QString &targetRoot) override;
    int contentDescriptor() const override;

    QString getRemotePath() const;
    QString getLocalPath() const;
    QString getQuery() const;
    int getCurrentBackendType() const;
    QByteArray getMemBackendData() const;
    QString getMemBackendContentType() const;
    bool preventDelete() const;
    bool isActual() const;
    void setOutdated();
    LocalResource *getParentResource_ptr() const;
    bool isImage() const;

    // The walks. A cached node that getChild answers belongs to the tree:
    // it stays valid only while no other walk can drop it from the cache.
    LocalResource *doGetChild(QStringList path, bool create);
    LocalResource *doGetChildClone(QStringList path, QString query);
    // A clone of path with this node's folder as its top, read afresh from
    // the disk: a link below is followed only while its target stays
    // beneath this folder (what a public link's visitor reaches). The clone
    // belongs to the caller; null for a path that climbs.
    LocalResource *getCloneBeneath(QStringList names, QString query);
    void addSymbolicLink(QString name, QString localPath);
    bool doRemoveChild(QString name);
    void childRemoved(LocalResource *node);

    void doRefresh();
    void doRefreshAllInfo(bool force);
    void doRefreshAttributes();

    int childCount();
    int cacheSize();

    // Page files below this node are filled as templates for the reading
    // session: only the embedded web application's own folders ask for it;
    // a share's files are always served as they are.
    void setFillsPages(bool fills);
    bool fillsPages() const override;

    // Derived content: renditions made from the query into memory.
    // A query that asks for a picture made of the node's file or its cover.
    static bool derivesPicture(const QString &query);
    // The tag and time of the picture that query derives, as last made from
    // this node's files as they are now, known without making it again;
    // false when the query derives no picture or none is known.
    bool knownRendition(const QString &query, QString *etag, QDateTime *lastModified) const;
    // The answer stands for a picture that could not be made now (the
    // decode budget was busy or the requester went): the type's picture,
    // neither kept nor to be revalidated.
    bool answersBusyRefusal() const;
    QImage loadResizedImg(const QString &path, int size);
    QImage loadResizedImg(int size);
    bool doResizeImg(int size, const QString &format);
    bool makeImage(const QString &path, int width, int height);
    QImage cropSource(QFile *file, const QString &path, const QSize &crop, QSize *storedSize);
    bool makeCoverImage();
    bool makePosterImage();
    bool makeMimeImage();
    bool makeCss();
    bool parseMetaTags();
    bool parseTemplate();

    // Takes a node and its cached subtree out of the tree for good: it is
    // deleted now, or when the last clone that leans on it is gone. Owners of cached nodes (a parent,
    // the tree root) drop them only through this.
    static void release(LocalResource *node);

    // Keeps a cached node from being freed while a walk below it runs
    // without its owner's lock; the caller holds that lock while pinning.
    // A node released meanwhile goes with the last unpin.
    static void pin(LocalResource *node);
    static void unpin(LocalResource *node);

private:
    void transferTo(LocalResource *dest, QHash<QString, QString> *errors,
                    bool (LocalFileBackend::*operation)(const QString &, const QString &, bool *));
    struct Ledger;
    struct ShallowClone
    {
    };
    // An inner clone: the node alone, its cached subtree copied by the caller.
    LocalResource(LocalResource *source, QString query, ShallowClone);

    // Released, and nothing leans on it or walks below it: it may go. Asked
    // with the clone mutex held.
    bool collectable() const;
    // Drops one leaner from target; a target that becomes collectable joins
    // freed, to be deleted once the clone mutex is let go.
    static void unlean(LocalResource *leaner, LocalResource *target, QList<LocalResource *> &freed);

    // One step of a walk: the cached child of that name, or, with cacheIfOnDisk,
    // a child cached now when the name exists on disk; pinned for the caller.
    LocalResource *pinnedChild(const QString &name, bool cacheIfOnDisk);
    LocalResource *makeClone(const QString &query);
    LocalResource *makeTailClone(const QStringList &tail, const QString &query);
    // Ends a walk: the passed nodes count as just used, the tree is brought
    // back within its bound while they are still pinned, then let go.
    void finishWalk(const QList<LocalResource *> &pinned);
    void copyCachedSubtree(LocalResource *source);
    // The clone half of removeAllChildren; called with m_lock held.
    void dropClones();
    static void markReleased(LocalResource *node);

    // The least recently used list of the tree, guarded by its own mutex
    // (taken under node locks, never under the clone mutex).
    void enterLedger(LocalResource *child);
    void leaveLedger();
    bool ledgerHasRoom() const;
    static void touch(const std::shared_ptr<Ledger> &ledger, const QList<LocalResource *> &path);
    static void trim(const std::shared_ptr<Ledger> &ledger);
    static bool dropOneFromCache(const std::shared_ptr<Ledger> &ledger);

public:

protected:
    struct Record
    {
        QString treePath;
        QString etag;
        QString link;
        QVariantHash linkData;
        QVariantHash customAttributes;
        QString contentType;
        QString storageId;
        bool exists = false;
        bool isReadable = false;
        bool isWritable = false;
        bool isExecutable = false;
        bool parentExists = false;
        bool isDir = false;
        bool isFile = false;
        QDateTime lastModified;
        QDateTime lastRead;
        QDateTime created;
        int blockSize = 0;
        qint64 bytesAvailable = 0;
        qint64 bytesUsed = 0;
        qint64 bytesFree = 0;
        qint64 bytesTotal = 0;
        int nLink = 0;
        qint64 fileSize = 0;
        // customAttributes lack what the file and its side files give.
        bool attributesPending = false;
        // A folder's nLink is still to be counted, with its attributes.
        bool countPending = false;
    };

    Record snapshot() const;
    // The record as read, what is to be made later left for later.
    Record recordAsRead() const;
    ResourceData dataOf(const Record &r) const;
    void makePendingAttributes() const;
    // What a file's tag is made of beside its path; empty for content that
    // is not a file beneath the share.
    QString fileVersionText() const;
    void updateETag();
    bool processQuery();

    // Armed by a decode. The last of a picture's buffers is its rendition,
    // which goes with the node: the trim comes after it, not before.
    HeapTrimmer m_trimmer{false};
    LocalFileBackend m_fileBackend;
    MemFileBackend m_memBackend;
    IResourceBackend *m_current = nullptr;
    // Guards the children table and the walks through this node. Standard
    // locks, so the thread sanitizer sees every hand-over.
    mutable std::recursive_timed_mutex m_lock;
    QHash<QString, LocalResource *> m_children;

private:
    // A child with its record left for the caller's refresh.
    LocalResource(QString localPath, QString name, LocalResource *parent);
    // A child made from the record a listing has just read: a file or
    // folder counts as just refreshed, so the walk that follows does not
    // read it again.
    LocalResource(QString localPath, QString name, LocalResource *parent, const ResourceData &record);
    // The ordinary constructor for a node relativePath below parent (more
    // than one name only for a clone of a path whose rest does not exist).
    LocalResource(QString localPath, QString name, const QString &relativePath, QString query, bool preventDelete,
                  LocalResource *parent);

    void initialise(LocalResource *parent, bool preventDelete, const QString &relativePath);
    void loadRecord(const ResourceData &data, qint64 fileSize);
    void attachChild(const QString &name, LocalResource *child);
    bool openMemoryForWriting();
    void finishProducer(const QString &contentType);
    void switchToMemory();
    bool metaChain(bool (LocalResource::*crop)());
    enum DecodeRefusal { NotRefused, Costly, Busy };
    // Takes cost from the process's decode budget for a decode of path;
    // false (the refusal noted and logged) when it cannot be had.
    bool reserveDecode(qint64 cost, const QString &path, const QSize &stored);
    void refuseDecode(DecodeRefusal why, const QString &path, const QSize &stored);
    void noteRefusal(DecodeRefusal why);
    // True (the decode given up) once the requester has gone.
    bool requesterLeft();
    // A refused decode answers its type's picture, never the file itself.
    bool answerRefusal();
    // What the picture that query derives is made of: the local path, the
    // query and the versions of the node's file and of its cover; empty
    // when the query derives no picture or a version cannot be told.
    QByteArray renditionSource(const QString &query) const;
    // Notes the picture this clone's query made, once its record is final,
    // for knownRendition.
    void noteRendition() const;

    const QString m_localPath;
    const QString m_name;
    const QString m_query;
    // renditionSource of the query, taken before the picture was made.
    QByteArray m_renditionSource;
    DecodeRefusal m_refusal = NotRefused;
    // The share of the decode budget a producer holds while it runs.
    DecodeBudget::Reservation m_decodeShare;
    QString m_id;
    bool m_copy = false;
    // A clone read as it was made, for the request that made it: its
    // first listing need not read it again.
    bool m_readForWalk = false;
    bool m_protected = false;
    // Set by each moveTo or renameTo: done, but a sync after it failed.
    bool m_transferUnsynced = false;
    bool m_writeSession = false;
    bool m_fillsPages = false;
    std::atomic<bool> m_actual{false};
    std::atomic<int> m_kind{LocalFile};
    std::atomic<qint64> m_cachedBytes{0};

    mutable std::shared_mutex m_recordLock;
    Record m_rec;
    // What m_rec.etag was made of by updateETag, under the record lock.
    struct ETagInputs
    {
        bool made = false;
        qint64 size = -1;
        QString version; // the file's time to the nanosecond, size, device and inode
        QString source;
    };
    ETagInputs m_etagMadeOf;

    // The fields below are guarded by the process-wide clone mutex.
    LocalResource *m_origin = nullptr;
    LocalResource *m_parent = nullptr;
    QList<LocalResource *> m_clones;
    QSet<LocalResource *> m_leaners; // clones whose origin or parent is this node
    bool m_detached = false;
    bool m_released = false;
    int m_pins = 0; // walks running below this node without the tree lock

    // A tree top's own; below it the top's, set once when the node enters
    // its parent's children table.
    std::shared_ptr<Ledger> m_ledger;
    // Guarded by the ledger's mutex.
    LocalResource *m_older = nullptr;
    LocalResource *m_newer = nullptr;
    bool m_inLedger = false;
    // Names an entryList's listing found but left out of the cache; m_lock.
    QStringList *m_uncachedListed = nullptr;
};

#endif // LOCALRESOURCE_H
