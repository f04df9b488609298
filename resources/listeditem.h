#ifndef LISTEDITEM_H
#define LISTEDITEM_H

#include "resourcedata.h"

#include <QDateTime>
#include <QString>
#include <QVariantHash>

// The custom attributes a local item is given (its title, description and
// cover), as fields: a listing writes thousands of them, and a hash per
// entry cost more than the rest of the entry.
struct ItemAttributes
{
    QString title;
    QString description;
    bool customTitle = false;
    bool customDescr = false;
    bool longDescr = false;
    bool preview = false;
    bool cover = false;
    // Set only with cover.
    QString coverImage;
    // The tree path of the item's public link, only when it has one.
    QString itemPath;

    QVariantHash toHash() const;
};

// What a listing tells of one entry, as the list reply needs it.
struct ListedItem
{
    bool isDir = false;
    bool readable = false;
    bool writable = false;
    qint64 size = 0;
    int childCount = 0;
    // Milliseconds since the epoch, shown in local time; none when not
    // dated. An entry known only from its record has its time as given.
    bool dated = false;
    qint64 modified = 0;
    QDateTime modifiedTime;
    QString contentType;
    QString link;
    QVariantHash linkData;
    ItemAttributes attributes;
    // An entry known only from its record keeps its attributes as they are.
    bool attributesAsHash = false;
    QVariantHash attributesHash;

    static ListedItem fromRecord(const ResourceData &record);
};

#endif // LISTEDITEM_H
