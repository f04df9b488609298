/*
 * Tests how the HTTP server and its request parser read requests: splitting, headers, URLs,
 * methods, bodies, and the bounds and malformed input that must be refused. Parser tests compare
 * the log of a ParserRecorder with an expected one. Server tests start a TestServer with a
 * handler, send raw bytes over a socket, compare the answer after its date is masked, and then
 * check what the handler saw. State that handlers share with a test is declared before the server,
 * so it outlives the server, and plain counters are atomic because connections are served on other
 * threads.
 */
#include "httptestsupport.h"
#include "parserrecorder.h"

#include <http_parser.h>

#include <QCryptographicHash>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

constexpr int kBound = QHttpRequest::kMaxCollectedBody;

// The expected answers hold "*" as their date, so they match only what masked() returns, not raw
// bytes from the socket.
const QByteArray kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\nDate: *\r\n\r\n";
const QByteArray kTooLong = "HTTP/1.1 414 Request-URI Too Large\r\nContent-Length: 0\r\nConnection: close\r\nDate: *\r\n\r\n";
const QByteArray kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok";

QByteArray masked(const QByteArray &response)
{
    // A failed date check puts a prefix before the raw response. The comparison with an expected
    // answer then fails and the message shows what was received.
    bool ok = false;
    const QByteArray result = maskDates(response, &ok);
    return ok ? result : QByteArray("bad date in: ") + response;
}

// Encodes a body in the chunked transfer coding: size in hex, line end, data, line end, then a
// zero chunk without trailers. Five bytes with a chunk of 2 become chunks of 2, 2 and 1; an empty
// body is just the closing chunk. The chunk length must be positive, or the loop does not advance.
QByteArray chunked(const QByteArray &body, int chunk)
{
    QByteArray out;
    for (int i = 0; i < body.size(); i += chunk) {
        const QByteArray part = body.mid(i, chunk);
        out += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Makes bytes whose place can be told from their value. With i * 7 alone the sequence would repeat
// after 256 bytes; the i / 251 term shifts it, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xff =
// 1. Blocks lost, doubled or swapped therefore change the result.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// The threads of the connections a server made, to see them end: they
// wait only briefly for another connection.
class ThreadWatch
{
public:
    explicit ThreadWatch(QHttpServer *server)
    {
        // Threads wait for another connection before they end, so the wait is shortened to let
        // allEnded() come true within a test's patience.
        server->setIdleThreadTimeout(kBriefIdleThreadWait);
        // A direct connection runs the lambda in the thread that emits the signal, which is what
        // currentThread() must return here; a queued one would record the server's own thread. The
        // lambda uses this object, so no connection may arrive after the watch is gone.
        // Connections made before the watch exists are not recorded.
        QObject::connect(server, &QHttpServer::newConnection, server, [this](QHttpConnection *) {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_threads.append(QThread::currentThread());
        }, Qt::DirectConnection);
    }
    // Counts recorded connections rather than distinct threads: a thread that serves two
    // connections is entered twice.
    int started() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_threads.size();
    }
    // A QPointer turns null when its QThread object is deleted, so this waits for the object to
    // go, not just for its run to finish. With no connection recorded the result is true as well,
    // which is why a caller may want to check started() first.
    bool allEnded() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        for (const QPointer<QThread> &thread : m_threads) {
            if (thread)
                return false;
        }
        return true;
    }

private:
    // Guards the list, which is filled from connection threads and read from the test's thread. It
    // is mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    QList<QPointer<QThread>> m_threads;
};

// The ways bodyTakeOver() obtains a body. Collect reads the collected data at the end; AtHead
// connects to the data signal inside the handler; Later does so from a queued call; AtEnd does so
// when the end is signalled; ReadAndStop reads the collected data at the end and then stops
// collecting.
enum TakeOver { Collect, AtHead, Later, AtEnd, ReadAndStop };

} // namespace

// Lets the enum travel through a QVariant, which addColumn and QFETCH need. The macro specializes
// a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(TakeOver)

class TestHttpRequest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order declared. A slot ending in _data is not a test itself:
    // it fills the table whose rows are fed, one at a time, to the slot of the same name without
    // the ending.
    void headerTableIgnoresCase_data();
    void headerTableIgnoresCase();
    void headerTableKeepsRepeats();
    void newRequestIsBlank();

    void parserSplitsAnywhere_data();
    void parserSplitsAnywhere();
    void socketSplitsAnywhere();

    void urlAndPath_data();
    void urlAndPath();
    void headerNamesLowerCased();
    void emptyHeaderValues_data();
    void emptyHeaderValues();
    void methods_data();
    void methods();

    void bodyTakeOver_data();
    void bodyTakeOver();
    void collectedBodyIsBounded_data();
    void collectedBodyIsBounded();
    void streamedBodyIsNotBounded();

    void smuggling_data();
    void smuggling();
    void parserRejects_data();
    void parserRejects();
    void headIsBounded_data();
    void headIsBounded();
    void bodilessMethodsRefuseBodies_data();
    void bodilessMethodsRefuseBodies();
    void hostHeader_data();
    void hostHeader();

private:
    // Declared outside the slots section, so Qt Test does not take it for a test.
    void answeredOrRefused(const QByteArray &request, const QByteArray &expected);
};

