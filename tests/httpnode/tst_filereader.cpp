/*
 * Exercises FileReader, and the range planning beneath it, against a volume held in memory, so
 * neither a disk nor a server takes part. A test builds a Resource, gives its node to a FileReader
 * with a range text and two flags, opens it, and then compares status, headers and the bytes that
 * read() hands out. Expected bodies are cut from the same patternBytes() that filled the resource.
 * Ranges are resolved while opening, so status and headers are looked at after Open(). The last
 * tests go past the reader: textRange asks HttpGetRange and planLimits asks ByteRanges::plan
 * directly.
 */
#include "byteranges.h"
#include "filereader.h"
#include "httpgetrange.h"
#include "httpnode/logcapture.h"
#include "resources/fakenode.h"
#include "testfiles.h"

#include <QtTest>

namespace {

// The type expected whatever the name's suffix: attachmentName finds it for .txt names as well.
const QByteArray kType = "application/octet-stream";

// One file of the pattern's bytes in a volume in memory.
struct Resource
{
    // Members are built in the order they are declared, so the volume exists when the node is
    // given its address. The file itself is added in the body, after the node was made for its
    // path.
    explicit Resource(int size, const QString &path = QStringLiteral("/data.bin"))
        : path(path)
        , node(&volume, path)
    {
        volume.addFile(path, patternBytes(size));
    }

    // A reference into the volume, so that a test can change the content beneath a reader:
    // rangesAreReadAfterOpening lets it grow before opening, shrinkingResourceFails cuts it in the
    // middle of a transfer.
    QByteArray &bytes() { return volume.entries[path].bytes; }

    const QString path;
    // Must stay declared above node, whose constructor takes its address.
    FakeVolume volume;
    FakeNode node;
};

// Joins the headers in their given order, as they would stand in a reply, so one comparison covers
// names, values, order and the absence of further headers.
QByteArray headerText(const FileReader::Headers &headers)
{
    QByteArray text;
    for (const auto &header : headers)
        text += header.first + ": " + header.second + "\r\n";
    return text;
}

// Every step until the end, without chunk framing.
QByteArray readAll(FileReader &reader, qint64 step, qint64 *largest = nullptr)
{
    // With full pieces, 1000 bytes in steps of 64 take sixteen reads, the last one of 40 bytes.
    // The guard ends the loop for a reader that never reports its end, and an empty piece ends it
    // early, so callers still have to check atEnd() or the bytes.
    QByteArray body;
    for (int guard = 0; !reader.atEnd() && guard < 100000; ++guard) {
        const QByteArray piece = reader.read(step);
        if (piece.isEmpty())
            break;
        // Raises the caller's value and does not reset it, so it has to start at 0.
        if (largest)
            *largest = qMax<qint64>(*largest, piece.size());
        body += piece;
    }
    return body;
}

// The line break in front belongs to the delimiter, not to the data before it. The closing
// delimiter is left out; multipartBody appends it after its last part.
QByteArray part(const QString &boundary, const QByteArray &range, const QByteArray &data)
{
    return "\r\n--" + boundary.toLatin1() + "\r\nContent-Type: " + kType + "\r\nContent-Range: bytes " + range
           + "\r\n\r\n" + data;
}

} // namespace

// Qt Test runs a slot once for each row of the slot of the same name ending in _data, which is why
// the tables below hold the cases and the test bodies hold only the checks.
class TestFileReader : public QObject
{
    Q_OBJECT

private slots:
    void ranges_data();
    void ranges();
    void rangesAreReadAfterOpening();
    void wholeBodyIsOneChunk();
    void emptyResource();
    void multipartBody();
    void multipartStepsStayWithinTheirSize();
    void attachmentName_data();
    void attachmentName();
    void openFailure();
    void shrinkingResourceFails();
    void textRange();
    void planLimits_data();
    void planLimits();
};

