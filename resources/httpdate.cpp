#include "httpdate.h"

#include <QLocale>

namespace HttpDate {

QString toText(const QDateTime &when)
{
    return QLocale::c().toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")) + QStringLiteral(" GMT");
}

} // namespace HttpDate
