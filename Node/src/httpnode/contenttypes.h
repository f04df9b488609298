#ifndef CONTENTTYPES_H
#define CONTENTTYPES_H

#include <QByteArray>

// The Content-Type values of the replies the web side writes itself, said
// once for the gate and the handlers. The quoted charset is what the web
// application and older clients have always been sent.
namespace ContentType {

inline const QByteArray kPlainText = QByteArrayLiteral("text/plain; charset=\"utf-8\"");
inline const QByteArray kHtml = QByteArrayLiteral("text/html; charset=\"utf-8\"");
inline const QByteArray kJson = QByteArrayLiteral("text/json; charset=\"utf-8\"");

} // namespace ContentType

#endif // CONTENTTYPES_H
