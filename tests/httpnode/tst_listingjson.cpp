// The listing's own JSON writer against Qt's: every string and attribute
// value it writes by hand must come out as QJsonDocument's compact text.
#include "listingjson.h"

#include "jsonenvelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <ctime>

namespace {

// The string is wrapped in an array because a QJsonDocument takes an array or an object at its top
// level. Cutting the first and last byte removes the brackets: ["a"] becomes "a", quotes included.
QByteArray qtString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray ourString(const QString &text)
{
    QByteArray out;
    ListingJson::appendString(out, text);
    return out;
}

} // namespace

// Lets QtTest keep the type in a data column. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(ItemAttributes)

class TestListingJson : public QObject
{
    Q_OBJECT

private slots:
    void everyCodeUnit();
    void strings_data();
    void strings();
    void objects_data();
    void objects();
    void localDates_data();
    void localDates();
    void attributes_data();
    void attributes();
};

void TestListingJson::everyCodeUnit()
{
    // Each unit alone and between letters, surrogates included.
    for (uint u = 0; u <= 0xffff; ++u) {
        // The counter is wider than the unit it is cast to; a 16-bit one would wrap at 0xffff and
        // the loop would not end.
        const QString alone = QString(QChar(ushort(u)));
        const QString framed = QStringLiteral("a") + alone + QStringLiteral("b");
        // Compared directly instead of through 65536 data rows. The first difference ends the
        // case, and its bytes are shown in hex because many units cannot be printed.
        if (ourString(alone) != qtString(alone) || ourString(framed) != qtString(framed))
            QFAIL(qPrintable(QStringLiteral("unit %1: %2 against %3")
                                 .arg(u, 4, 16, QLatin1Char('0'))
                                 .arg(QString::fromLatin1(ourString(framed).toHex()),
                                      QString::fromLatin1(qtString(framed).toHex()))));
    }
}

void TestListingJson::strings_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    // The note is one character but two units, d83c and dfb5, which the loop over single units
    // does not cover: a proper pair must come out as one character.
    QTest::newRow("pair") << QString::fromUtf8("music \xf0\x9f\x8e\xb5.mp3");
    // The low half stands before the high one, so the two form no pair although both halves are
    // there.
    QTest::newRow("reversed pair") << (QString(QChar(0xdc00)) + QChar(0xd800));
    QTest::newRow("escapes together") << QStringLiteral("\"\\/\b\f\n\r\t\x01\x7f");
    QTest::newRow("mixed") << QString::fromUtf8("caf\xc3\xa9 \xe2\x98\x83 \xef\xbf\xbf");
}

void TestListingJson::strings()
{
    QFETCH(QString, text);
    QCOMPARE(ourString(text), qtString(text));
}

void TestListingJson::objects_data()
{
    QTest::addColumn<QVariantHash>("hash");
    QTest::newRow("empty") << QVariantHash();
    // A QVariantHash has no order, while QJsonObject sorts its keys, so the writer has to sort as
    // well. Capitals go first: "Zed" comes before "alpha".
    QTest::newRow("attributes") << QVariantHash{{"title", "x"}, {"customTitle", false}, {"preview", true},
                                                {"description", "3 files"}, {"Zed", 1}, {"alpha", -7}};
    // JSON numbers are commonly held as doubles, which represent every integer only up to 2^53, so
    // one value lies just below that bound and one far above it. 4000000000 does not fit a signed
    // 32-bit int.
    QTest::newRow("wide numbers") << QVariantHash{{"big", qlonglong(1) << 40}, {"edge", (qlonglong(1) << 53) - 1},
                                                  {"past", qlonglong(1) << 60}, {"unsigned", 4000000000u}};
    QTest::newRow("other kinds") << QVariantHash{{"double", 0.1}, {"list", QStringList{"a", "b"}},
                                                 {"nested", QVariantHash{{"k", "v"}}}, {"null", QVariant()}};
    // Keys need the same escaping as values, here for the quote in a"b.
    QTest::newRow("keys to escape") << QVariantHash{{"a\"b", "1"}, {QString::fromUtf8("\xc3\xa9"), true}, {"A", "2"}};
}

void TestListingJson::objects()
{
    QFETCH(QVariantHash, hash);
    QByteArray out;
    ListingJson::appendObject(out, hash);
    // The texts are compared rather than the parsed objects, so key order, spacing and number
    // format have to agree too.
    QCOMPARE(out, JsonEnvelope::compact(QJsonObject::fromVariantHash(hash)));
}

