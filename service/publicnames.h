#ifndef PUBLICNAMES_H
#define PUBLICNAMES_H

#include <QString>
#include <QStringList>

// The first path names that the web gate opens without a session, said
// once: the gate lets readers through on them, and the device controller
// keeps shares from taking them, since a share under such a name would be
// served to anyone.
namespace PublicNames {

// The web application's own folders and files, and the pages that must
// work before signing in; compared with letter case.
const QStringList &firstNames();

// A first name with this start is a public link, read without a session.
extern const QString kLinkPrefix;
// The folder of the tree that holds every item with a public link.
extern const QString kLinksFolder;

// Why a share may not be called name; empty when it may.
QString shareNameConflict(const QString &name);

} // namespace PublicNames

#endif // PUBLICNAMES_H
