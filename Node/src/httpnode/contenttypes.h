#ifndef CONTENTTYPES_H
#define CONTENTTYPES_H

#include <QByteArray>
#include <QList>
#include <QPair>

// The Content-Type values of the replies the web side writes itself, said
// once for the gate and the handlers. The quoted charset is what the web
// application and older clients have always been sent.
namespace ContentType {

inline const QByteArray kPlainText = QByteArrayLiteral("text/plain; charset=\"utf-8\"");
inline const QByteArray kHtml = QByteArrayLiteral("text/html; charset=\"utf-8\"");
inline const QByteArray kJson = QByteArrayLiteral("text/json; charset=\"utf-8\"");

// Go with every HTML reply: another site must not show a page of the box
// in its frame and steer the clicks on it.
inline const QList<QPair<QByteArray, QByteArray>> kFrameHeaders{
    {QByteArrayLiteral("X-Frame-Options"), QByteArrayLiteral("SAMEORIGIN")},
    {QByteArrayLiteral("Content-Security-Policy"), QByteArrayLiteral("frame-ancestors 'self'")}};

inline bool isHtml(const QByteArray &contentType)
{
    const int end = contentType.indexOf(';');
    const QByteArray type = (end < 0 ? contentType : contentType.left(end)).trimmed().toLower();
    return type == "text/html" || type == "application/xhtml+xml";
}

} // namespace ContentType

#endif // CONTENTTYPES_H
