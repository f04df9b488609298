/*
 * Creates, deletes, renames, copies and moves the items of a share and keeps their readme and
 * cover files in step. Paths are first resolved to an open folder plus a name, and the system
 * calls then work relative to that folder. The renames, copies and moves meet in transfer, which
 * acts on the item first and carries the side files of a non-folder only once that succeeded.
 * Failures with side files are not reported. copyRecursively stands apart: it resolves both paths
 * from "/" and carries no side files.
 */
#include "localfilebackend.h"

#include "beneath.h"
#include "diskentry.h"
#include "localfilesides.h"

#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using LocalFileSides::kCoverSuffix;
using LocalFileSides::kFolderCover;
using LocalFileSides::kFolderReadme;
using LocalFileSides::kReadmeSuffix;

bool LocalFileBackend::mkcol()
{
    Beneath::Entry entry;
    if (leadsOut() || !locate(m_fileInfo.absoluteFilePath(), &entry))
        return false;
    // Makes one level only and fails when the name is already taken; the umask narrows 0777.
    return ::mkdirat(entry.folder.get(), entry.name.constData(), 0777) == 0;
}

// A folder goes only when it holds nothing but its own readme and cover; a file takes along the
// side files no other item uses.
bool LocalFileBackend::rm()
{
    Beneath::Entry entry;
    struct stat st;
    if (leadsOut() || !locate(m_fileInfo.absoluteFilePath(), &entry) || !Beneath::statEntry(entry, &st))
        return false;
    const int folder = entry.folder.get();
    if (S_ISDIR(st.st_mode)) {
        // The listing and the deletions below go through this one descriptor, so they see the same
        // folder. O_NOFOLLOW fails the open if the name has become a link since statEntry looked.
        const Beneath::Descriptor inside(::openat(folder, entry.name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        QList<QByteArray> names;
        if (!inside.isValid() || !DiskEntry::names(inside.get(), &names))
            return false;
        const QByteArray readme = QFile::encodeName(kFolderReadme);
        const QByteArray cover = QFile::encodeName(kFolderCover);
        // All names are checked before the first deletion: a folder with Readme.md and a.txt is
        // refused with both still in place.
        for (const QByteArray &name : qAsConst(names)) {
            if (name != readme && name != cover)
                return false;
        }
        for (const QByteArray &name : qAsConst(names))
            ::unlinkat(inside.get(), name.constData(), 0);
        // AT_REMOVEDIR removes only an empty folder, so a side file that could not be deleted
        // above makes this fail too.
        return ::unlinkat(folder, entry.name.constData(), AT_REMOVEDIR) == 0;
    }
    // A link is removed as a link; its target stays.
    if (::unlinkat(folder, entry.name.constData(), 0) != 0)
        return false;
    removeSideFiles(entry);
    return true;
}

bool LocalFileBackend::rename(const QString &newPath)
{
    return rename(newPath, m_root);
}

bool LocalFileBackend::rename(const QString &newPath, const QString &newRoot, bool *unsynced)
{
    return transfer(newPath, newRoot, Transfer::Rename, unsynced);
}

bool LocalFileBackend::cp(const QString &dst)
{
    return cp(dst, m_root);
}

bool LocalFileBackend::cp(const QString &dst, const QString &dstRoot)
{
    // No unsynced here: transfer sets notSynced only for moves and renames.
    return transfer(dst, dstRoot, Transfer::Copy);
}

bool LocalFileBackend::mv(const QString &dst)
{
    return mv(dst, m_root);
}

bool LocalFileBackend::mv(const QString &dst, const QString &dstRoot, bool *unsynced)
{
    return transfer(dst, dstRoot, Transfer::Move, unsynced);
}

// Both ends are reached beneath their shares; the operation then works on
// the two folders held open, so neither end can be swapped for a link.
bool LocalFileBackend::transfer(const QString &dst, const QString &dstRoot, Transfer kind, bool *unsynced)
{
    Beneath::Entry source;
    Beneath::Entry target;
    struct stat st;
    const QString targetPath = QFileInfo(dst).absoluteFilePath();
    const QString targetRoot = dstRoot.isEmpty() ? QStringLiteral("/") : dstRoot;
    // An item that is itself a link out of the share is not acted on.
    if (leadsOut() || !locate(m_fileInfo.absoluteFilePath(), &source) || !Beneath::statEntry(source, &st)
        || !Beneath::locate(targetRoot, targetPath, false, &target))
        return false;
    bool done = false;
    bool notSynced = false;
    switch (kind) {
    case Transfer::Copy:
        done = DiskEntry::copy(source, target);
        break;
    case Transfer::Move:
        done = DiskEntry::move(source, target, &notSynced);
        break;
    case Transfer::Rename:
        done = DiskEntry::renameNoReplace(source, target, &notSynced);
        break;
    }
    // Kept because the calls in carrySideFiles may overwrite errno.
    const int error = errno;
    // The item has its new name whatever the sync said: so have its side files.
    if (done && !S_ISDIR(st.st_mode))
        carrySideFiles(source, target, kind);
    // With unsynced, the result tells only whether the item was transferred, and a failed sync is
    // told apart. Without it, a failed sync also gives false, although the item already has its
    // new name. The early return above leaves *unsynced untouched.
    if (unsynced) {
        *unsynced = notSynced;
        return done;
    }
    errno = error;
    return done && !notSynced;
}

bool LocalFileBackend::locate(const QString &path, Beneath::Entry *entry) const
{
    return Beneath::locate(confinementFolder(), path, false, entry);
}

// Another item in the folder has the side files' base name: they are its too.
static bool baseIsShared(int folder, const QString &base, const QByteArray &item)
{
    QList<QByteArray> names;
    // A folder that cannot be listed counts as shared, so side files are rather kept than deleted
    // or overwritten.
    if (!DiskEntry::names(folder, &names))
        return true;
    const QByteArray readme = QFile::encodeName(base + kReadmeSuffix);
    const QByteArray cover = QFile::encodeName(base + kCoverSuffix);
    for (const QByteArray &name : qAsConst(names)) {
        if (name == item || name == readme || name == cover)
            continue;
        // baseName ends at the first dot: photo.jpg and photo.tar.gz share "photo". So does
        // photo.Readme.md, which is why the side files are skipped above.
        if (QFileInfo(QFile::decodeName(name)).baseName() == base)
            return true;
    }
    return false;
}

void LocalFileBackend::removeSideFiles(const Beneath::Entry &entry) const
{
    const QFileInfo item(QFile::decodeName(entry.name));
    const QString base = item.baseName();
    if (baseIsShared(entry.folder.get(), base, entry.name))
        return;
    // A markdown file is its own readme and an image its own cover, so a separate side file of
    // that kind is not theirs to delete.
    if (!isMarkdown(item))
        ::unlinkat(entry.folder.get(), QFile::encodeName(base + kReadmeSuffix).constData(), 0);
    if (!isImage(item))
        ::unlinkat(entry.folder.get(), QFile::encodeName(base + kCoverSuffix).constData(), 0);
}

// The readme and cover of a file go with it: moved when no other item uses
// them, else copied; at the new place a side file that another item there
// uses is left alone.
void LocalFileBackend::carrySideFiles(const Beneath::Entry &source, const Beneath::Entry &target, Transfer kind) const
{
    const QFileInfo from(QFile::decodeName(source.name));
    const QFileInfo to(QFile::decodeName(target.name));
    struct stat sourceFolder;
    struct stat targetFolder;
    if (::fstat(source.folder.get(), &sourceFolder) != 0 || ::fstat(target.folder.get(), &targetFolder) != 0)
        return;
    // From a.txt to a.log in one folder the side files keep their names, and old and new side
    // would be the same file. Folders are compared by fstat, as two descriptors may stand for one
    // folder.
    if (DiskEntry::sameEntry(sourceFolder, targetFolder) && from.baseName() == to.baseName())
        return;
    const bool sourceShared = kind != Transfer::Move || baseIsShared(source.folder.get(), from.baseName(), source.name);
    // The item already lies at its new place, so its name is passed to be skipped; otherwise it
    // would count as sharing with itself.
    const bool targetShared = baseIsShared(target.folder.get(), to.baseName(), target.name);
    const struct {
        QString suffix;
        bool own;
    } sides[] = {{kReadmeSuffix, isMarkdown(from)}, {kCoverSuffix, isImage(from)}};
    for (const auto &side : sides) {
        const Beneath::Entry oldSide{Beneath::Descriptor(::dup(source.folder.get())),
                                     QFile::encodeName(from.baseName() + side.suffix)};
        const Beneath::Entry newSide{Beneath::Descriptor(::dup(target.folder.get())),
                                     QFile::encodeName(to.baseName() + side.suffix)};
        // The item may itself bear a side file's name: with x.txt renamed to b.Readme.md, the new
        // readme's name is the item's own, and the unlink below would delete it.
        if (newSide.name == target.name || targetShared)
            continue;
        struct stat st;
        const bool present = !side.own && Beneath::statEntry(oldSide, &st) && S_ISREG(st.st_mode);
        // Nothing to carry: a side file left at the new name by an earlier item would wrongly
        // describe this one, so it goes.
        if (!present) {
            ::unlinkat(newSide.folder.get(), newSide.name.constData(), 0);
            continue;
        }
        if (sourceShared)
            DiskEntry::copy(oldSide, newSide);
        else
            DiskEntry::move(oldSide, newSide);
    }
}

bool copyRecursively(const QString &src, const QString &dst)
{
    Beneath::Entry source;
    Beneath::Entry target;
    const QString root = QStringLiteral("/");
    return Beneath::locate(root, QFileInfo(src).absoluteFilePath(), false, &source)
           && Beneath::locate(root, QFileInfo(dst).absoluteFilePath(), false, &target)
           && DiskEntry::copy(source, target);
}
