/*
 * Pins down, byte for byte, what a handler's calls on a QHttpResponse put on the wire, and which
 * return values and signals go with them. Apart from the reason table check, a case starts a
 * TestServer with a lambda as its handler, sends a request over a socket and compares the bytes
 * that come back with a literal. Since the Date value changes from run to run, masked() first
 * replaces it with an asterisk. Handlers run outside the test's thread, so they report through
 * atomics, and these are declared before the server so that they outlive it.
 */
#include "stringify.h"
#include "httptestsupport.h"

#include <QDateTime>
#include <QLocale>

#include <atomic>
#include <memory>

namespace {

// It asks for nothing about the connection. The expected answers still say "Connection: close",
// because the server closes unless the handler asks for keep-alive.
const QByteArray kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

struct Reason
{
    int code;
    const char *text;
};

// Written out here again, so that a changed table shows.
const Reason kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Moved Temporarily"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
    {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I\"m a teapot"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Unordered Collection"}, {426, "Upgrade Required"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Time-out"}, {505, "HTTP Version not supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
};
// Taken from the array itself, so a row added or dropped above changes it and trips the comparison
// with 52 in reasonTable().
constexpr int kReasonCount = int(sizeof(kReasons) / sizeof(kReasons[0]));

// The response with its Date value checked and made "*".
QByteArray masked(const QByteArray &response)
{
    // With a bad date the returned text starts with "bad date in: ", which matches none of the
    // expected responses. The caller's QCOMPARE then fails and prints the raw bytes.
    bool ok = false;
    const QByteArray result = maskDates(response, &ok);
    return ok ? result : QByteArray("bad date in: ") + response;
}

} // namespace

class TestHttpResponse : public QObject
{
    Q_OBJECT

private slots:
    void reasonTable();
    void statusLines_data();
    void statusLines();
    void dateIsNow();
    void ownDateIsKept_data();
    void ownDateIsKept();
    void connectionHeader_data();
    void connectionHeader();
    void keepAliveServesTheNextRequest();
    void headerLinesInOrderAdded();
    void twoValuesTwoLines();
    void addHeadersTakesEveryValue();
    void statusAfterHeadIsIgnored();
    void writeAfterEndFails();
    void secondEndWarns();
    void continueGoesFirst();
    void bodyPiecesGoOutAsGiven();
    void flowControlledBody();
    void writeToClosedSocketFails();
};

// Both counts are checked before the loop. QCOMPARE leaves the function when it fails, so a table
// of another length is never read past its end.
void TestHttpResponse::reasonTable()
{
    QCOMPARE(vhttp::g_status_codes_count, 52);
    QCOMPARE(kReasonCount, 52);
    for (int i = 0; i < kReasonCount; ++i) {
        QCOMPARE(vhttp::g_status_codes[i].code, kReasons[i].code);
        QCOMPARE(QByteArray(vhttp::g_status_codes[i].text), QByteArray(kReasons[i].text));
        // The two lines above go by index, this one looks up by code. The lookup must find the
        // same phrase that the table holds.
        QCOMPARE(QByteArray(vhttp::Stringify::toString(kReasons[i].code)), QByteArray(kReasons[i].text));
    }
    // A code outside the table gives a null pointer and not an empty string, so a caller has to
    // check before using the result. 299 lies between listed codes, 0 and -1 lie below them all.
    QVERIFY(vhttp::Stringify::toString(299) == nullptr);
    QVERIFY(vhttp::Stringify::toString(0) == nullptr);
    QVERIFY(vhttp::Stringify::toString(-1) == nullptr);
}

void TestHttpResponse::statusLines_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("statusLine");

    // Each table row becomes one data row named after its code: 404 expects "HTTP/1.1 404 Not
    // Found\r\n".
    for (const Reason &reason : kReasons) {
        QTest::newRow(QByteArray::number(reason.code).constData())
            << reason.code << QByteArray("HTTP/1.1 ") + QByteArray::number(reason.code) + ' ' + reason.text + "\r\n";
    }
    // The space after the code stays even when no phrase follows it, so the line ends in "299
    // \r\n".
    QTest::newRow("299 has no phrase") << 299 << QByteArray("HTTP/1.1 299 \r\n");
    // -1 tells the handler in statusLines() to set no status at all. The response then goes out as
    // 400.
    QTest::newRow("none set") << -1 << QByteArray("HTTP/1.1 400 Bad Request\r\n");
}

