/*
 * Checks the link's wire format by holding LinkFrame's encoder and decoder against frames written
 * out by hand in hex. A frame is an eight byte big-endian length that counts itself, then type,
 * result code, payload, data hash, entry hash and error text. The golden tests go both ways, and
 * some let QDataStream read the same bytes as a second reader. The helpers frameWithData, oneValue
 * and nested build frames whose outer length is right, so that a refusal has to come from a field
 * inside. QtTest runs a slot once per row of its _data twin.
 */
#include "linkframe.h"
#include "linkmessage.h"

#include <QDataStream>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QtTest>

namespace {

// fromHex skips characters that are not hex digits, so the spaces in the literals only group the
// fields.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A FileInfo/OK frame around the bytes of a data map; its length worked out.
QByteArray frameWithData(const QByteArray &data)
{
    // The data bytes go in unchecked, which lets the refusal rows pass broken maps. After them
    // come an entry count of zero and a null error text, so a count that is too large meets eight
    // more bytes before the frame ends.
    const QByteArray body = hex("00000007 00000000 FFFFFFFF") + data + hex("00000000 FFFFFFFF");
    // The buffer needs its eight bytes beforehand: qToBigEndian writes through the pointer and
    // cannot grow the array.
    QByteArray length(8, '\0');
    // The length includes its own eight bytes. With an empty data map of four bytes the body is 12
    // + 4 + 8 = 24, so the field says 32.
    qToBigEndian<qint64>(8 + body.size(), length.data());
    return length + body;
}

// A data map holding one variant under the key "v".
QByteArray oneValue(const QByteArray &variant)
{
    // A key's length is given in bytes, not characters: 2 for the one UTF-16 unit 0076.
    return hex("00000001 00000002 0076") + variant;
}

// An int at the given depth of variants, inside lists, maps or hashes.
QByteArray nested(const QByteArray &kind, int depth)
{
    // The bare int counts as depth 1, so the loop adds depth - 1 containers: depth 17 is an int
    // inside 16 of them.
    QByteArray variant = hex("00000002 00 00000001");
    // The value grows from the inside out. A pass puts one container header, with a count of 1, in
    // front of what is there, and maps and hashes add the key "a".
    for (int level = 1; level < depth; ++level) {
        if (kind == "list")
            variant = hex("00000009 00 00000001") + variant;
        else if (kind == "map")
            variant = hex("00000008 00 00000001 00000002 0061") + variant;
        else
            variant = hex("0000001C 00 00000001 00000002 0061") + variant;
    }
    return variant;
}

// This is Julian day 2451545, which the golden rows spell as 0x256859.
QDate firstOf2000()
{
    return QDate(2000, 1, 1);
}

// Qt's own reader on a frame known to be good: what the golden bytes mean
// to QDataStream.
void readWithQt(const QByteArray &frame, LinkMessage *message)
{
    // How QDataStream lays out types depends on its version, so the version has to be set before
    // the first read and match the one the frames are written for.
    QDataStream stream(frame);
    stream.setVersion(LinkFrame::kStreamVersion);
    qint64 length = 0;
    qint32 type = 0;
    qint32 result = 0;
    QByteArray payload;
    LinkMessage::DataHash data;
    LinkMessage::EntryHash entryData;
    QString errorMsg;
    // The reads follow the order of the fields in the frame, and the widths of the variables
    // decide how many bytes each takes. The stream's status is not looked at, so a short frame
    // would go unnoticed here.
    stream >> length >> type >> result >> payload >> data >> entryData >> errorMsg;
    message->setMessageType(LinkMessage::LinkMessageType(type));
    message->setResultCode(LinkMessage::LinkMessageResult(result));
    message->setPayLoad(payload);
    message->setData(data);
    message->setEntryData(entryData);
    message->setErrorMsg(errorMsg);
}

} // namespace

// QCOMPARE and QVERIFY return from the slot they stand in when they fail, so the later lines of a
// slot can build on its earlier checks.
class TestLinkFrame : public QObject
{
    Q_OBJECT

private slots:
    void emptyMessageIsThirtyTwoBytes();
    void goldenVariantFrames_data();
    void goldenVariantFrames();
    void goldenPayloadAndErrorText();
    void goldenDataHashWithSeveralKeys_data();
    void goldenDataHashWithSeveralKeys();
    void goldenEntryHash();
    void richMessageRoundTrips();
    void fieldsTheFrameEndsBeforeAreEmpty();
    void invalidFramesAreRefused_data();
    void invalidFramesAreRefused();
    void sixteenLevelsOfNestingAreRead_data();
    void sixteenLevelsOfNestingAreRead();
    void keyTwiceKeepsOneValue_data();
    void keyTwiceKeepsOneValue();
};

