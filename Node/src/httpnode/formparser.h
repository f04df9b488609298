#ifndef FORMPARSER_H
#define FORMPARSER_H

#include <QByteArray>
#include <QHash>

class QIODevice;

// HTML form bodies: field name to value, a later field replacing an earlier
// one of the same name.
namespace FormParser {

using Fields = QHash<QByteArray, QByteArray>;

// application/x-www-form-urlencoded: "+" and %20 are blanks, a piece
// without "=" is a field with an empty value.
void parseUrlEncoded(const QByteArray &body, Fields *fields);

// multipart/form-data read line by line from the device's current position;
// the boundary is what follows the first "=" of the content type. False when
// the body ends before its closing delimiter.
bool parseMultipart(QIODevice *body, const QByteArray &contentType, Fields *fields);

} // namespace FormParser

#endif // FORMPARSER_H
