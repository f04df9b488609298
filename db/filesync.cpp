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
    const bool exchanged = ::renameat2(folder, from, folder, to, RENAME_EXCHANGE) == 0;
    const bool newName = !exchanged && errno == ENOENT;
    if (exchanged) {
        struct stat old;
        // A folder swapped in at the name is put back, as a rename would refuse it.
        if (::fstatat(folder, from, &old, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(old.st_mode)) {
            ::renameat2(folder, from, folder, to, RENAME_EXCHANGE);
            return failWith(folder, temporary, EISDIR);
        }
    } else {
        const int error = errno;
        if (error != ENOENT && !cannotExchange(error))
            return failWith(folder, temporary, error);
        if (::renameat(folder, from, folder, to) != 0)
            return failWith(folder, temporary, errno);
    }
    if (!syncFolder(folder)) {
        const int error = errno;
        // Not swapped back, the old file stays under the temporary name
        // rather than go.
        if (exchanged && ::renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0) {
            errno = error;
            return false;
        }
        if (newName)
            ::renameat(folder, to, folder, from);
        return failWith(folder, temporary, error);
    }
    if (exchanged)
        ::unlinkat(folder, from, 0);
    return true;
}

} // namespace FileSync
