// The listing's own JSON writer against Qt's: every string and attribute
// value it writes by hand must come out as QJsonDocument's compact text.
#include "listingjson.h"

#include "jsonenvelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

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

class TestListingJson : public QObject
{
    Q_OBJECT

private slots:
    void everyCodeUnit();
    void strings_data();
    void strings();
    void objects_data();
    void objects();
};

void TestListingJson::everyCodeUnit()
{
    // Each unit alone and between letters, surrogates included.
    for (uint u = 0; u <= 0xffff; ++u) {
        const QString alone = QString(QChar(ushort(u)));
        const QString framed = QStringLiteral("a") + alone + QStringLiteral("b");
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
    QTest::newRow("pair") << QString::fromUtf8("music \xf0\x9f\x8e\xb5.mp3");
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
    QTest::newRow("attributes") << QVariantHash{{"title", "x"}, {"customTitle", false}, {"preview", true},
                                                {"description", "3 files"}, {"Zed", 1}, {"alpha", -7}};
    QTest::newRow("wide numbers") << QVariantHash{{"big", qlonglong(1) << 40}, {"edge", (qlonglong(1) << 53) - 1},
                                                  {"past", qlonglong(1) << 60}, {"unsigned", 4000000000u}};
    QTest::newRow("other kinds") << QVariantHash{{"double", 0.1}, {"list", QStringList{"a", "b"}},
                                                 {"nested", QVariantHash{{"k", "v"}}}, {"null", QVariant()}};
    QTest::newRow("keys to escape") << QVariantHash{{"a\"b", "1"}, {QString::fromUtf8("\xc3\xa9"), true}, {"A", "2"}};
}

void TestListingJson::objects()
{
    QFETCH(QVariantHash, hash);
    QByteArray out;
    ListingJson::appendObject(out, hash);
    QCOMPARE(out, JsonEnvelope::compact(QJsonObject::fromVariantHash(hash)));
}

QTEST_APPLESS_MAIN(TestListingJson)
#include "tst_listingjson.moc"
