/*
 * Splits a request query into an option table and checks the picture sizes taken from it.
 */
#include "queryoptions.h"

#include <QStringList>

namespace QueryOptions {

QHash<QString, QString> parse(const QString &query)
{
    QHash<QString, QString> options;
    const QStringList parts = query.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        // Empty pieces are dropped: "width=" stores width as "true", and "=5" stores a key "5" as
        // "true".
        const QStringList pieces = part.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (pieces.isEmpty())
            continue;
        options.insert(pieces.first(), pieces.size() == 2 ? pieces.at(1) : QStringLiteral("true"));
    }
    return options;
}

bool pictureSize(const QString &text, int *size)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // On failure size keeps its old value.
    if (!ok || value < 1 || value > kMaxPictureSize)
        return false;
    *size = value;
    return true;
}

} // namespace QueryOptions
