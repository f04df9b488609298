#ifndef DISKENTRY_H
#define DISKENTRY_H

#include "beneath.h"

#include <QByteArray>
#include <QList>

// Copying, moving and removing entries relative to folders held open, so
// that no step follows a link out of where it started:
// - links are recreated as links, never followed;
// - a file reaches its place complete, through a temporary file renamed over
//   the name, or not at all; one that replaces another is synced before the
//   rename and its folder after it;
// - only files, folders and links are handled: a FIFO, socket or device
//   stops the work with EINVAL.
namespace DiskEntry {

// Same device and inode: two names of one file or folder.
bool sameEntry(const struct stat &a, const struct stat &b);

// The folder held by folder, or a folder above it up to "/", is the entry
// described by st (a folder would be copied or moved into itself).
bool isAtOrAbove(const struct stat &st, int folder);

// Copies source onto target. A file replaces a file atomically; a folder
// merges into an existing folder. What the copy created is removed again when
// it fails. False with errno set.
bool copy(const Beneath::Entry &source, const Beneath::Entry &target);

// Moves source to target: a rename on one volume (replacing a file, merging
// into an existing folder), after which the folders it left and entered are
// synced; a copy and removal of the source only when the
// volumes differ (EXDEV). Such a copy is synced (every file, every folder it
// made or filled, the target's folder) before the source is removed; a
// failed copy or sync leaves no second tree behind and the source whole.
// A rename or merge is finished even when a sync after it fails: with
// unsynced given, it answers true and sets *unsynced (the disk did not
// confirm it); without, it answers false with the sync's errno.
bool move(const Beneath::Entry &source, const Beneath::Entry &target, bool *unsynced = nullptr);

// Renames source to target, which must not exist, and syncs both folders;
// across volumes by copy and removal, as move, and with unsynced as move.
bool renameNoReplace(const Beneath::Entry &source, const Beneath::Entry &target, bool *unsynced = nullptr);

// Removes an entry and, for a folder, everything in it, links as links.
bool removeTree(int folder, const QByteArray &name);

// The names in an open folder, "." and ".." left out; false when it cannot
// be read.
bool names(int folder, QList<QByteArray> *list);

} // namespace DiskEntry

#endif // DISKENTRY_H
