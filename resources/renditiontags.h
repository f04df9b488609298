#ifndef RENDITIONTAGS_H
#define RENDITIONTAGS_H

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <deque>
#include <mutex>

// The entity tag and time each picture derived from a file had when it was
// last made, by what it was made of (the source files' versions and the
// query). A revalidation whose source is unchanged is answered from here,
// without decoding the picture again. Process-wide; any thread.
class RenditionTags
{
public:
    struct Tag
    {
        QString etag;
        QDateTime lastModified;
    };

    // At most this many: a tag and its key are a few hundred bytes, and a
    // few users' grids of photos fit many times over.
    static constexpr int kMaxTags = 4096;

    static RenditionTags *instance();

    // False when no picture made of version is known.
    bool find(const QByteArray &version, Tag *tag) const;
    // The oldest noted goes first once the bound is reached.
    void note(const QByteArray &version, const Tag &tag);

private:
    mutable std::mutex m_mutex;
    QHash<QByteArray, Tag> m_tags;
    std::deque<QByteArray> m_order;
};

#endif // RENDITIONTAGS_H
