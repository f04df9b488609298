#include "diskentry.h"

#include "filesync.h"

#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace DiskEntry {

namespace {

using Beneath::Descriptor;
using Beneath::Entry;

// Folders nested deeper than this are not copied, moved or removed: each
// level holds a descriptor while it is worked on.
constexpr int kMaxDepth = 256;
// Folders above a folder, up to "/", that are looked at.
constexpr int kMaxAncestors = 4096;
constexpr size_t kCopyBuffer = 128 * 1024;
constexpr int kTemporaryTries = 8;

// The relative names of what a copy created, so that a failure can take
// exactly that away again (and never what stood there before).
struct Copier
{
    int base = -1;
    // For a move to another volume: every file and folder made is synced,
    // so that the source is removed only once the copy is on the disk.
    bool durable = false;
    std::vector<QByteArray> at;
    std::vector<std::vector<QByteArray>> created;
};

bool entryStat(int folder, const QByteArray &name, struct stat *st)
{
    return ::fstatat(folder, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

QByteArray temporaryName()
{
    return QByteArrayLiteral(".vantrel-copy-") + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
}

bool copyBytes(int in, int out)
{
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            const ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (count > 0)
                continue;
            if (count == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
                return false;
            kernelCopy = false;
        }
        std::vector<char> buffer(kCopyBuffer);
        for (;;) {
            const ssize_t count = ::read(in, buffer.data(), buffer.size());
            if (count == 0)
                return true;
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            for (ssize_t done = 0; done < count;) {
                const ssize_t written = ::write(out, buffer.data() + done, size_t(count - done));
                if (written < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                done += written;
            }
        }
    }
}

// A fresh entry beside name, made by make(folder, temporary name); renamed
// over name when complete, an entry it replaces only once the folder is synced.
template<typename Make>
bool replaceThrough(int folder, const QByteArray &name, bool replacing, Make make)
{
    QByteArray temporary;
    int result = -1;
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        temporary = temporaryName();
        result = make(temporary);
        if (result == 0 || errno != EEXIST)
            break;
    }
    if (result != 0)
        return false;
    if (replacing)
        return FileSync::renameOver(folder, temporary, name);
    if (::renameat(folder, temporary.constData(), folder, name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.constData(), 0);
        errno = error;
        return false;
    }
    return true;
}

bool copyFile(int sourceFolder, const QByteArray &sourceName, const struct stat &expected, int targetFolder,
              const QByteArray &targetName, bool replacing, bool durable)
{
    const Descriptor in(::openat(sourceFolder, sourceName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in.isValid() || ::fstat(in.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || !sameEntry(st, expected)) {
        errno = EINVAL;
        return false;
    }
    return replaceThrough(targetFolder, targetName, replacing, [&](const QByteArray &temporary) {
        const Descriptor out(::openat(targetFolder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                      st.st_mode & 07777));
        if (!out.isValid())
            return -1;
        // A replaced file must not turn empty after a crash, nor a moved one
        // be lost: the new bytes are on disk before the name points at them.
        if (copyBytes(in.get(), out.get()) && ((!replacing && !durable) || ::fsync(out.get()) == 0))
            return 0;
        const int error = errno;
        ::unlinkat(targetFolder, temporary.constData(), 0);
        errno = error;
        return -2;
    });
}

bool copyLink(int sourceFolder, const QByteArray &sourceName, int targetFolder, const QByteArray &targetName,
              bool replacing)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(sourceFolder, sourceName.constData(), buffer, sizeof buffer - 1);
    if (length < 0)
        return false;
    buffer[length] = '\0';
    return replaceThrough(targetFolder, targetName, replacing, [&](const QByteArray &temporary) {
        return ::symlinkat(buffer, targetFolder, temporary.constData());
    });
}

void undo(const Copier &copier)
{
    const int error = errno;
    for (auto it = copier.created.crbegin(); it != copier.created.crend(); ++it) {
        const std::vector<QByteArray> &names = *it;
        Descriptor holder(::openat(copier.base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        bool reached = holder.isValid();
        for (size_t i = 0; reached && i + 1 < names.size(); ++i) {
            holder.reset(::openat(holder.get(), names[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            reached = holder.isValid();
        }
        if (reached)
            removeTree(holder.get(), names.back());
    }
    errno = error;
}

bool copyEntry(int sourceFolder, const QByteArray &sourceName, int targetFolder, const QByteArray &targetName,
               Copier *copier, int depth)
{
    struct stat st;
    struct stat existing;
    if (!entryStat(sourceFolder, sourceName, &st))
        return false;
    const bool exists = entryStat(targetFolder, targetName, &existing);
    if (exists && sameEntry(st, existing)) {
        errno = EINVAL;
        return false;
    }
    auto created = [copier, exists] {
        if (!exists)
            copier->created.push_back(copier->at);
    };
    if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
        if (exists && S_ISDIR(existing.st_mode)) {
            errno = EISDIR;
            return false;
        }
        const bool done = S_ISLNK(st.st_mode)
                              ? copyLink(sourceFolder, sourceName, targetFolder, targetName, exists)
                              : copyFile(sourceFolder, sourceName, st, targetFolder, targetName, exists, copier->durable);
        if (done)
            created();
        return done;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    if (exists && !S_ISDIR(existing.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    const Descriptor source(::openat(sourceFolder, sourceName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (!source.isValid() || ::fstat(source.get(), &opened) != 0)
        return false;
    if (!sameEntry(opened, st)) {
        errno = EINVAL;
        return false;
    }
    // Writable for the copy while it fills; its own mode once it is full.
    if (!exists && ::mkdirat(targetFolder, targetName.constData(), (st.st_mode & 07777) | S_IRWXU) != 0)
        return false;
    created();
    const Descriptor target(::openat(targetFolder, targetName.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.isValid())
        return false;
    QList<QByteArray> list;
    if (!names(source.get(), &list))
        return false;
    for (const QByteArray &name : qAsConst(list)) {
        copier->at.push_back(name);
        const bool done = copyEntry(source.get(), name, target.get(), name, copier, depth + 1);
        copier->at.pop_back();
        if (!done)
            return false;
    }
    if (!exists)
        ::fchmodat(targetFolder, targetName.constData(), st.st_mode & 07777, 0);
    // Its entries' names, and its mode, are on the disk; its own name is
    // with the folder above, synced after it.
    return !copier->durable || FileSync::syncFolder(target.get());
}

// The first folder sync that failed after the entries had moved, whose error
// a caller that does not ask for it gets as the move's.
struct Unsynced
{
    bool failed = false;
    int error = 0;

    void sync(int folder)
    {
        if (FileSync::syncFolder(folder) || failed)
            return;
        failed = true;
        error = errno;
    }
};

bool moveEntry(const Entry &source, const Entry &target, bool sync, Unsynced *unsynced);

// A rename is on the disk once both folders it changed are: the one it
// entered and the one it left. Both are asked whatever the first says.
void syncFolders(int entered, int left, Unsynced *unsynced)
{
    unsynced->sync(entered);
    struct stat a;
    struct stat b;
    if (::fstat(entered, &a) == 0 && ::fstat(left, &b) == 0 && sameEntry(a, b))
        return;
    unsynced->sync(left);
}

// Moves source's entries into the folder target, then removes source. The
// entries are renamed unsynced; the folder they entered is synced once they
// are all in, and the folder that held source after its removal. A failed
// sync stops nothing: the names have moved already, and the merge is
// finished so that nothing is left half in either place.
bool merge(int sourceFolder, const QByteArray &sourceName, int targetFolder, const QByteArray &targetName, int depth,
           Unsynced *unsynced)
{
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    const Descriptor source(::openat(sourceFolder, sourceName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const Descriptor target(::openat(targetFolder, targetName.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    QList<QByteArray> list;
    if (!source.isValid() || !target.isValid() || !names(source.get(), &list))
        return false;
    bool all = true;
    for (const QByteArray &name : qAsConst(list)) {
        struct stat from;
        struct stat to;
        if (!entryStat(source.get(), name, &from)) {
            all = false;
            continue;
        }
        bool done;
        if (entryStat(target.get(), name, &to) && S_ISDIR(from.st_mode) && S_ISDIR(to.st_mode))
            done = merge(source.get(), name, target.get(), name, depth + 1, unsynced);
        else
            done = moveEntry(Entry{Descriptor(::dup(source.get())), name},
                             Entry{Descriptor(::dup(target.get())), name}, false, unsynced);
        all = all && done;
    }
    if (!list.isEmpty())
        unsynced->sync(target.get());
    // What could not be moved stays where it was, with its folder.
    if (!all || ::unlinkat(sourceFolder, sourceName.constData(), AT_REMOVEDIR) != 0)
        return false;
    unsynced->sync(sourceFolder);
    return true;
}

// What a caller is told: with unsynced asked for, moved is the answer and
// *unsynced whether a sync failed after; without, such a move fails.
bool answer(bool moved, const Unsynced &notes, bool *unsynced)
{
    const bool failed = moved && notes.failed;
    if (failed)
        errno = notes.error;
    if (unsynced) {
        *unsynced = failed;
        return moved;
    }
    return moved && !failed;
}

bool copyTree(const Entry &source, const Entry &target, bool durable)
{
    struct stat st;
    if (!statEntry(source, &st) || !target.folder.isValid())
        return false;
    if (S_ISDIR(st.st_mode) && isAtOrAbove(st, target.folder.get())) {
        errno = EINVAL;
        return false;
    }
    Copier copier;
    copier.base = target.folder.get();
    copier.durable = durable;
    copier.at.push_back(target.name);
    if (copyEntry(source.folder.get(), source.name, target.folder.get(), target.name, &copier, 0)
        && (!durable || FileSync::syncFolder(target.folder.get())))
        return true;
    undo(copier);
    return false;
}

// Another volume: the source goes only once its copy is on the disk, down to
// the name in the destination's folder.
bool copyThenRemove(const Entry &source, const Entry &target)
{
    return copyTree(source, target, true) && removeTree(source.folder.get(), source.name);
}

} // namespace

bool sameEntry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isAtOrAbove(const struct stat &st, int folder)
{
    Descriptor current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here;
    if (!current.isValid() || ::fstat(current.get(), &here) != 0)
        return true;
    for (int step = 0; step < kMaxAncestors; ++step) {
        if (sameEntry(here, st))
            return true;
        Descriptor up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        if (!up.isValid() || ::fstat(up.get(), &above) != 0)
            return true;
        if (sameEntry(above, here))
            return false;
        current = std::move(up);
        here = above;
    }
    // Deeper than any real tree: treat as unsafe.
    return true;
}

bool copy(const Entry &source, const Entry &target)
{
    return copyTree(source, target, false);
}

bool move(const Entry &source, const Entry &target, bool *unsynced)
{
    Unsynced notes;
    const bool moved = moveEntry(source, target, true, &notes);
    return answer(moved, notes, unsynced);
}

namespace {

bool moveEntry(const Entry &source, const Entry &target, bool sync, Unsynced *unsynced)
{
    struct stat st;
    struct stat existing;
    if (!statEntry(source, &st) || !target.folder.isValid())
        return false;
    const bool exists = statEntry(target, &existing);
    if (exists && sameEntry(st, existing)) {
        errno = EINVAL;
        return false;
    }
    if (S_ISDIR(st.st_mode) && isAtOrAbove(st, target.folder.get())) {
        errno = EINVAL;
        return false;
    }
    if (S_ISDIR(st.st_mode) && exists && S_ISDIR(existing.st_mode))
        return merge(source.folder.get(), source.name, target.folder.get(), target.name, 0, unsynced);
    if (::renameat(source.folder.get(), source.name.constData(), target.folder.get(), target.name.constData()) == 0) {
        if (sync)
            syncFolders(target.folder.get(), source.folder.get(), unsynced);
        return true;
    }
    // Only another volume makes a move a copy: any other failure is final.
    if (errno != EXDEV)
        return false;
    return copyThenRemove(source, target);
}

} // namespace

bool renameNoReplace(const Entry &source, const Entry &target, bool *unsynced)
{
    struct stat st;
    struct stat existing;
    if (!statEntry(source, &st) || !target.folder.isValid())
        return false;
    if (statEntry(target, &existing)) {
        errno = EEXIST;
        return false;
    }
    if (S_ISDIR(st.st_mode) && isAtOrAbove(st, target.folder.get())) {
        errno = EINVAL;
        return false;
    }
    if (::renameat2(source.folder.get(), source.name.constData(), target.folder.get(), target.name.constData(),
                    RENAME_NOREPLACE) == 0) {
        Unsynced notes;
        syncFolders(target.folder.get(), source.folder.get(), &notes);
        return answer(true, notes, unsynced);
    }
    if (errno != EXDEV)
        return false;
    return copyThenRemove(source, target);
}

bool removeTree(int folder, const QByteArray &name)
{
    struct stat st;
    if (!entryStat(folder, name, &st))
        return false;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(folder, name.constData(), 0) == 0;
    // Deep trees are taken from the bottom without a descriptor per level
    // beyond the limit.
    std::vector<std::pair<Descriptor, QByteArray>> stack;
    stack.emplace_back(Descriptor(::dup(folder)), name);
    while (!stack.empty()) {
        if (int(stack.size()) > kMaxDepth) {
            errno = ELOOP;
            return false;
        }
        const int holder = stack.back().first.get();
        const QByteArray current = stack.back().second;
        const Descriptor inside(::openat(holder, current.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        QList<QByteArray> list;
        if (!inside.isValid() || !names(inside.get(), &list))
            return false;
        QByteArray deeper;
        for (const QByteArray &entry : qAsConst(list)) {
            struct stat child;
            if (!entryStat(inside.get(), entry, &child))
                continue;
            if (S_ISDIR(child.st_mode)) {
                deeper = entry;
                break;
            }
            if (::unlinkat(inside.get(), entry.constData(), 0) != 0)
                return false;
        }
        if (!deeper.isEmpty()) {
            stack.emplace_back(Descriptor(::dup(inside.get())), deeper);
            continue;
        }
        if (::unlinkat(holder, current.constData(), AT_REMOVEDIR) != 0)
            return false;
        stack.pop_back();
    }
    return true;
}

bool names(int folder, QList<QByteArray> *list)
{
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    list->clear();
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        list->append(QByteArray(name));
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

} // namespace DiskEntry