// Runs one status code through a real response with no headers and no body. Every code, the 1xx
// ones, 204 and 304 included, must give its status line followed by the same two added lines,
// Connection and then Date.
void TestHttpResponse::statusLines()
{
    QFETCH(int, code);
    QFETCH(QByteArray, statusLine);

    TestServer server([code](QHttpRequest *, QHttpResponse *response) {
        // The table holds no negative code, so a negative one is free to mean "leave the status
        // unset".
        if (code >= 0)
            response->setStatusCode(code);
        response->end();
    });
    QVERIFY(server.isListening());
    bool closed = false;
    const QByteArray response = exchange(server.port(), kGet, &closed);
    QVERIFY(closed);
    QCOMPARE(masked(response), statusLine + "Connection: close\r\nDate: *\r\n\r\n");
}

// Brackets the exchange between two clock readings and requires the Date value to lie between
// them. All three are whole seconds, so the bounds are inclusive: a response stamped in the same
// second as the first reading still passes.
void TestHttpResponse::dateIsNow()
{
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(204);
        response->end();
    });
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QList<ParsedResponse> responses = parseResponses(exchange(server.port(), kGet));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(responses.size(), 1);
    QCOMPARE(responses.first().headerCount("Date"), 1);
    const QByteArray text = responses.first().header("Date");
    QVERIFY2(text.endsWith(" GMT"), text.constData());
    // Drops the four characters of " GMT", which the format does not cover. The C locale makes the
    // English day and month names parse whatever the system's language is.
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(text.left(text.size() - 4)),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));
    QVERIFY2(date.isValid(), text.constData());
    // The text was parsed as local time. This relabels the same clock fields as UTC without
    // converting them; without it the result would be off by the machine's distance from UTC.
    date.setTimeSpec(Qt::UTC);
    QVERIFY(date.toSecsSinceEpoch() >= before);
    QVERIFY(date.toSecsSinceEpoch() <= after);
}

// Header names are compared without regard to case, so each spelling has to count as the handler's
// own Date.
void TestHttpResponse::ownDateIsKept_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("Date") << QByteArray("Date");
    QTest::newRow("date") << QByteArray("date");
    QTest::newRow("DATE") << QByteArray("DATE");
}

void TestHttpResponse::ownDateIsKept()
{
    QFETCH(QByteArray, name);
    TestServer server([name](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(200);
        response->addHeader(name, "Thu, 01 Jan 2026 00:00:00 GMT");
        response->end();
    });
    // Compared unmasked, since the date is fixed. A second Date line from the engine would make
    // the response longer and fail here. The name must also go out in the spelling it was given.
    QCOMPARE(exchange(server.port(), kGet),
             "HTTP/1.1 200 OK\r\n" + name + ": Thu, 01 Jan 2026 00:00:00 GMT\r\nConnection: close\r\n\r\n");
}

// The rule behind the rows: a Connection value of keep-alive, in any case, leaves the connection
// open, and everything else ends in a close. The engine adds its own "Connection: close" unless
// the handler already said close or keep-alive. The request's HTTP version changes neither this
// nor the "HTTP/1.1" of the answer.
void TestHttpResponse::connectionHeader_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("serverCloses");

    const QByteArray http10 = "GET /x HTTP/1.0\r\n\r\n";
    // An empty header column means that the handler adds no Connection line.
    QTest::newRow("1.1, none: close") << kGet << QByteArray()
                                      << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\n\r\n")
                                      << true;
    QTest::newRow("1.0, none: close") << http10 << QByteArray()
                                      << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\n\r\n")
                                      << true;
    QTest::newRow("own close, one line") << kGet << QByteArray("Connection: close")
                                         << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\n\r\n")
                                         << true;
    QTest::newRow("own CLOSE") << kGet << QByteArray("connection: CLOSE")
                               << QByteArray("HTTP/1.1 200 OK\r\nconnection: CLOSE\r\nDate: *\r\n\r\n") << true;
    // The handler's line is kept as it is and a second Connection line follows it. An unknown
    // value is neither replaced nor taken as a wish to stay open.
    QTest::newRow("other value gets close") << kGet << QByteArray("Connection: Upgrade")
                                            << QByteArray("HTTP/1.1 200 OK\r\nConnection: Upgrade\r\n"
                                                          "Connection: close\r\nDate: *\r\n\r\n")
                                            << true;
    QTest::newRow("keep-alive") << kGet << QByteArray("Connection: keep-alive")
                                << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nDate: *\r\n\r\n")
                                << false;
    QTest::newRow("Keep-Alive, any case") << kGet << QByteArray("connection: Keep-Alive")
                                          << QByteArray("HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\nDate: *\r\n\r\n")
                                          << false;
    QTest::newRow("keep-alive for 1.0") << http10 << QByteArray("Connection: keep-alive")
                                        << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nDate: *\r\n\r\n")
                                        << false;
}

