#ifndef MIMENAMES_H
#define MIMENAMES_H

#include <QString>
#include <QStringList>

// The MIME types a file name matches by the system's glob patterns, as
// QMimeDatabase::mimeTypesForFileName names them; remembered by the name's
// extension where only extension patterns can match it, so a folder of
// thousands of names asks the database once per extension.
namespace MimeNames {

QStringList typesForName(const QString &fileName);

} // namespace MimeNames

#endif // MIMENAMES_H
