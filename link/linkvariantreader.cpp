/*
 * Decodes integers, strings, hashes and tagged variants from a big-endian byte buffer in the
 * layout QDataStream writes. The typed readers all go through readBigEndian, which checks the
 * bytes left and moves the shared m_position; a failure sets m_failed, after which no further read
 * succeeds. A variant is a type id, a null flag and a value: readVariantAt takes the first two and
 * readValueOfType picks the reader for the third, which for containers comes back to readVariantAt
 * one level deeper. Fields carry no names or end marks, so callers must read them in exactly the
 * order they were written.
 */
#include "linkvariantreader.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>
#include <QtEndian>

#include <cstring>

namespace {

// The null marker of strings and byte arrays.
constexpr quint32 kNullCount = 0xFFFFFFFFu;
// Smallest encodings, to bound counts by the bytes left.
constexpr qint64 kCountSize = 4;
// So a string is at least 4 bytes, a key with its variant 4 + 5 = 9, and a key with an empty
// record 4 + 4 = 8.
constexpr qint64 kVariantHeaderSize = 5; // type id, null flag
constexpr qint64 kStringMinimum = kCountSize;
constexpr qint64 kEntryMinimum = kStringMinimum + kVariantHeaderSize;
constexpr qint64 kEntryHashMinimum = kStringMinimum + kCountSize;

// Time-zone forms of a date-time, as QDataStream writes them.
const QLatin1String kOffsetZoneTag("OffsetFromUtc");
const QLatin1String kInvalidZoneTag("-");

} // namespace

LinkVariantReader::LinkVariantReader(const QByteArray &bytes, int offset)
    : m_bytes(bytes)
    , m_position(offset)
{
    // An offset equal to the size is accepted: the reader is then at its end at once and the first
    // read fails.
    if (offset < 0 || offset > bytes.size())
        fail();
}

bool LinkVariantReader::atEnd() const
{
    // True after a failure too, so a loop that runs until the end stops on corrupt input; the end
    // alone does not prove that all was read well.
    return m_failed || m_position >= m_bytes.size();
}

qint64 LinkVariantReader::remaining() const
{
    // Zero after a failure is what makes later reads fail: each needs at least one byte.
    return m_failed ? 0 : m_bytes.size() - m_position;
}

bool LinkVariantReader::fail()
{
    // No method here clears the flag. The false result lets a reader fail and return in one
    // statement.
    m_failed = true;
    return false;
}

template <typename T>
bool LinkVariantReader::readBigEndian(T *value)
{
    if (remaining() < qint64(sizeof(T)))
        return fail();
    *value = qFromBigEndian<T>(m_bytes.constData() + m_position);
    m_position += sizeof(T);
    return true;
}

// Reads the entry count of a container and refuses one that the bytes left cannot hold, before the
// caller loops over it. With 100 bytes left, a map that claims 1000 entries needs at least 1000 *
// 9 = 9000 and fails. The product is taken in 64 bits, where a 32-bit count times these small
// sizes cannot overflow.
bool LinkVariantReader::readCount(quint32 *count, qint64 minimumEntrySize)
{
    if (!readBigEndian(count))
        return false;
    if (qint64(*count) * minimumEntrySize > remaining())
        return fail();
    return true;
}

bool LinkVariantReader::readInt32(qint32 *value)
{
    return readBigEndian(value);
}

// Reads the byte length before a string or byte array: -1 for null, 0 for empty. On success that
// many bytes are known to be there, so callers copy or skip them without a check of their own.
bool LinkVariantReader::readFieldSize(qint64 *size)
{
    quint32 count = 0;
    if (!readBigEndian(&count))
        return false;
    // Tested before the bound, which would otherwise take the marker for a huge length.
    if (count == kNullCount) {
        *size = -1;
        return true;
    }
    if (qint64(count) > remaining())
        return fail();
    *size = count;
    return true;
}

bool LinkVariantReader::readByteArray(QByteArray *value)
{
    qint64 size = 0;
    if (!readFieldSize(&size))
        return false;
    if (size < 0) {
        *value = QByteArray();
        return true;
    }
    // Empty but not null, as the peer sent it.
    *value = size > 0 ? QByteArray(m_bytes.constData() + m_position, int(size)) : QByteArray("");
    m_position += size;
    return true;
}

// Reports where the bytes lie in the buffer instead of copying them. A null array gives size -1
// and the offset just after its length field.
bool LinkVariantReader::skipByteArray(qint64 *offset, qint64 *size)
{
    if (!readFieldSize(size))
        return false;
    *offset = m_position;
    // The -1 of a null array must not move the position back.
    m_position += qMax<qint64>(0, *size);
    return true;
}