// Checks one row three ways: the bytes, the flag that done() carries, and what the socket does
// afterwards. The test keeps its own socket so that it can send a second request on it.
void TestHttpResponse::connectionHeader()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, expected);
    QFETCH(bool, serverCloses);

    // -1 means that done() has not come yet; afterwards 1 stands for true and 0 for false.
    std::atomic<int> lastPacket{-1};
    TestServer server([header, &lastPacket](QHttpRequest *, QHttpResponse *response) {
        // Connected before end(), so that a done() emitted from inside end() is not missed.
        QObject::connect(response, &QHttpResponse::done, response,
                         [&lastPacket](bool last) { lastPacket = last ? 1 : 0; });
        response->setStatusCode(200);
        if (!header.isEmpty()) {
            // In "Connection: close" the separator is found at 10, so left(10) gives the name and
            // mid(12) the value.
            const int colon = header.indexOf(": ");
            response->addHeader(header.left(colon), header.mid(colon + 2));
        }
        response->end();
    });
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write(request);
    const QByteArray response = readAtLeast(socket, expected.size());
    QCOMPARE(masked(response), expected);
    // The flag is set in another thread and may come after the bytes, so it is polled for and not
    // read once.
    QTRY_COMPARE(lastPacket.load(), serverCloses ? 1 : 0);
    if (serverCloses) {
        // Closed by the server, not by the test.
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    } else {
        // Still open: it serves another request.
        socket.write(request);
        // The same bytes again show that the first response left the connection in a state fit for
        // another request.
        QCOMPARE(masked(readAtLeast(socket, expected.size())), expected);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }
}

// Three requests on one socket, each sent after the previous answer has arrived whole. The body
// repeats the path, so an answer can be matched to its request, and Content-Length lets
// parseResponses() split the joined bytes.
void TestHttpResponse::keepAliveServesTheNextRequest()
{
    std::atomic<int> served{0};
    TestServer server([&served](QHttpRequest *request, QHttpResponse *response) {
        const QByteArray body = request->url().path().toLatin1();
        const bool last = body == "/last";
        response->setStatusCode(200);
        // Without the keep-alive line the server closes after "/last", which is what lets
        // readToClose() below come to an end.
        if (!last)
            response->addHeader("Connection", "keep-alive");
        response->addHeader("Content-Length", QByteArray::number(body.size()));
        ++served;
        response->end(body);
    });
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    QByteArray received = readAtLeast(socket, 1);
    // The macro evaluates its expression again and again. Each time it appends what has newly
    // arrived, so the answer may come in any number of pieces.
    QTRY_VERIFY((received += socket.readAll()).endsWith("\r\n\r\n/first"));
    // The second request only after the first answer, on the same connection.
    socket.write("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    QTRY_VERIFY((received += socket.readAll()).endsWith("\r\n\r\n/second"));
    socket.write("GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
    // Appended to what was read before, so the parse below sees all three responses from the first
    // byte on.
    received += readToClose(socket);
    const QList<ParsedResponse> responses = parseResponses(received);
    QCOMPARE(responses.size(), 3);
    QCOMPARE(responses.at(0).body, QByteArray("/first"));
    QCOMPARE(responses.at(1).body, QByteArray("/second"));
    QCOMPARE(responses.at(2).body, QByteArray("/last"));
    QCOMPARE(responses.at(2).header("Connection"), QByteArray("close"));
    QCOMPARE(served.load(), 3);
}

// The names are deliberately out of alphabetical order, so a sorted or hashed store would show.
// The engine's Connection and Date lines come after the handler's own.
void TestHttpResponse::headerLinesInOrderAdded()
{
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(201);
        response->addHeader("Zeta", "1");
        response->addHeader("Alpha", "2");
        response->addHeader("Content-Length", "3");
        response->addHeader("Server", "Test");
        response->end("abc");
    });
    QCOMPARE(masked(exchange(server.port(), kGet)),
             QByteArray("HTTP/1.1 201 Created\r\nZeta: 1\r\nAlpha: 2\r\nContent-Length: 3\r\nServer: Test\r\n"
                        "Connection: close\r\nDate: *\r\n\r\nabc"));
}

