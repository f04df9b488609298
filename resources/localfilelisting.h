#ifndef LOCALFILELISTING_H
#define LOCALFILELISTING_H

// What a walk of a listed folder and the records it makes share.

#include "localfilebackend.h"

#include <QDateTime>

namespace LocalFileListing {

// What the mount of a listed folder says about access to its entries.
struct MountAccess
{
    bool known = false;
    bool readOnly = false;
    bool noExec = false;
};

LocalFileBackend::VolumeFigures listingFigures(bool firstLevel, const QString &folder);

} // namespace LocalFileListing

// What a record tells of an item, read once from a QFileInfo or from one
// description relative to the listed folder.
struct LocalFileBackend::ItemFacts
{
    bool exists = false;
    bool parentExists = false;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    bool isDir = false;
    bool isFile = false;
    // The backend's own item rather than an entry of its folder.
    bool own = false;
    qint64 size = 0;
    QDateTime modified;
    QDateTime created;
    QDateTime read;
};

// The folder a listing reads, held open beneath the share, and its names:
// its entries and their side files are reached relative to it, never again
// by a walk from the share.
struct LocalFileBackend::ListedFolder
{
    Beneath::Descriptor fd;
    // The names of the folder that may be side files of a file in it.
    QSet<QByteArray> sideNames;
    LocalFileListing::MountAccess mount;
    // The size of the regular file being described, -1 for anything else,
    // and its description.
    mutable qint64 entrySize = -1;
    mutable const struct statx *entryStat = nullptr;
};

#endif // LOCALFILELISTING_H
