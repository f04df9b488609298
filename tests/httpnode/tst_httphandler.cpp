/*
 * Sends raw HTTP requests to a locally started server and compares what HttpHandler answers, byte
 * for byte where the whole reply matters. Except in dispatch and requestGoneBeforeWork, a lambda
 * in HandlerSetup calls the handler directly, so a reply writer, a session call or the timer can
 * be tried alone. The usual path is drive(): it starts a server on the test's HandlerTree, sends
 * the request, collects the bytes and waits for a promise that the lambda fulfils after its
 * action. The servers hold a raw pointer to the tree, so the tree has to outlive them.
 */
#include "handlertestsupport.h"

#include <functional>
#include <future>

namespace {

typedef std::function<void(HttpHandler *)> Action;

// One row of the writer table: an action to run on the handler, with the exact bytes a client must
// then receive. Header order and spelling count, because the comparison is on the whole text.
struct WriterCase
{
    // Doubles as the QtTest row name, so it has to be unique enough to find a failing case.
    const char *name;
    Action action;
    // The whole reply, Date made "*".
    QByteArray expected;
    // JSON replies leave the response open; every other one ends it.
    bool staysOpen;
};

// Both heads stop in the middle of the Content-Length line, so the caller has to append the number
// and the line end itself.
const QByteArray kTextHead = "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Length: ";
const QByteArray kJsonHead = "Content-Type: text/json; charset=\"utf-8\"\r\nContent-Length: ";
// Ends with the blank line that closes the headers, so a body follows it directly and nothing may
// be inserted after it.
const QByteArray kTail = "Server: Vantrel Server Node (2.0)\r\nConnection: close\r\nDate: *\r\n\r\n";

// Content-Length is computed from the body given here, which must therefore include the line feed
// the handler appends: "plain\n" gives 6, though the handler was passed five characters. Lines in
// leading go before Content-Type and need their own line ends.
QByteArray textReply(const QByteArray &status, const QByteArray &body, const QByteArray &leading = QByteArray())
{
    return "HTTP/1.1 " + status + "\r\n" + leading + kTextHead + QByteArray::number(body.size()) + "\r\n" + kTail + body;
}

// The status is fixed at 200 because the JSON error writers also answer 200 and report the failure
// in the body. The success body is 27 characters plus the line feed, so its Content-Length is 28.
QByteArray jsonReply(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\n" + kJsonHead + QByteArray::number(body.size())
           + "\r\nAccess-Control-Allow-Origin: *\r\n" + kTail + body;
}

// Written out whole because it shares neither the content type nor the header order of the other
// replies. The two DAV lines must stay separate lines. Both the direct handleOptions() call and a
// real OPTIONS request are held to this text.
const QByteArray kOptionsReply =
    "HTTP/1.1 200 OK\r\n"
    "Server: Vantrel Server Node (2.0)\r\n"
    "DAV: 1,2\r\n"
    "DAV: <http://apache.org/dav/propset/fs/1>\r\n"
    "MS-Author-Via: DAV\r\n"
    "Content-Length: 0\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Expose-Headers: Content-Length,Content-Range\r\n"
    "Access-Control-Allow-Methods: OPTIONS,GET,HEAD,POST,PROPFIND,PROPPATCH,LOCK,UNLOCK\r\n"
    "Access-Control-Allow-Headers: Access-Control-Allow-Headers,Origin,Accept,X-Requested-With,Content-Type,"
    "Access-Control-Request-Method,Access-Control-Request-Headers,Authorization,If-Modified-Since,Range\r\n"
    "Allow: OPTIONS,GET,HEAD,POST,PROPFIND,PROPPATCH,LOCK,UNLOCK\r\n"
    "Connection: close\r\nDate: *\r\n\r\n";

// The function-local static is built once, on first use, and lives until the program ends, so the
// references and row names taken from it stay valid across the data function and the test.
const QList<WriterCase> &writerCases()
{
    // A text body is the status line's wording, then "\r\n" and the message if there is one, then
    // a line feed. The redirect row shows two forms of one URL: Location keeps %20 and %C3%BC,
    // while the HTML body has a space and the two raw UTF-8 bytes, which count as two in
    // Content-Length. The 204 and 304 rows have neither Content-Type nor Content-Length.
    static const QList<WriterCase> cases = {
        {"endReply", [](HttpHandler *h) { h->endReply("plain", 200); }, textReply("200 OK", "plain\n"), false},
        {"endHtmlReply", [](HttpHandler *h) { h->endHtmlReply("<b>x</b>", 200); },
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Length: 9\r\n"
             "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n" + kTail
             + "<b>x</b>\n",
         false},
        {"bad request", [](HttpHandler *h) { h->replyBadRequest(); }, textReply("400 Bad Request", "400 Bad Request\n"),
         false},
        {"bad request with message", [](HttpHandler *h) { h->replyBadRequest(QStringLiteral("no name")); },
         textReply("400 Bad Request", "400 Bad Request\r\nno name\n"), false},
        {"forbidden", [](HttpHandler *h) { h->replyForbidden(); }, textReply("403 Forbidden", "403 Forbidden\n"),
         false},
        {"not found", [](HttpHandler *h) { h->replyNotFound(); }, textReply("404 Not Found", "404 Not found\n"),
         false},
        {"too large", [](HttpHandler *h) { h->replyRequestEntityTooLarge(QStringLiteral("limit")); },
         textReply("413 Request Entity Too Large", "413 Request Entity Too Large\r\nlimit\n"), false},
        {"server error", [](HttpHandler *h) { h->replyInternalServerError(); },
         textReply("500 Internal Server Error", "500 Server made a boo-boo :(\n"), false},
        {"server error with message", [](HttpHandler *h) { h->replyInternalServerError(QStringLiteral("Request timeout")); },
         textReply("500 Internal Server Error", "500 Server made a boo-boo :(\r\nRequest timeout\n"), false},
        {"not implemented", [](HttpHandler *h) { h->replyNotImplemented(); },
         textReply("501 Not Implemented", "501 Not Implemented\n"), false},
        {"see other", [](HttpHandler *h) { h->replySeeOther(QUrl(QStringLiteral("http://box/a%20b?x=%C3%BC"))); },
         textReply("303 See Other",
                   "303 See Other\r\nThe document has been moved <a href=\"http://box/a b?x=\xc3\xbc\">here</a>.\n",
                   "Location: http://box/a%20b?x=%C3%BC\r\n"),
         false},
        {"no content", [](HttpHandler *h) { h->replyNoContent(); },
         "HTTP/1.1 204 No Content\r\n" + kTail, false},
        {"not modified", [](HttpHandler *h) { h->replyNotModified(QStringLiteral("\"e1\""), QStringLiteral("Mon, 01 Jan 2024 10:00:00 GMT")); },
         "HTTP/1.1 304 Not Modified\r\nETag: \"e1\"\r\nLast-Modified: Mon, 01 Jan 2024 10:00:00 GMT\r\n" + kTail,
         false},
        {"options", [](HttpHandler *h) { h->handleOptions(); }, kOptionsReply, false},
        {"json success", [](HttpHandler *h) { h->replyJsonSuccess(); }, jsonReply("{\"result\":{\"success\":true}}\n"),
         false},
        {"json error", [](HttpHandler *h) { h->replyJsonError(QStringLiteral("x")); },
         jsonReply("{\"error\":{\"message\":\"x\"},\"result\":{\"success\":false}}\n"), false},
        {"json bad request", [](HttpHandler *h) { h->replyJsonBadRequest(QStringLiteral("name")); },
         jsonReply("{\"error\":{\"message\":\"Bad request [name]\"},\"result\":{\"success\":false}}\n"), false},
        {"json server error", [](HttpHandler *h) { h->replyJsonInternalServerError(QStringLiteral("disk")); },
         jsonReply("{\"error\":{\"message\":\"Server made a boo-boo :( [disk]\"},\"result\":{\"success\":false}}\n"),
         false},
        {"json not found", [](HttpHandler *h) { h->replyJsonNotFound(); },
         jsonReply("{\"error\":{\"message\":\"Not found\"},\"result\":{\"success\":false}}\n"), false},
        {"json basic", [](HttpHandler *h) { h->replyJsonBasic(0); }, jsonReply("{\"error\":0}\n"), false},
        // A second reply for the same request is dropped.
        {"second reply after text", [](HttpHandler *h) { h->replyForbidden(); h->replyJsonSuccess(); },
         textReply("403 Forbidden", "403 Forbidden\n"), false},
        {"second reply after json", [](HttpHandler *h) { h->replyJsonSuccess(); h->replyInternalServerError(QStringLiteral("late")); },
         jsonReply("{\"result\":{\"success\":true}}\n"), false},
    };
    return cases;
}

// What the server thread saw after the action, handed to the test.
struct DriveResult
{
    // Stays false when drive() was not asked for a result, because the probing write is then
    // skipped.
    bool stillOpen = false;
    // The start value lies outside the depths the tests expect (0, 1 and 2), so a result that was
    // never filled in cannot pass for a real one.
    int depth = -1;
};

} // namespace