// The second Set-Cookie is added after X-Other but goes out directly below the first one. A
// repeated name is grouped at the place where it first appeared, and its values keep their order.
void TestHttpResponse::twoValuesTwoLines()
{
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(200);
        response->addHeader("Set-Cookie", "a=1");
        response->addHeader("X-Other", "x");
        response->addHeader("Set-Cookie", "b=2");
        response->end();
    });
    QCOMPARE(masked(exchange(server.port(), kGet)),
             QByteArray("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Other: x\r\n"
                        "Connection: close\r\nDate: *\r\n\r\n"));
}

void TestHttpResponse::addHeadersTakesEveryValue()
{
    std::atomic<int> signalled{0};
    TestServer server([&signalled](QHttpRequest *, QHttpResponse *response) {
        QObject::connect(response, &QHttpResponse::headerAdded, response, [&signalled] { ++signalled; });
        QMultiHash<QByteArray, QByteArray> headers;
        headers.insert("X-Multi", "1");
        // In a QMultiHash a second insert() under the same key adds a value and does not replace
        // the first.
        headers.insert("X-Multi", "2");
        headers.insert("X-Single", "s");
        response->setStatusCode(200);
        response->addHeaders(headers);
        response->end();
    });
    const QList<ParsedResponse> responses = parseResponses(exchange(server.port(), kGet));
    QCOMPARE(responses.size(), 1);
    QCOMPARE(responses.first().headerCount("X-Multi"), 2);
    QCOMPARE(responses.first().headerCount("X-Single"), 1);
    QByteArrayList values;
    for (const auto &pair : responses.first().headers) {
        if (pair.first == "X-Multi")
            values.append(pair.second);
    }
    // The order in which the two values leave the hash is not part of the check, so they are
    // sorted first.
    std::sort(values.begin(), values.end());
    QCOMPARE(values, QByteArrayList({"1", "2"}));
    // One headerAdded() per value, not per name: two for X-Multi and one for X-Single. The lines
    // that the engine adds itself do not count.
    QTRY_COMPARE(signalled.load(), 3);
}

// The first write() sends the head along with its data. Whatever is set later comes too late for
// status and headers, while the body still goes on: "x" and "y" arrive as "xy" under the 202.
void TestHttpResponse::statusAfterHeadIsIgnored()
{
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(202);
        response->write("x");
        response->setStatusCode(500);
        response->addHeader("X-Late", "1");
        response->end("y");
    });
    QCOMPARE(masked(exchange(server.port(), kGet)),
             QByteArray("HTTP/1.1 202 Accepted\r\nConnection: close\r\nDate: *\r\n\r\nxy"));
}