void TestLinkFrame::emptyMessageIsThirtyTwoBytes()
{
    // Eight bytes of length and six fields of four bytes make 32, or 0x20. FFFFFFFF is -1 in the
    // type and result fields, but marks a null value in the payload and error text. The two hashes
    // have no null form here and show a count of zero.
    const QByteArray golden = hex("00000000 00000020 FFFFFFFF FFFFFFFF FFFFFFFF 00000000 00000000 FFFFFFFF");
    QCOMPARE(LinkFrame::encode(LinkMessage()).toHex(), golden.toHex());
    LinkMessage decoded;
    // Set to something other than Null first, so that the check below proves decode() wrote the
    // type.
    decoded.setMessageType(LinkMessage::Ping);
    QVERIFY(LinkFrame::decode(golden, &decoded));
    QCOMPARE(decoded.getMessageType(), LinkMessage::Null);
    QCOMPARE(decoded.getResultCode(), LinkMessage::NotYethandled);
    // isNull() is stricter than isEmpty(): a length of FFFFFFFF has to come back as null, where a
    // length of 0 would mean empty.
    QVERIFY(decoded.getPayLoad().isNull());
    QVERIFY(decoded.getErrorMsg().isNull());
}

void TestLinkFrame::goldenVariantFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QVariant>("value");
    // length, FileInfo, OK, null payload, one entry "v", the variant, no
    // entry data, null error text.
    QTest::newRow("bool") << hex("000000000000002C 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                 " 00000001 00 01 00000000 FFFFFFFF")
                          << QVariant(true);
    QTest::newRow("int") << hex("000000000000002F 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                " 00000002 00 FFFFFFFE 00000000 FFFFFFFF")
                         << QVariant(int(-2));
    // The value does not fit a signed int, so a reader that mixed up types 2 and 3 would show it
    // as negative.
    QTest::newRow("uint") << hex("000000000000002F 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                 " 00000003 00 80000000 00000000 FFFFFFFF")
                          << QVariant(uint(0x80000000u));
    QTest::newRow("long long") << hex("0000000000000033 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                      " 00000004 00 FFFFFFFFFFFFFFFF 00000000 FFFFFFFF")
                               << QVariant(qint64(-1));
    // Eight different bytes make any slip in the byte order visible.
    QTest::newRow("unsigned long long") << hex("0000000000000033 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                               " 00000005 00 0102030405060708 00000000 FFFFFFFF")
                                        << QVariant(quint64(0x0102030405060708ull));
    QTest::newRow("double") << hex("0000000000000033 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                   " 00000006 00 3FF8000000000000 00000000 FFFFFFFF")
                            << QVariant(1.5);
    QTest::newRow("map") << hex("000000000000003E 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                " 00000008 00 00000001 00000002 0061 00000002 00 00000001 00000000 FFFFFFFF")
                         << QVariant(QVariantMap{{"a", 1}});
    // Elements of a list are full variants with their own type and null flag, so an int and a
    // string can stand side by side.
    QTest::newRow("list") << hex("0000000000000043 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                 " 00000009 00 00000002 00000002 00 00000001 0000000A 00 00000002 0062"
                                 " 00000000 FFFFFFFF")
                          << QVariant(QVariantList{1, QString("b")});
    // Two characters of one UTF-16 unit each give a length of 4, although the UTF-8 literal below
    // has five bytes.
    QTest::newRow("string") << hex("0000000000000033 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                   " 0000000A 00 00000004 00E9 20AC 00000000 FFFFFFFF")
                            << QVariant(QString::fromUtf8("\xC3\xA9\xE2\x82\xAC"));
    // An empty string has length 0 and must not turn into the null marker FFFFFFFF.
    QTest::newRow("empty string") << hex("000000000000002F 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                         " 0000000A 00 00000000 00000000 FFFFFFFF")
                                  << QVariant(QString(""));
    // Unlike the list row, the elements are plain strings with no type or null flag before them.
    QTest::newRow("string list") << hex("0000000000000039 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                        " 0000000B 00 00000002 00000002 0078 00000000 00000000 FFFFFFFF")
                                 << QVariant(QStringList{"x", ""});
    // The size is passed explicitly because the first byte is zero and would end a C string.
    QTest::newRow("byte array") << hex("0000000000000031 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                       " 0000000C 00 00000002 00FF 00000000 FFFFFFFF")
                                << QVariant(QByteArray("\x00\xFF", 2));
    QTest::newRow("date") << hex("0000000000000033 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                 " 0000000E 00 0000000000256859 00000000 FFFFFFFF")
                          << QVariant(firstOf2000());
    // Times are milliseconds since midnight: 3600000 + 120000 + 3000 + 4 = 3723004, or 0x38CEFC.
    QTest::newRow("time") << hex("000000000000002F 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                 " 0000000F 00 0038CEFC 00000000 FFFFFFFF")
                          << QVariant(QTime(1, 2, 3, 4));
    // A date-time is the day, the time and one byte for the zone form: 0 is local, 1 is UTC, 2 is
    // an offset.
    QTest::newRow("date-time utc") << hex("0000000000000038 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                          " 00000010 00 0000000000256859 00000000 01 00000000 FFFFFFFF")
                                   << QVariant(QDateTime(firstOf2000(), QTime(0, 0), Qt::UTC));
    // The bytes hold the local clock reading as it stands, so the expected frame is the same in
    // whatever zone the test runs.
    QTest::newRow("date-time local") << hex("0000000000000038 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                            " 00000010 00 0000000000256859 0038CEFC 00 00000000 FFFFFFFF")
                                     << QVariant(QDateTime(firstOf2000(), QTime(1, 2, 3, 4), Qt::LocalTime));
    // Form 2 is followed by the offset in seconds, 0xE10 = 3600. Those four bytes raise the length
    // from 0x38 to 0x3C.
    QTest::newRow("date-time offset") << hex("000000000000003C 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                             " 00000010 00 0000000000256859 00000000 02 00000E10"
                                             " 00000000 FFFFFFFF")
                                      << QVariant(QDateTime(firstOf2000(), QTime(0, 0), Qt::OffsetFromUTC, 3600));
    // Laid out like the map row; the type number 1C is what tells the two containers apart.
    QTest::newRow("hash") << hex("000000000000003E 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                                 " 0000001C 00 00000001 00000002 006B 00000003 00 00000007 00000000 FFFFFFFF")
                          << QVariant(QVariantHash{{"k", uint(7)}});
}

void TestLinkFrame::goldenVariantFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QVariant, value);
    LinkMessage message;
    message.setMessageType(LinkMessage::FileInfo);
    message.setResultCode(LinkMessage::OK);
    // With a single key there is just one possible order of entries, which is why the whole frame
    // can be compared byte for byte.
    message.insertDataValue("v", value);
    QCOMPARE(LinkFrame::encode(message).toHex(), frame.toHex());

    LinkMessage decoded;
    QVERIFY(LinkFrame::decode(frame, &decoded));
    QCOMPARE(decoded.getMessageType(), LinkMessage::FileInfo);
    QCOMPARE(decoded.getResultCode(), LinkMessage::OK);
    // Equality of QVariants can convert between number types, so an int read as a uint might still
    // compare equal. The type is therefore checked on its own.
    QCOMPARE(decoded.getData().value("v").userType(), value.userType());
    QCOMPARE(decoded.getData(), message.getData());

    LinkMessage readByQt;
    readWithQt(frame, &readByQt);
    QCOMPARE(readByQt.getData(), decoded.getData());
}

void TestLinkFrame::goldenPayloadAndErrorText()
{
    // 8 + 4 + 4 + (4 + 3) + 4 + 4 + (4 + 4) = 39, or 0x27. The payload is raw bytes, while the
    // error text takes two bytes per character.
    const QByteArray frame = hex("0000000000000027 0000000C 00000000 00000003 616263 00000000 00000000"
                                 " 00000004 006E006F");
    LinkMessage message;
    message.setMessageType(LinkMessage::FileRead);
    message.setResultCode(LinkMessage::OK);
    message.setPayLoad("abc");
    message.setErrorMsg("no");
    QCOMPARE(LinkFrame::encode(message).toHex(), frame.toHex());
    LinkMessage decoded;
    QVERIFY(LinkFrame::decode(frame, &decoded));
    QCOMPARE(decoded.getPayLoad(), QByteArray("abc"));
    QCOMPARE(decoded.getErrorMsg(), QString("no"));
}

void TestLinkFrame::goldenDataHashWithSeveralKeys_data()
{
    QTest::addColumn<QByteArray>("frame");
    // UpdateShare, NotYethandled; "a" int 1, "b" bool false, "c" string "z",
    // in two orders: a reader takes entries in any order.
    QTest::newRow("a b c") << hex("000000000000004C 00000013 FFFFFFFF FFFFFFFF 00000003"
                                  " 00000002 0061 00000002 00 00000001"
                                  " 00000002 0062 00000001 00 00"
                                  " 00000002 0063 0000000A 00 00000002 007A"
                                  " 00000000 FFFFFFFF");
    QTest::newRow("c b a") << hex("000000000000004C 00000013 FFFFFFFF FFFFFFFF 00000003"
                                  " 00000002 0063 0000000A 00 00000002 007A"
                                  " 00000002 0062 00000001 00 00"
                                  " 00000002 0061 00000002 00 00000001"
                                  " 00000000 FFFFFFFF");
}

void TestLinkFrame::goldenDataHashWithSeveralKeys()
{
    QFETCH(QByteArray, frame);
    const LinkMessage::DataHash expected{{"a", 1}, {"b", false}, {"c", QString("z")}};
    LinkMessage decoded;
    QVERIFY(LinkFrame::decode(frame, &decoded));
    QCOMPARE(decoded.getMessageType(), LinkMessage::UpdateShare);
    QCOMPARE(decoded.getResultCode(), LinkMessage::NotYethandled);
    QCOMPARE(decoded.getData(), expected);
    // Needed beside the comparison above, which false and an int 0 could both pass.
    QCOMPARE(decoded.getData().value("b").userType(), int(QMetaType::Bool));

    // The writer's order is the hash's; its length and content are not.
    const QByteArray encoded = LinkFrame::encode(decoded);
    QCOMPARE(encoded.size(), frame.size());
    LinkMessage again;
    QVERIFY(LinkFrame::decode(encoded, &again));
    QCOMPARE(again.getData(), expected);
}

void TestLinkFrame::goldenEntryHash()
{
    // FileInfo, OK: "f1" {"size": 10 as long long}, "f2" {"dir": true, "name": "n"}.
    const QByteArray frame = hex("0000000000000078 00000007 00000000 FFFFFFFF 00000000 00000002"
                                 " 00000004 00660031 00000001"
                                 "   00000008 0073 0069 007A 0065 00000004 00 000000000000000A"
                                 " 00000004 00660032 00000002"
                                 "   00000006 0064 0069 0072 00000001 00 01"
                                 "   00000008 006E 0061 006D 0065 0000000A 00 00000002 006E"
                                 " FFFFFFFF");
    const LinkMessage::EntryHash expected{{"f1", {{"size", qint64(10)}}},
                                          {"f2", {{"dir", true}, {"name", QString("n")}}}};
    LinkMessage decoded;
    QVERIFY(LinkFrame::decode(frame, &decoded));
    QCOMPARE(decoded.getEntryData(), expected);
    QVERIFY(decoded.getData().isEmpty());
    LinkMessage readByQt;
    readWithQt(frame, &readByQt);
    QCOMPARE(readByQt.getEntryData(), expected);
    // Only the size is compared, since the order in which a hash writes its two keys is not fixed.
    QCOMPARE(LinkFrame::encode(decoded).size(), frame.size());
}

void TestLinkFrame::richMessageRoundTrips()
{
    LinkMessage message;
    message.setMessageType(LinkMessage::FileWrite);
    message.setResultCode(LinkMessage::BadData);
    // 70000 bytes is more than a 16 bit length could express.
    message.setPayLoad(QByteArray(70000, 'p'));
    message.setErrorMsg(QString::fromUtf8("f\xC3\xBCr"));
    // Puts containers of different kinds inside one another. The value under "big" has just the
    // top bit set, so it would turn negative if read as signed.
    message.setData({{"list", QVariantList{QVariantMap{{"m", QStringList{"a"}}}, QVariantHash{{"h", 2.5}}}},
                     {"when", QDateTime(firstOf2000(), QTime(12, 0), Qt::UTC)},
                     {"big", quint64(1) << 63}});
    // An empty key with an empty inner hash must survive as an entry and not be dropped.
    message.setEntryData({{"x", {{"y", QByteArray("z")}}}, {"", {}}});
    LinkMessage decoded;
    QVERIFY(LinkFrame::decode(LinkFrame::encode(message), &decoded));
    QCOMPARE(decoded.getMessageType(), message.getMessageType());
    QCOMPARE(decoded.getResultCode(), message.getResultCode());
    QCOMPARE(decoded.getPayLoad(), message.getPayLoad());
    QCOMPARE(decoded.getErrorMsg(), message.getErrorMsg());
    QCOMPARE(decoded.getData(), message.getData());
    QCOMPARE(decoded.getEntryData(), message.getEntryData());
}

void TestLinkFrame::fieldsTheFrameEndsBeforeAreEmpty()
{
    LinkMessage bare;
    // The length field alone is a valid frame. A missing type or result reads as 0, not as the -1
    // that an encoded default message carries, so the result equals OK rather than NotYethandled.
    QVERIFY(LinkFrame::decode(hex("0000000000000008"), &bare));
    QCOMPARE(int(bare.getMessageType()), 0);
    QCOMPARE(int(bare.getResultCode()), 0);
    QVERIFY(bare.getPayLoad().isNull());
    QVERIFY(bare.getData().isEmpty());
    QVERIFY(bare.getErrorMsg().isNull());

    LinkMessage typed;
    // 8 + 4 + 4 + 4 + 1 = 21, or 0x15: the frame stops right after the payload. Ending between
    // fields is accepted, ending inside one is not, as the "type cut" row shows.
    QVERIFY(LinkFrame::decode(hex("0000000000000015 00000003 00000000 00000001 41"), &typed));
    QCOMPARE(typed.getMessageType(), LinkMessage::PingReply);
    QCOMPARE(typed.getPayLoad(), QByteArray("A"));
    QVERIFY(typed.getEntryData().isEmpty());
}

void TestLinkFrame::invalidFramesAreRefused_data()
{
    QTest::addColumn<QByteArray>("frame");
    const QByteArray date = hex("0000000000256859 00000000");
    QTest::newRow("type cut") << hex("000000000000000A 0000");
    // The field says 16, but the frame has 8 + 4 + 4 + 1 = 17 bytes.
    QTest::newRow("length field not the frame's") << hex("0000000000000010 00000007 00000000 FF");
    // The payload claims 256 bytes where eight are left.
    QTest::newRow("payload beyond the frame") << hex("000000000000001C 00000007 00000000 00000100 0000000000000000");
    // Counts like this one must be refused against the bytes left, here eight, and not be used to
    // reserve room for two thousand million entries.
    QTest::newRow("data count beyond") << frameWithData(hex("7FFFFFFF"));
    QTest::newRow("key beyond") << frameWithData(hex("00000001 00001000 0061"));
    QTest::newRow("list count beyond") << frameWithData(oneValue(hex("00000009 00 FFFFFFFE")));
    QTest::newRow("map count beyond") << frameWithData(oneValue(hex("00000008 00 7FFFFFFF")));
    QTest::newRow("hash count beyond") << frameWithData(oneValue(hex("0000001C 00 7FFFFFFF")));
    QTest::newRow("string list count beyond") << frameWithData(oneValue(hex("0000000B 00 7FFFFFFF")));
    QTest::newRow("string beyond") << frameWithData(oneValue(hex("0000000A 00 00001000 0061")));
    // UTF-16 text needs an even number of bytes, so 3 is wrong even though three bytes are there.
    QTest::newRow("odd string count") << frameWithData(oneValue(hex("0000000A 00 00000003 006100")));
    QTest::newRow("byte array beyond") << frameWithData(oneValue(hex("0000000C 00 7FFFFFFF 00")));
    // Read in order, the int takes two zero bytes from the entry count behind it. That shifts the
    // count to 0000FFFF, which is 65535 entries with two bytes left.
    QTest::newRow("int cut") << frameWithData(oneValue(hex("00000002 00 0000")));
    QTest::newRow("invalid type") << frameWithData(oneValue(hex("00000000 01")));
    QTest::newRow("char type") << frameWithData(oneValue(hex("00000007 00 0041")));
    QTest::newRow("bit array type") << frameWithData(oneValue(hex("0000000D 00 00000000")));
    QTest::newRow("user type") << frameWithData(oneValue(hex("0000007F 00 00000004 41424300")));
    QTest::newRow("type past the builtins") << frameWithData(oneValue(hex("00000400 00")));
    // Day and time are well formed; only the zone form 5 is unknown.
    QTest::newRow("date-time zone form unknown") << frameWithData(oneValue(hex("00000010 00") + date + hex("05")));
    // One level more than sixteenLevelsOfNestingAreRead() accepts, so the two tests together fix
    // the limit from both sides.
    QTest::newRow("list 17 deep") << frameWithData(oneValue(nested("list", 17)));
    QTest::newRow("map 17 deep") << frameWithData(oneValue(nested("map", 17)));
    QTest::newRow("hash 17 deep") << frameWithData(oneValue(nested("hash", 17)));
    // 28 bytes up to and including the count, then six more: 34, or 0x22. The count claims far
    // more entries than six bytes can hold.
    QTest::newRow("entry data count beyond")
        << hex("0000000000000022 00000007 00000000 FFFFFFFF 00000000 7FFFFFFF 00000000 0000");
    QTest::newRow("error text beyond")
        << hex("0000000000000022 00000007 00000000 FFFFFFFF 00000000 00000000 00000010 0061");
}

void TestLinkFrame::invalidFramesAreRefused()
{
    QFETCH(QByteArray, frame);
    LinkMessage message;
    message.setMessageType(LinkMessage::Ping);
    QVERIFY(!LinkFrame::decode(frame, &message));
    // A refused frame must leave the type the caller had set.
    QCOMPARE(message.getMessageType(), LinkMessage::Ping);
}

void TestLinkFrame::sixteenLevelsOfNestingAreRead_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("list") << QByteArray("list");
    QTest::newRow("map") << QByteArray("map");
    QTest::newRow("hash") << QByteArray("hash");
}

void TestLinkFrame::sixteenLevelsOfNestingAreRead()
{
    QFETCH(QByteArray, kind);
    LinkMessage message;
    QVERIFY(LinkFrame::decode(frameWithData(oneValue(nested(kind, 16))), &message));
    QVariant value = message.getData().value("v");
    // Fifteen steps undo the fifteen containers that nested() puts around the int for depth 16. A
    // wrong step yields an invalid variant, which fails the comparison below.
    for (int level = 1; level < 16; ++level) {
        if (kind == "list")
            value = value.toList().value(0);
        else if (kind == "map")
            value = value.toMap().value("a");
        else
            value = value.toHash().value("a");
    }
    QCOMPARE(value, QVariant(1));
}

void TestLinkFrame::keyTwiceKeepsOneValue_data()
{
    QTest::addColumn<QByteArray>("frame");
    // The same key comes with 1 and then 2. Which of them stays is left open; the test asks only
    // that one does.
    QTest::newRow("data map") << frameWithData(hex("00000002 00000002 0061 00000002 00 00000001"
                                                   " 00000002 0061 00000002 00 00000002"));
    QTest::newRow("hash in a value") << frameWithData(oneValue(hex("0000001C 00 00000002"
                                                                   " 00000002 0061 00000002 00 00000001"
                                                                   " 00000002 0061 00000002 00 00000002")));
}

void TestLinkFrame::keyTwiceKeepsOneValue()
{
    QFETCH(QByteArray, frame);
    LinkMessage message;
    QVERIFY(LinkFrame::decode(frame, &message));
    // The first row has "a" at the top, the second has it inside the value "v", so that one is
    // unwrapped before the checks.
    QHash<QString, QVariant> hash = message.getData();
    if (hash.contains("v"))
        hash = hash.value("v").toHash();
    // size() counts every value, a second one under the same key too.
    QCOMPARE(hash.size(), 1);
    QVERIFY(hash.contains("a"));
}

// No GUI is needed, so a QCoreApplication is enough. The moc output is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestLinkFrame)
#include "tst_linkframe.moc"
