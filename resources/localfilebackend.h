#ifndef LOCALFILEBACKEND_H
#define LOCALFILEBACKEND_H

#include "beneath.h"
#include "iresourcebackend.h"
#include "listeditem.h"
#include "resourcedata.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

struct stat;
struct statx;

// A file or folder on the local disk: input and output through QFile, the
// node's record and listing, and file management with the side files
// (readme and cover) that belong to an item.
class LocalFileBackend : public IResourceBackend
{
    Q_OBJECT

public:
    LocalFileBackend(const QString &localPath, const QString &remotePath, QObject *parent = nullptr);
    // For an item a listing has just read: whether it is a folder is known,
    // so nothing is read from disk here (the storage id waits until asked).
    LocalFileBackend(const QString &localPath, const QString &remotePath, bool isDir);
    ~LocalFileBackend() override;

    bool isSequential() const override;
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

    QByteArray readFromPosition(qint64 pos, qint64 len) override;
    bool RefreshInfo(CloudResource *node) override;
    bool RefreshAllInfo(CloudResource *node) override;
    QString storageID() override;
    int fileHandle() override;
    virtual bool RefreshAttributes(CloudResource *node);

    // Bytes between the position and the end of the open file as it is now.
    qint64 bytesLeft() const;
    // The system descriptor of the file open for reading, else -1.
    int readDescriptor() const;

    // The folder every local path of this backend must stay in; empty
    // confines nothing (the tree's own folders).
    void setConfinementRoot(const QString &root);
    QString confinementRoot() const;
    bool isConfined() const;

    // A regular file beneath the root opened for reading into file; a link
    // as the last name is followed (inside) only with followLast.
    bool openInside(const QString &path, QFile *file, bool followLast) const;
    // The entry's facts beneath the root; false when there is no such entry.
    // A link as the last name is followed (inside) only with followLast.
    bool statInside(const QString &path, bool followLast, struct stat *st) const;
    // What tells one state of an entry beneath the root from another
    // (device, inode, type, size, and its times to the nanosecond), looked at
    // without opening it; empty when there is no such entry. A link as the
    // last name is followed (inside) only with followLast.
    QByteArray versionInside(const QString &path, bool followLast) const;

    EntryData getEntryData();
    // The same records one at a time, in the folder's order, none kept:
    // take returns false to stop the walk (then so does this). counted
    // hears the number of names before the first record.
    bool walkEntries(const std::function<bool(const QString &, ResourceData &&)> &take,
                     const std::function<void(int)> &counted = {});
    // The same walk for the list reply: a plain file or folder comes as what
    // the reply shows of it, anything else as its record to other.
    bool walkListing(const std::function<bool(const QString &, ListedItem &&)> &take,
                     const std::function<bool(const QString &, ResourceData &&)> &other);
    ResourceData genData(QFileInfo info) const;
    QVariantHash genCustomAttributes(const QFileInfo &info, int fileCount) const;
    // The same, with the content type the caller has named already.
    QVariantHash genCustomAttributes(const QFileInfo &info, int fileCount, const QString &contentType) const;

    QString readMeFileName() const;
    QString coverFileName() const;
    static QString readMeFileName(const QFileInfo &info);
    static QString coverFileName(const QFileInfo &info);
    bool isImage() const;
    bool isMarkdown() const;
    static bool isImage(const QFileInfo &info);
    static bool isMarkdown(const QFileInfo &info);
    static int getFileCount(const QFileInfo &info);

    // What the backends of the process have read beyond items' own facts:
    // folders whose entries were read (listed or counted) and readmes looked
    // for. Tests and benches compare two readings around a request.
    struct DiskReads
    {
        quint64 folders = 0;
        quint64 readmes = 0;
    };
    static DiskReads diskReads();
    static QString contentTypeOf(const QFileInfo &info);
    // The same, looking into the file only beneath root.
    static QString contentTypeOf(const QFileInfo &info, const QString &root);

    QString getFullPath() const;
    QString fileName() const;
    QString childFilePath(const QString &name) const;
    const QFileInfo &fileInfo() const;