void TestHttpRequest::headerTableIgnoresCase_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<bool>("found");

    QTest::newRow("same") << QByteArray("content-length") << QByteArray("content-length") << true;
    QTest::newRow("capitals asked") << QByteArray("content-length") << QByteArray("Content-Length") << true;
    QTest::newRow("capitals stored") << QByteArray("HOST") << QByteArray("host") << true;
    QTest::newRow("mixed") << QByteArray("CoOkIe") << QByteArray("cOoKiE") << true;
    // 0xC4 and 0xE4 are the capital and small form of one letter in Latin-1, so the folding has to
    // reach beyond ASCII.
    QTest::newRow("latin-1 capitals") << QByteArray("x-\xc4") << QByteArray("x-\xe4") << true;
    QTest::newRow("other name") << QByteArray("referer") << QByteArray("referrer") << false;
    // A stored name that merely starts with the asked one must not match.
    QTest::newRow("prefix") << QByteArray("authorization") << QByteArray("auth") << false;
    QTest::newRow("empty asked") << QByteArray("a") << QByteArray() << false;
}

void TestHttpRequest::headerTableIgnoresCase()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, asked);
    QFETCH(bool, found);

    THeaderHash headers;
    headers.insert(stored, "value");
    // contains() and the index operator fold case, and a miss gives an empty value. In the row
    // "capitals stored", asking for "host" finds "HOST" here, while value() below finds nothing.
    QCOMPARE(headers.contains(asked), found);
    QCOMPARE(headers[asked], found ? QByteArray("value") : QByteArray());
    // The inherited lookups stay exact.
    QCOMPARE(headers.value(asked), asked == stored ? QByteArray("value") : QByteArray());
}

// A second insert under the same name adds an entry instead of replacing the first. Which of the
// two comes first is left open, so the test compares with the table's own iteration order rather
// than with "a" or "b".
void TestHttpRequest::headerTableKeepsRepeats()
{
    THeaderHash headers;
    headers.insert("accept", "a");
    headers.insert("accept", "b");
    QCOMPARE(headers.size(), 2);
    QCOMPARE(headers.count("accept"), 2);
    // The first in iteration order.
    QCOMPARE(headers["ACCEPT"], headers.cbegin().value());
    QCOMPARE(headers.values("accept").size(), 2);
}

void TestHttpRequest::newRequestIsBlank()
{
    Seen seen;
    // Starts at -1 so that a handler that did not run can be told from one that saw false (0).
    std::atomic<int> successfulAtHead{-1};
    TestServer server([&](QHttpRequest *request, QHttpResponse *response) {
        // Read before the recording handler is called, because the flag is expected to change:
        // false at the head, true by the time the request is recorded.
        successfulAtHead = request->isSuccessful() ? 1 : 0;
        recordAndAnswer(&seen)(request, response);
    });
    QCOMPARE(masked(exchange(server.port(), "GET /a HTTP/1.0\r\n\r\n")), kOk);
    QCOMPARE(seen.count(), 1);
    const SeenRequest request = seen.all().first();
    QVERIFY(request.sessionId.isEmpty());
    QVERIFY(request.pathOverride.isEmpty());
    QCOMPARE(request.version, QString("1.0"));
    QCOMPARE(successfulAtHead.load(), 0);
    QVERIFY(request.successful);
}

