/*
 * Writes listing entries as compact JSON straight into a byte array, without building a
 * QJsonObject for each entry. appendRecord() drives the work, taking strings, dates and nested
 * objects from the helpers, which append at the end of the same buffer. Values the direct writers
 * do not cover go through Qt, after what was begun for them is cut off again. Keys are written in
 * alphabetical order, as QJsonObject would give them. For a visitor, links, item paths and write
 * permission are held back here. Local times rely on the C library's zone, which readZone()
 * refreshes, so it belongs before a run of records.
 */
#include "listingjson.h"

#include "jsonenvelope.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVarLengthArray>

#include <algorithm>
#include <ctime>

namespace {

// appendDateDigits() writes this layout by hand, so the two have to change together.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// Whole numbers up to 2^53 print alike as integers and as doubles.
constexpr qint64 kExactLimit = qint64(1) << 53;

char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

bool isSurrogate(ushort unit)
{
    return unit >= 0xd800 && unit <= 0xdfff;
}

// Qt's own writer for what is rare in names: surrogates and their pairs.
void appendQtString(QByteArray &out, const QString &text)
{
    // The text travels inside an array because a document's top level is an array or object; the
    // first and last byte, its brackets, are then dropped.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    out.append(array.constData() + 1, array.size() - 2);
}

// False for a value whose text is left to Qt.
bool appendPlainValue(QByteArray &out, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        out.append(value.toBool() ? "true" : "false");
        return true;
    case QMetaType::QString:
        ListingJson::appendString(out, value.toString());
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong: {
        const qint64 number = value.toLongLong();
        // The limits themselves also go to Qt. The caller has to handle false, as nothing has been
        // appended.
        if (number <= -kExactLimit || number >= kExactLimit)
            return false;
        out.append(QByteArray::number(number));
        return true;
    }
    // Doubles, lists, nested hashes and null values end up here.
    default:
        return false;
    }
}

// What the date format gives, written out directly: QLocale's formatter
// is the dearest part of an entry. Only for four-digit years and where the
// system's locale writes plain digits; other dates go through Qt.
bool appendDateDigits(QByteArray &out, int year, int month, int day, int hour, int minute, int second)
{
    // Tried once on a sample date and kept for the life of the process; a locale with digits of
    // its own fails the comparison.
    static const bool plainDigits =
        QDateTime(QDate(2001, 12, 3), QTime(4, 5, 6)).toString(kDateFormat) == QLatin1String("2001-12-03 04:05:06");
    if (!plainDigits || year < 1000 || year > 9999)
        return false;
    // The opening quote takes index 0, so the year starts at 1, the month at 6 and the day at 9.
    char text[] = "\"0000-00-00 00:00:00\"";
    // Fills a field from its last digit backwards: put(6, 7, 2) writes "7" at index 7, then "0" at
    // index 6.
    const auto put = [&text](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    put(1, year, 4);
    put(6, month, 2);
    put(9, day, 2);
    put(12, hour, 2);
    put(15, minute, 2);
    put(18, second, 2);
    // sizeof also counts the terminating zero, which must not reach the output.
    out.append(text, int(sizeof text) - 1);
    return true;
}

bool appendDateDigits(QByteArray &out, const QDateTime &time)
{
    if (!time.isValid())
        return false;
    const QDate date = time.date();
    const QTime clock = time.time();
    return appendDateDigits(out, date.year(), date.month(), date.day(), clock.hour(), clock.minute(), clock.second());
}

void appendDate(QByteArray &out, const QDateTime &time)
{
    // An invalid time is refused by the digit writer, and its empty toString() then gives "".
    if (!appendDateDigits(out, time))
        ListingJson::appendString(out, time.toString(kDateFormat));
}

// Qt's local time of a moment, without a QDateTime: the C library's where
// Qt takes it from the same (from 1970 to the end of 2037), else Qt's.
void appendLocalDate(QByteArray &out, qint64 msecs)
{
    constexpr qint64 kLastLocalSecond = 2145916799;
    const time_t seconds = time_t(msecs / 1000);
    struct tm local;
    // Negative moments are tested before the division's result is used, because it rounds towards
    // zero: -500 would become second 0, in 1970 instead of 1969. The C library counts years from
    // 1900 and months from 0, hence the two additions.
    if (msecs < 0 || msecs / 1000 > kLastLocalSecond || !::localtime_r(&seconds, &local)
        || !appendDateDigits(out, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec))
        appendDate(out, QDateTime::fromMSecsSinceEpoch(msecs));
}

// A field after its key and colon, given as one text.
void appendBool(QByteArray &out, const char *key, bool value)
{
    // The key is copied unescaped, so the caller's literal must bring its own quotes, colon and
    // leading comma or brace.
    out.append(key);
    out.append(value ? "true" : "false");
}

void appendText(QByteArray &out, const char *key, const QString &value)
{
    out.append(key);
    ListingJson::appendString(out, value);
}

// In the order of the keys, as QJsonObject writes them.
void appendAttributes(QByteArray &out, const ItemAttributes &attributes, bool visitor)
{
    appendBool(out, "{\"cover\":", attributes.cover);
    // The image is left out altogether, not written empty, when there is no cover.
    if (attributes.cover)
        appendText(out, ",\"coverImage\":", attributes.coverImage);
    appendBool(out, ",\"customdescr\":", attributes.customDescr);
    appendBool(out, ",\"customtitle\":", attributes.customTitle);
    appendText(out, ",\"description\":", attributes.description);
    if (!visitor && !attributes.itemPath.isEmpty())
        appendText(out, ",\"itemPath\":", attributes.itemPath);
    appendBool(out, ",\"longdescr\":", attributes.longDescr);
    appendBool(out, ",\"preview\":", attributes.preview);
    appendText(out, ",\"title\":", attributes.title);
    out.append('}');
}

} // namespace

