/*
 * Fixes which variant type each key of a node's record carries, and checks records against that.
 * wireTypeViolations() looks up every key of a record, then every key of its custom attributes, in
 * two separate tables. The other helpers produce values for such records: a folder's flags and a
 * volume's used bytes.
 */
#include "resourcedata.h"

#include <QDateTime>
#include <QStringList>

namespace ResourceRecord {

int wireType(const QString &key)
{
    // Built on the first call and only read afterwards. A key added to ResourceKey needs a row
    // here too, or wireTypeViolations() reports its values.
    static const QHash<QString, int> types = {
        {ResourceKey::Size, QMetaType::LongLong},
        {ResourceKey::LastModDate, QMetaType::QDateTime},
        {ResourceKey::CreatedDate, QMetaType::QDateTime},
        {ResourceKey::LastReadDate, QMetaType::QDateTime},
        {ResourceKey::ContentType, QMetaType::QString},
        {ResourceKey::Exists, QMetaType::Bool},
        {ResourceKey::IsReadable, QMetaType::Bool},
        {ResourceKey::IsWritable, QMetaType::Bool},
        {ResourceKey::ParentExists, QMetaType::Bool},
        {ResourceKey::IsDir, QMetaType::Bool},
        {ResourceKey::IsFile, QMetaType::Bool},
        {ResourceKey::IsExecutable, QMetaType::Bool},
        {ResourceKey::BlockSize, QMetaType::Int},
        {ResourceKey::BytesAvailable, QMetaType::LongLong},
        {ResourceKey::BytesFree, QMetaType::LongLong},
        {ResourceKey::BytesTotal, QMetaType::LongLong},
        {ResourceKey::BytesUsed, QMetaType::LongLong},
        {ResourceKey::NLink, QMetaType::Int},
        {ResourceKey::StorageID, QMetaType::QString},
        {ResourceKey::CustomAttributes, QMetaType::QVariantHash},
        {ResourceKey::Link, QMetaType::QString},
        {ResourceKey::LinkData, QMetaType::QVariantHash},
        {ResourceKey::ETag, QMetaType::QString},
        {ResourceKey::BytesToCache, QMetaType::QByteArray},
    };
    return types.value(key, QMetaType::UnknownType);
}

int customAttributeWireType(const QString &key)
{
    static const QHash<QString, int> types = {
        {CustomAttribute::CustomTitle, QMetaType::Bool},
        {CustomAttribute::CustomDescr, QMetaType::Bool},
        {CustomAttribute::LongDescr, QMetaType::Bool},
        {CustomAttribute::Title, QMetaType::QString},
        {CustomAttribute::Description, QMetaType::QString},
        {CustomAttribute::Preview, QMetaType::Bool},
        {CustomAttribute::Cover, QMetaType::Bool},
        {CustomAttribute::CoverImage, QMetaType::QString},
        {CustomAttribute::ItemPath, QMetaType::QString},
    };
    return types.value(key, QMetaType::UnknownType);
}

QStringList wireTypeViolations(const ResourceData &record)
{
    QStringList bad;
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        // The types must match exactly, convertible or not: a size stored as a plain int is Int,
        // not LongLong, and is listed.
        const int type = it.value().userType();
        const int expected = wireType(it.key());
        // A record does not tell which folder it describes, so a qlonglong "nlink" is accepted in
        // every record.
        const bool nlinkOfLinksFolder = it.key() == QLatin1String(ResourceKey::NLink)
                                        && type == QMetaType::LongLong;
        if (type != expected && !nlinkOfLinksFolder)
            bad.append(it.key());
    }
    // A record without custom attributes gives an empty hash here, and the loop below does
    // nothing.
    const QVariantHash attributes = record.value(ResourceKey::CustomAttributes).toHash();
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        // The parent key is put in front, so a title held as an int is listed as
        // "customAttributes/title". The order of the list follows the hashes and is not fixed.
        if (it.value().userType() != customAttributeWireType(it.key()))
            bad.append(QStringLiteral("%1/%2").arg(ResourceKey::CustomAttributes, it.key()));
    }
    return bad;
}

// Replaces these seven flags if they are already set and leaves the record's other keys alone. The
// values are bools, as wireType() demands.
void insertReadOnlyFolderFlags(ResourceData &record)
{
    record.insert(ResourceKey::Exists, true);
    record.insert(ResourceKey::IsReadable, true);
    record.insert(ResourceKey::IsWritable, false);
    record.insert(ResourceKey::ParentExists, true);
    record.insert(ResourceKey::IsDir, true);
    record.insert(ResourceKey::IsFile, false);
    record.insert(ResourceKey::IsExecutable, true);
}

qint64 bytesUsed(qint64 bytesTotal, qint64 bytesAvailable)
{
    // A total of 100 with 30 available gives 70; 30 with 100 available gives 0 rather than -70,
    // and so does -1 for both.
    return bytesTotal > bytesAvailable ? bytesTotal - bytesAvailable : 0;
}

} // namespace ResourceRecord