// Rows give the range text, the status, the exact header text and the slice of a 1000 byte
// resource that has to come out. Refused rows have length 0, so their body must be empty.
void TestFileReader::ranges_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");

    const QByteArray refused = "Content-Range: bytes */1000\r\nContent-Length: 0\r\n";
    // Both ends are inclusive, hence the + 1: partial(0, 499) announces 500 bytes and "bytes
    // 0-499/1000".
    auto partial = [](int from, int to) {
        return "Content-Length: " + QByteArray::number(to - from + 1) + "\r\nContent-Range: bytes "
               + QByteArray::number(from) + '-' + QByteArray::number(to) + "/1000\r\nContent-Type: " + kType + "\r\n";
    };
    // Without a Content-Range. The sets at the end of the table, turned down for their number or
    // their sum, expect this same head.
    const QByteArray whole = "Content-Length: 1000\r\nContent-Type: " + kType + "\r\n";

    QTest::newRow("no range") << QString() << 200 << whole << 0 << 1000;
    QTest::newRow("first half") << "bytes=0-499" << 206 << partial(0, 499) << 0 << 500;
    // A suffix counts from the end: 1000 - 200 = 800, so bytes 800 to 999.
    QTest::newRow("suffix") << "bytes=-200" << 206 << partial(800, 999) << 800 << 200;
    QTest::newRow("open end") << "bytes=900-" << 206 << partial(900, 999) << 900 << 100;
    QTest::newRow("end clamped") << "bytes=900-5000" << 206 << partial(900, 999) << 900 << 100;
    // An end too large for a 64 bit number is cut to 999 like the 5000 above; it does not make the
    // range invalid.
    QTest::newRow("end beyond 64 bits") << "bytes=990-99999999999999999999999" << 206 << partial(990, 999) << 990 << 10;
    // More than there is means from byte 0, yet the answer stays a 206 with a Content-Range.
    QTest::newRow("suffix longer than file") << "bytes=-2000" << 206 << partial(0, 999) << 0 << 1000;
    QTest::newRow("unit in any case") << "Bytes=0-1" << 206 << partial(0, 1) << 0 << 2;
    QTest::newRow("unit in capitals") << "BYTES=5-5" << 206 << partial(5, 5) << 5 << 1;
    QTest::newRow("white space") << "bytes= 3 - 4 " << 206 << partial(3, 4) << 3 << 2;
    // An unreadable piece is skipped as long as another one is valid; 416 comes when none is left,
    // as in the rows below.
    QTest::newRow("junk dropped") << "bytes=0-1,junk" << 206 << partial(0, 1) << 0 << 2;
    // The last byte is 999, so a start of 1000 lies one past the end.
    QTest::newRow("start at size") << "bytes=1000-" << 416 << refused << 0 << 0;
    QTest::newRow("reversed") << "bytes=5-2" << 416 << refused << 0 << 0;
    QTest::newRow("letters") << "bytes=a-b" << 416 << refused << 0 << 0;
    QTest::newRow("sign") << "bytes=+1-2" << 416 << refused << 0 << 0;
    QTest::newRow("other unit") << "items=0-1" << 416 << refused << 0 << 0;
    QTest::newRow("empty set") << "bytes=" << 416 << refused << 0 << 0;
    // The last zero bytes would be an empty range, which cannot be written as first and last byte.
    QTest::newRow("zero suffix") << "bytes=-0" << 416 << refused << 0 << 0;
    QTest::newRow("two dashes") << "bytes=--5" << 416 << refused << 0 << 0;
    QTest::newRow("no numbers") << "bytes=-" << 416 << refused << 0 << 0;

    // Amplification: the whole resource once instead.
    QStringList seventeen;
    // Gives 0-0, 2-2 up to 32-32. No two of them touch and they sum to 17 bytes, so it is their
    // number alone that is refused; planLimits_data shows sixteen accepted.
    for (int i = 0; i < 17; ++i)
        seventeen << QString::number(i * 2) + "-" + QString::number(i * 2);
    QTest::newRow("seventeen pieces") << "bytes=" + seventeen.join(',') << 200 << whole << 0 << 1000;
    // 1000 + 1 bytes are asked for, one more than the resource holds. The next row asks for 600 +
    // 600 = 1200.
    QTest::newRow("overlap beyond size") << "bytes=0-999,0-0" << 200 << whole << 0 << 1000;
    QTest::newRow("repeated suffix") << "bytes=-600,-600" << 200 << whole << 0 << 1000;
}

