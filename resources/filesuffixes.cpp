#include "filesuffixes.h"

#include <QFileInfo>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

const char *const kImageSuffixes[] = {"jpeg", "jpg", "png", "bmp", "svg", "gif"};
const char *const kMarkdownSuffixes[] = {"md", "txt"};

// QFileInfo's suffix: what follows the last "." of the last name. A plain
// name (a listing asks this of every entry) is read in place.
QStringRef suffixOf(const QString &fileName, QString *scratch)
{
    if (fileName.contains(QLatin1Char('/'))) {
        *scratch = QFileInfo(fileName).suffix();
        return QStringRef(scratch);
    }
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QStringRef() : fileName.midRef(dot + 1);
}

template <std::size_t N>
bool suffixIn(const QString &fileName, const char *const (&suffixes)[N])
{
    QString scratch;
    const QStringRef suffix = suffixOf(fileName, &scratch);
    return std::any_of(std::begin(suffixes), std::end(suffixes), [&suffix](const char *listed) {
        return suffix.compare(QLatin1String(listed), Qt::CaseInsensitive) == 0;
    });
}

} // namespace

namespace FileSuffixes {

bool isImage(const QString &fileName)
{
    return suffixIn(fileName, kImageSuffixes);
}

bool isMarkdown(const QString &fileName)
{
    return suffixIn(fileName, kMarkdownSuffixes);
}

} // namespace FileSuffixes