// QtTest pairs each test with the slot of the same name ending in _data and runs init() and
// cleanup() around each row. The data slots run before init(), when there is no tree, so rows
// can't hold the session cookie; the tests add it themselves.
class TestHttpHandler : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replyWriters_data();
    void replyWriters();
    void dispatch_data();
    void dispatch();
    void jsonNeverAllowsCredentialsWithAnyOrigin();
    void endSession_data();
    void endSession();
    void depthHeader_data();
    void depthHeader();
    void timeoutWithoutReply();
    void timeoutAfterJsonReplyAddsNothing();
    void requestGoneBeforeWork();

private:
    // Drives one handler with the action and returns the reply bytes.
    QByteArray drive(const QByteArray &requestText, Action action, DriveResult *result = nullptr,
                     int opTimeout = HttpHandler::kOpTimeout);

    std::unique_ptr<HandlerTree> m_tree;
};

// A new tree for each row keeps one row's changes, such as an ended session or an overwritten
// data.bin, from reaching the next.
void TestHttpHandler::init()
{
    m_tree = std::make_unique<HandlerTree>();
}

void TestHttpHandler::cleanup()
{
    m_tree.reset();
}

QByteArray TestHttpHandler::drive(const QByteArray &requestText, Action action, DriveResult *result, int opTimeout)
{
    // The promise is shared because std::function needs a copyable lambda and a promise can only
    // be moved. It also keeps the promise alive if the lambda runs after this function has given
    // up waiting.
    auto seen = std::make_shared<std::promise<DriveResult>>();
    std::future<DriveResult> answer = seen->get_future();
    HandlerSetup setup;
    setup.opTimeout = opTimeout;
    // Without a result there is no probing write. timeoutWithoutReply depends on that: the probe
    // would send a head before the timeout could answer with its 500.
    const bool probe = result != nullptr;
    setup.drive = [action, seen, probe](HttpHandler *handler, QHttpRequest *, QHttpResponse *response) {
        // The action comes first, so the values read below describe the handler after its reply.
        // The promise can be set once only, so one call of drive() must lead to one run of this
        // lambda.
        action(handler);
        DriveResult after;
        // An empty write is refused once the response has ended (and would
        // send the head of a response that has none yet).
        after.stillOpen = probe && response->write(QByteArray());
        after.depth = handler->depth();
        seen->set_value(after);
    };
    const auto server = handlerServer(m_tree.get(), setup);
    // The failure texts returned here and below can't match an expected reply, so the caller's
    // comparison fails and shows the reason.
    if (!server->isListening())
        return "<not listening>";
    const QByteArray bytes = request(server->port(), requestText);
    // The reply can reach the client before the lambda has finished, so the bytes alone don't
    // prove that the result is ready. The limit keeps a request that never got to the handler from
    // hanging the test.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return "<handler did not run>";
    if (result)
        *result = answer.get();
    return bytes;
}