void TestFileReader::ranges()
{
    QFETCH(QString, range);
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(int, start);
    QFETCH(int, length);

    Resource file(1000);
    FakeNode &node = file.node;
    // The first flag asks for an attachment, the second for chunked framing. With both off the
    // head carries a Content-Length and read() returns bare bytes.
    FileReader reader(&node, range, false, false);
    QVERIFY(reader.Open());
    QCOMPARE(reader.GetStatusCode(), status);
    QCOMPARE(headerText(reader.GetHeaders()), headers);
    const QByteArray body = readAll(reader, 64);
    QCOMPARE(body, patternBytes(1000).mid(start, length));
    // Checked after everything was read: the length is that of the whole body and does not count
    // down.
    QCOMPARE(reader.bodyLength(), quint64(length));
    QVERIFY(reader.atEnd());
    QVERIFY(!reader.hasFailed());
}

// A suffix depends on the size, so it shows which size was used: of 10 bytes the last five are
// 5-9, of the 100 present at opening they are 95-99.
void TestFileReader::rangesAreReadAfterOpening()
{
    Resource file(10);
    FakeNode &node = file.node;
    FileReader reader(&node, QStringLiteral("bytes=-5"), false, false);
    QCOMPARE(reader.getRequestGetType(), int(ByteRanges::Initial));
    // What is sent is what the opened resource holds.
    file.bytes() = patternBytes(100);
    QVERIFY(reader.Open());
    // The second header line; splitting at the line feed leaves the carriage return on it.
    QCOMPARE(headerText(reader.GetHeaders()).split('\n').at(1), QByteArray("Content-Range: bytes 95-99/100\r"));
    QCOMPARE(readAll(reader, 64), patternBytes(100).right(5));
}

void TestFileReader::wholeBodyIsOneChunk()
{
    Resource file(1000);
    FakeNode &node = file.node;
    FileReader reader(&node, QString(), false, true);
    QVERIFY(reader.Open());
    QCOMPARE(headerText(reader.GetHeaders()),
             "Transfer-Encoding: chunked\r\nContent-Type: " + kType + "\r\n");
    // The step of 2 MiB exceeds the resource, so one chunk carries it all; 3e8 is 1000 in
    // hexadecimal.
    QCOMPARE(reader.read(2097152), "3e8\r\n" + patternBytes(1000) + "\r\n");
    QVERIFY(reader.atEnd());
    // Reading on after the end yields nothing, not a zero chunk. The terminator has to be fetched
    // with getLastBytes() and sent by the caller.
    QCOMPARE(reader.read(2097152), QByteArray());
    QCOMPARE(reader.getLastBytes(), QByteArray("0\r\n\r\n"));

    // Without chunking there is no terminator; this is known from the flag, before the reader is
    // opened.
    FileReader plain(&node, QString(), false, false);
    QCOMPARE(plain.getLastBytes(), QByteArray());
}

void TestFileReader::emptyResource()
{
    Resource file(0, QStringLiteral("/empty"));
    FakeNode &node = file.node;
    FileReader whole(&node, QString(), false, true);
    QVERIFY(whole.Open());
    QCOMPARE(whole.GetStatusCode(), 200);
    // The end is reached without a read. An empty chunk here would look like the terminator of a
    // chunked body.
    QVERIFY(whole.atEnd());
    QCOMPARE(whole.read(100), QByteArray());

    // With no bytes at all even position 0 is past the end. The refusal has a Content-Length of 0
    // although chunked framing was asked for.
    FileReader ranged(&node, QStringLiteral("bytes=0-"), false, true);
    QVERIFY(ranged.Open());
    QCOMPARE(ranged.GetStatusCode(), 416);
    QCOMPARE(headerText(ranged.GetHeaders()), QByteArray("Content-Range: bytes */0\r\nContent-Length: 0\r\n"));
}

