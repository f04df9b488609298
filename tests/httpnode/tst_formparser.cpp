/*
 * Checks how FormParser turns the two encodings of a posted form into named fields. URL encoded
 * bodies are parsed from a byte array, multipart bodies from a device together with their
 * Content-Type, which supplies the boundary. Both fill a Fields the caller owns; the multipart
 * call also returns whether the closing delimiter was reached.
 */
#include "formparser.h"

#include <QBuffer>
#include <QtTest>

using Fields = FormParser::Fields;
// Test columns are stored in a QVariant, which needs the type to be declared to the meta-type
// system.
Q_DECLARE_METATYPE(Fields)

class TestFormParser : public QObject
{
    Q_OBJECT

private slots:
    void urlEncoded_data();
    void urlEncoded();
    void multipart_data();
    void multipart();
};

void TestFormParser::urlEncoded_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Fields>("fields");
    QTest::newRow("blanks both ways") << QByteArray("first+name=Anna%20Maria&a%20b=c+d")
                                      << Fields{{"first name", "Anna Maria"}, {"a b", "c d"}};
    // A name without an equals sign is kept with an empty value.
    QTest::newRow("no equals sign") << QByteArray("flag&key=1") << Fields{{"flag", ""}, {"key", "1"}};
    QTest::newRow("last one wins") << QByteArray("key=old&key=new") << Fields{{"key", "new"}};
    // The first equals sign separates name and value; later ones, plain or encoded, belong to the
    // value.
    QTest::newRow("equals in the value") << QByteArray("k=a=b%3D") << Fields{{"k", "a=b="}};
    // A plus must become a blank before %2B is decoded; the other way round the result would be "1
    // 1".
    QTest::newRow("plus encoded stays plus") << QByteArray("k=1%2B1") << Fields{{"k", "1+1"}};
    QTest::newRow("utf-8") << QByteArray("name=M%C3%BCller") << Fields{{"name", "M\xc3\xbcller"}};
}

void TestFormParser::urlEncoded()
{
    QFETCH(QByteArray, body);
    QFETCH(Fields, fields);
    Fields parsed;
    FormParser::parseUrlEncoded(body, &parsed);
    QCOMPARE(parsed, fields);
}

void TestFormParser::multipart_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<Fields>("fields");

    const QByteArray type = "multipart/form-data; boundary=XyZ";
    // The second name has no quotes, and its value contains a line break: a value ends where a
    // line break is followed by the delimiter.
    QTest::newRow("two fields") << type
                                << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"login\"\r\n\r\nanna\r\n"
                                              "--XyZ\r\nContent-Disposition: form-data; name=key\r\n\r\nab\r\ncd\r\n"
                                              "--XyZ--\r\n")
                                << true << Fields{{"login", "anna"}, {"key", "ab\r\ncd"}};
    // Text before the first delimiter is skipped, as are blanks in front of it.
    QTest::newRow("preamble before the first part")
        << type << QByteArray("ignored\r\n  --XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--")
        << true << Fields{{"a", "1"}};
    QTest::newRow("headers ended by a bare line feed")
        << type << QByteArray("--XyZ\nContent-Disposition: form-data; name=\"login\"\n\nanna\n--XyZ--\n") << true
        << Fields{{"login", ""}};
    QTest::newRow("file part") << type
                               << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                                             "Content-Type: text/plain\r\n\r\nline\r\n--XyZ--\r\n")
                               << true << Fields{{"f", "line"}};
    // The value runs to the end of the input, its line break included. The field is stored even
    // though the call returns false, so callers have to look at the result.
    QTest::newRow("no closing delimiter")
        << type << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nabc\r\n") << false
        << Fields{{"key", "abc\r\n"}};
    QTest::newRow("no delimiter at all") << type << QByteArray("key=abc") << false << Fields{};
    // An empty boundary must not turn plain "--" lines into delimiters.
    QTest::newRow("no boundary") << QByteArray("multipart/form-data") << QByteArray("--\r\n--\r\n") << false
                                 << Fields{};
}

void TestFormParser::multipart()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, complete);
    QFETCH(Fields, fields);
    // The buffer reads from body itself, which therefore has to outlive it.
    QBuffer buffer(&body);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    Fields parsed;
    QCOMPARE(FormParser::parseMultipart(&buffer, contentType, &parsed), complete);
    QCOMPARE(parsed, fields);
}

QTEST_GUILESS_MAIN(TestFormParser)
#include "tst_formparser.moc"
