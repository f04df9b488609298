/*
 * Opens and locates files under a root folder without letting any name or symbolic link lead out
 * of it. A path is split into pending names, and each folder is opened relative to the one before
 * it without following links; a link is read by hand and its target's names are queued in its
 * place. The stack of open folders makes ".." a step back that stops at the root. open() and
 * locate() drive this walk and treat the last name themselves, and failures leave their reason in
 * errno.
 */
#include "beneath.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Beneath {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// State of one lookup. folders starts with the root, has the current folder at its back and must
// not become empty; pending holds the names still to be walked, the next at the front. realRoot is
// filled only when an absolute link is met.
struct Walk
{
    QByteArray root;
    QByteArray realRoot;
    std::vector<Descriptor> folders;
    std::deque<QByteArray> pending;
    int hops = 0;
};

// Used for the root alone: an empty root means "/", while an empty path is not turned into one.
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path.isEmpty() ? QStringLiteral("/") : path);
}

// Pushes the names in reverse so that they end up in reading order ahead of what was waiting:
// "a/b" put before "c" gives a, b, c. Empty names from doubled or trailing slashes are kept for
// walkToLast to deal with.
void prependNames(Walk *walk, const QByteArray &text)
{
    const QList<QByteArray> names = text.split('/');
    for (auto it = names.crbegin(); it != names.crend(); ++it)
        walk->pending.push_front(*it);
}

// The names of path below root; false when path does not lie there.
bool namesBelow(const QByteArray &root, const QByteArray &path, Walk *walk)
{
    // Trailing slashes are cut so that the tests below work for "/srv/share/" as for "/srv/share".
    QByteArray base = root;
    while (base.size() > 1 && base.endsWith('/'))
        base.chop(1);
    if (base == "/") {
        if (!path.startsWith('/'))
            return false;
        prependNames(walk, path.mid(1));
        return true;
    }
    if (path == base) {
        return true;
    }
    // The added slash keeps a sibling out: "/srv/share2/x" begins with "/srv/share" but does not
    // lie below it.
    if (!path.startsWith(base + '/'))
        return false;
    prependNames(walk, path.mid(base.size() + 1));
    return true;
}

