#include "filesync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileSync {

namespace {

// The file systems (and kernels) that cannot swap two names say so thus.
bool cannotExchange(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

bool failWith(int folder, const QByteArray &temporary, int error)
{
    ::unlinkat(folder, temporary.constData(), 0);
    errno = error;
    return false;
}

// Where nothing has the name yet: undone by taking the name away again.
bool renameToNewName(int folder, const char *from, const char *to, const QByteArray &temporary)
{
    if (::renameat(folder, from, folder, to) != 0)
        return failWith(folder, temporary, errno);
    if (!syncFolder(folder)) {
        const int error = errno;
        ::renameat(folder, to, folder, from);
        return failWith(folder, temporary, error);
    }
    return true;
}

// Where names cannot be swapped: the old file is kept under a name of its
// own (a second link, or renamed where the file system has no hard links)
// until the folder is synced, and goes back to its name if that fails.
bool renameKeepingOld(int folder, const char *from, const char *to, const QByteArray &temporary)
{
    struct stat old;
    if (::fstatat(folder, to, &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return renameToNewName(folder, from, to, temporary);
        return failWith(folder, temporary, errno);
    }
    if (S_ISDIR(old.st_mode))
        return failWith(folder, temporary, EISDIR);
    const QByteArray keptName = temporary + QByteArrayLiteral(".old");
    const char *kept = keptName.constData();
    const bool linked = ::linkat(folder, to, folder, kept, 0) == 0;
    if (!linked && ::renameat(folder, to, folder, kept) != 0)
        return failWith(folder, temporary, errno);
    if (::renameat(folder, from, folder, to) != 0) {
        const int error = errno;
        if (linked)
            ::unlinkat(folder, kept, 0);
        else
            ::renameat(folder, kept, folder, to);
        return failWith(folder, temporary, error);
    }
    if (!syncFolder(folder)) {
        const int error = errno;
        // Over the new file, which goes with it. Where even that fails the
        // old file stays under the kept name rather than go.
        ::renameat(folder, kept, folder, to);
        return failWith(folder, temporary, error);
    }
    ::unlinkat(folder, kept, 0);
    return true;
}

} // namespace

bool syncFolder(int folder)
{
    // An O_PATH descriptor cannot be synced; the folder opened through it can.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

bool renameOver(int folder, const QByteArray &temporary, const QByteArray &name)
{
    const char *from = temporary.constData();
    const char *to = name.constData();
    // Swapped rather than renamed, the old file waits under the temporary
    // name until the folder is synced and can go back if that fails.
    if (::renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return renameToNewName(folder, from, to, temporary);
        if (cannotExchange(error))
            return renameKeepingOld(folder, from, to, temporary);
        return failWith(folder, temporary, error);
    }
    struct stat old;
    // A folder swapped in at the name is put back, as a rename would refuse it.
    if (::fstatat(folder, from, &old, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(old.st_mode)) {
        ::renameat2(folder, from, folder, to, RENAME_EXCHANGE);
        return failWith(folder, temporary, EISDIR);
    }
    if (!syncFolder(folder)) {
        const int error = errno;
        // Not swapped back, the old file stays under the temporary name
        // rather than go.
        if (::renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0) {
            errno = error;
            return false;
        }
        return failWith(folder, temporary, error);
    }
    ::unlinkat(folder, from, 0);
    return true;
}

} // namespace FileSync
