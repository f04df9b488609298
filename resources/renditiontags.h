#ifndef RENDITIONTAGS_H
#define RENDITIONTAGS_H

#include "boundedtable.h"

#include <QDateTime>
#include <QString>

// The entity tag and time each picture derived from a file had when it was
// last made, by what it was made of (the source files' versions and the
// query). A revalidation whose source is unchanged is answered from here,
// without decoding the picture again. Process-wide; any thread.
namespace RenditionTags {

struct Tag
{
    QString etag;
    QDateTime lastModified;
};

// At most this many: a tag and its key (at most 1 KiB) are a few hundred
// bytes, 5 MiB in all at most, and a few users' grids of photos fit
// many times over.
constexpr int kMaxTags = 4096;

BoundedTable<Tag> &table();

} // namespace RenditionTags

#endif // RENDITIONTAGS_H