void TestFileReader::multipartBody()
{
    Resource file(1000);
    FakeNode &node = file.node;
    FileReader reader(&node, QStringLiteral("bytes=0-0,-1"), false, true);
    QVERIFY(reader.Open());
    // The reader and part() must use the same delimiter, so the expected text is built from the
    // node's own boundary.
    const QString boundary = node.getBoundary();
    QCOMPARE(reader.GetStatusCode(), 206);
    QCOMPARE(headerText(reader.GetHeaders()),
             "Transfer-Encoding: chunked\r\nContent-Type: multipart/byteranges; boundary=\"" + boundary.toLatin1()
                 + "\"\r\n");
    const QByteArray payload = part(boundary, "0-0/1000", patternBytes(1000).left(1))
                               + part(boundary, "999-999/1000", patternBytes(1000).right(1)) + "\r\n--"
                               + boundary.toLatin1() + "--\r\n";
    // Delimiters and part headers count towards the length, the chunk framing around them does
    // not.
    QCOMPARE(reader.bodyLength(), quint64(payload.size()));
    QCOMPARE(reader.read(2097152), QByteArray::number(payload.size(), 16) + "\r\n" + payload + "\r\n");
    QVERIFY(reader.atEnd());
}

// Reads one multipart body in a single piece, then again in several step sizes, and expects the
// same bytes. That works because the readers share a node and so a boundary.
void TestFileReader::multipartStepsStayWithinTheirSize()
{
    Resource file(1000);
    FakeNode &node = file.node;
    const QString ranges = QStringLiteral("bytes=10-19,500-599,-7");
    FileReader oneShot(&node, ranges, false, false);
    QVERIFY(oneShot.Open());
    const QByteArray expected = oneShot.read(1 << 20);
    oneShot.Close();
    QVERIFY(oneShot.atEnd());

    // Small steps end inside delimiters and part headers as well as inside data, so the reader has
    // to resume in the middle of either.
    for (const qint64 step : {1, 7, 64, 97}) {
        FileReader stepped(&node, ranges, false, false);
        QVERIFY(stepped.Open());
        qint64 largest = 0;
        QCOMPARE(readAll(stepped, step, &largest), expected);
        QVERIFY(largest <= step);
        QCOMPARE(stepped.bodyLength(), quint64(expected.size()));
    }
}

void TestFileReader::attachmentName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("disposition");

    // Quotes and line breaks are dropped, since a line break would let a name begin a header of
    // its own, while a backslash is doubled. A character outside ASCII becomes one underscore in
    // filename and its UTF-8 bytes, percent encoded, in filename*: the euro sign gives _ and
    // %E2%82%AC.
    QTest::newRow("space") << "a b.txt" << QByteArray("attachment; filename=\"a b.txt\"");
    QTest::newRow("quotes") << "say \"hi\".txt" << QByteArray("attachment; filename=\"say hi.txt\"");
    QTest::newRow("line breaks") << "x\r\nSet-Cookie: a=b" << QByteArray("attachment; filename=\"xSet-Cookie: a=b\"");
    QTest::newRow("backslash") << "back\\slash" << QByteArray("attachment; filename=\"back\\\\slash\"");
    QTest::newRow("outside ascii") << QString::fromUtf8("Grüße €.txt")
                                   << QByteArray("attachment; filename=\"Gr__e _.txt\"; "
                                                 "filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%E2%82%AC.txt");
}

void TestFileReader::attachmentName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, disposition);

    // The attachment's name comes from the node's path; the three bytes of content play no part.
    Resource file(3, "/" + name);
    FakeNode &node = file.node;
    FileReader reader(&node, QString(), true, true);
    QVERIFY(reader.Open());
    QCOMPARE(headerText(reader.GetHeaders()),
             "Transfer-Encoding: chunked\r\nContent-Type: " + kType + "\r\nContent-Disposition: " + disposition
                 + "\r\nCache-Control: must-revalidate, post-check=0, pre-check=0\r\n");

    // Only a whole file is an attachment.
    FileReader ranged(&node, QStringLiteral("bytes=0-0"), true, true);
    QVERIFY(ranged.Open());
    QVERIFY(!headerText(ranged.GetHeaders()).contains("Content-Disposition"));
}

void TestFileReader::openFailure()
{
    Resource file(10);
    // The entry exists, only opening it is refused, so this is not the case of a missing file.
    file.volume.refuseOpen.insert(file.path);
    FakeNode &node = file.node;
    FileReader reader(&node, QString(), false, true);
    QVERIFY(!reader.Open());
    QVERIFY(!reader.isOpen());
}

