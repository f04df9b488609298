/*
 * Turns dates into header text and back, both through the one pattern below.
 */
#include "httpdate.h"

#include <QLocale>

namespace HttpDate {

namespace {

const QString kFormat = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss");

} // namespace

QString toText(const QDateTime &when)
{
    return QLocale::c().toString(when.toUTC(), kFormat) + QStringLiteral(" GMT");
}

QDateTime fromText(QString text)
{
    text.remove(QStringLiteral(" GMT"));
    QDateTime when = QLocale::c().toDateTime(text, kFormat);
    // The parse gives local time; this relabels the same clock reading as UTC without shifting it.
    when.setTimeSpec(Qt::UTC);
    return when;
}

} // namespace HttpDate
