#ifndef QUERYOPTIONS_H
#define QUERYOPTIONS_H

#include <QHash>
#include <QString>

// The options of a request query that ask a node for derived content
// ("resize&width=800&height=600", "getIcon=64", "cover", ...).
namespace QueryOptions {

// Parts split at '&', key and value at '='; a part of one piece, or of three
// and more, is a key with the value "true"; a later key replaces an earlier
// one. Nothing is decoded.
QHash<QString, QString> parse(const QString &query);

// A picture size taken from a query: a base-10 integer from 1 to 10000.
// Anything else asks for no image work at all.
bool pictureSize(const QString &text, int *size);

constexpr int kMaxPictureSize = 10000;

} // namespace QueryOptions

#endif // QUERYOPTIONS_H