bool LinkVariantReader::readString(QString *value)
{
    qint64 size = 0;
    if (!readFieldSize(&size))
        return false;
    if (size < 0) {
        *value = QString();
        return true;
    }
    // UTF-16 code units: an odd count is corrupt.
    if ((size & 1) != 0)
        return fail();
    // Each unit is swapped on its own: 6 bytes make 3 units, read at offsets 0, 2 and 4.
    const int units = int(size / 2);
    QString text(units, Qt::Uninitialized);
    const char *source = m_bytes.constData() + m_position;
    for (int i = 0; i < units; ++i)
        text[i] = QChar(qFromBigEndian<quint16>(source + 2 * i));
    m_position += size;
    *value = text;
    return true;
}

bool LinkVariantReader::readVariant(QVariant *value)
{
    return readVariantAt(value, 1);
}

bool LinkVariantReader::readDataHash(QHash<QString, QVariant> *value)
{
    return readHash(value, 1);
}

bool LinkVariantReader::readEntryHash(QHash<QString, QHash<QString, QVariant> > *value)
{
    quint32 count = 0;
    if (!readCount(&count, kEntryHashMinimum))
        return false;
    // Filled aside and assigned at the end, so a failure halfway leaves the caller's hash as it
    // was; the other containers do the same. A repeated key keeps its last record.
    QHash<QString, QHash<QString, QVariant> > entries;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QHash<QString, QVariant> record;
        if (!readString(&key) || !readDataHash(&record))
            return false;
        entries.insert(key, record);
    }
    *value = entries;
    return true;
}

bool LinkVariantReader::readVariantAt(QVariant *value, int depth)
{
    // Bounds the recursion, so deeply nested input fails instead of using up the stack. A value at
    // kMaxDepth itself is still read.
    if (depth > kMaxDepth)
        return fail();
    quint32 type = 0;
    quint8 nullFlag = 0;
    if (!readBigEndian(&type) || !readBigEndian(&nullFlag))
        return false;
    // The value follows whatever the flag says; a value of a null kind
    // (a null string) is null by itself.
    return readValueOfType(type, value, depth);
}

bool LinkVariantReader::readValueOfType(quint32 type, QVariant *value, int depth)
{
    // Reads one value of type T with read, and stores it in the variant.
    const auto into = [value](auto item, auto read) {
        if (!read(&item))
            return false;
        *value = QVariant::fromValue(item);
        return true;
    };
    switch (type) {
    case QMetaType::Bool:
        return into(false, [this](bool *flag) {
            quint8 byte = 0;
            *flag = readBigEndian(&byte) && byte != 0;
            // The flag cannot serve as the result: false is a good value, so success is judged by
            // m_failed.
            return !m_failed;
        });
    case QMetaType::Int:
        return into(qint32(0), [this](qint32 *number) { return readBigEndian(number); });
    case QMetaType::UInt:
        return into(quint32(0), [this](quint32 *number) { return readBigEndian(number); });
    case QMetaType::LongLong:
        return into(qint64(0), [this](qint64 *number) { return readBigEndian(number); });
    case QMetaType::ULongLong:
        return into(quint64(0), [this](quint64 *number) { return readBigEndian(number); });
    case QMetaType::Double:
        return into(0.0, [this](double *number) { return readDouble(number); });
    case QMetaType::QVariantMap:
        return into(QVariantMap(), [this, depth](QVariantMap *map) { return readMap(map, depth); });
    case QMetaType::QVariantList:
        return into(QVariantList(), [this, depth](QVariantList *list) { return readList(list, depth); });
    case QMetaType::QString:
        return into(QString(), [this](QString *text) { return readString(text); });
    case QMetaType::QStringList:
        return into(QStringList(), [this](QStringList *list) { return readStringList(list); });
    case QMetaType::QByteArray:
        return into(QByteArray(), [this](QByteArray *bytes) { return readByteArray(bytes); });
    case QMetaType::QDate:
        return into(QDate(), [this](QDate *date) { return readDate(date); });
    case QMetaType::QTime:
        return into(QTime(), [this](QTime *time) { return readTime(time); });
    case QMetaType::QDateTime:
        return into(QDateTime(), [this](QDateTime *dateTime) { return readDateTime(dateTime); });
    case QMetaType::QVariantHash:
        // readHash takes the depth of its values, while readList and readMap take their own and
        // add the one themselves.
        return into(QVariantHash(), [this, depth](QVariantHash *hash) { return readHash(hash, depth + 1); });
    default:
        // The length of an unlisted type is unknown, so nothing after it could be found.
        return fail();
    }
}

bool LinkVariantReader::readList(QVariantList *value, int depth)
{
    quint32 count = 0;
    if (!readCount(&count, kVariantHeaderSize))
        return false;
    QVariantList list;
    for (quint32 i = 0; i < count; ++i) {
        QVariant item;
        if (!readVariantAt(&item, depth + 1))
            return false;
        list.append(item);
    }
    *value = list;
    return true;
}

