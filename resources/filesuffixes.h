#ifndef FILESUFFIXES_H
#define FILESUFFIXES_H

#include <QString>

// Which file names the service treats as pictures or as markdown text: by
// the whole text after the last "." of the name, in any case. A name
// without a suffix is neither.
namespace FileSuffixes {

bool isImage(const QString &fileName);
bool isMarkdown(const QString &fileName);

} // namespace FileSuffixes

#endif // FILESUFFIXES_H
