/*
 * Keeps a whole volume in a map from path to entry and offers CloudResource nodes over it. The
 * contents, the failure switches and the read counter live in one FakeVolume shared by its nodes,
 * so a change made through one node is seen by the others at once. A node itself holds just its
 * path, its open mode, its position and its count of written bytes. Nodes hold a plain pointer, so
 * the volume has to outlive them.
 */
#ifndef FAKENODE_H
#define FAKENODE_H

#include "cloudresource.h"

#include <QMap>
#include <QSet>
#include <memory>
#include <vector>

// A volume held in memory: paths ("/a/b", no trailing "/") to entries, with
// switches that make single operations fail, so the base algorithms of the
// node interface can be driven through every error branch.
struct FakeVolume
{
    struct Entry
    {
        bool dir = false;
        QByteArray bytes;
    };

    QString storageId = QStringLiteral("fake-volume");
    // The root is stored under the empty path, which is what parentOf("/a") returns, so top-level
    // entries find their parent like any others.
    QMap<QString, Entry> entries{{QString(), Entry{true, {}}}};
    QSet<QString> refuseMkcol;   // paths whose mkcol fails
    QSet<QString> refuseOpen;    // paths whose open fails
    QSet<QString> protectedPaths; // paths whose remove is refused
    qint64 writeLimit = -1;      // total bytes a single open may write; -1 unlimited
    int reads = 0;               // chunk reads, all nodes

    void addDir(const QString &path) { entries.insert(path, Entry{true, {}}); }
    void addFile(const QString &path, const QByteArray &bytes) { entries.insert(path, Entry{false, bytes}); }
    bool has(const QString &path) const { return entries.contains(path); }
    // "/a/b" gives "/a" and "/a" gives "". The root is its own parent: without a slash left() gets
    // -1 and returns the whole, empty string.
    static QString parentOf(const QString &path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }
};

class FakeNode : public CloudResource
{
public:
    // The path need not exist in the volume; a node for a missing path is how new files and
    // folders get made.
    FakeNode(FakeVolume *volume, QString path, bool copy = false)
        : m_volume(volume), m_path(std::move(path)), m_copy(copy) {}

    QString ETag() const override { return generateETag(true, m_path, QString(), size()); }
    QString lastModifiedString() const override { return QString(); }
    QString getContentType() const override { return QStringLiteral("application/octet-stream"); }
    bool isOpen() const override { return m_open != QIODevice::NotOpen; }
    qint64 size() const override { return exists() ? entry().bytes.size() : 0; }
    // Takes any position unchecked; past the end, read() returns an empty chunk and atEnd() is
    // true.
    bool seek(qint64 pos) override { m_pos = pos; return true; }
    qint64 pos() const override { return m_pos; }

    qint64 openResource(QIODevice::OpenMode mode) override
    {
        if (m_volume->refuseOpen.contains(m_path))
            return -1;
        // ReadWrite contains the WriteOnly bit, so it takes this branch as well and also starts
        // with an empty file.
        if (mode & QIODevice::WriteOnly) {
            if (!m_volume->has(FakeVolume::parentOf(m_path)) || isDir())
                return -1;
            m_volume->addFile(m_path, QByteArray());
            // Reset here because writeLimit applies to a single open.
            m_written = 0;
        } else if (!isFile()) {
            return -1;
        }
        m_open = mode;
        m_pos = 0;
        return 1;
    }

    void close() override { m_open = QIODevice::NotOpen; }

    QByteArray read(qint64 maxSize) override
    {
        // Counts each call, including those that return nothing; positioned reads pass through
        // here too.
        ++m_volume->reads;
        const QByteArray chunk = entry().bytes.mid(int(m_pos), int(maxSize));
        m_pos += chunk.size();
        return chunk;
    }

    QByteArray read(qint64 pos, qint64 len) override { m_pos = pos; return read(len); }

    qint64 write(const QByteArray &data) override
    {
        if (!(m_open & QIODevice::WriteOnly))
            return -1;
        QByteArray part = data;
        // With a limit of 5 and 3 bytes written, a 4-byte write stores 2 and returns 2. qMax()
        // matters if the limit is lowered below what was already written, since left() with a
        // negative length returns everything.
        if (m_volume->writeLimit >= 0)
            part = data.left(int(qMax<qint64>(0, m_volume->writeLimit - m_written)));
        // Data goes to the end of the entry, whatever m_pos says.
        m_volume->entries[m_path].bytes.append(part);
        m_written += part.size();
        return part.size();
    }

