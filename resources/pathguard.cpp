/*
 * Screens single names as text and checks local paths against a root on disk. resolvesInside()
 * puts both path and root through resolve(), which climbs to the deepest existing ancestor,
 * canonicalises it and re-appends the rest; isUnder() then compares the two as text. An empty
 * result from resolve() means refusal.
 */
#include "pathguard.h"

#include <QDir>
#include <QFileInfo>

#include <climits>

namespace PathGuard {

namespace {

bool isUnder(const QString &path, const QString &root)
{
    if (root == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    // The added slash keeps siblings out: "/srv/ab" is not under "/srv/a".
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

// The canonical form of path: its deepest existing part resolved, the rest
// (not yet on disk, already cleaned of "..") appended. Empty when a link on
// the way dangles.
QString resolve(const QString &path)
{
    const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    int end = possibleEnd(full);
    // For "/srv/a/new/x" with only "/srv/a" on disk, end goes 12, 10, 6 and "new/x" is the rest.
    while (end > 0) {
        const QFileInfo info(full.left(end));
        if (info.exists())
            break;
        // exists() follows links, so a link that fails it dangles; climbing past would treat its
        // name as plain text.
        if (info.isSymLink())
            return QString();
        end = full.lastIndexOf(QLatin1Char('/'), end - 1);
    }
    const QString existing = end > 0 ? full.left(end) : QStringLiteral("/");
    const QString rest = full.mid(end > 0 ? end + 1 : 1);
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        return QString();
    if (rest.isEmpty())
        return canonical;
    return canonical == QLatin1String("/") ? canonical + rest : canonical + QLatin1Char('/') + rest;
}

} // namespace

int possibleEnd(const QString &path)
{
    if (path.size() < PATH_MAX)
        return path.size();
    // Cuts at a separator no later than index PATH_MAX - 1, so the part before it stays shorter
    // than PATH_MAX.
    return path.lastIndexOf(QLatin1Char('/'), PATH_MAX - 1);
}

bool isSafeName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool isSafePath(const QStringList &names)
{
    for (const QString &name : names) {
        if (!isSafeName(name))
            return false;
    }
    return true;
}

bool resolvesInside(const QString &path, const QString &root)
{
    if (root.isEmpty())
        return true;
    if (root.startsWith(QLatin1Char(':')) || path.startsWith(QLatin1Char(':')))
        return isUnder(QDir::cleanPath(path), QDir::cleanPath(root));
    const QString resolvedRoot = resolve(root);
    const QString resolvedPath = resolve(path);
    if (resolvedRoot.isEmpty() || resolvedPath.isEmpty())
        return false;
    return isUnder(resolvedPath, resolvedRoot);
}

} // namespace PathGuard
