/*
 * Moves an entry's description between hashes and plain fields: toHash writes the attribute fields
 * out under their keys, while fromRecord reads a whole record into a ListedItem but keeps its
 * custom attributes as a hash.
 */
#include "listeditem.h"

QVariantHash ItemAttributes::toHash() const
{
    // In the order the keys were always added: a hash's order follows it.
    QVariantHash hash;
    // Seven keys always go in, and coverImage and itemPath may follow: nine at most, so the hash
    // need not grow.
    hash.reserve(9);
    hash.insert(keyString<CustomAttribute::CustomTitle>(), customTitle);
    hash.insert(keyString<CustomAttribute::CustomDescr>(), customDescr);
    hash.insert(keyString<CustomAttribute::LongDescr>(), longDescr);
    hash.insert(keyString<CustomAttribute::Title>(), title);
    hash.insert(keyString<CustomAttribute::Description>(), description);
    hash.insert(keyString<CustomAttribute::Preview>(), preview);
    hash.insert(keyString<CustomAttribute::Cover>(), cover);
    if (cover)
        hash.insert(keyString<CustomAttribute::CoverImage>(), coverImage);
    if (!itemPath.isEmpty())
        hash.insert(keyString<CustomAttribute::ItemPath>(), itemPath);
    return hash;
}

ListedItem ListedItem::fromRecord(const ResourceData &record)
{
    const auto value = [&record](const QString &key) { return record.value(key); };
    ListedItem item;
    item.isDir = value(keyString<ResourceKey::IsDir>()).toBool();
    item.readable = value(keyString<ResourceKey::IsReadable>()).toBool();
    item.writable = value(keyString<ResourceKey::IsWritable>()).toBool();
    item.size = value(keyString<ResourceKey::Size>()).toLongLong();
    item.childCount = value(keyString<ResourceKey::NLink>()).toInt();
    // The time goes in here as given; dated stays false and modified stays 0.
    item.modifiedTime = value(keyString<ResourceKey::LastModDate>()).toDateTime();
    item.contentType = value(keyString<ResourceKey::ContentType>()).toString();
    item.link = value(keyString<ResourceKey::Link>()).toString();
    item.linkData = value(keyString<ResourceKey::LinkData>()).toHash();
    // Marks attributesHash as the filled one; the fields of attributes keep their defaults.
    item.attributesAsHash = true;
    item.attributesHash = value(keyString<ResourceKey::CustomAttributes>()).toHash();
    return item;
}
