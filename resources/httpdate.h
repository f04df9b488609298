#ifndef HTTPDATE_H
#define HTTPDATE_H

#include <QDateTime>
#include <QString>

namespace HttpDate {

// "ddd, dd MMM yyyy hh:mm:ss GMT" in the C locale, in UTC: the date form of
// HTTP headers and of the cloud link's records.
QString toText(const QDateTime &when);

} // namespace HttpDate

#endif // HTTPDATE_H