void TestFileReader::shrinkingResourceFails()
{
    Resource file(100);
    FakeNode &node = file.node;
    FileReader reader(&node, QString(), false, true);
    QVERIFY(reader.Open());
    // 28 is 40 in hexadecimal: the first 40 of the 100 bytes are out.
    QCOMPARE(reader.read(40), "28\r\n" + patternBytes(100).left(40) + "\r\n");
    // Leaves 10 of the 60 bytes still owed. What the next read returns is not looked at; it has to
    // be marked as failed, and atEnd() has to stay false so that the body does not pass for
    // complete.
    file.bytes().truncate(50);
    reader.read(40);
    QVERIFY(reader.hasFailed());
    QVERIFY(!reader.atEnd());

    // A closed resource reads nothing: the same.
    FileReader closed(&node, QString(), false, true);
    QVERIFY(closed.Open());
    closed.Close();
    closed.read(10);
    QVERIFY(closed.hasFailed());
}

void TestFileReader::textRange()
{
    Resource file(1000);
    FakeNode &node = file.node;
    // This class takes the range without the "bytes=" in front; -10 of 1000 bytes becomes 990-999.
    HttpGetRange tail(QStringLiteral("-10"), &node, false, false);
    QVERIFY(tail.isValid());
    QCOMPARE(tail.toString(), QStringLiteral("bytes 990-999/1000"));
    QCOMPARE(tail.size(), quint64(10));

    // Has to exist before the bad range is built, because the message is logged during
    // construction.
    LogCapture log;
    HttpGetRange junk(QStringLiteral("x-y"), &node, false, false);
    QVERIFY(!junk.isValid());
    QCOMPARE(junk.size(), quint64(0));
    QVERIFY(log.messages().join('\n').contains("Bad range string: "));

    // The last byte is size - 1.
    HttpGetRange pastEnd(0, 1000, &node, false, false);
    // Numbers given directly are not cut to the size, unlike the end of "bytes=900-5000" in
    // ranges_data.
    QVERIFY(!pastEnd.isValid());
}

// The planner needs just a text and a size, so sizes can be tried here that no resource in memory
// could have.
void TestFileReader::planLimits_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("spans");

    QStringList sixteen;
    // Gives 0-1, 10-11 up to 150-151: 32 bytes in sixteen separate pieces, the largest number
    // still accepted.
    for (int i = 0; i < 16; ++i)
        sixteen << QString::number(i * 10) + "-" + QString::number(i * 10 + 1);
    QTest::newRow("sixteen pieces") << "bytes=" + sixteen.join(',') << qint64(1000) << int(ByteRanges::MultiRange) << 16;
    QTest::newRow("empty pieces do not count") << "bytes=0-0,,, ,1-1" << qint64(1000) << int(ByteRanges::MultiRange) << 2;
    // The start is the size minus one, at the very top of the 64 bit range, where a careless
    // addition would overflow.
    QTest::newRow("largest size") << "bytes=-1" << std::numeric_limits<qint64>::max() << int(ByteRanges::SingleRange) << 1;
    // 500 + 500 bytes equal the size and stay two spans; below, 501 + 500 = 1001 exceed it and
    // become one span of everything.
    QTest::newRow("adds up to the size") << "bytes=0-499,500-999" << qint64(1000) << int(ByteRanges::MultiRange) << 2;
    QTest::newRow("one byte more") << "bytes=0-500,500-999" << qint64(1000) << int(ByteRanges::Whole) << 1;
}

void TestFileReader::planLimits()
{
    QFETCH(QString, range);
    QFETCH(qint64, size);
    QFETCH(int, type);
    QFETCH(int, spans);
    const ByteRanges::Plan plan = ByteRanges::plan(range, size);
    QCOMPARE(plan.type, type);
    QCOMPARE(plan.spans.size(), spans);
}

// Runs without a GUI. The moc output is included below because the class with Q_OBJECT is declared
// in this source and not in a header.
QTEST_GUILESS_MAIN(TestFileReader)
#include "tst_filereader.moc"
