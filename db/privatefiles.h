#ifndef PRIVATEFILES_H
#define PRIVATEFILES_H

#include <QString>

class QSettings;

// Files and folders holding keys and passwords stay their owner's alone.
namespace PrivateFiles {

// Creates the folder when missing; either way it ends up 0700.
bool makeDir(const QString &path);

// Narrows an existing file to 0600.
bool restrictFile(const QString &path);

// Writes pending settings out and narrows the file, which may have just been
// created with the process's umask.
bool sync(QSettings &settings);

} // namespace PrivateFiles

#endif // PRIVATEFILES_H
