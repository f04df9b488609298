#ifndef CLOUDRESOURCE_H
#define CLOUDRESOURCE_H

#include "resourcedata.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantHash>

enum ResourceType {
    Dir = 0,
    File = 1
};

// The abstract node of the resource tree: every file, folder and root that a
// request can reach. Not a QObject; the kinds guard their own state.
// The order of the virtual operations is the order of the virtual table.
class CloudResource
{
public:
    CloudResource();
    virtual ~CloudResource();

    virtual QString ETag() const = 0;
    virtual QString lastModifiedString() const = 0;
    virtual QString getContentType() const = 0;
    virtual bool isOpen() const = 0;
    virtual qint64 size() const = 0;
    virtual bool seek(qint64 pos) = 0;
    virtual qint64 pos() const = 0;
    virtual qint64 openResource(QIODevice::OpenMode mode) = 0;
    virtual void close() = 0;
    virtual QByteArray read(qint64 maxSize) = 0;
    virtual QByteArray read(qint64 pos, qint64 len) = 0;
    virtual qint64 write(const QByteArray &data) = 0;
    virtual bool atEnd() const = 0;
    virtual bool exists() const = 0;
    virtual bool isReadable() const = 0;
    virtual bool isWritable() const = 0;
    virtual bool isExecutable() const = 0;
    virtual bool mkcol() = 0;
    virtual bool parentExists() const = 0;
    virtual bool remove();
    virtual bool isDir() const = 0;
    virtual bool isFile() const = 0;
    virtual QStringList entryList() = 0;
    virtual void refresh() = 0;
    virtual CloudResource *getChild(QStringList path, bool create) = 0;
    virtual CloudResource *getChildClone(QStringList path, QString query, bool viaOrigin) = 0;
    virtual QString getPublicLink();
    virtual QString getPublicLink(QVariantHash linkData);
    virtual QString path() const = 0;
    virtual bool removeChild(QString name) = 0;
    virtual bool removeAllChildren() = 0;
    virtual void removePublicLink();
    virtual QDateTime created() const = 0;
    virtual QDateTime lastModified() const = 0;
    virtual QDateTime lastRead() const = 0;
    virtual QString fileName() const = 0;
    virtual QUrl url(QUrl base) const = 0;
    virtual int blockSize() const = 0;
    virtual qint64 bytesAvailable() const = 0;
    virtual qint64 bytesFree() const = 0;
    virtual qint64 bytesTotal() const = 0;
    virtual qint64 bytesUsed() const = 0;
    virtual QString storageID() const = 0;
    virtual void updateUrl() = 0;
    virtual QString toString();
    virtual int nLink() const = 0;
    virtual QString GetID() const = 0;
    virtual bool isCopy() const = 0;
    virtual void SetParentOutdated() = 0;
    virtual void LoadData(ResourceData data) = 0;
    virtual void LoadEntryData(EntryData entries) = 0;
    virtual ResourceData getData() const = 0;
    virtual EntryData getEntryData() const = 0;
    virtual QVariantHash getCustomAttributes() const;
    virtual QVariantHash getLinkData() const;
    virtual int getResourceType() const;
    virtual QString getResourceTypeString() const;
    virtual void copyTo(CloudResource *dest, QHash<QString, QString> *errors);
    virtual void moveTo(CloudResource *dest, QHash<QString, QString> *errors);
    virtual bool copy(const QString &localTargetPath);
    virtual bool move(const QString &localTargetPath);
    virtual bool rename(const QString &localTargetPath);
    virtual QString getPermissions() const;
    virtual QString getBoundary();
    virtual void setSessionId(QString id);
    virtual QString sessionId();
    virtual QString generateETag(bool quoted, QString a, QString b, qint64 size) const;
    // The system's descriptor of the open file whose bytes are this node's
    // content as they are on disk, for sending without a copy; -1 when the
    // content is not such a file (memory, a filled page, another device).
    virtual int contentDescriptor() const;
    // The node belongs to the web application itself (its pages and theme),
    // not to a share: only such content may run as the application.
    virtual bool fillsPages() const;
    // Gives the item dest's name and place; never replaces what is there.
    virtual void renameTo(CloudResource *dest, QHash<QString, QString> *errors);
    // The last moveTo or renameTo of this node without errors put the item
    // in its place, but the disk did not confirm it (a folder's sync failed
    // after it). The base class always confirms.
    virtual bool transferUnconfirmed() const;
    // As copy, move and rename, for a target beneath targetRoot, the folder
    // of the share it lies in, which need not be this node's; an empty root
    // confines nothing and is refused. The base class refuses.
    virtual bool copyBeneath(const QString &localTargetPath, const QString &targetRoot);
    virtual bool moveBeneath(const QString &localTargetPath, const QString &targetRoot);
    virtual bool renameBeneath(const QString &localTargetPath, const QString &targetRoot);

    void generateBoundary(quint16 count);

    // Deletes a per-request clone with all it holds; a node of the tree
    // itself (not a clone) is left alone.
    static void releaseClone(CloudResource *node);

    // Chunk size of copies and reads; set from "Network/maxFileSize" at start-up.
    static qint64 m_maxFileSize;
    // Open local files, process-wide; a local file's handle is the count after its open.
    static QAtomicInt m_Handle;

    // The value of an entry of a copy or move errors table: kNoSpaceError
    // when the disk ran full, kCopyError for every other failure.
    static const QString kCopyError;
    static const QString kNoSpaceError;
    // The entry for a failure that has just set errno.
    static QString copyErrorFor(int error);

protected:
    QString m_boundary;
    QString m_sessionId;
    QString m_letters;

private:
    void copyFileTo(CloudResource *dest, QHash<QString, QString> *errors);
    bool isSelfOrAncestorOf(const CloudResource *dest) const;
};

#endif // CLOUDRESOURCE_H