void TestHttpRequest::parserSplitsAnywhere_data()
{
    // In the expected lines the first number after "head" is the method's number: 1 for GET, 3 for
    // POST and 4 for PUT, the same numbering that methods_data() lists. Header names appear in
    // lower case and sorted.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("expected");

    const QString noBody = QStringLiteral("body ");
    QTest::newRow("get")
        << QByteArray("GET /a%20b?x=1 HTTP/1.1\r\nHost: example\r\nX-A:\r\nX-B: 1\r\n\r\n")
        << QStringList{"head 1 /a%20b?x=1 1.1 [host=example|x-a=|x-b=1]", noBody, "end"};
    QTest::newRow("empty values everywhere")
        << QByteArray("GET / HTTP/1.1\r\nA:\r\nB:   \r\nC:\r\n\r\n")
        << QStringList{"head 1 / 1.1 [a=|b=|c=]", noBody, "end"};
    QTest::newRow("post with length")
        << QByteArray("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
        << QStringList{"head 3 /p 1.1 [content-length=5]", "body 68656c6c6f", "end"};
    // The body is the two chunks joined, 616263 and 6465. The chunk extension "x=y" and the
    // trailer "T: 1" leave no trace in the log, since the head is written before the body is read.
    QTest::newRow("chunked")
        << QByteArray("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n")
        << QStringList{"head 4 /c 1.1 [transfer-encoding=chunked]", "body 6162636465", "end"};
    // Three requests with nothing between them. The declared length of 1 ends the second body
    // after "z" (7a), so the "GET" that follows directly has to start a new request.
    QTest::newRow("pipelined")
        << QByteArray("GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nzGET /3 HTTP/1.0\r\n\r\n")
        << QStringList{"head 1 /1 1.1 []", noBody, "end", "head 3 /2 1.1 [content-length=1]", "body 7a", "end",
                       "head 1 /3 1.0 []", noBody, "end"};
    // An error keeps what was logged for earlier messages and ends the log, because run() returns
    // at that point.
    QTest::newRow("malformed after a good one")
        << QByteArray("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nNo colon here\r\n\r\n")
        << QStringList{"head 1 /1 1.1 []", noBody, "end", "error 400"};
    // Two lengths are refused even when they are equal, and before a head is reported: the log
    // holds the error alone.
    QTest::newRow("two lengths")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx")
        << QStringList{"error 400"};
    // A header line continued on the next line is refused instead of being joined, so the 5 is not
    // taken as the length.
    QTest::newRow("folded line")
        << QByteArray("POST /p HTTP/1.1\r\nHost: box\r\nContent-Length:\r\n 5\r\n\r\nhello")
        << QStringList{"error 400"};
    QTest::newRow("folded with a tab after a good one")
        << QByteArray("GET /1 HTTP/1.1\r\nX-A: 1\r\n\r\nGET /2 HTTP/1.1\r\nX-A: 1\r\n\t2\r\n\r\n")
        << QStringList{"head 1 /1 1.1 [x-a=1]", noBody, "end", "error 400"};
    QTest::newRow("blank lines before the request")
        << QByteArray("\r\n\r\nGET /1 HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n") << QStringList{"error 400"};
    // The authority in the target replaces the value of the Host header, including its port; "box"
    // does not show up.
    QTest::newRow("absolute target: its authority is the host")
        << QByteArray("GET http://evil.example:81/x HTTP/1.1\r\nHost: box\r\n\r\n")
        << QStringList{"head 1 http://evil.example:81/x 1.1 [host=evil.example:81]", noBody, "end"};
}

// Every split into two pieces, and one byte at a time, reports exactly
// what the whole does.
void TestHttpRequest::parserSplitsAnywhere()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, expected);

    QCOMPARE(ParserRecorder().run({bytes}), expected);
    QCOMPARE(ParserRecorder().run(ParserRecorder::pieces(bytes, 1)), expected);
    // Runs from 1 to size - 1, so neither piece is empty.
    for (int split = 1; split < bytes.size(); ++split) {
        const QStringList got = ParserRecorder().run({bytes.left(split), bytes.mid(split)});
        if (got != expected)
            QFAIL(qPrintable(QStringLiteral("split at %1: %2").arg(split).arg(got.join(QLatin1String(" / ")))));
    }
    // Three pieces put a short middle piece across places where the parser changes state. Trying
    // every pair would grow with the square of the length, so the first cut moves by 3 and the
    // second by 2; second stays below the size, which keeps the last piece non-empty.
    for (int first = 1; first < bytes.size(); first += 3) {
        for (int second = first + 1; second < bytes.size(); second += 2) {
            const QStringList got = ParserRecorder().run(
                {bytes.left(first), bytes.mid(first, second - first), bytes.mid(second)});
            if (got != expected)
                QFAIL(qPrintable(QStringLiteral("splits at %1 and %2").arg(first).arg(second)));
        }
    }
}

// The same over a socket: the request goes out in two writes, with a
// flush and an event-loop turn between, for every offset.
void TestHttpRequest::socketSplitsAnywhere()
{
    const QByteArray body = "name=value&x=%20y";
    const QByteArray request = "POST /form/a%2Fb?q=1 HTTP/1.1\r\nHost: box:8080\r\nX-Empty:\r\nContent-Type: text/plain\r\n"
                               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    QCOMPARE(masked(exchange(server.port(), request)), kOk);
    QCOMPARE(seen.count(), 1);
    // The unsplit request is the reference against which the split ones are compared field by
    // field.
    const SeenRequest whole = seen.all().first();
    QCOMPARE(whole.body, body);
    QCOMPARE(whole.headers.value("x-empty"), QByteArray(""));
    // value() gives an empty array for a missing name too, so the comparison above would also pass
    // if the header had been dropped. This check tells the two cases apart.
    QVERIFY(whole.headers.contains("x-empty"));

    for (int split = 1; split < request.size(); ++split) {
        QTcpSocket socket;
        QVERIFY(connectTo(socket, server.port()));
        socket.write(request.left(split));
        socket.flush();
        QCoreApplication::processEvents();
        socket.write(request.mid(split));
        // Waits for the connection to close before the record is read, so the last entry belongs
        // to this split.
        const QByteArray response = readToClose(socket);
        if (masked(response) != kOk)
            QFAIL(qPrintable(QStringLiteral("split at %1: %2").arg(split).arg(QString::fromLatin1(response))));
        const SeenRequest part = seen.all().last();
        // One record from the unsplit request and one for each split so far: after split 1 the
        // count is 2. A request handled twice or not at all would show here.
        QCOMPARE(seen.count(), split + 1);
        QCOMPARE(part.method, whole.method);
        QCOMPARE(part.url, whole.url);
        QCOMPARE(part.path, whole.path);
        QCOMPARE(part.headers, whole.headers);
        QCOMPARE(part.body, whole.body);
    }
}