bool LinkVariantReader::readStringList(QStringList *value)
{
    quint32 count = 0;
    if (!readCount(&count, kStringMinimum))
        return false;
    QStringList list;
    for (quint32 i = 0; i < count; ++i) {
        QString item;
        if (!readString(&item))
            return false;
        list.append(item);
    }
    *value = list;
    return true;
}

bool LinkVariantReader::readMap(QVariantMap *value, int depth)
{
    quint32 count = 0;
    if (!readCount(&count, kEntryMinimum))
        return false;
    QVariantMap map;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant item;
        if (!readString(&key) || !readVariantAt(&item, depth + 1))
            return false;
        // A repeated key keeps its last value.
        map.insert(key, item);
    }
    *value = map;
    return true;
}

// depth is that of the values: 1 for the data map of a frame.
bool LinkVariantReader::readHash(QHash<QString, QVariant> *value, int depth)
{
    quint32 count = 0;
    if (!readCount(&count, kEntryMinimum))
        return false;
    QHash<QString, QVariant> hash;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant item;
        if (!readString(&key) || !readVariantAt(&item, depth))
            return false;
        // One value per key, even when the peer sends a key twice.
        hash.insert(key, item);
    }
    *value = hash;
    return true;
}

bool LinkVariantReader::readDouble(double *value)
{
    quint64 bits = 0;
    if (!readBigEndian(&bits))
        return false;
    // The bits are in host order by now; copying them reinterprets the number without converting
    // it.
    std::memcpy(value, &bits, sizeof(bits));
    return true;
}

bool LinkVariantReader::readDate(QDate *value)
{
    // A day number outside QDate's range gives an invalid date, not a failed read.
    qint64 julianDay = 0;
    if (!readBigEndian(&julianDay))
        return false;
    *value = QDate::fromJulianDay(julianDay);
    return true;
}

bool LinkVariantReader::readTime(QTime *value)
{
    // The cast turns 0xFFFFFFFF into -1, and 86400000 is one past the last millisecond of a day:
    // both give an invalid time, and the read still succeeds.
    quint32 milliseconds = 0;
    if (!readBigEndian(&milliseconds))
        return false;
    // The invalid time is 0xFFFFFFFF; anything past a day is invalid too.
    *value = QTime::fromMSecsSinceStartOfDay(int(milliseconds));
    return true;
}

bool LinkVariantReader::readDateTime(QDateTime *value)
{
    QDate date;
    QTime time;
    qint8 zoneForm = 0;
    // The short-circuit keeps the stream order: date, time, then one byte with the time
    // specification, which decides what follows.
    if (!readDate(&date) || !readTime(&time) || !readBigEndian(&zoneForm))
        return false;
    switch (zoneForm) {
    case Qt::LocalTime:
    case Qt::UTC:
        *value = QDateTime(date, time, Qt::TimeSpec(zoneForm));
        return true;
    // Four more bytes follow: the offset from UTC in seconds.
    case Qt::OffsetFromUTC: {
        qint32 offset = 0;
        if (!readBigEndian(&offset))
            return false;
        *value = QDateTime(date, time, Qt::OffsetFromUTC, offset);
        return true;
    }
    case Qt::TimeZone: {
        QTimeZone zone;
        if (!readTimeZone(&zone))
            return false;
        *value = QDateTime(date, time, zone);
        return true;
    }
    default:
        // An unknown form may have further fields of unknown length, so reading cannot go on.
        return fail();
    }
}

// The first string decides the form: the invalid tag stands alone, the offset tag is followed by
// six fields of a custom zone, and any other text is itself the zone id. An id the system does not
// list gives an invalid zone but no failure, since its bytes were read whole.
bool LinkVariantReader::readTimeZone(QTimeZone *value)
{
    QString id;
    if (!readString(&id))
        return false;
    if (id == kInvalidZoneTag) {
        *value = QTimeZone();
        return true;
    }
    if (id != kOffsetZoneTag) {
        // Only zones of the system's list: an id is never taken as a path.
        const QByteArray ianaId = id.toUtf8();
        *value = QTimeZone::isTimeZoneIdAvailable(ianaId) ? QTimeZone(ianaId) : QTimeZone();
        return true;
    }
    QString name;
    QString abbreviation;
    QString comment;
    qint32 offset = 0;
    qint32 country = 0;
    // The id read here replaces the tag. The order of these reads is the order of the fields in
    // the stream.
    if (!readString(&id) || !readBigEndian(&offset) || !readString(&name) || !readString(&abbreviation)
        || !readBigEndian(&country) || !readString(&comment))
        return false;
    *value = QTimeZone(id.toUtf8(), offset, name, abbreviation, QLocale::Country(country), comment);
    return true;
}
