#include "filesuffixes.h"

#include <QFileInfo>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

const char *const kImageSuffixes[] = {"jpeg", "jpg", "png", "bmp", "svg", "gif"};
const char *const kMarkdownSuffixes[] = {"md", "txt"};

template <std::size_t N>
bool suffixIn(const QString &fileName, const char *const (&suffixes)[N])
{
    const QString suffix = QFileInfo(fileName).suffix();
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