void TestHttpRequest::urlAndPath_data()
{
    // The url column keeps the target as sent, escapes and repeated slashes included, behind the
    // host. The path column holds the names between the slashes, decoded, without the query and
    // without empty names.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("path");

    QTest::newRow("host and target") << QByteArray("GET /a%20b?x=1 HTTP/1.1\r\nHost: box\r\n\r\n")
                                     << QString("http://box/a%20b?x=1") << QStringList{"a b"};
    QTest::newRow("host with port") << QByteArray("GET /s/f.txt HTTP/1.1\r\nHost: box:8080\r\n\r\n")
                                    << QString("http://box:8080/s/f.txt") << QStringList{"s", "f.txt"};
    // Without a Host header there is no scheme or host to put in front, and the URL stays
    // relative.
    QTest::newRow("no host") << QByteArray("GET /a%20b?x=1 HTTP/1.1\r\n\r\n") << QString("/a%20b?x=1")
                             << QStringList{"a b"};
    QTest::newRow("empty parts dropped") << QByteArray("GET //a///b/ HTTP/1.1\r\nHost: box\r\n\r\n")
                                         << QString("http://box//a///b/") << QStringList{"a", "b"};
    // The two escaped bytes are decoded together as UTF-8 and give one character.
    QTest::newRow("utf-8 name") << QByteArray("GET /%C3%A4/x HTTP/1.1\r\nHost: box\r\n\r\n")
                                << QString("http://box/%C3%A4/x") << QStringList{QString::fromUtf8("\xc3\xa4"), "x"};
    QTest::newRow("root") << QByteArray("GET / HTTP/1.1\r\nHost: box\r\n\r\n") << QString("http://box/")
                          << QStringList();
    QTest::newRow("ipv6 host") << QByteArray("GET /x HTTP/1.1\r\nHost: [::1]:81\r\n\r\n")
                               << QString("http://[::1]:81/x") << QStringList{"x"};
}

void TestHttpRequest::urlAndPath()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, url);
    QFETCH(QStringList, path);

    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    QCOMPARE(masked(exchange(server.port(), request)), kOk);
    QCOMPARE(seen.count(), 1);
    // FullyEncoded keeps the escapes in the text; the default form could show %20 as a space and
    // would not match the column.
    QCOMPARE(seen.all().first().url.toString(QUrl::FullyEncoded), url);
    QCOMPARE(seen.all().first().path, path);
}

void TestHttpRequest::headerNamesLowerCased()
{
    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    QCOMPARE(masked(exchange(server.port(), "GET / HTTP/1.1\r\nHOST: box\r\nX-Twice: 1\r\nx-twice: 2\r\n"
                                            "Cookie: VTR_CLIENT_ID=abc\r\n\r\n")),
             kOk);
    const THeaderHash headers = seen.all().first().headers;
    // Host, Cookie and two entries for the repeated name make 4; repeats are neither merged nor
    // overwritten.
    QCOMPARE(headers.size(), 4);
    QCOMPARE(headers.value("host"), QByteArray("box"));
    QByteArrayList twice = headers.values("x-twice");
    // The order among entries of the same name is not part of what is tested.
    std::sort(twice.begin(), twice.end());
    QCOMPARE(twice, QByteArrayList({"1", "2"}));
    // This lookup and the next ignore case, whereas value("host") above is exact and succeeds
    // because the stored name is already in lower case.
    QVERIFY(headers.contains("Cookie"));
    QCOMPARE(headers["COOKIE"], QByteArray("VTR_CLIENT_ID=abc"));
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        QCOMPARE(it.key(), it.key().toLower());
}

void TestHttpRequest::emptyHeaderValues_data()
{
    // An empty value must neither swallow the next line nor lose its own name. The expected lists
    // are written in sorted order because the test sorts what it got.
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArrayList>("expected");

    QTest::newRow("empty then one") << QByteArray("X-A:\r\nX-B: 1\r\n") << QByteArrayList{"x-a=", "x-b=1"};
    QTest::newRow("blanks only") << QByteArray("X-A:   \r\nX-B: 1\r\n") << QByteArrayList{"x-a=", "x-b=1"};
    QTest::newRow("two empty") << QByteArray("X-A:\r\nX-B:\r\nX-C: c\r\n")
                               << QByteArrayList{"x-a=", "x-b=", "x-c=c"};
    QTest::newRow("empty last") << QByteArray("X-A: a\r\nX-B:\r\n") << QByteArrayList{"x-a=a", "x-b="};
    QTest::newRow("empty same name") << QByteArray("X-A:\r\nX-A: 2\r\n") << QByteArrayList{"x-a=", "x-a=2"};
}

void TestHttpRequest::emptyHeaderValues()
{
    QFETCH(QByteArray, lines);
    QFETCH(QByteArrayList, expected);

    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    // The lines column ends with its own line end, so one more makes the blank line that closes
    // the head.
    QCOMPARE(masked(exchange(server.port(), "GET / HTTP/1.1\r\n" + lines + "\r\n")), kOk);
    QByteArrayList got;
    const THeaderHash headers = seen.all().first().headers;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        got.append(it.key() + '=' + it.value());
    std::sort(got.begin(), got.end());
    QCOMPARE(got, expected);
}

