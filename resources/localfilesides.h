#ifndef LOCALFILESIDES_H
#define LOCALFILESIDES_H

// The names of the side files that go with an item: a folder's readme and
// cover inside it, a file's beside it.

#include <QString>

namespace LocalFileSides {

extern const QString kFolderReadme;
extern const QString kFolderCover;
extern const QString kReadmeSuffix;
extern const QString kCoverSuffix;

} // namespace LocalFileSides

#endif // LOCALFILESIDES_H
