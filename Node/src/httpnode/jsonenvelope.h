#ifndef JSONENVELOPE_H
#define JSONENVELOPE_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The objects around every file API answer, written at one place for the
// gate and the handlers: {"result": {"success": ...}} and, for a failure,
// {"error": {"message": ...}} beside it.
namespace JsonEnvelope {

// {"result": {"success": success}}, with "message" in the result when given.
QJsonObject result(bool success, const QString &message = QString());
// {"error": {"message": message}, "result": {"success": false}}.
QJsonObject error(const QString &message);
// One line, keys in alphabetical order (QJsonObject keeps them so).
QByteArray compact(const QJsonObject &object);

} // namespace JsonEnvelope

#endif // JSONENVELOPE_H