void TestHttpRequest::methods_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");

    // The position in this array is the method number the server must report, as in the
    // http_method enumeration of http_parser: DELETE is 0, GET is 1. Inserting or moving a name
    // shifts the expected numbers after it.
    const char *names[] = {"DELETE", "GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "TRACE", "COPY",
                           "LOCK", "MKCOL", "MOVE", "PROPFIND", "PROPPATCH", "SEARCH", "UNLOCK", "BIND",
                           "REBIND", "UNBIND", "ACL", "REPORT", "MKACTIVITY", "CHECKOUT", "MERGE", "M-SEARCH",
                           "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE", "MKCALENDAR", "LINK",
                           "UNLINK", "SOURCE"};
    // Keeps the literal 34 in the loop below in step with the array; a longer or shorter list
    // fails here instead of being cut or read past its end.
    QCOMPARE(int(sizeof(names) / sizeof(names[0])), 34);
    for (int i = 0; i < 34; ++i) {
        // As a QByteArray the name is compared by content on the next line; two plain char
        // pointers would be compared by address.
        const QByteArray name = names[i];
        // CONNECT takes a host and port as its target instead of a path.
        const QByteArray target = name == "CONNECT" ? QByteArray("box:443") : QByteArray("/m");
        QTest::newRow(names[i]) << name + ' ' + target + " HTTP/1.1\r\nHost: box\r\n\r\n" << i << QString(name);
    }
}

void TestHttpRequest::methods()
{
    QFETCH(QByteArray, request);
    QFETCH(int, number);
    QFETCH(QString, name);

    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    // The answer is not compared, since it does not have the same form for each method: one to
    // HEAD, for example, carries no body.
    exchange(server.port(), request);
    QCOMPARE(seen.count(), 1);
    QCOMPARE(seen.all().first().method, number);
    QCOMPARE(seen.all().first().methodString, name);
    // Ties the list to the library as well, so the names above cannot drift from its numbering
    // unnoticed.
    QCOMPARE(QString::fromLatin1(http_method_str(static_cast<http_method>(number))), name);
}

void TestHttpRequest::bodyTakeOver_data()
{
    QTest::addColumn<TakeOver>("mode");
    QTest::addColumn<bool>("isChunked");
    QTest::addColumn<int>("size");

    const struct
    {
        const char *name;
        TakeOver mode;
    } modes[] = {{"collect", Collect}, {"at head", AtHead}, {"later", Later}, {"at end", AtEnd},
                 {"read and stop", ReadAndStop}};
    for (const auto &mode : modes) {
        for (bool isChunked : {false, true}) {
            // 4095, 4096 and 4097 lie around the read size of 4096 bytes, where a body ends just
            // before, at or just after a read. Size 1 is the smallest body and 300000 takes many
            // reads. With five modes and two framings this makes 50 rows.
            for (int size : {1, 4095, 4096, 4097, 300000}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3")
                                             .arg(mode.name, isChunked ? "chunked" : "length")
                                             .arg(size)))
                    << mode.mode << isChunked << size;
            }
        }
    }
}

// However and whenever the body is taken over, every byte reaches the
// consumer once and in order.
void TestHttpRequest::bodyTakeOver()
{
    QFETCH(TakeOver, mode);
    QFETCH(bool, isChunked);
    QFETCH(int, size);

    struct Sink
    {
        std::mutex mutex;
        QByteArray bytes;
        int pieces = 0;
        void add(const QByteArray &piece)
        {
            std::lock_guard<std::mutex> locker(mutex);
            bytes += piece;
            ++pieces;
        }
    };
    // Shared ownership lets the lambdas hold copies that keep the sink alive for as long as a
    // signal may still call them.
    auto sink = std::make_shared<Sink>();
    TestServer server([mode, sink](QHttpRequest *request, QHttpResponse *response) {
        auto takeOver = [request, sink] {
            // Connecting and fetching what is already held happen in one call, without a return to
            // the event loop between them. Bytes that arrived earlier come from
            // getCollectedData(), later ones through the signal, so there is neither a gap nor an
            // overlap. The lambda holds its own copies of the request pointer and the sink, as it
            // may run after the handler has returned.
            QObject::connect(request, &QHttpRequest::data, request, [sink](QByteArray piece) { sink->add(piece); });
            const QByteArray held = request->getCollectedData();
            if (!held.isEmpty())
                sink->add(held);
        };
        if (mode == AtHead)
            takeOver();
        else if (mode == Later)
            QMetaObject::invokeMethod(request, takeOver, Qt::QueuedConnection);
        QObject::connect(request, &QHttpRequest::end, request, [mode, request, response, sink, takeOver] {
            if (mode == Collect)
                sink->add(request->collectedData());
            else if (mode == AtEnd)
                takeOver();
            else if (mode == ReadAndStop) {
                // The data has to be read before collecting is stopped, as nothing may be left
                // afterwards. If something is, the extra text added to the sink makes the size
                // comparison at the end fail.
                sink->add(request->collectedData());
                request->stopCollectData();
                if (!request->collectedData().isEmpty())
                    sink->add("collected data left behind");
            }
            response->setStatusCode(200);
            response->addHeader("Content-Length", "2");
            response->end("ok");
        });
    });

    const QByteArray body = pattern(size);
    QByteArray request = "PUT /up HTTP/1.1\r\nHost: box\r\n";
    if (isChunked)
        request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 1000);
    else
        request += "Content-Length: " + QByteArray::number(size) + "\r\n\r\n" + body;

    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    // In pieces of varied size, so reads end at different places.
    for (int i = 0, step = 1; i < request.size(); i += step, step = step * 3 % 7919 + 1) {
        socket.write(request.mid(i, step));
        socket.flush();
        if (step % 5 == 0)
            QCoreApplication::processEvents();
    }
    QCOMPARE(masked(readToClose(socket)), kOk);
    // The sink was filled on a connection thread, so the test takes the same lock to read it.
    std::lock_guard<std::mutex> locker(sink->mutex);
    // Sizes are compared first because a wrong count says more than two differing hashes; the
    // hashes then cover content and order without printing a large body.
    QCOMPARE(sink->bytes.size(), body.size());
    QCOMPARE(QCryptographicHash::hash(sink->bytes, QCryptographicHash::Sha256),
             QCryptographicHash::hash(body, QCryptographicHash::Sha256));
}