// A listed time is written without a QDateTime, as Qt would write it:
// before 1970 and after 2037 Qt has rules of its own, which stay its own.
void TestListingJson::localDates_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("msecs");
    // These are POSIX rules, which need no zone database. Their sign runs against the usual one:
    // CET-1 is one hour ahead of UTC, and <-0330>3:30 is three and a half hours behind.
    const QList<QByteArray> zones{"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3",
                                  "<-0330>3:30"};
    // Moments are given in UTC, so the rows do not depend on the zone of the machine.
    const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
    };
    // In the CET zone 00:59:59 UTC on 29 March is 01:59:59, and a second later the clock shows
    // 03:00:00. On 25 October both 00:30 and 01:30 UTC read 02:30. One millisecond before the
    // epoch belongs to 1969, so seconds must be rounded down and not towards zero.
    const QList<QPair<const char *, qint64>> moments{
        {"epoch", 0},
        {"a millisecond before", -1},
        {"summer of 1960", utc(1960, 7, 1, 12, 0, 0)},
        {"year 999", utc(999, 6, 1, 0, 0, 0)},
        {"before summer time", utc(2026, 3, 29, 0, 59, 59, 999)},
        {"summer time begins", utc(2026, 3, 29, 1, 0, 0)},
        {"the hour told twice, first", utc(2026, 10, 25, 0, 30, 0)},
        {"the hour told twice, second", utc(2026, 10, 25, 1, 30, 0)},
        {"southern summer", utc(2026, 1, 15, 12, 0, 0, 500)},
        {"last second of 2037", utc(2037, 12, 31, 23, 59, 59, 999)},
        {"first of 2038", utc(2038, 1, 1, 0, 0, 0)},
        {"summer of 2050", utc(2050, 7, 1, 12, 0, 0)},
        {"year 9999", utc(9999, 12, 31, 12, 0, 0)},
        {"year 10000", utc(10000, 1, 2, 0, 0, 0)},
    };
    for (const QByteArray &zone : zones) {
        for (const auto &moment : moments)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(zone), QLatin1String(moment.first))))
                << zone << moment.second;
    }
}

void TestListingJson::localDates()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, msecs);
    const QByteArray before = qgetenv("TZ");
    // The listing reads the zone anew, as Qt does: no tzset here.
    qputenv("TZ", zone);
    ListedItem item;
    item.dated = true;
    item.modified = msecs;
    QByteArray out;
    // The writer runs before Qt's own conversion, so it cannot lean on a zone that Qt has just
    // read.
    ListingJson::appendRecord(out, QStringLiteral("x"), item, ListingJson::Context{});
    const QString expected = QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // The saved zone goes back before the comparison, because a failing QCOMPARE returns at once
    // and would leave this row's zone to the following ones.
    qputenv("TZ", before);
    ::tzset();
    QCOMPARE(QJsonDocument::fromJson(out).object().value("date").toString(), expected);
}

// The attributes as fields come out as the hash they stand for would.
void TestListingJson::attributes_data()
{
    QTest::addColumn<ItemAttributes>("attributes");
    QTest::addColumn<bool>("visitor");
    // The later sets are copies of this one or of each other with a few fields changed, so a
    // change here reaches every row but the last.
    ItemAttributes plain;
    plain.title = QStringLiteral("a.txt");
    plain.description = QStringLiteral("text/plain");
    ItemAttributes read = plain;
    read.title = QStringLiteral("Title \"quoted\"");
    read.description = QString::fromUtf8("caf\xc3\xa9\nsecond line");
    read.customTitle = read.customDescr = read.longDescr = true;
    ItemAttributes covered = plain;
    covered.preview = covered.cover = true;
    covered.coverImage = QStringLiteral("a.cover.jpg");
    ItemAttributes published = covered;
    published.itemPath = QStringLiteral("/files/a.txt");
    ItemAttributes empty;
    QTest::newRow("plain") << plain << false;
    QTest::newRow("from a readme") << read << false;
    QTest::newRow("with a cover") << covered << false;
    QTest::newRow("published") << published << false;
    // The attributes equal those of the row before; only the visitor flag differs, and it must
    // keep itemPath out of the record.
    QTest::newRow("published, for a visitor") << published << true;
    QTest::newRow("nothing set") << empty << false;
}

void TestListingJson::attributes()
{
    QFETCH(ItemAttributes, attributes);
    QFETCH(bool, visitor);
    ListedItem item;
    item.attributes = attributes;
    // The same attributes go in twice, once as fields and once as a hash, and both records must
    // agree byte for byte.
    ListedItem fromHash;
    fromHash.attributesAsHash = true;
    fromHash.attributesHash = attributes.toHash();
    QByteArray ours;
    QByteArray hashed;
    ListingJson::appendRecord(ours, QStringLiteral("x"), item, ListingJson::Context{QString(), QString(), visitor});
    ListingJson::appendRecord(hashed, QStringLiteral("x"), fromHash, ListingJson::Context{QString(), QString(), visitor});
    QCOMPARE(ours, hashed);
    // Agreement alone would not notice an error common to both records, so the written attributes
    // are also checked against the hash itself, less itemPath for a visitor.
    QVariantHash expected = attributes.toHash();
    if (visitor)
        expected.remove(QStringLiteral("itemPath"));
    QCOMPARE(QJsonDocument::fromJson(ours).object().value("customAttributes").toObject(),
             QJsonObject::fromVariantHash(expected));
}

// No application object is created, since these cases only build and compare values.
QTEST_APPLESS_MAIN(TestListingJson)
#include "tst_listingjson.moc"