void TestHttpHandler::replyWriters_data()
{
    // The row carries an index instead of the case itself, which spares registering WriterCase as
    // a Qt meta type.
    QTest::addColumn<int>("index");
    for (int i = 0; i < writerCases().size(); ++i)
        QTest::newRow(writerCases().at(i).name) << i;
}

void TestHttpHandler::replyWriters()
{
    QFETCH(int, index);
    const WriterCase &writer = writerCases().at(index);
    DriveResult result;
    // The session cookie is needed to get past the gate, since /x is no public name.
    const QByteArray bytes = drive(getRequest("/x", m_tree->cookie()), writer.action, &result);
    bool ok = false;
    QCOMPARE(maskDates(bytes, &ok), writer.expected);
    QVERIFY(ok);
    QCOMPARE(result.stillOpen, writer.staysOpen);
}

void TestHttpHandler::dispatch_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray notImplemented = textReply("501 Not Implemented", "501 Not Implemented\n");
    // These methods must end in the same 501 whatever the target, here a file that exists.
    for (const char *method : {"DELETE", "PROPFIND", "TRACE", "PATCH", "MKCOL"})
        QTest::newRow(method) << QByteArray(method) << notImplemented;
    // An empty POST body is an empty JSON request, which names no action.
    QTest::newRow("POST") << QByteArray("POST") << textReply("400 Bad Request", "400 Bad Request\r\nWrong request\n");
    // An empty upload is still an upload: it answers 201 even though data.bin is already there.
    QTest::newRow("PUT") << QByteArray("PUT")
                         << "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n" + kTail;
    QTest::newRow("OPTIONS") << QByteArray("OPTIONS") << kOptionsReply;
}