void TestHttpRequest::collectedBodyIsBounded_data()
{
    QTest::addColumn<bool>("isChunked");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");

    // The bound itself is still accepted; one byte more is refused. A chunked body announces no
    // total, so its excess shows only as chunks arrive, and 70000 bytes past the bound is more
    // than one chunk of 65536.
    QTest::newRow("length at the bound") << false << kBound << true;
    QTest::newRow("length past the bound") << false << kBound + 1 << false;
    QTest::newRow("chunked past the bound") << true << kBound + 70000 << false;
}

void TestHttpRequest::collectedBodyIsBounded()
{
    QFETCH(bool, isChunked);
    QFETCH(int, size);
    QFETCH(bool, accepted);

    // Stays at -1 if the end is not signalled, which differs from an empty body collected as 0.
    std::atomic<int> collected{-1};
    std::atomic<int> ended{0};
    TestServer server([&](QHttpRequest *request, QHttpResponse *response) {
        // The two pointers are copied because they are parameters of the handler, which has
        // returned by the time the end is signalled. The counters can be captured by reference, as
        // they outlive the server.
        QObject::connect(request, &QHttpRequest::end, request, [&, request, response] {
            ++ended;
            collected = request->collectedData().size();
            response->setStatusCode(200);
            response->addHeader("Content-Length", "2");
            response->end("ok");
        });
    });
    const QByteArray body(size, 'b');
    QByteArray request = "POST /big HTTP/1.1\r\nHost: box\r\n";
    request += isChunked ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 65536)
                         : "Content-Length: " + QByteArray::number(size) + "\r\n\r\n" + body;
    bool closed = false;
    const QByteArray response = exchange(server.port(), request, &closed);
    QVERIFY(closed);
    if (accepted) {
        QCOMPARE(masked(response), kOk);
        QCOMPARE(collected.load(), size);
    } else {
        QCOMPARE(masked(response),
                 QByteArray("HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n"
                            "Date: *\r\n\r\n"));
        // The refused request gets its 413 without an end signal, so a handler that waits for the
        // end does not act on a partial body.
        QCOMPARE(ended.load(), 0);
    }
}

void TestHttpRequest::streamedBodyIsNotBounded()
{
    // Larger than what may be collected, to show that the bound applies to held data and not to a
    // body that is consumed as it arrives.
    const int size = kBound + 4 * 1024 * 1024 + 3;
    std::atomic<qint64> streamed{0};
    std::atomic<int> largest{0};
    TestServer server([&streamed, &largest](QHttpRequest *request, QHttpResponse *response) {
        QObject::connect(request, &QHttpRequest::data, request, [&streamed, &largest](QByteArray piece) {
            streamed += piece.size();
            if (piece.size() > largest)
                largest = piece.size();
        });
        // Fetches what came with the head and takes the body over, as in bodyTakeOver(). Both this
        // and the signal add to the total, so the count covers the body wherever a read happened
        // to end.
        streamed += request->getCollectedData().size();
        QObject::connect(request, &QHttpRequest::end, request, [&streamed, response] {
            // The total goes back as the answer's body, so the client side can compare it with the
            // size sent. Content-Length is the number of digits: a count of 1234567 would give 7.
            const QByteArray count = QByteArray::number(streamed.load());
            response->setStatusCode(200);
            response->addHeader("Content-Length", QByteArray::number(count.size()));
            response->end(count);
        });
    });
    const QByteArray request = "PUT /big HTTP/1.1\r\nHost: box\r\nContent-Length: " + QByteArray::number(size)
        + "\r\n\r\n" + QByteArray(size, 's');
    const QList<ParsedResponse> responses = parseResponses(exchange(server.port(), request));
    QCOMPARE(responses.size(), 1);
    QCOMPARE(responses.first().statusLine, QByteArray("HTTP/1.1 200 OK\r\n"));
    QCOMPARE(responses.first().body, QByteArray::number(size));
    // The parser is given at most one read of 4096 bytes at a time.
    QVERIFY(largest > 0);
    QVERIFY(largest <= 4096);
}

void TestHttpRequest::smuggling_data()
{
    // Each row gives the body two lengths or two framings. Equal lengths are refused like
    // differing ones, and the order and case of the names make no difference.
    QTest::addColumn<QByteArray>("head");

    QTest::newRow("two equal lengths") << QByteArray("Content-Length: 3\r\nContent-Length: 3\r\n");
    QTest::newRow("two lengths") << QByteArray("Content-Length: 3\r\nContent-Length: 5\r\n");
    QTest::newRow("two lengths, any case") << QByteArray("content-length: 3\r\nCONTENT-LENGTH: 3\r\n");
    QTest::newRow("length and chunked") << QByteArray("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n");
    QTest::newRow("chunked and length") << QByteArray("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n");
    QTest::newRow("length and other coding") << QByteArray("Content-Length: 3\r\nTransfer-Encoding: gzip\r\n");
}

