#include "listingjson.h"

#include "jsonenvelope.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVarLengthArray>

#include <algorithm>

namespace {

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
        if (number <= -kExactLimit || number >= kExactLimit)
            return false;
        out.append(QByteArray::number(number));
        return true;
    }
    default:
        return false;
    }
}

// What the date format gives, written out directly: QLocale's formatter
// is the dearest part of an entry. Only for four-digit years and where the
// system's locale writes plain digits; other dates go through Qt.
bool appendDateDigits(QByteArray &out, const QDateTime &time)
{
    static const bool plainDigits =
        QDateTime(QDate(2001, 12, 3), QTime(4, 5, 6)).toString(kDateFormat) == QLatin1String("2001-12-03 04:05:06");
    if (!plainDigits || !time.isValid())
        return false;
    const QDate date = time.date();
    const QTime clock = time.time();
    if (date.year() < 1000 || date.year() > 9999)
        return false;
    char text[] = "\"0000-00-00 00:00:00\"";
    const auto put = [&text](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    put(1, date.year(), 4);
    put(6, date.month(), 2);
    put(9, date.day(), 2);
    put(12, clock.hour(), 2);
    put(15, clock.minute(), 2);
    put(18, clock.second(), 2);
    out.append(text, int(sizeof text) - 1);
    return true;
}

} // namespace

namespace ListingJson {

void appendString(QByteArray &out, const QString &text)
{
    const int start = out.size();
    out.append('"');
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 0x80) {
            if (isSurrogate(u)) {
                out.truncate(start);
                appendQtString(out, text);
                return;
            }
            if (u < 0x800) {
                out.append(char(0xc0 | (u >> 6)));
            } else {
                out.append(char(0xe0 | (u >> 12)));
                out.append(char(0x80 | ((u >> 6) & 0x3f)));
            }
            out.append(char(0x80 | (u & 0x3f)));
            continue;
        }
        if (u >= 0x20 && u != '"' && u != '\\') {
            out.append(char(u));
            continue;
        }
        out.append('\\');
        switch (u) {
        case '"':
            out.append('"');
            break;
        case '\\':
            out.append('\\');
            break;
        case '\b':
            out.append('b');
            break;
        case '\f':
            out.append('f');
            break;
        case '\n':
            out.append('n');
            break;
        case '\r':
            out.append('r');
            break;
        case '\t':
            out.append('t');
            break;
        default:
            out.append("u00", 3);
            out.append(hexDigit(u >> 4));
            out.append(hexDigit(u & 0xf));
            break;
        }
    }
    out.append('"');
}

void appendObject(QByteArray &out, const QVariantHash &hash)
{
    // QJsonObject keeps its keys in order.
    QVarLengthArray<QVariantHash::const_iterator, 16> items;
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
            out.truncate(start);
            out.append(JsonEnvelope::compact(QJsonObject::fromVariantHash(hash)));
            return;
        }
    }
    out.append('}');
}

void appendRecord(QByteArray &out, const QString &name, const ResourceData &record, const Context &context)
{
    const auto value = [&record](const QString &key) { return record.value(key); };
    QVariantHash attributes = value(keyString<ResourceKey::CustomAttributes>()).toHash();
    if (context.visitor)
        attributes.remove(keyString<CustomAttribute::ItemPath>());
    QString type = value(keyString<ResourceKey::ContentType>()).toString();
    type.replace(QLatin1Char('/'), QLatin1Char('-'));

    out.append("{\"childCount\":");
    out.append(QByteArray::number(value(keyString<ResourceKey::NLink>()).toInt()));
    out.append(",\"customAttributes\":");
    appendObject(out, attributes);
    out.append(",\"date\":");
    const QDateTime modified = value(keyString<ResourceKey::LastModDate>()).toDateTime();
    if (!appendDateDigits(out, modified))
        appendString(out, modified.toString(kDateFormat));
    out.append(",\"link\":");
    appendString(out, context.visitor ? QString() : value(keyString<ResourceKey::Link>()).toString());
    out.append(",\"linkData\":");
    if (context.visitor)
        out.append("{}");
    else
        appendObject(out, value(keyString<ResourceKey::LinkData>()).toHash());
    out.append(",\"mimetype\":");
    appendString(out, type);
    out.append(",\"name\":");
    appendString(out, name);
    out.append(",\"owner\":");
    appendString(out, context.owner);
    out.append(",\"rights\":{\"readable\":");
    out.append(value(keyString<ResourceKey::IsReadable>()).toBool() ? "true" : "false");
    out.append(",\"writable\":");
    out.append(!context.visitor && value(keyString<ResourceKey::IsWritable>()).toBool() ? "true" : "false");
    out.append("},\"size\":");
    out.append(QByteArray::number(value(keyString<ResourceKey::Size>()).toLongLong()));
    out.append(",\"token\":");
    appendString(out, context.token);
    out.append(",\"type\":");
    out.append(value(keyString<ResourceKey::IsDir>()).toBool() ? "\"dir\"}" : "\"file\"}");
}

} // namespace ListingJson