    bool mkcol();
    bool rm();
    // The destination lies beneath dstRoot (another share, say); without
    // it beneath this backend's own folder. rename never replaces; cp and mv
    // replace a file atomically and merge into a folder.
    bool rename(const QString &newPath);
    // With unsynced given, a rename or move that reached its place answers
    // true, and *unsynced says whether the disk did not confirm it; without,
    // that answers false. Its side files go with it either way.
    bool rename(const QString &newPath, const QString &newRoot, bool *unsynced = nullptr);
    bool cp(const QString &dst);
    bool cp(const QString &dst, const QString &dstRoot);
    bool mv(const QString &dst);
    bool mv(const QString &dst, const QString &dstRoot, bool *unsynced = nullptr);

    static QMimeDatabase m_db;
    static void noteFolderRead();
    static std::atomic<quint64> s_folderReads;
    static std::atomic<quint64> s_readmeLookups;

    struct VolumeFigures
    {
        int blockSize = 0;
        qint64 available = 0;
        qint64 free = 0;
        qint64 total = 0;
    };

    // What a record tells of an item, and the folder a listing holds open;
    // defined with the listing.
    struct ItemFacts;
    struct ListedFolder;
    struct FolderWalk;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    // With attributesLater, the record's custom attributes hold only what
    // its link adds; the rest is for its node to make when first asked.
    ResourceData genRecord(QFileInfo info, const VolumeFigures &figures, const QSet<qint64> *publishedKeys,
                           bool attributesLater = false) const;
    ResourceData itemRecord(const QFileInfo &info, const ItemFacts &facts, const QString &contentType,
                            const VolumeFigures &figures, const ListedFolder *folder,
                            const QSet<qint64> *publishedKeys, bool attributesLater = false) const;
    ListedItem describe(const QFileInfo &info, const ItemFacts &facts, const QString &contentType,
                        const ListedFolder *folder, const QSet<qint64> *publishedKeys,
                        bool attributesLater = false) const;
    enum class Listed { General, Hidden, Plain };
    Listed listedFacts(const ListedFolder &folder, const QByteArray &encoded, struct statx *st, ItemFacts *facts) const;
    // An entry that listedFacts found plain: its name, path, content type
    // and description, while the walk's folder knows its size.
    using PlainEntry = std::function<bool(const QString &, const QFileInfo &, const QString &, const struct statx &,
                                          ItemFacts &)>;
    bool walkFolder(FolderWalk &walk, const PlainEntry &plain,
                    const std::function<bool(const QString &, ResourceData &&)> &other,
                    const std::function<void(int)> &counted);
    bool readmeHead(const QFileInfo &info, bool isDir, QByteArray *head, bool *more) const;
    ItemAttributes itemAttributes(const QFileInfo &info, bool isDir, int fileCount, const QString &contentType,
                                  const ListedFolder *folder) const;
    QString itemPathOf(const QFileInfo &info, const ItemFacts &facts) const;
    enum class Transfer { Copy, Move, Rename };
    bool openFile(QIODevice::OpenMode mode);
    bool leadsOut() const;
    QString confinementFolder() const;
    ResourceData ownRecord() const;
    ResourceData ownRecordAttributesLater() const;
    ResourceData linkRecord(const QString &name, const struct stat &st) const;
    bool locate(const QString &path, Beneath::Entry *entry) const;
    bool transfer(const QString &dst, const QString &dstRoot, Transfer kind, bool *unsynced = nullptr);
    void removeSideFiles(const Beneath::Entry &entry) const;
    void carrySideFiles(const Beneath::Entry &source, const Beneath::Entry &target, Transfer kind) const;
    bool isSideFile(const QString &path) const;

    QFile m_file;
    QFileInfo m_fileInfo;
    int m_handle = 0;
    bool m_firstLevel = false;
    QString storageIdentity() const;
    // Set at most once, under the flag (or in the constructor).
    mutable std::once_flag m_storageOnce;
    mutable QString m_storageID;
    QString m_remotePath;
    QString m_root;
    // Whether the path leads out of the root: unknown (-1) until asked
    // after a refresh.
    mutable std::atomic<int> m_leadsOut{-1};
};

// Copies a folder tree or a file; refuses to copy a folder into itself.
bool copyRecursively(const QString &src, const QString &dst);

#endif // LOCALFILEBACKEND_H