void TestHttpRequest::smuggling()
{
    QFETCH(QByteArray, head);

    std::atomic<int> handled{0};
    TestServer server([&handled](QHttpRequest *, QHttpResponse *response) {
        ++handled;
        response->setStatusCode(200);
        response->end();
    });
    ThreadWatch threads(server.server());
    bool closed = false;
    // What follows the head can be read in two ways. As chunks it is "abc" and an end, followed by
    // a second request; with a length of 3 the body would be "3" and its line end, and "abc" would
    // begin the next request. The server must settle on neither and close.
    const QByteArray response = exchange(server.port(), "POST / HTTP/1.1\r\nHost: box\r\n" + head
                                                            + "\r\n3\r\nabc\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
                                         &closed);
    QVERIFY(closed);
    QCOMPARE(masked(response), kBadRequest);
    // Zero covers both requests: the ambiguous one and the one sent behind it.
    QCOMPARE(handled.load(), 0);
    // The thread ends some time after the socket closes, so the condition is polled instead of
    // being checked once.
    QTRY_VERIFY(threads.allEnded());
}

void TestHttpRequest::parserRejects_data()
{
    QTest::addColumn<QByteArray>("request");
    // True where the error lies in the request line or headers, false where the head is good and
    // the chunked body breaks. It decides whether the handler is expected to run.
    QTest::addColumn<bool>("badHead");

    QTest::newRow("no request line") << QByteArray("GARBAGE\r\n\r\n") << true;
    QTest::newRow("binary") << QByteArray("\x01\x02\x03\x04\r\n\r\n", 8) << true;
    QTest::newRow("bad version") << QByteArray("GET / HTTP/x.y\r\n\r\n") << true;
    QTest::newRow("space in target") << QByteArray("GET /a b c HTTP/1.1\r\n\r\n") << true;
    QTest::newRow("no colon") << QByteArray("GET / HTTP/1.1\r\nNo colon\r\n\r\n") << true;
    QTest::newRow("space before colon") << QByteArray("GET / HTTP/1.1\r\nX-A : 1\r\n\r\n") << true;
    QTest::newRow("space before name") << QByteArray("GET / HTTP/1.1\r\n X-A: 1\r\n\r\n") << true;
    QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n") << true;
    // The explicit length is needed because a conversion from a plain literal would stop at the
    // NUL and drop the rest of the request.
    QTest::newRow("nul in target") << QByteArray("GET /a\0b HTTP/1.1\r\n\r\n", 22) << true;
    QTest::newRow("unknown method") << QByteArray("FETCH / HTTP/1.1\r\n\r\n") << true;
    // "zz" is not a hexadecimal size, but the head before it is complete, so the handler has
    // already been called when the error appears.
    QTest::newRow("bad chunk size") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                                    << false;
    // The chunk announces one byte, "a"; where its line end should follow stands "b".
    QTest::newRow("bad chunk end") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n")
                                   << false;
}

// Answered 400 and closed, and the thread ends. A bad head never reaches
// the handler; a bad body leaves its request without end().
void TestHttpRequest::parserRejects()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, badHead);

    std::atomic<int> handled{0};
    std::atomic<int> ended{0};
    TestServer server([&](QHttpRequest *request, QHttpResponse *response) {
        ++handled;
        QObject::connect(request, &QHttpRequest::end, request, [&ended, response] {
            ++ended;
            response->setStatusCode(200);
            response->end();
        });
    });
    ThreadWatch threads(server.server());
    bool closed = false;
    const QByteArray response = exchange(server.port(), request, &closed);
    QVERIFY(closed);
    QCOMPARE(masked(response), kBadRequest);
    // The handler is called when the head is complete, before the body is read. That is why a
    // broken body still counts one call, although its end is not signalled.
    QCOMPARE(handled.load(), badHead ? 0 : 1);
    QCOMPARE(ended.load(), 0);
    // Makes the next check meaningful: without a recorded connection allEnded() would be true at
    // once.
    QCOMPARE(threads.started(), 1);
    QTRY_VERIFY(threads.allEnded());
}

// A refused request never reaches the handler.
void TestHttpRequest::answeredOrRefused(const QByteArray &request, const QByteArray &expected)
{
    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    const QByteArray response = masked(exchange(server.port(), request));
    QCOMPARE(response, expected);
    // The expected answer also says how often the handler must have run: once for kOk, not at all
    // for a refusal.
    QCOMPARE(seen.count(), expected == kOk ? 1 : 0);
}

