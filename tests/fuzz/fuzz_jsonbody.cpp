// Random POST bodies through the JSON entry's reading of them: whatever the
// body says, a path is either refused or made of names the tree may walk,
// and an editor callback never also counts as a file action.
#include "jsonrequest.h"

#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

const char *const kPathMembers[] = {"path", "item", "newPath", "newItemPath", "singleFilename"};

bool walkable(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    const JsonRequest request = JsonRequest::fromBody(body);
    if (request.isEditorCallback() && request.action() != JsonRequest::Unknown)
        abort();
    if (request.offersSavedVersion() && !request.isEditorCallback())
        abort();

    QStringList paths;
    if (!request.items(&paths))
        paths.clear();
    for (const char *member : kPathMembers)
        paths.append(request.text(QLatin1String(member)));
    for (const QString &path : qAsConst(paths)) {
        QStringList names;
        if (!JsonRequest::treeNames(path, &names))
            continue;
        for (const QString &name : qAsConst(names)) {
            if (!walkable(name))
                abort();
        }
    }
    // The link settings convert whatever the object holds.
    request.linkData();
    return 0;
}