namespace ListingJson {

void appendString(QByteArray &out, const QString &text)
{
    // Written in place: room for the widest form of every code unit.
    const int start = out.size();
    out.resize(start + 2 + 6 * text.size());
    char *p = out.data() + start;
    *p++ = '"';
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 0x80) {
            // Drops what was written of this text, quote included, and has Qt write the whole
            // text, since a pair cannot be encoded one unit at a time.
            if (isSurrogate(u)) {
                out.truncate(start);
                appendQtString(out, text);
                return;
            }
            // Two bytes below 0x800, three from there on: 0xe9 becomes 0xc3 0xa9.
            if (u < 0x800) {
                *p++ = char(0xc0 | (u >> 6));
            } else {
                *p++ = char(0xe0 | (u >> 12));
                *p++ = char(0x80 | ((u >> 6) & 0x3f));
            }
            *p++ = char(0x80 | (u & 0x3f));
            continue;
        }
        if (u >= 0x20 && u != '"' && u != '\\') {
            *p++ = char(u);
            continue;
        }
        *p++ = '\\';
        switch (u) {
        case '"':
            *p++ = '"';
            break;
        case '\\':
            *p++ = '\\';
            break;
        case '\b':
            *p++ = 'b';
            break;
        case '\f':
            *p++ = 'f';
            break;
        case '\n':
            *p++ = 'n';
            break;
        case '\r':
            *p++ = 'r';
            break;
        case '\t':
            *p++ = 't';
            break;
        default:
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = hexDigit(u >> 4);
            *p++ = hexDigit(u & 0xf);
            break;
        }
    }
    *p++ = '"';
    // Gives back the room that shorter forms left unused.
    out.truncate(int(p - out.constData()));
}

void appendObject(QByteArray &out, const QVariantHash &hash)
{
    // QJsonObject keeps its keys in order.
    QVarLengthArray<QVariantHash::const_iterator, 16> items;
    // Sorts iterators rather than copies of the entries; they stay valid because the hash is not
    // changed meanwhile.
    for (auto it = hash.cbegin(); it != hash.cend(); ++it)
        items.append(it);
    std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.key() < b.key(); });
    const int start = out.size();
    out.append('{');
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0)
            out.append(',');
        appendString(out, items.at(i).key());
        out.append(':');
        if (!appendPlainValue(out, items.at(i).value())) {
            // One value that cannot be written directly sends the whole hash through Qt, from the
            // opening brace on, so no half-written object remains.
            out.truncate(start);
            out.append(JsonEnvelope::compact(QJsonObject::fromVariantHash(hash)));
            return;
        }
    }
    out.append('}');
}

// localtime_r() is not required to read the zone setting itself, so appendLocalDate() depends on
// this for a changed zone.
bool readZone()
{
    // As Qt does before each conversion to local time.
    ::tzset();
    return true;
}

QVariantHash visitorLinkData(const QVariantHash &linkData)
{
    const QString expires = linkData.value(QStringLiteral("expires")).toString();
    // A missing "setExpires" counts as true. Link data with an expiry but "setExpires" false gives
    // a visitor an empty object, and other members are never passed on.
    if (expires.isEmpty() || !linkData.value(QStringLiteral("setExpires"), true).toBool())
        return QVariantHash();
    return QVariantHash{{QStringLiteral("expires"), expires}};
}

void appendRecord(QByteArray &out, const QString &name, const ListedItem &item, const Context &context)
{
    out.append("{\"childCount\":");
    out.append(QByteArray::number(item.childCount));
    out.append(",\"customAttributes\":");
    if (item.attributesAsHash) {
        // Works on a copy, so the item keeps its path for requests by others than visitors.
        QVariantHash attributes = item.attributesHash;
        if (context.visitor)
            attributes.remove(keyString<CustomAttribute::ItemPath>());
        appendObject(out, attributes);
    } else {
        appendAttributes(out, item.attributes, context.visitor);
    }
    out.append(",\"date\":");
    // A valid modifiedTime wins. An item without a date also goes this way and gets "", while one
    // dated just by its milliseconds takes the quicker path.
    if (item.modifiedTime.isValid() || !item.dated)
        appendDate(out, item.modifiedTime);
    else
        appendLocalDate(out, item.modified);
    out.append(",\"link\":");
    appendString(out, context.visitor ? QString() : item.link);
    out.append(",\"linkData\":");
    appendObject(out, context.visitor ? visitorLinkData(item.linkData) : item.linkData);
    out.append(",\"mimetype\":");
    // The replacement is made on a copy: image/png is listed as image-png, the form the icon files
    // are named in.
    QString type = item.contentType;
    type.replace(QLatin1Char('/'), QLatin1Char('-'));
    appendString(out, type);
    out.append(",\"name\":");
    appendString(out, name);
    out.append(",\"owner\":");
    appendString(out, context.owner);
    out.append(",\"rights\":{\"readable\":");
    out.append(item.readable ? "true" : "false");
    out.append(",\"writable\":");
    // A visitor sees false even for an item that is writable.
    out.append(!context.visitor && item.writable ? "true" : "false");
    out.append("},\"size\":");
    out.append(QByteArray::number(item.size));
    out.append(",\"token\":");
    appendString(out, context.token);
    out.append(",\"type\":");
    // The closing brace of the record is part of these texts.
    out.append(item.isDir ? "\"dir\"}" : "\"file\"}");
}

} // namespace ListingJson