void TestHttpHandler::dispatch()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, expected);

    // A default HandlerSetup has no drive lambda, so the handler picks the answer from the request
    // method.
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());
    // This holds a header line, not a body. POST and PUT announce a length of zero so that the
    // server has no body to wait for.
    const QByteArray body = method == "POST" || method == "PUT" ? QByteArray("Content-Length: 0\r\n") : QByteArray();
    bool closed = false;
    const QByteArray bytes = exchange(server->port(), getRequest("/files/data.bin", m_tree->cookie() + body, method), &closed);
    bool ok = false;
    QCOMPARE(maskDates(bytes, &ok), expected);
    QVERIFY(ok);
    QVERIFY(closed);
}

void TestHttpHandler::jsonNeverAllowsCredentialsWithAnyOrigin()
{
    // Something earlier on the request's way allowed credentials.
    HandlerSetup setup;
    // Added in lower case on purpose of the match: header names ignore case in HTTP, so a removal
    // that looked only for the usual spelling would leave this one in. Browsers refuse credentials
    // together with an origin of "*".
    setup.prepare = [](HttpHandler *, QHttpRequest *, QHttpResponse *response) {
        response->addHeader("access-control-allow-credentials", "true");
    };
    setup.drive = [](HttpHandler *handler, QHttpRequest *, QHttpResponse *) { handler->replyJsonSuccess(); };
    const auto server = handlerServer(m_tree.get(), setup);
    const Reply reply = splitReply(request(server->port(), getRequest("/x", m_tree->cookie())));
    QCOMPARE(reply.parsed.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QCOMPARE(reply.parsed.headerCount("Access-Control-Allow-Credentials"), 0);
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"success\":true}}\n"));
}

void TestHttpHandler::endSession_data()
{
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("session") << true << QByteArray("/x");
    // The gate lets a reader in without a session only under a public name.
    QTest::newRow("no session") << false << QByteArray("/login");
}

void TestHttpHandler::endSession()
{
    QFETCH(bool, withSession);
    QFETCH(QByteArray, target);
    const QByteArray headers = withSession ? m_tree->cookie() : QByteArray();
    // endSession() has to come before the reply, because Set-Cookie is a header and can't be added
    // once the head is sent.
    const Reply reply = splitReply(drive(getRequest(target, headers), [](HttpHandler *handler) {
        handler->endSession();
        handler->replyJsonSuccess();
    }));
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"success\":true}}\n"));
    if (withSession) {
        // An expiry date in the past makes the browser drop the cookie. The server side is checked
        // as well: the session's Owner must be gone, not just the client's copy of the id.
        QCOMPARE(reply.parsed.header("Set-Cookie"),
                 QByteArray("VTR_CLIENT_ID=deleted; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT"));
        QVERIFY(m_tree->auth.getSessionVariable(m_tree->sessionId, QStringLiteral("Owner"), QString()).toString().isEmpty());
    } else {
        // A request without a cookie must neither send a deletion nor touch the session that
        // exists in the tree, whose owner is still there.
        QCOMPARE(reply.parsed.headerCount("Set-Cookie"), 0);
        QCOMPARE(m_tree->auth.getSessionVariable(m_tree->sessionId, QStringLiteral("Owner"), QString()).toString(),
                 QStringLiteral("alice"));
    }
}

