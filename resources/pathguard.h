#ifndef PATHGUARD_H
#define PATHGUARD_H

#include <QString>
#include <QStringList>

// The one place that decides whether a name or a local path taken from a
// request may be used: names never climb or carry separators, and local
// paths stay inside their share once symbolic links are resolved.
namespace PathGuard {

// A single path name from outside: not empty, not "." or "..", no "/" or NUL.
bool isSafeName(const QString &name);
bool isSafePath(const QStringList &names);

// path, or the part of it that exists, resolved through symbolic links, lies
// in root (also resolved). A dangling link is never inside. An empty root
// confines nothing; Qt resource paths (":/...") are compared as text.
bool resolvesInside(const QString &path, const QString &root);

// The length of the longest leading part of an absolute, clean path that
// could exist: nothing longer than the system's path limit does, so a walk
// up a very deep path starts there instead of at its end.
int possibleEnd(const QString &path);

} // namespace PathGuard

#endif // PATHGUARD_H