// Continues the walk through the link name in the current folder: its
// target's names come next. An absolute target is taken only inside root.
bool followLink(Walk *walk, const QByteArray &name)
{
    // The count lasts for the whole lookup, so links that point at each other end it: 40 are
    // followed, the 41st gives ELOOP.
    if (++walk->hops > kMaxLinkHops) {
        errno = ELOOP;
        return false;
    }
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(walk->folders.back().get(), name.constData(), buffer, sizeof buffer);
    if (length < 0)
        return false;
    // readlinkat cuts a long target without saying so, so a completely filled buffer counts as too
    // long. It adds no terminator either, which is why the length is passed on below.
    if (size_t(length) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    const QByteArray target(buffer, int(length));
    if (!target.startsWith('/')) {
        prependNames(walk, target);
        return true;
    }
    if (walk->realRoot.isEmpty()) {
        char *real = ::realpath(walk->root.constData(), nullptr);
        if (!real)
            return false;
        walk->realRoot = real;
        ::free(real);
    }
    // A separate walk collects the names, leaving pending as it is if the target lies outside. The
    // target may spell the root resolved or as it was given, so both are tried. The comparison is
    // only textual; a ".." further on is caught by walkToLast.
    Walk rest;
    if (!namesBelow(walk->realRoot, target, &rest) && !namesBelow(walk->root, target, &rest)) {
        errno = EXDEV;
        return false;
    }
    // An absolute target starts again at the root, so only the root's descriptor is kept.
    walk->folders.resize(1);
    for (auto it = rest.pending.crbegin(); it != rest.pending.crend(); ++it)
        walk->pending.push_front(*it);
    return true;
}

// One byte is enough, as only success matters: readlinkat fails on anything that is not a link.
bool isLink(int folder, const QByteArray &name)
{
    char byte;
    return ::readlinkat(folder, name.constData(), &byte, 1) >= 0;
}

// Walks every name but the last into folders; the last waits in pending.
// Returns false (errno set) when a name leads out or is not a folder.
bool walkToLast(Walk *walk)
{
    // Empty names, "." and ".." are worked off even in last place, so on success pending holds one
    // real name or nothing. "a/b/" opens both a and b as folders and leaves nothing.
    while (walk->pending.size() > 1 || (!walk->pending.empty() && (walk->pending.front().isEmpty()
                                                                    || walk->pending.front() == "."
                                                                    || walk->pending.front() == ".."))) {
        const QByteArray name = walk->pending.front();
        walk->pending.pop_front();
        if (name.isEmpty() || name == ".")
            continue;
        if (name == "..") {
            // With the root as the only open folder, ".." would lead out of it.
            if (walk->folders.size() == 1) {
                errno = EXDEV;
                return false;
            }
            walk->folders.pop_back();
            continue;
        }
        const int folder = walk->folders.back().get();
        const int fd = ::openat(folder, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            walk->folders.emplace_back(fd);
            continue;
        }
        const int error = errno;
        // With these flags a link and a plain file both fail with ENOTDIR, so followLink finds out
        // which it is. For a plain file readlinkat sets EINVAL, and the ENOTDIR from the open is
        // put back.
        if (error != ENOTDIR || !followLink(walk, name)) {
            if (errno == EINVAL)
                errno = error;
            return false;
        }
    }
    return true;
}

bool startWalk(const QString &root, const QString &path, Walk *walk)
{
    walk->root = encoded(root);
    if (!namesBelow(walk->root, QFile::encodeName(path), walk)) {
        errno = EXDEV;
        return false;
    }
    // O_NOFOLLOW is left out here, so the root itself may be a link; the rule against leaving
    // applies to what comes below it.
    const int fd = ::open(walk->root.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    walk->folders.emplace_back(fd);
    return true;
}

} // namespace

Descriptor::Descriptor(int fd)
    : m_fd(fd)
{
}

Descriptor::~Descriptor()
{
    reset();
}

Descriptor::Descriptor(Descriptor &&other) noexcept
    : m_fd(other.release())
{
}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

// Hands the descriptor over to the caller, who now has to close it; the -1 left behind keeps the
// destructor from closing it as well.
int Descriptor::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void Descriptor::reset(int fd)
{
    // The old descriptor is closed before the new one is stored, so fd must not be the one already
    // held.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Descriptor open(const QString &root, const QString &path, int flags, mode_t mode)
{
    Walk walk;
    if (!startWalk(root, path, &walk))
        return Descriptor();
    const bool followLast = !(flags & O_NOFOLLOW);
    for (;;) {
        if (!walkToLast(&walk))
            return Descriptor();
        const int folder = walk.folders.back().get();
        // The path names a folder already walked, such as the root itself, and is reopened as "."
        // with the wanted flags. The creating flags are taken out because the folder exists.
        if (walk.pending.empty())
            return Descriptor(::openat(folder, ".", (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC));
        const QByteArray name = walk.pending.front();
        walk.pending.pop_front();
        // O_NOFOLLOW is added whatever the caller asked for: a link in last place must come back
        // here to be checked, not be followed by the kernel.
        const int fd = ::openat(folder, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // O_PATH opens a link itself instead of refusing it.
            if ((flags & O_PATH) && followLast) {
                struct stat st;
                if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                    ::close(fd);
                    if (!followLink(&walk, name))
                        return Descriptor();
                    continue;
                }
            }
            return Descriptor(fd);
        }
        const int error = errno;
        // ELOOP is a link as the last name, or with O_DIRECTORY ENOTDIR.
        if (!followLast || (error != ELOOP && error != ENOTDIR) || !isLink(folder, name)) {
            // isLink may have changed errno, so the error of the open is restored. With O_EXCL an
            // existing link fails with EEXIST and ends here too, without being followed.
            errno = error;
            return Descriptor();
        }
        // The target may have several names, so the loop walks its folders before trying the last
        // name again.
        if (!followLink(&walk, name))
            return Descriptor();
    }
}

Descriptor openRegular(const QString &root, const QString &path, struct stat *st, bool followLast)
{
    // Non-blocking, so a FIFO does not wait for a writer before it is seen.
    Descriptor fd = open(root, path, O_RDONLY | O_NONBLOCK | (followLast ? 0 : O_NOFOLLOW));
    if (!fd.isValid())
        return fd;
    struct stat own;
    struct stat *description = st ? st : &own;
    if (::fstat(fd.get(), description) != 0)
        return Descriptor();
    // Judged on the open descriptor, not on the path, so the file tested is the very one returned.
    // Folders, FIFOs and devices give EINVAL.
    if (!S_ISREG(description->st_mode)) {
        errno = EINVAL;
        return Descriptor();
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Descriptor();
    return fd;
}

bool locate(const QString &root, const QString &path, bool followLast, Entry *entry)
{
    Walk walk;
    if (!startWalk(root, path, &walk))
        return false;
    for (;;) {
        if (!walkToLast(&walk))
            return false;
        // Nothing is left to name an entry when the path is the root itself or ends in a slash,
        // "." or "..".
        if (walk.pending.empty()) {
            errno = EINVAL;
            return false;
        }
        const QByteArray name = walk.pending.front();
        // A name that does not exist is no link either, so it is located all the same and the
        // caller can create it. Without followLast the link itself becomes the entry.
        if (followLast && isLink(walk.folders.back().get(), name)) {
            walk.pending.pop_front();
            if (!followLink(&walk, name))
                return false;
            continue;
        }
        // Moving the descriptor out keeps the folder open after the walk ends and closes the
        // others.
        entry->folder = std::move(walk.folders.back());
        entry->name = name;
        return true;
    }
}

// Describes a link itself, not what it points to, and returns false for an entry that locate() has
// not filled.
bool statEntry(const Entry &entry, struct stat *st)
{
    return entry.folder.isValid()
           && ::fstatat(entry.folder.get(), entry.name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace Beneath