void TestHttpResponse::writeAfterEndFails()
{
    std::atomic<int> writeResult{-1};
    std::atomic<int> headerSignals{0};
    TestServer server([&](QHttpRequest *, QHttpResponse *response) {
        QObject::connect(response, &QHttpResponse::headerAdded, response, [&headerSignals] { ++headerSignals; });
        response->setStatusCode(200);
        response->addHeader("Content-Length", "4");
        response->end("body");
        // Starts at -1, so 0 proves both that the handler got this far and that write() returned
        // false.
        writeResult = response->write("more") ? 1 : 0;
        response->addHeader("X-After", "1");
    });
    QCOMPARE(masked(exchange(server.port(), kGet)),
             QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\nDate: *\r\n\r\nbody"));
    QCOMPARE(writeResult.load(), 0);
    // One signal for Content-Length and one for X-After. addHeader() still signals after end(),
    // although its line never reaches the wire.
    QCOMPARE(headerSignals.load(), 2);
}

// A second end() must send nothing, log a warning and leave done() at one emission. Code that
// cleans up on done() can therefore count on a single call here.
void TestHttpResponse::secondEndWarns()
{
    ThreadLogCapture log;
    std::atomic<int> doneCount{0};
    TestServer server([&doneCount](QHttpRequest *, QHttpResponse *response) {
        QObject::connect(response, &QHttpResponse::done, response, [&doneCount] { ++doneCount; });
        response->setStatusCode(200);
        response->end("one");
        response->end("two");
    });
    QCOMPARE(masked(exchange(server.port(), kGet)),
             QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\n\r\none"));
    QVERIFY(log.contains(QStringLiteral("Response write failed")));
    QCOMPARE(doneCount.load(), 1);
}

// The handler runs as soon as the head is in, before any body has arrived, so the interim answer
// can go out at once. The final one waits for the request's end().
void TestHttpResponse::continueGoesFirst()
{
    TestServer server([](QHttpRequest *request, QHttpResponse *response) {
        if (request->headers().contains("Expect"))
            response->send100Continue();
        // collectedData() holds the whole body once end() is emitted. Asking earlier would give a
        // length for only a part of it.
        QObject::connect(request, &QHttpRequest::end, response, [request, response] {
            response->setStatusCode(200);
            response->addHeader("Content-Length", QByteArray::number(request->collectedData().size()));
            response->end(request->collectedData());
        });
    });
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write("PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    QByteArray received = readAtLeast(socket, interim.size());
    // Equality, not a prefix: the interim response has no Connection or Date line, and nothing
    // else may arrive while the client holds back its body.
    QCOMPARE(received, interim);
    socket.write("hello");
    received += readToClose(socket);
    QCOMPARE(masked(received), interim + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nDate: *\r\n\r\nhello");
}

void TestHttpResponse::bodyPiecesGoOutAsGiven()
{
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(200);
        response->addHeader("Transfer-Encoding", "chunked");
        // The engine adds no framing of its own.
        response->write("3\r\nabc\r\n");
        // An empty piece puts nothing on the wire. Framed as a chunk it would have length zero,
        // which ends a chunked body too early.
        response->write(QByteArray());
        response->write("2\r\nde\r\n");
        response->end("0\r\n\r\n");
    });
    QCOMPARE(masked(exchange(server.port(), kGet)),
             QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nDate: *\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
}

// A producer writes the next piece on bytesWritten() while little is queued,
// as the web node's gate does; every byte arrives once, in order.
void TestHttpResponse::flowControlledBody()
{
    // 64 pieces of 256 KiB make a body of 16777216 bytes, which still fits an int.
    constexpr int kPieces = 64;
    constexpr int kPiece = 256 * 1024;
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        // The counter has to outlive the handler, which returns long before the last piece. The
        // connected copy of the lambda shares ownership of it.
        auto sent = std::make_shared<int>(0);
        auto next = [response, sent] {
            // Stops when all pieces are handed over or more than 786432 bytes are still queued. In
            // the second case a later bytesWritten() calls again.
            if (*sent >= kPieces || response->bytesToSend() > quint64(3 * kPiece))
                return;
            const QByteArray piece(kPiece, char('a' + *sent % 26));
            // Raised before the piece is handed over, so a call arriving from inside write() would
            // go on with the next piece and not repeat this one.
            ++*sent;
            if (*sent == kPieces)
                response->end(piece);
            else
                response->write(piece);
        };
        QObject::connect(response, &QHttpResponse::bytesWritten, response, next);
        response->setStatusCode(200);
        response->addHeader("Content-Length", QByteArray::number(kPieces * kPiece));
        // The first call is made by hand, since no bytesWritten() can come before something has
        // been written.
        next();
    });
    const QList<ParsedResponse> responses = parseResponses(exchange(server.port(), kGet));
    QCOMPARE(responses.size(), 1);
    const QByteArray body = responses.first().body;
    QCOMPARE(body.size(), kPieces * kPiece);
    // Piece 0 is all "a", piece 25 all "z" and piece 26 "a" again. Neighbours always differ, so a
    // lost, doubled or swapped piece shows, and the message names where.
    for (int i = 0; i < kPieces; ++i) {
        if (body.mid(i * kPiece, kPiece) != QByteArray(kPiece, char('a' + i % 26)))
            QFAIL(qPrintable(QStringLiteral("piece %1 differs").arg(i)));
    }
}

// write() has to report false once the client is gone. The handler keeps sending until that
// happens and gives up with 1 after 100000 pieces, so the test ends either way.
void TestHttpResponse::writeToClosedSocketFails()
{
    std::atomic<int> result{-1};
    TestServer server([&result](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(200);
        const QByteArray piece(64 * 1024, 'x');
        // Blocking waits serve this socket alone, so the response stays
        // while the socket notices that the client is gone.
        for (int i = 0; i < 100000; ++i) {
            if (!response->write(piece)) {
                result = 0;
                return;
            }
            // Drains the queue before the next piece, so memory use stays near one piece. A false
            // from the wait ends the loop too, and the next write() then decides the result.
            while (response->bytesToSend() > 0 && response->waitForBytesWritten(10000)) {
            }
        }
        result = 1;
    });
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write(kGet);
    // One received byte proves that the handler is already sending when the connection is cut.
    readAtLeast(socket, 1);
    // A reset, with the server's bytes unread.
    socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(result.load(), 0, 20000);
}

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestHttpResponse)
#include "tst_httpresponse.moc"
