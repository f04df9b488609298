#ifndef RESOURCEDATA_H
#define RESOURCEDATA_H

#include <QHash>
#include <QString>
#include <QVariantHash>

// The description of one tree node. A record may be partial: a node that
// loads it changes only the fields it names. The variant type of every value
// travels unchanged in the cloud link's frames, so it is part of that format.
typedef QVariantHash ResourceData;

// A folder listing: entry name to the entry's record. Keeps no order.
typedef QHash<QString, ResourceData> EntryData;

// A key as a string made once: records are built and read for every listed
// entry, and a key given as text would be converted each time.
template <const char *Key>
inline const QString &keyString()
{
    static const QString text = QString::fromLatin1(Key);
    return text;
}

namespace ResourceKey {
constexpr char Size[] = "size";
constexpr char LastModDate[] = "lastModDate";
constexpr char CreatedDate[] = "createdDate";
constexpr char LastReadDate[] = "lastReadDate";
constexpr char ContentType[] = "contentType";
constexpr char Exists[] = "exists";
constexpr char IsReadable[] = "isReadable";
constexpr char IsWritable[] = "isWritable";
constexpr char ParentExists[] = "parentExists";
constexpr char IsDir[] = "isDir";
constexpr char IsFile[] = "isFile";
constexpr char IsExecutable[] = "isExecutable";
constexpr char BlockSize[] = "blockSize";
constexpr char BytesAvailable[] = "bytesAvailable";
constexpr char BytesFree[] = "bytesFree";
constexpr char BytesTotal[] = "bytesTotal";
constexpr char BytesUsed[] = "bytesUsed";
constexpr char NLink[] = "nlink";
constexpr char StorageID[] = "storageID";
constexpr char CustomAttributes[] = "customAttributes";
constexpr char Link[] = "link";
constexpr char LinkData[] = "linkData";
constexpr char ETag[] = "etag";
constexpr char BytesToCache[] = "bytesToCache";
} // namespace ResourceKey

// Keys of the "customAttributes" sub-record.
namespace CustomAttribute {
constexpr char CustomTitle[] = "customtitle";
constexpr char CustomDescr[] = "customdescr";
constexpr char LongDescr[] = "longdescr";
constexpr char Title[] = "title";
constexpr char Description[] = "description";
constexpr char Preview[] = "preview";
constexpr char Cover[] = "cover";
constexpr char CoverImage[] = "coverImage";
constexpr char ItemPath[] = "itemPath";
} // namespace CustomAttribute

namespace ResourceRecord {

// The variant type a key must carry on the wire; QMetaType::UnknownType for a
// key that is not part of the record. "nlink" is an int except in the records
// of the public-links folder, which carry a qlonglong.
int wireType(const QString &key);
int customAttributeWireType(const QString &key);

// The keys of a record (and of its custom attributes) whose value does not
// carry its wire type, or that the record does not know. Empty when sound.
QStringList wireTypeViolations(const ResourceData &record);

// The flags of a folder that exists, can be read and entered, not written:
// the tree's own virtual folders.
void insertReadOnlyFolderFlags(ResourceData &record);

// "bytesUsed" of a volume: total minus available when total is greater, else 0.
qint64 bytesUsed(qint64 bytesTotal, qint64 bytesAvailable);

} // namespace ResourceRecord

#endif // RESOURCEDATA_H
