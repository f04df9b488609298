#include "privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSettings>

namespace PrivateFiles {

bool makeDir(const QString &path)
{
    if (!QDir().mkpath(path)) {
        qWarning() << "Can not create" << path;
        return false;
    }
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
    const bool written = settings.status() == QSettings::NoError;
    if (!written)
        qWarning() << "Can not write" << settings.fileName();
    return restrictFile(settings.fileName()) && written;
}

} // namespace PrivateFiles