void TestHttpHandler::depthHeader_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("depth");
    // A missing header counts as 0 and "infinity" as 2. The lower-case "depth" row checks that the
    // header name is matched without regard to case.
    QTest::newRow("none") << QByteArray() << 0;
    QTest::newRow("0") << QByteArray("Depth: 0\r\n") << 0;
    QTest::newRow("1") << QByteArray("depth: 1\r\n") << 1;
    QTest::newRow("infinity") << QByteArray("Depth: infinity\r\n") << 2;
}

void TestHttpHandler::depthHeader()
{
    QFETCH(QByteArray, header);
    QFETCH(int, depth);
    DriveResult result;
    drive(getRequest("/x", m_tree->cookie() + header), [](HttpHandler *handler) { handler->replyNoContent(); }, &result);
    QCOMPARE(result.depth, depth);
}

void TestHttpHandler::timeoutWithoutReply()
{
    ThreadLogCapture log;
    // The action starts the timer and returns without a reply, so the 500 can only come from the
    // timeout. The log capture is created first, or the message could be missed.
    const QByteArray bytes = drive(getRequest("/x", m_tree->cookie()), [](HttpHandler *handler) { handler->startOpTimer(); }, nullptr, 100);
    bool ok = false;
    QCOMPARE(maskDates(bytes, &ok), textReply("500 Internal Server Error", "500 Server made a boo-boo :(\r\nRequest timeout\n"));
    QVERIFY(log.contains(QStringLiteral("Request timeout. Bytes to receive:")));
}

void TestHttpHandler::timeoutAfterJsonReplyAddsNothing()
{
    ThreadLogCapture log;
    HandlerSetup setup;
    setup.opTimeout = 100;
    // A shared counter, so that copies of the setup made for the server still report to the one
    // this test waits on.
    setup.handlersGone = std::make_shared<std::atomic<int>>(0);
    // The timer starts after the reply, so it is the timer's own handling of an answered request
    // that is tested.
    setup.drive = [](HttpHandler *handler, QHttpRequest *, QHttpResponse *) {
        handler->replyJsonSuccess();
        handler->startOpTimer();
    };
    const auto server = handlerServer(m_tree.get(), setup);
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server->port()));
    socket.write(getRequest("/x", m_tree->cookie()));
    // The reply ends the response, and the connection with it.
    QByteArray bytes = readResponse(socket);
    QVERIFY(bytes.endsWith("{\"result\":{\"success\":true}}\n"));
    // waitForDisconnected() returns false on a socket that is already closed, hence the state
    // check before it.
    QVERIFY(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(20000));
    // Its handler gone, with its timer: nothing came after the reply.
    QVERIFY(handlersEnded(setup));
    // Collects anything that arrived behind the first response. Reading earlier, with the handler
    // still alive, could miss a late timeout reply.
    bytes += socket.readAll();
    QVERIFY2(!bytes.contains("Request timeout"), bytes.constData());
    QVERIFY(bytes.endsWith("{\"result\":{\"success\":true}}\n"));
}

void TestHttpHandler::requestGoneBeforeWork()
{
    ThreadLogCapture log;
    // Built by hand on the test's own thread with null pointers in place of the request and
    // response, as if both had gone before the work began.
    HttpHandler handler(nullptr, nullptr, nullptr, {}, kServerText, kChunkSize, false, QString(), QString(),
                        &m_tree->auth, m_tree->host.get());
    handler.DoWork();
    QVERIFY(log.contains(QStringLiteral("Already deleted")));
    // Writers find no response and write nothing.
    handler.replyJsonSuccess();
    handler.replyNotFound();
    handler.endSession();
    // Still 0 after two writers were called: a reply that could not be written must not record a
    // status.
    QCOMPARE(handler.returnCode(), 0);
}

// The test class is declared in this source file, so the generated moc code has to be included at
// its end. No window system is needed.
QTEST_GUILESS_MAIN(TestHttpHandler)
#include "tst_httphandler.moc"
