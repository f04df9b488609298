#ifndef HTTPDATE_H
#define HTTPDATE_H

#include <QDateTime>
#include <QString>

namespace HttpDate {

// "ddd, dd MMM yyyy hh:mm:ss GMT" in the C locale, in UTC: the date form of
// HTTP headers and of the cloud link's records.
QString toText(const QDateTime &when);

// The date of such a text, read as UTC (every " GMT" is dropped first);
// invalid when the text is not one.
QDateTime fromText(QString text);

} // namespace HttpDate

#endif // HTTPDATE_H
