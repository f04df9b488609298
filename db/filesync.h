#ifndef FILESYNC_H
#define FILESYNC_H

#include <QByteArray>

// The last steps of replacing a file so that a power cut cannot lose it:
// the caller writes a temporary file in the folder and syncs it; it then
// takes the name's place and the folder is synced, so that the rename itself
// is on the disk before anyone is told the file is saved. Folders are given
// as descriptors (an O_PATH one will do), as the callers hold them.
namespace FileSync {

// Syncs the folder that folder refers to. False with errno set.
bool syncFolder(int folder);

// Renames temporary over name, both in folder, then syncs the folder. False
// with errno set, the temporary file removed and the old file (or no file,
// where none was) back at name, except when only the folder's sync failed
// and the old file cannot be put back: it then stays beside, under the
// temporary name (or that name and ".old" where names cannot be swapped).
bool renameOver(int folder, const QByteArray &temporary, const QByteArray &name);

} // namespace FileSync

#endif // FILESYNC_H
