#ifndef LISTINGJSON_H
#define LISTINGJSON_H

#include "listeditem.h"
#include "resourcedata.h"

#include <QByteArray>
#include <QString>
#include <QVariantHash>

// The list reply's item records written straight from the listing's
// records, byte for byte as QJsonDocument's compact text of the same
// objects, without building a QJsonObject per entry.
namespace ListingJson {

bool readZone();

// What every record of one listing shares.
struct Context
{
    QString owner;
    QString token;
    // A link's visitor sees no links and may change nothing.
    bool visitor = false;
    // Read once a listing, as Qt reads it for every time it converts.
    bool zoneRead = readZone();
};

void appendString(QByteArray &out, const QString &text);
// As QJsonObject::fromVariantHash.
void appendObject(QByteArray &out, const QVariantHash &hash);
// Of a link's data, what its visitor may learn: when the link ends.
QVariantHash visitorLinkData(const QVariantHash &linkData);
void appendRecord(QByteArray &out, const QString &name, const ListedItem &item, const Context &context);

} // namespace ListingJson

#endif // LISTINGJSON_H