void TestHttpRequest::headIsBounded_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray start = "GET / HTTP/1.1\r\nHost: box\r\n";
    const int room = 64 * 1024 - start.size() - 2;
    // One header line filling the head to its last byte, and one byte more.
    QTest::newRow("head at the bound") << start + "X: " + QByteArray(room - 5, 'v') + "\r\n\r\n" << kOk;
    QTest::newRow("head past the bound") << start + "X: " + QByteArray(room - 4, 'v') + "\r\n\r\n" << kBadRequest;
    QByteArray many = start;
    // H0 to H254 are 255 headers; with Host from the start they make 256, and the extra Hx is
    // number 257.
    for (int i = 0; i < 255; ++i)
        many += "H" + QByteArray::number(i) + ": v\r\n";
    QTest::newRow("256 headers") << many + "\r\n" << kOk;
    QTest::newRow("257 headers") << many + "Hx: v\r\n\r\n" << kBadRequest;

    // Targets: 8 KiB and one byte more, 64 names and one more (encoded
    // slashes count once decoded), before anything walks them.
    const auto get = [](const QByteArray &target) { return "GET " + target + " HTTP/1.1\r\nHost: box\r\n\r\n"; };
    // The slash counts towards the target: 1 + 8191 = 8192 bytes.
    QTest::newRow("target of 8 KiB") << get("/" + QByteArray(8191, 'a')) << kOk;
    QTest::newRow("target of 8 KiB and one byte") << get("/" + QByteArray(8192, 'a')) << kTooLong;
    // This target is longer than the bound for the whole head as well, and the answer must still
    // be the one for a long target, not the general 400.
    QTest::newRow("long target") << "GET /" + QByteArray(70000, 'a') + " HTTP/1.1\r\n\r\n" << kTooLong;
    QTest::newRow("64 names") << get(QByteArray("/n").repeated(64)) << kOk;
    // 130 bytes, far below 8 KiB, so the number of names alone causes the refusal.
    QTest::newRow("65 names") << get(QByteArray("/n").repeated(65)) << kTooLong;
    // One plain name and 64 behind encoded slashes make 65 after decoding, though the raw target
    // has a single slash.
    QTest::newRow("65 names, encoded") << get("/n" + QByteArray("%2Fn").repeated(64)) << kTooLong;
    QTest::newRow("16000 names") << get(QByteArray("/n").repeated(16000)) << kTooLong;
    // The 500 further slashes add no names, so the count stays at 64, and 628 bytes are within the
    // length limit.
    QTest::newRow("empty names do not count") << get(QByteArray("/n").repeated(64) + QByteArray("/").repeated(500))
                                              << kOk;
}

void TestHttpRequest::headIsBounded()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    answeredOrRefused(request, expected);
}

void TestHttpRequest::bodilessMethodsRefuseBodies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    // 1024 * 1024 bytes, matching the 1048576 written in the first row's Content-Length, so the
    // framing itself is valid and the method is the reason for refusal.
    const QByteArray big = QByteArray(1024 * 1024, 'b');
    QTest::newRow("GET with a length") << "GET / HTTP/1.1\r\nHost: box\r\nContent-Length: 1048576\r\n\r\n" + big
                                       << kBadRequest;
    QTest::newRow("HEAD with a length") << QByteArray("HEAD / HTTP/1.1\r\nHost: box\r\nContent-Length: 5\r\n\r\nhello")
                                        << kBadRequest;
    QTest::newRow("OPTIONS chunked") << QByteArray("OPTIONS / HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                   "5\r\nhello\r\n0\r\n\r\n")
                                     << kBadRequest;
    // A declared length of 0 means there is no body, so the header alone is no reason to refuse.
    QTest::newRow("GET with length 0") << QByteArray("GET / HTTP/1.1\r\nHost: box\r\nContent-Length: 0\r\n\r\n") << kOk;
    QTest::newRow("POST with a body") << QByteArray("POST / HTTP/1.1\r\nHost: box\r\nContent-Length: 5\r\n\r\nhello")
                                      << kOk;
}

// Nothing of such a body is held.
void TestHttpRequest::bodilessMethodsRefuseBodies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    answeredOrRefused(request, expected);
}

void TestHttpRequest::hostHeader_data()
{
    // Each value holds whole header lines with their line ends, so a row can send several Host
    // lines or a folded one. A value has to be a plain host with an optional port: user names,
    // paths and queries are refused.
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("one") << QByteArray("Host: box\r\n") << true;
    QTest::newRow("two") << QByteArray("Host: box\r\nHost: other\r\n") << false;
    QTest::newRow("path in host") << QByteArray("Host: box/src/..\r\n") << false;
    QTest::newRow("user in host") << QByteArray("Host: me@box\r\n") << false;
    QTest::newRow("query in host") << QByteArray("Host: box?x\r\n") << false;
    // An empty value is accepted, unlike a malformed one.
    QTest::newRow("empty host") << QByteArray("Host:\r\n") << true;
    QTest::newRow("IPv6 address") << QByteArray("Host: [fe80::1]:8080\r\n") << true;
    QTest::newRow("raw IPv6 zone") << QByteArray("Host: [fe80::1%eth0]:8080\r\n") << false;
    // Brackets are for IPv6 addresses; a name inside them is refused, as are brackets after a name
    // in the next row.
    QTest::newRow("bracketed name") << QByteArray("Host: [evil.example]\r\n") << false;
    QTest::newRow("bracket inside") << QByteArray("Host: box[::1]\r\n") << false;
    QTest::newRow("folded host") << QByteArray("Host: box\r\n .evil.example\r\n") << false;
}

void TestHttpRequest::hostHeader()
{
    QFETCH(QByteArray, hosts);
    QFETCH(bool, accepted);

    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    // A refusal is the general 400, and the count below confirms that the handler did not see the
    // request.
    QCOMPARE(masked(exchange(server.port(), "GET /x HTTP/1.1\r\n" + hosts + "\r\n")), accepted ? kOk : kBadRequest);
    QCOMPARE(seen.count(), accepted ? 1 : 0);
}

// Provides main() with a QCoreApplication, which the sockets and queued calls need, and without a
// GUI. The class with Q_OBJECT is defined in this source file, so the moc output is included after
// it.
QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
