/*
 * Replaces files by way of a sibling temporary and a rename, and narrows the modes of folders and
 * settings files. Replacing a file goes through a descriptor of the target's folder, with the
 * names given relative to it, so the temporary and the final name stay in one directory even if
 * its path changes meanwhile. Each step reports failure as false, and no state is kept between
 * calls.
 */
#include "privatefiles.h"

#include "filesync.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTemporaryTries = 8;

bool writeAll(int descriptor, const QByteArray &bytes)
{
    const char *next = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        // The kernel may take only part of the buffer: if 4 of 10 bytes go out, the next round
        // writes the remaining 6 from offset 4.
        const ssize_t written = ::write(descriptor, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, because retrying without progress could loop forever.
        if (written <= 0)
            return false;
        next += written;
        left -= written;
    }
    return true;
}

// The folder holding the file, for the steps relative to it.
int openFolder(const QFileInfo &file)
{
    // O_PATH is enough as a base for openat, renameat and unlinkat, and needs no read permission
    // on the folder.
    return ::open(QFile::encodeName(file.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

namespace PrivateFiles {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    const int folder = openFolder(info);
    if (folder < 0)
        return false;
    const QByteArray name = QFile::encodeName(info.fileName());
    QByteArray temporary;
    int descriptor = -1;
    // O_EXCL refuses a name that exists, so another writer's temporary is never reused. Only that
    // clash draws a new suffix; other errors end the loop at once.
    for (int attempt = 0; attempt < kTemporaryTries && descriptor < 0; ++attempt) {
        temporary = name + QByteArrayLiteral(".")
                    + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        descriptor = ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (descriptor < 0 && errno != EEXIST)
            break;
    }
    bool done = descriptor >= 0;
    if (done) {
        // The fchmod sets exactly 0600 whatever the umask took away at creation. The data must be
        // on disk before the rename, or a crash could leave the final name on an incomplete file.
        done = ::fchmod(descriptor, S_IRUSR | S_IWUSR) == 0 && writeAll(descriptor, bytes) && ::fsync(descriptor) == 0;
        // close stands first so that it runs even after a failed step; its own error also counts.
        done = ::close(descriptor) == 0 && done;
        if (!done)
            ::unlinkat(folder, temporary.constData(), 0);
        else
            done = FileSync::renameOver(folder, temporary, name);
    }
    ::close(folder);
    return done;
}

bool replace(const QString &staged, const QString &path)
{
    const QFileInfo info(path);
    const int folder = openFolder(info);
    if (folder < 0)
        return false;
    // Only the last name of staged is used; its directory part is ignored and it is looked up in
    // path's folder.
    const bool done = FileSync::renameOver(folder, QFile::encodeName(QFileInfo(staged).fileName()),
                                           QFile::encodeName(info.fileName()));
    ::close(folder);
    return done;
}

bool makeDir(const QString &path)
{
    if (!QDir().mkpath(path)) {
        qWarning() << "Can not create" << path;
        return false;
    }
    // An existing folder passes mkpath and is narrowed here as well, while parents that mkpath
    // created keep their default modes.
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                         | QFileDevice::ExeOwner)) {
        qWarning() << "Can not restrict the permissions of" << path;
        return false;
    }
    return true;
}

bool restrictFile(const QString &path)
{
    if (!QFile::exists(path))
        return true;
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qWarning() << "Can not restrict the permissions of" << path;
        return false;
    }
    return true;
}

bool sync(QSettings &settings)
{
    settings.sync();
    bool written = settings.status() == QSettings::NoError;
    // Qt syncs the file it renames into place, not the folder that holds the
    // new name.
    if (written) {
        const int folder = openFolder(QFileInfo(settings.fileName()));
        written = folder >= 0 && FileSync::syncFolder(folder);
        if (folder >= 0)
            ::close(folder);
    }
    if (!written)
        qWarning() << "Can not write" << settings.fileName();
    // restrictFile comes first so that the file is narrowed even when writing it failed.
    return restrictFile(settings.fileName()) && written;
}

} // namespace PrivateFiles
