/*
 * Builds the answer objects as QJsonObject values, error() on top of result(), and leaves turning
 * them into bytes to compact() as a separate last step.
 */
#include "jsonenvelope.h"

#include <QJsonDocument>

namespace JsonEnvelope {

QJsonObject result(bool success, const QString &message)
{
    QJsonObject inner{{QStringLiteral("success"), success}};
    if (!message.isEmpty())
        inner.insert(QStringLiteral("message"), message);
    return QJsonObject{{QStringLiteral("result"), inner}};
}

QJsonObject error(const QString &message)
{
    // Starting from result(false) keeps the success flag beside the message.
    QJsonObject object = result(false);
    object.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}});
    return object;
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace JsonEnvelope
