#ifndef PRIVATEFILES_H
#define PRIVATEFILES_H

#include <QByteArray>
#include <QString>

class QSettings;

// Files and folders holding keys and passwords stay their owner's alone.
namespace PrivateFiles {

// Creates the folder when missing; either way it ends up 0700.
bool makeDir(const QString &path);

// Narrows an existing file to 0600.
bool restrictFile(const QString &path);

// Owner-only from its creation, flushed to disk, renamed over the old file
// and the folder synced: a crash or a failed step leaves the old file or the
// new one, and false means the old one. Not
// QSaveFile: it renames a short file into place when a write fails late (a
// file size limit shows it). The folder must exist; it is left as it is.
bool writeFile(const QString &path, const QByteArray &bytes);

// Puts staged, a file that writeFile wrote beside path in its folder, in
// path's place and syncs the folder; false leaves the old file (staged goes).
bool replace(const QString &staged, const QString &path);

// Writes pending settings out, syncs their folder, and narrows the file,
// which may have just been created with the process's umask.
bool sync(QSettings &settings);

} // namespace PrivateFiles

#endif // PRIVATEFILES_H