    bool atEnd() const override { return m_pos >= size(); }
    bool exists() const override { return m_volume->has(m_path); }
    bool isReadable() const override { return exists(); }
    bool isWritable() const override { return exists(); }
    bool isExecutable() const override { return isDir(); }

    bool mkcol() override
    {
        if (m_volume->refuseMkcol.contains(m_path) || !m_volume->has(FakeVolume::parentOf(m_path)))
            return false;
        m_volume->addDir(m_path);
        return true;
    }

    bool parentExists() const override { return m_volume->has(FakeVolume::parentOf(m_path)); }

    bool remove() override
    {
        if (m_volume->protectedPaths.contains(m_path))
            return false;
        // The trailing slash keeps siblings apart: removing "/a" takes "/a/b" but leaves "/ab".
        const QString below = m_path + QLatin1Char('/');
        for (auto it = m_volume->entries.begin(); it != m_volume->entries.end();) {
            // erase() returns the next entry, so the iterator advances by hand only when nothing
            // was erased.
            if (it.key() == m_path || it.key().startsWith(below))
                it = m_volume->entries.erase(it);
            else
                ++it;
        }
        return true;
    }

    bool isDir() const override { return exists() && entry().dir; }
    bool isFile() const override { return exists() && !entry().dir; }

    QStringList entryList() override
    {
        QStringList names;
        const QString below = m_path + QLatin1Char('/');
        for (auto it = m_volume->entries.cbegin(); it != m_volume->entries.cend(); ++it) {
            // Direct children only: for "/a" it lists "/a/b" as "b" and skips "/a/b/c", whose
            // remainder still contains a slash.
            if (it.key().startsWith(below) && !it.key().mid(below.size()).contains(QLatin1Char('/')))
                names.append(it.key().mid(below.size()));
        }
        return names;
    }

    void refresh() override {}
    CloudResource *getChild(QStringList, bool) override { return nullptr; }

    CloudResource *getChildClone(QStringList names, QString, bool) override
    {
        // Joins the names without looking them up, so the clone may stand for something yet to be
        // created.
        QString childPath = m_path;
        for (const QString &name : names)
            childPath += QLatin1Char('/') + name;
        // Like every kind, a clone belongs to the caller.
        return new FakeNode(m_volume, childPath, true);
    }

    // Folders end in a slash and the root is "/"; a path that does not exist is returned bare,
    // like a file's.
    QString path() const override { return isDir() || m_path.isEmpty() ? m_path + QLatin1Char('/') : m_path; }
    bool removeChild(QString) override { return false; }
    bool removeAllChildren() override { return true; }
    QDateTime created() const override { return QDateTime(); }
    QDateTime lastModified() const override { return QDateTime(); }
    QDateTime lastRead() const override { return QDateTime(); }
    QString fileName() const override { return m_path.mid(m_path.lastIndexOf(QLatin1Char('/')) + 1); }
    QUrl url(QUrl base) const override { base.setPath(path()); return base; }
    int blockSize() const override { return 4096; }
    qint64 bytesAvailable() const override { return 0; }
    qint64 bytesFree() const override { return 0; }
    qint64 bytesTotal() const override { return 0; }
    qint64 bytesUsed() const override { return 0; }
    QString storageID() const override { return m_volume->storageId; }
    void updateUrl() override {}
    int nLink() const override { return 1; }
    QString GetID() const override { return QStringLiteral("fake:") + m_path; }
    bool isCopy() const override { return m_copy; }
    void SetParentOutdated() override {}
    void LoadData(ResourceData data) override { m_loaded = data; }
    void LoadEntryData(EntryData) override {}
    ResourceData getData() const override { return m_loaded; }
    EntryData getEntryData() const override { return EntryData(); }

    ResourceData m_loaded;

private:
    // Valid only while the path exists, since find() would otherwise return end(). The size and
    // type queries above check exists() first.
    const FakeVolume::Entry &entry() const { return m_volume->entries.find(m_path).value(); }

    FakeVolume *m_volume;
    QString m_path;
    bool m_copy;
    QIODevice::OpenMode m_open = QIODevice::NotOpen;
    qint64 m_pos = 0;
    qint64 m_written = 0;
};

#endif // FAKENODE_H
