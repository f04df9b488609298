// The web node as the service builds it, inside the test sandbox (it opens
// its ports with the iptables stand-in): the request gate, sign-in and the
// session cookie, through real sockets.
#include "vantrelhttpnode.h"

#include "handlertestsupport.h"
#include "logcapture.h"
#include "requestforms.h"
#include "webchannelclient.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// The type matters as well as the body: signInForms shows that a key sent as JSON is not read as a
// sign-in.
const QByteArray kForm = "application/x-www-form-urlencoded";

// The same request sent from another loopback address.
Reply sendFrom(const QHostAddress &from, quint16 port, const QByteArray &text)
{
    QTcpSocket socket;
    if (!socket.bind(from))
        return Reply();
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(30000))
        return Reply();
    socket.write(text);
    return splitReply(readResponse(socket));
}

// The status of each request, sent from its own address, many at once;
// 0 for one that was not answered. Each request asks the server to close.
QVector<int> sendAllFrom(const QVector<QHostAddress> &from, quint16 port, const QByteArray &text, int atOnce)
{
    // Runs every exchange in this one thread through socket signals, with at most atOnce of them
    // open. Statuses keep the order of from, whatever order the answers come in.
    QVector<int> statuses(from.size(), 0);
    int next = 0;
    int running = 0;
    QDeadlineTimer deadline(600000);
    const auto start = [&](int index) {
        auto *socket = new QTcpSocket;
        // On the heap because it has to outlive start(), which returns long before the answer
        // arrives. The disconnected handler frees it.
        auto *received = new QByteArray;
        ++running;
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket, text] { socket->write(text); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received] { *received += socket->readAll(); });
        // The server's close marks the end of an answer, as no length is parsed here. Text sent
        // through this function must therefore ask for the connection to be closed.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [&, socket, received, index] {
            *received += socket->readAll();
            // "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 303 See Other" the three
            // characters from position 9 give 303.
            statuses[index] = received->startsWith("HTTP/1.1 ") ? received->mid(9, 3).toInt() : 0;
            delete received;
            // The socket is still emitting the signal that runs this code, so it may only be
            // deleted later.
            socket->deleteLater();
            --running;
        });
        // No connection was started, so no disconnected signal will clean up; this branch does it
        // and leaves the status at 0.
        if (!socket->bind(from.at(index))) {
            socket->deleteLater();
            delete received;
            --running;
            return;
        }
        socket->connectToHost(QHostAddress::LocalHost, port);
    };
    // Goes on until nothing is waiting and nothing is running, or until ten minutes have passed.
    while ((next < from.size() || running > 0) && !deadline.hasExpired()) {
        while (next < from.size() && running < atOnce)
            start(next++);
        // Sockets make progress only here. Events of the node that belong to the main thread are
        // handled here too, since it was built in this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return statuses;
}

// The session cookies a reply sets; the owner's browser may get a device cookie besides.
// The device cookie a reply sets, with its attributes; empty without one.
QByteArray deviceCookieLine(const Reply &reply)
{
    // A reply can carry more than one Set-Cookie line, so all headers are searched rather than one
    // looked up by name.
    for (const auto &header : reply.parsed.headers) {
        if (header.first.toLower() == "set-cookie" && header.second.startsWith("vantrel_device="))
            return header.second;
    }
    return QByteArray();
}

// Its "name=value".
QByteArray deviceCookie(const Reply &reply)
{
    const QByteArray line = deviceCookieLine(reply);
    return line.left(line.indexOf(';'));
}

// Counts lines by cookie name alone, so the "VTR_CLIENT_ID=deleted" line of a sign-out would count
// as well.
int sessionCookies(const Reply &reply)
{
    int count = 0;
    for (const auto &header : reply.parsed.headers)
        count += header.first.toLower() == "set-cookie" && header.second.startsWith("VTR_CLIENT_ID=") ? 1 : 0;
    return count;
}

} // namespace

// All tests share one node, built once in initTestCase, so shares, sessions and settings changed
// by one test are still there for the next. The order of the slots matters for that reason.
class TestWebNode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void gate_data();
    void gate();
    void foreignSites_data();
    void foreignSites();
    void onlyTheBoxsNames_data();
    void onlyTheBoxsNames();
    void requestForms_data();
    void requestForms();
    void refusedNameIsToldToABrowser_data();
    void refusedNameIsToldToABrowser();
    void signInThrottling();
    void fullSignInTableChecksNothingBeyondTheBudget();
    void deviceCookieOfTheOwnersBrowser();
    void signUpElsewhereNeedsASession_data();
    void signUpElsewhereNeedsASession();
    void keySignIn();
    void namesOfTheLayout_data();
    void namesOfTheLayout();
    void signInForms_data();
    void signInForms();
    void bodyLimits_data();
    void bodyLimits();
    void expectContinue();
    void sessionOpensFilesAndSignsOut();
    void consoleFollowsTheDevice();
    void loginCheckAskedInTheMainThreadAnswers();
    void ownNamesFollowTheSettings();
    // Last: it resets the device, whose key the others sign in with.
    void resetForgetsTrustedBrowsers();

private:
    // A console client of the node past init, listening to the backend.
    std::unique_ptr<WebChannelClient> console(const QByteArray &cookie);
    Reply send(const QByteArray &text) { return splitReply(request(m_port, text)); }
    QByteArray post(const QByteArray &target, const QByteArray &contentType, const QByteArray &body,
                    const QByteArray &extra = QByteArray());
    QByteArray signIn();

    // Holds the settings, pages, shares and the files the node writes itself, such as device.id
    // and devices.trusted.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VantrelHttpNode> m_node;
    // Chosen by the system, as the settings ask for port 0, so runs side by side do not collide.
    quint16 m_port = 0;
    QByteArray m_key;
    // The throttle's clock, in milliseconds; moved by the tests.
    std::atomic<qint64> m_now{0};
};

QByteArray TestWebNode::post(const QByteArray &target, const QByteArray &contentType, const QByteArray &body,
                             const QByteArray &extra)
{
    return postRequest(target, body, extra, contentType);
}

QByteArray TestWebNode::signIn()
{
    const Reply reply = send(post("/login", "application/x-www-form-urlencoded", "key=" + m_key));
    // A reply can also set the device cookie. This needs header() to give the session cookie, and
    // keySignIn checks that it does.
    const QByteArray cookie = reply.parsed.header("Set-Cookie");
    return cookie.left(cookie.indexOf(';'));
}

// Everything on disk is written before the node is built from it. A skip here skips all tests of
// the class.
void TestWebNode::initTestCase()
{
    if (qgetenv("VANTREL_SANDBOXED").isEmpty())
        QSKIP("runs only inside the test sandbox");
    m_dir.reset(new QTemporaryDir);
    const QString dir = m_dir->path();
    writeFile(dir + "/doc/login.html", "PASSWORD FORM of {APPTITLE}");
    writeFile(dir + "/doc/login-key.html", "KEY FORM of {APPTITLE}");
    writeFile(dir + "/doc/router.html", "<p>home</p>");
    writeFile(dir + "/doc/register-client.html", "REGISTER with {APPTITLE}");
    writeFile(dir + "/doc/img/home-back-b.jpg", "BANNER");
    writeFile(dir + "/doc/img/logo-white.svg", "<svg/>");
    // The file the tests look for: its text shows that a request got through, and its continued
    // existence that a refused one did nothing.
    writeFile(dir + "/files/docs/hello.txt", "hello");
    writeFile(dir + "/img/photo.jpg", "a share that shadows a public name");
    // Shares under names the gate opens without a session are refused.
    writeFile(dir + "/vantrel.conf", "[Network]\nkeyLogin=true\nconnect=false\nhost=cloud.invalid\n\n[FileNode]\nPort=0\nLocalhost=true\n"
                                     "hostNames=files.example.com, My.Box.Example.\ndocRoot=" + dir.toUtf8() + "/doc\n\n[Webchannel]\nPort=0\n\n[Shares]\nfiles="
                                     + dir.toUtf8() + "/files\nimg=" + dir.toUtf8() + "/img\nlink-photos="
                                     + dir.toUtf8() + "/img\n");

    // keyLogin makes the key form the sign-in page, connect=false and the reserved name
    // cloud.invalid keep the node off any real cloud host, and one owner's name is written in
    // mixed case with a final dot for onlyTheBoxsNames to match in plain form.
    m_node.reset(new VantrelHttpNode(dir + "/vantrel.conf"));
    // Both throttles read the tests' clock, so blocks end when m_now is moved and not when time
    // passes. The value is atomic because sign-ins may be judged in request threads while a test
    // moves it.
    m_node->signInThrottle().setClock([this] { return m_now.load(); });
    m_node->browserThrottle().setClock([this] { return m_now.load(); });
    m_port = m_node->httpPort();
    QVERIFY(m_port != 0);
    // The tests never write device.id: it is there once the node has been built, and its trimmed
    // text is the key to sign in with.
    m_key = readFile(dir + "/device.id").trimmed();
    QCOMPARE(m_key.size(), 10);
    // Shares come in on later turns of the event loop, all in one.
    const QByteArray cookie = "Cookie: " + signIn() + "\r\n";
    // Retries while the event loop runs, until the share is served. Without this wait the first
    // tests could meet a node that has no shares yet.
    QTRY_COMPARE(send(getRequest("/files/docs/hello.txt", cookie)).body, QByteArray("hello"));
}

// Runs before every data row too. That is needed because several rows fail to sign in on purpose,
// such as "key=nope" in gate_data, and would together block 127.0.0.1. Adding the window and the
// block outlasts both kinds of record; the clock only ever goes forward.
void TestWebNode::init()
{
    // Every test begins with no failed sign-in that still counts.
    m_now += SignInThrottle::kWindowMs + SignInThrottle::kBlockMs;
}

// The node goes first because it works with files in the directory. Both pointers are still null
// when initTestCase skipped, which reset() accepts.
void TestWebNode::cleanupTestCase()
{
    m_node.reset();
    m_dir.reset();
}

// Every request comes without a session. A 404 therefore means that the gate let it pass and
// nothing was found behind it, while the sign-in page or a 401 means that the gate stopped it.
void TestWebNode::gate_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // A stopped page request gets the form with status 200, not 401, so rows must compare the body
    // to tell it from a page that was let through.
    const QByteArray loginPage = "KEY FORM of Vantrel\n";
    QTest::newRow("OPTIONS needs no session") << getRequest("/files/docs/hello.txt", "", "OPTIONS") << 200
                                              << QByteArray();
    QTest::newRow("public link path") << getRequest("/link-abc/x.jpg") << 404 << QByteArray("404 Not found\n");
    QTest::newRow("public folder") << getRequest("/src/js/app.js") << 404 << QByteArray("404 Not found\n");
    QTest::newRow("public file") << getRequest("/favicon.ico") << 404 << QByteArray("404 Not found\n");
    // The tree fills the application's pages through the node's parser.
    QTest::newRow("public page, filled") << getRequest("/register") << 200 << QByteArray("REGISTER with Vantrel");
    // "/src" is public and "/Src" is not, so the same path in another case ends at the sign-in
    // page instead of a 404.
    QTest::newRow("public names are case-sensitive") << getRequest("/Src/js/app.js") << 200 << loginPage;
    QTest::newRow("no share under a public folder's name") << getRequest("/img/photo.jpg") << 404
                                                           << QByteArray("404 Not found\n");
    QTest::newRow("no share under a public link's name") << getRequest("/link-photos/photo.jpg") << 404
                                                         << QByteArray("404 Not found\n");
    QTest::newRow("share file, page request") << getRequest("/files/docs/hello.txt", "Accept: text/html\r\n") << 200
                                              << loginPage;
    QTest::newRow("share file, JSON request")
        << getRequest("/files/docs/hello.txt", "Accept: application/json\r\n") << 401
        << QByteArray("{\"error\":{\"message\":\"http://box/\"},\"result\":{\"success\":false}}\n");
    QTest::newRow("POST without a session") << post("/files/x", "application/json", "{}", "Accept: application/json\r\n")
                                            << 401 << QByteArray("401 Unauthorized\n");
    // The path is public but the action names a file in a share. A public path opens reading only,
    // and gate() checks afterwards that the file is still there.
    QTest::newRow("JSON action under a public name")
        << post("/src/x", "application/json", "{\"action\":\"remove\",\"path\":\"/files/docs/hello.txt\"}") << 401
        << QByteArray("401 Unauthorized\n");
    QTest::newRow("public link path does not open POST")
        << post("/link-abc", "application/json", "{\"action\":\"getContent\"}") << 401
        << QByteArray("401 Unauthorized\n");
    QTest::newRow("PUT without a session") << QByteArray("PUT /files/new.txt HTTP/1.1\r\nHost: box\r\nContent-Length: 1\r\n\r\nx")
                                           << 401 << QByteArray("401 Unauthorized\n");
    QTest::newRow("PROPFIND without a session") << getRequest("/files/", "", "PROPFIND") << 401
                                                << QByteArray("401 Unauthorized\n");
    // A wrong key is answered with a redirect, not with 401. The empty body means that gate() does
    // not compare it.
    QTest::newRow("sign-in needs no session") << post("/login", "application/x-www-form-urlencoded", "key=nope")
                                              << 303 << QByteArray();
    // Only the exact sign-in paths, and no other method, without a session.
    QTest::newRow("POST below the sign-in path") << post("/login/x", "application/json", "{\"action\":\"signout\"}")
                                                 << 401 << QByteArray("401 Unauthorized\n");
    QTest::newRow("POST below account creation")
        << post("/rest/createaccount/x", "application/x-www-form-urlencoded", "login=a") << 401
        << QByteArray("401 Unauthorized\n");
    // Methods that could change files or locks are refused whatever the path is.
    for (const char *method : {"DELETE", "PATCH", "MKCOL", "NOTIFY", "LOCK"})
        QTest::newRow(qPrintable(QStringLiteral("%1 without a session").arg(QLatin1String(method))))
            << getRequest("/files/docs/hello.txt", "", method) << 401 << QByteArray("401 Unauthorized\n");
    QTest::newRow("NOTIFY under a public name") << getRequest("/src/x", "", "NOTIFY") << 401
                                                << QByteArray("401 Unauthorized\n");
}

void TestWebNode::gate()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const Reply reply = send(request);
    QCOMPARE(reply.parsed.status(), status);
    // An empty body in a row stands for "not compared", not for "must be empty".
    if (!body.isEmpty())
        QCOMPARE(reply.body, body);
    QCOMPARE(reply.parsed.header("Server"), QByteArray("Vantrel Server Node (2.0)"));
    // Holds for the failed sign-in as well: no session is handed out before a key or password is
    // accepted.
    QCOMPARE(reply.parsed.headerCount("Set-Cookie"), 0);
    // Only the JSON answer carries these. Its message names the root of the site, while Location
    // names the file that was asked for.
    if (status == 401 && body.startsWith('{')) {
        QCOMPARE(reply.parsed.header("Content-Type"), QByteArray("text/json; charset=\"utf-8\""));
        QCOMPARE(reply.parsed.header("Location"), QByteArray("http://box/files/docs/hello.txt"));
    }
    if (body.contains("FORM"))
        QCOMPARE(reply.parsed.header("Content-Type"), QByteArray("text/html; charset=\"utf-8\""));
    // Nothing a gate turned away reached the share.
    QVERIFY(QFile::exists(m_dir->filePath("files/docs/hello.txt")));
}

// Three outcomes are told apart: a name that may be the box's is served, a well-formed name of
// someone else gets 403, and a Host that cannot be read as a name or address gets 400.
void TestWebNode::onlyTheBoxsNames_data()
{
    QTest::addColumn<QByteArray>("host"); // the Host header's value; none when empty
    QTest::addColumn<int>("status");     // 200 when admitted

    const QByteArray hostName = QHostInfo::localHostName().toUtf8();
    QTest::newRow("IPv4 address") << QByteArray("192.168.1.20") << 200;
    QTest::newRow("IPv4 address and port") << QByteArray("127.0.0.1:8080") << 200;
    QTest::newRow("IPv6 address and port") << QByteArray("[::1]:8080") << 200;
    QTest::newRow("IPv6 address") << QByteArray("[fe80::1]") << 200;
    QTest::newRow("localhost") << QByteArray("localhost:8080") << 200;
    QTest::newRow("the host name") << hostName << 200;
    QTest::newRow("the host name under .local") << hostName + ".local:8080" << 200;
    QTest::newRow("a name without a dot") << QByteArray("nas") << 200;
    QTest::newRow(".local") << QByteArray("nas.local") << 200;
    QTest::newRow(".lan") << QByteArray("Box.LAN:8080") << 200;
    QTest::newRow(".home.arpa") << QByteArray("nas.home.arpa") << 200;
    QTest::newRow(".internal") << QByteArray("nas.internal") << 200;
    // A final dot only marks a name as complete, so "nas.local." is judged like "nas.local".
    QTest::newRow("final dot") << QByteArray("nas.local.:8080") << 200;
    QTest::newRow("a name of the owner's") << QByteArray("files.example.com") << 200;
    // The settings say "My.Box.Example." and the request "my.box.example:8080": case, final dot
    // and port do not count in the comparison.
    QTest::newRow("another of the owner's, any case") << QByteArray("my.box.example:8080") << 200;
    QTest::newRow("no Host") << QByteArray() << 200;
    QTest::newRow("evil.example") << QByteArray("evil.example") << 403;
    QTest::newRow("another site's name with a port") << QByteArray("www.evil.example:8080") << 403;
    // The private suffix has to be the end of the name; found in the middle, it proves nothing.
    QTest::newRow("a private name inside another") << QByteArray("nas.local.evil.example") << 403;
    // An owner's name admits itself only, not the names below it.
    QTest::newRow("under an owner's name") << QByteArray("x.files.example.com") << 403;
    QTest::newRow("the host name as a prefix") << hostName + ".evil.example" << 403;
    QTest::newRow("the local name as a prefix") << hostName + ".local.evil.example:8080" << 403;
    // "nas.xlan" ends in "lan" but not in ".lan", so a comparison that forgot the dot would let it
    // in.
    QTest::newRow("a private suffix without its dot") << QByteArray("nas.xlan") << 403;
    QTest::newRow(".local without its dot") << QByteArray("evil.evillocal") << 403;
    QTest::newRow("port not a number") << QByteArray("nas:80x") << 400;
    QTest::newRow("bracket not closed") << QByteArray("[::1:8080") << 400;
    QTest::newRow("bracketed name") << QByteArray("[evil.example]") << 400;
    // Consists of hex digits and a dot, so a check of the characters alone could take it for an
    // address. Brackets are for IPv6 only, which the next row shows for an IPv4 address.
    QTest::newRow("bracketed name of hex letters") << QByteArray("[dead.beef]") << 400;
    QTest::newRow("bracketed IPv4 address") << QByteArray("[127.0.0.1]:8080") << 400;
    QTest::newRow("raw IPv6 zone") << QByteArray("[fe80::1%eth0]:8080") << 400;
    // The line break inside the value turns it into two Host lines. Although the first is
    // acceptable, the request is refused rather than one of them chosen.
    QTest::newRow("a second Host") << QByteArray("127.0.0.1\r\nHost: evil.example") << 400;
}

// The session is opened under the usual host name first, so the reading request carries a valid
// cookie and only its Host can be the reason for a refusal.
void TestWebNode::onlyTheBoxsNames()
{
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    const QByteArray cookie = "Cookie: " + signIn() + "\r\n";
    const QByteArray hostLine = host.isEmpty() ? QByteArray() : "Host: " + host + "\r\n";
    // Without a Host only HTTP/1.0 is proper.
    const QByteArray version = host.isEmpty() ? "HTTP/1.0" : "HTTP/1.1";
    const QByteArray read = "GET /files/docs/hello.txt " + version + "\r\n" + hostLine + cookie + "\r\n";
    // The Origin names the same host as the Host header, as a browser would send it. The foreign
    // site check finds nothing to refuse then, so the 403 rows depend on the check of the name
    // itself.
    const QByteArray origin = host.isEmpty() ? QByteArray() : "Origin: http://" + host + "\r\n";
    const QByteArray form = "key=" + m_key;
    const QByteArray signInForm = "POST /login " + version + "\r\n" + hostLine + origin
                                  + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                                  + QByteArray::number(form.size()) + "\r\n\r\n" + form;
    LogCapture log;
    const Reply reading = send(read);
    const Reply signingIn = send(signInForm);
    // A third request under the same name, after reading and signing in, for the count of log
    // lines below.
    send(read);
    if (status == 200) {
        QCOMPARE(reading.body, QByteArray("hello"));
        QCOMPARE(signingIn.parsed.status(), 303);
        QCOMPARE(sessionCookies(signingIn), 1);
        return;
    }
    QCOMPARE(reading.parsed.status(), status);
    QCOMPARE(signingIn.parsed.status(), status);
    QCOMPARE(signingIn.parsed.headerCount("Set-Cookie"), 0);
    // Rows with 400 end here; the page text and the log line belong to refused names only.
    if (status != 403)
        return;
    QCOMPARE(reading.body, QByteArray("403 Forbidden\n"));
    // Once a minute a name: the same name again adds no line.
    QCOMPARE(log.messages().filter(QStringLiteral("for a name not the box's refused")).size(), 1);
}

// The rows come from a helper shared with the console's test, so a form of request added there is
// tried at both doors.
void TestWebNode::requestForms_data()
{
    addRequestFormRows();
}

// Read as the console's door reads them (tst_console's requestForms).
void TestWebNode::requestForms()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, fields);
    QFETCH(int, status);
    // The real address and port, for rows whose target or Host has to name this server.
    const QByteArray authority = "127.0.0.1:" + QByteArray::number(m_port);
    const QByteArray head = requestFormHead("GET", target, version, fields, "/files/docs/hello.txt", authority);
    // The head comes without its closing blank line, so that the cookie and then the end of the
    // headers can be added.
    const Reply reply = send(head + "Cookie: " + signIn() + "\r\n\r\n");
    // Status 0 in a row means that the form is accepted; any other number is the refusal expected.
    if (status == 0) {
        QCOMPARE(reply.parsed.status(), 200);
        QCOMPARE(reply.body, QByteArray("hello"));
        return;
    }
    QCOMPARE(reply.parsed.status(), status);
    QVERIFY(reply.body != "hello");
}

// Only a client that accepts HTML gets the explaining page; without an Accept header the short
// text is sent.
void TestWebNode::refusedNameIsToldToABrowser_data()
{
    QTest::addColumn<QByteArray>("accept");
    QTest::addColumn<bool>("page");

    QTest::newRow("a browser's page") << QByteArray("text/html,application/xhtml+xml,*/*;q=0.8") << true;
    QTest::newRow("a script") << QByteArray("application/json") << false;
    QTest::newRow("no Accept") << QByteArray() << false;
}

// What a browser shows says which name and what admits it, and nothing
// of the box (a page of the site the name belongs to can read it).
void TestWebNode::refusedNameIsToldToABrowser()
{
    QFETCH(QByteArray, accept);
    QFETCH(bool, page);
    const QByteArray name = "nas.example-family.net";
    const QByteArray acceptLine = accept.isEmpty() ? QByteArray() : "Accept: " + accept + "\r\n";
    const QByteArray cookie = "Cookie: " + signIn() + "\r\n";
    // The request has a valid session and port 8080 in its Host; the page below must show the name
    // without the port.
    const Reply reply =
        send("GET /files/docs/hello.txt HTTP/1.1\r\nHost: " + name + ":8080\r\n" + acceptLine + cookie + "\r\n");
    QCOMPARE(reply.parsed.status(), 403);
    if (!page) {
        QCOMPARE(reply.body, QByteArray("403 Forbidden\n"));
        return;
    }
    QVERIFY(reply.parsed.header("Content-Type").startsWith("text/html"));
    QVERIFY2(reply.body.contains("<b>" + name + "</b>"), reply.body.constData());
    // Names the setting in which the owner can admit this name, so the refusal can be acted on.
    QVERIFY(reply.body.contains("\"FileNode/hostNames\""));
    // Neither the other admitted names nor the machine's own name may appear.
    QVERIFY(!reply.body.contains("files.example.com"));
    QVERIFY(!reply.body.contains(QHostInfo::localHostName().toUtf8()));

    // The name as the client wrote it is text of the page, never markup
    // (the server takes no "<" in a Host, but "&" it does).
    const Reply marked = send("GET / HTTP/1.1\r\nHost: x.&lt;script&gt;.example\r\nAccept: text/html\r\n\r\n");
    QCOMPARE(marked.parsed.status(), 403);
    // The client's "&lt;" has to come back as "&amp;lt;", so that the browser shows the characters
    // as sent. This request has no cookie, so the explanation needs no session.
    QVERIFY2(marked.body.contains("<b>x.&amp;lt;script&amp;gt;.example</b>"), marked.body.constData());
}

// Origin decides when it is present, Referer only without it, and a request with neither is
// accepted. The check covers requests that change something or sign in; a GET passes with a
// foreign Origin.
void TestWebNode::foreignSites_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // What the request makes below the folder when it is taken; empty for nothing.
    QTest::addColumn<QString>("made");

    // @COOKIE@ is replaced in foreignSites(), as each row signs in anew. Every row makes a folder
    // of its own name, so nothing left by an earlier row can pass for its result.
    const auto mkcol = [](const QByteArray &name, const QByteArray &headers) {
        return postRequest("/files/docs", "{\"action\":\"createFolder\",\"newPath\":\"/files/" + name + "\"}",
                           "@COOKIE@" + headers);
    };
    const auto put = [](const QByteArray &name, const QByteArray &headers) {
        return "PUT /files/" + name + " HTTP/1.1\r\nHost: box\r\nContent-Length: 1\r\n@COOKIE@" + headers + "\r\nx";
    };
    const QByteArray evil = "Origin: http://evil.example\r\n";
    QTest::newRow("foreign Origin") << mkcol("o1", evil) << 403 << "files/o1";
    QTest::newRow("foreign Referer") << mkcol("o2", "Referer: http://evil.example/files/\r\n") << 403 << "files/o2";
    // Browsers send "null" when they will not name the origin, for instance from a sandboxed
    // frame, so it counts as foreign.
    QTest::newRow("Origin null") << mkcol("o3", "Origin: null\r\n") << 403 << "files/o3";
    // An origin includes the port: another server on the same host is another site.
    QTest::newRow("same host, other port") << mkcol("o4", "Origin: http://box:8081\r\n") << 403 << "files/o4";
    QTest::newRow("foreign Origin, own Referer") << mkcol("o5", evil + "Referer: http://box/files/\r\n") << 403
                                                 << "files/o5";
    // The mirror of the row before: Origin alone is believed, so a foreign Referer next to the own
    // Origin does no harm.
    QTest::newRow("own Origin, foreign Referer")
        << mkcol("a1", "Origin: http://box\r\nReferer: http://evil.example/\r\n") << 200 << "files/a1";
    QTest::newRow("own Origin") << mkcol("a2", "Origin: http://box\r\n") << 200 << "files/a2";
    QTest::newRow("own Origin, other letter case") << mkcol("a3", "Origin: http://BOX:80\r\n") << 200 << "files/a3";
    QTest::newRow("own Referer") << mkcol("a4", "Referer: http://box/files/docs\r\n") << 200 << "files/a4";
    QTest::newRow("own Origin with a port")
        << mkcol("a5", "Origin: http://box:8080\r\n").replace("Host: box\r\n", "Host: box:8080\r\n") << 200
        << "files/a5";
    // Clients that are not browsers often send neither header and have to keep working.
    QTest::newRow("neither header") << mkcol("a6", "") << 200 << "files/a6";
    QTest::newRow("PUT, foreign Origin") << put("p1.txt", evil) << 403 << "files/p1.txt";
    QTest::newRow("PUT, own Origin") << put("p2.txt", "Origin: http://box\r\n") << 201 << "files/p2.txt";
    QTest::newRow("DELETE, foreign Origin") << getRequest("/files/docs/hello.txt", "@COOKIE@" + evil, "DELETE") << 403
                                            << QString();
    // Reading is not refused by origin; the row expects the file with status 200.
    QTest::newRow("GET, foreign Origin") << getRequest("/files/docs/hello.txt", "@COOKIE@" + evil) << 200 << QString();
    // Signing a browser in to an account of the other site's choice is refused too.
    QTest::newRow("sign-in, foreign Origin") << post("/login", kForm, "key=" + m_key, evil) << 403 << QString();
    QTest::newRow("sign-in, foreign Referer")
        << post("/login", kForm, "key=" + m_key, "Referer: http://evil.example/\r\n") << 403 << QString();
    QTest::newRow("sign-in, own Origin") << post("/login", kForm, "key=" + m_key, "Origin: http://box\r\n") << 303
                                         << QString();
    QTest::newRow("sign-in, neither header") << post("/login", kForm, "key=" + m_key) << 303 << QString();
    QTest::newRow("sign-up, foreign Origin") << post("/rest/createaccount", kForm, "login=a", evil) << 403
                                             << QString();
    QTest::newRow("sign-up, own Origin") << post("/rest/createaccount", kForm, "login=a", "Origin: http://box\r\n")
                                         << 303 << QString();
}

void TestWebNode::foreignSites()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, made);
    const QByteArray cookie = signIn();
    QVERIFY(!cookie.isEmpty());
    // Sign-in and sign-up rows have no @COOKIE@ and are sent as they are, without a session.
    request.replace("@COOKIE@", "Cookie: " + cookie + "\r\n");
    const Reply reply = send(request);
    QCOMPARE(reply.parsed.status(), status);
    if (status == 403) {
        QCOMPARE(reply.body, QByteArray("403 Forbidden\n"));
        QCOMPARE(reply.parsed.headerCount("Set-Cookie"), 0);
    }
    // For sign-ins the cookie is the real result, as a wrong key would also be answered with 303.
    if (request.startsWith("POST /login"))
        QCOMPARE(sessionCookies(reply), status == 303 ? 1 : 0);
    // Looks on the disk rather than trusting the status: a refused request must have made nothing,
    // an accepted one must have made its folder or file.
    if (!made.isEmpty())
        QCOMPARE(QFileInfo::exists(m_dir->filePath(made)), status < 400);
    QVERIFY(QFile::exists(m_dir->filePath("files/docs/hello.txt")));
}

// Shows what happens when the throttle has no room left for more addresses. Tracked addresses keep
// their own blocks, all others share one budget, and a browser with a device cookie is judged
// apart from both.
void TestWebNode::fullSignInTableChecksNothingBeyondTheBudget()
{
    LogCapture log;
    const QByteArray wrong = post("/login", kForm, "key=wrong");
    const QByteArray right = post("/login", kForm, "key=" + m_key);
    // Client number of network 127.N.0.0/16.
    const auto from = [](int network, int number) {
        return QHostAddress(QStringLiteral("127.%1.%2.%3").arg(network).arg(number / 250).arg(1 + number % 250));
    };
    // The owner's browser, known from an earlier sign-in.
    const Reply first = sendFrom(from(3, 0), m_port, right);
    const QByteArray device = deviceCookie(first);
    QVERIFY2(device.startsWith("vantrel_device="), first.head.constData());

    // Every place taken by a blocked address, on a clock that stands still.
    QVector<QHostAddress> crowd;
    // Each address fails exactly as often as it takes to block it. The clock does not move during
    // the test, so no record runs out and frees its place.
    for (int a = 0; a < SignInThrottle::kMaxAddresses; ++a) {
        for (int i = 0; i < SignInThrottle::kMaxFailures; ++i)
            crowd.append(from(1, a));
    }
    // sendAllFrom takes the closing of the connection as the end of an answer, so the request has
    // to ask for it.
    const QByteArray closing = QByteArray(wrong).replace("Host: box\r\n", "Host: box\r\nConnection: close\r\n");
    // Each failure is answered with 303, including the one that completes an address's block; the
    // 429 comes with the next attempt.
    QCOMPARE(sendAllFrom(crowd, m_port, closing, 32), QVector<int>(crowd.size(), 303));
    QCOMPARE(m_node->signInThrottle().trackedAddresses(), SignInThrottle::kMaxAddresses);

    // Newcomers share one budget of failures, beyond which they get 429.
    for (int a = 0; a < SignInThrottle::kSharedFailures; ++a)
        QCOMPARE(sendFrom(from(2, a), m_port, wrong).parsed.status(), 303);
    const Reply beyond = sendFrom(from(2, 100), m_port, wrong);
    QCOMPARE(beyond.parsed.status(), 429);
    QCOMPARE(beyond.parsed.header("Retry-After"), QByteArray("60"));
    QCOMPARE(log.messages().filter("Too many failed sign-ins from addresses without a place").size(), 1);
    // Nothing is checked beyond it: the right key from a newcomer answers as a wrong one.
    const Reply newcomer = sendFrom(from(2, 101), m_port, right);
    QCOMPARE(newcomer.parsed.status(), 429);
    QCOMPARE(newcomer.parsed.headerCount("Set-Cookie"), 0);
    // A blocked address in the table stays blocked too, even with the right key.
    QCOMPARE(sendFrom(from(1, 0), m_port, right).parsed.status(), 429);

    // The owner's browser is judged on its own record, from any address.
    const QByteArray withDevice = "Cookie: " + device + "\r\n";
    const Reply owner = sendFrom(from(2, 102), m_port, post("/login", kForm, "key=" + m_key, withDevice));
    QCOMPARE(owner.parsed.status(), 303);
    QCOMPARE(sessionCookies(owner), 1);
    // It keeps its cookie, and no other is made for it.
    QVERIFY(deviceCookie(owner).isEmpty());
    for (int i = 0; i < SignInThrottle::kMaxFailures; ++i)
        QCOMPARE(sendFrom(from(2, 103), m_port, post("/login", kForm, "key=wrong", withDevice)).parsed.status(), 303);
    // The failures came from another address, yet the right key is refused here: the record
    // belongs to the cookie and follows it everywhere.
    QCOMPARE(sendFrom(from(2, 104), m_port, post("/login", kForm, "key=" + m_key, withDevice)).parsed.status(), 429);
    QCOMPARE(log.messages().filter("Too many failed sign-ins from the trusted browser").size(), 1);
    // None of the attempts with the cookie, nor those of the newcomers, took or freed a place in
    // the table.
    QCOMPARE(m_node->signInThrottle().trackedAddresses(), SignInThrottle::kMaxAddresses);
}

void TestWebNode::deviceCookieOfTheOwnersBrowser()
{
    const Reply reply = send(post("/login", kForm, "key=" + m_key));
    QCOMPARE(reply.parsed.status(), 303);
    const QByteArray line = deviceCookieLine(reply);
    // 64 hex digits are 32 bytes, and 2592000 seconds are 30 days. The pattern is anchored at both
    // ends, so a changed, added or missing attribute fails the test.
    const QRegularExpression form("^vantrel_device=([0-9a-f]{64}); Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict$");
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(line));
    QVERIFY2(match.hasMatch(), line.constData());
    // The box keeps the hash of each, never the cookie itself.
    const QByteArray stored = readFile(m_dir->path() + "/devices.trusted");
    // The hash is taken over the cookie's hex text as sent, not over the bytes it stands for.
    const QByteArray hash = QCryptographicHash::hash(match.captured(1).toLatin1(), QCryptographicHash::Sha256).toHex();
    QVERIFY(stored.contains(hash));
    QVERIFY(!stored.contains(match.captured(1).toLatin1()));
    QVERIFY(!m_node->trustedDevices().recordOf(match.captured(1)).isEmpty());
    // One extra character is enough to make the value unknown: the whole value has to match, not
    // its beginning.
    QVERIFY(m_node->trustedDevices().recordOf(match.captured(1) + "0").isEmpty());
}

// Without a session an account may be created only on the host named in the settings, compared
// without regard to case. Otherwise strangers could make the box contact a server of their choice.
void TestWebNode::signUpElsewhereNeedsASession_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("message");

    // "already used" is the answer of the cloud link, which was asked.
    QTest::newRow("the configured host") << false << QByteArray("cloud.invalid") << QByteArray("already used");
    QTest::newRow("the configured host, other case") << false << QByteArray("Cloud.Invalid")
                                                     << QByteArray("already used");
    QTest::newRow("another host") << false << QByteArray("other.invalid") << QByteArray("Sign in to use another");
    QTest::newRow("another host, signed in") << true << QByteArray("other.invalid") << QByteArray("already used");
}

void TestWebNode::signUpElsewhereNeedsASession()
{
    QFETCH(bool, signedIn);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, message);
    const QByteArray cookie = signedIn ? "Cookie: " + signIn() + "\r\n" : QByteArray();

    // The own Origin gets the request past the foreign site check, so the answer comes from the
    // sign-up itself.
    const Reply reply = send(post("/rest/createaccount", kForm, "server=" + server + "&login=a&password=b",
                                  "Origin: http://box\r\n" + cookie));

    // A refusal here is a 200 whose JSON says that it failed, so the message has to be compared to
    // tell the two reasons apart.
    QCOMPARE(reply.parsed.status(), 200);
    QVERIFY2(reply.body.contains(message), reply.body.constData());
    QVERIFY(reply.body.contains("\"success\":false"));
}

void TestWebNode::signInThrottling()
{
    LogCapture log;
    const QByteArray wrong = post("/login", kForm, "key=wrong");
    const QByteArray right = post("/login", kForm, "key=" + m_key);
    // Every one of these failures still gets the ordinary redirect; blocking shows only from the
    // next request on.
    for (int i = 0; i < SignInThrottle::kMaxFailures; ++i) {
        const Reply reply = send(wrong);
        QCOMPARE(reply.parsed.status(), 303);
        QCOMPARE(reply.parsed.headerCount("Set-Cookie"), 0);
    }

    // The right key does not help the address that failed so often.
    Reply reply = send(right);
    QCOMPARE(reply.parsed.status(), 429);
    QCOMPARE(reply.parsed.header("Retry-After"), QByteArray("60"));
    QCOMPARE(reply.parsed.headerCount("Set-Cookie"), 0);
    QCOMPARE(reply.body, QByteArray("429 Too Many Requests\n"));

    // Another address signs in, and that frees nobody else.
    reply = sendFrom(QHostAddress("127.0.0.2"), m_port, right);
    QCOMPARE(reply.parsed.status(), 303);
    QCOMPARE(sessionCookies(reply), 1);
    // One millisecond before the block ends it still holds, for a wrong and a right key alike.
    m_now += SignInThrottle::kBlockMs - 1;
    QCOMPARE(send(wrong).parsed.status(), 429);
    QCOMPARE(send(right).parsed.status(), 429);

    // The two attempts made during the block did not lengthen it: it ends exactly kBlockMs after
    // it began.
    m_now += 1;
    reply = send(right);
    QCOMPARE(reply.parsed.status(), 303);
    QCOMPARE(sessionCookies(reply), 1);

    const QStringList blocked = log.messages().filter("Too many failed sign-ins from");
    // One line for the whole block, although several requests were refused in it.
    QCOMPARE(blocked, QStringList{"Too many failed sign-ins from 127.0.0.1"});
}

void TestWebNode::keySignIn()
{
    const Reply reply = send(post("/login", "application/x-www-form-urlencoded", "key=" + m_key));
    QCOMPARE(reply.parsed.status(), 303);
    QCOMPARE(sessionCookies(reply), 1);
    const QByteArray cookie = reply.parsed.header("Set-Cookie");
    // The cookie has no Max-Age or Expires, so it lasts as long as the browser's session. HttpOnly
    // keeps page scripts from reading it.
    QVERIFY2(QRegularExpression("^VTR_CLIENT_ID=[^;]+; Path=/; HttpOnly; SameSite=Lax$")
                 .match(QString::fromUtf8(cookie)).hasMatch(),
             cookie.constData());
    // Relative, whatever host the request named.
    QCOMPARE(reply.parsed.header("Location"), QByteArray("/"));
    // This host is one of the owner's names in the settings; another one would be refused before
    // the sign-in was looked at.
    const Reply elsewhere = send(post("/login", "application/x-www-form-urlencoded", "key=" + m_key)
                                     .replace("Host: box", "Host: files.example.com"));
    QCOMPARE(elsewhere.parsed.header("Location"), QByteArray("/"));
    const Reply refused = send(post("/login", "application/x-www-form-urlencoded", "key=wrong")
                                   .replace("Host: box", "Host: files.example.com"));
    QCOMPARE(refused.parsed.status(), 303);
    QCOMPARE(refused.parsed.header("Location"), QByteArray("/"));
}

// Some files are asked for at the top of the site but kept in a folder below it, and both paths
// must lead to the same content, without a session.
void TestWebNode::namesOfTheLayout_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // Public at the top of the site, kept in img/.
    QTest::newRow("banner") << QByteArray("/home-back-b.jpg") << false << 200 << QByteArray("BANNER");
    QTest::newRow("white logo") << QByteArray("/logo-white.svg") << false << 200 << QByteArray("<svg/>");
    QTest::newRow("banner in its folder") << QByteArray("/img/home-back-b.jpg") << false << 200
                                          << QByteArray("BANNER");
    // Routed, but no such page is shipped: missing, not refused.
    QTest::newRow("meeting page") << QByteArray("/jitsimeet") << true << 404 << QByteArray("404 Not found\n");
}

void TestWebNode::namesOfTheLayout()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, signedIn);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const QByteArray cookie = signedIn ? "Cookie: " + signIn() + "\r\n" : QByteArray();
    const Reply reply = send(getRequest(target, cookie));
    QCOMPARE(reply.parsed.status(), status);
    QCOMPARE(reply.body, body);
}

void TestWebNode::signInForms_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("signedIn");

    // Either a good password or a good key is enough, so the wrong password beside the right key
    // does not spoil the sign-in.
    QTest::newRow("wrong password, good key") << QByteArray("application/x-www-form-urlencoded")
                                              << QByteArray("login=anna&password=wrong&key=@KEY@") << true;
    // Only the last of several equal fields counts; taking the first, or any that fits, would sign
    // this request in.
    QTest::newRow("last key wins") << QByteArray("application/x-www-form-urlencoded")
                                   << QByteArray("key=@KEY@&key=wrong") << false;
    QTest::newRow("multipart key") << QByteArray("multipart/form-data; boundary=B")
                                   << QByteArray("--B\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n@KEY@\r\n--B--\r\n")
                                   << true;
    // Same part as in the row above but without the closing "--B--". A form that may have been cut
    // off is not used at all.
    QTest::newRow("multipart without its end") << QByteArray("multipart/form-data; boundary=B")
                                               << QByteArray("--B\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n@KEY@\r\n")
                                               << false;
    QTest::newRow("not a form") << QByteArray("application/json") << QByteArray("{\"key\":\"@KEY@\"}") << false;
    QTest::newRow("key of another case") << QByteArray("application/x-www-form-urlencoded")
                                         << QByteArray("key=@TURNED@") << false;
}

void TestWebNode::signInForms()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, signedIn);
    // The key with the case of every letter turned.
    QString turned = QString::fromUtf8(m_key);
    // Turns "aB3" into "Ab3"; digits have no case and stay as they are.
    for (QChar &c : turned)
        c = c.isUpper() ? c.toLower() : c.toUpper();
    body.replace("@KEY@", m_key).replace("@TURNED@", turned.toUtf8());
    const Reply reply = send(post("/login", contentType, body));
    // The status is the same for success and failure, so only the session cookie tells them apart.
    QCOMPARE(reply.parsed.status(), 303);
    QCOMPARE(sessionCookies(reply), signedIn ? 1 : 0);
}

void TestWebNode::bodyLimits_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("text");
    // Rows without a session add the blank line that ends the headers themselves; the row with one
    // leaves it out, because bodyLimits() still has a cookie to add.
    const QByteArray form = "POST /login HTTP/1.1\r\nHost: box\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    // A chunked body has no length to check in advance, so it is refused even when it is empty.
    QTest::newRow("no length") << QByteArray("POST /login HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                               << false << 0 << 400 << QByteArray("No content-length header");
    // Without a session a body is a sign-in form at most.
    QTest::newRow("64 KiB and one byte, no session") << form + "Content-Length: 65537\r\n\r\n" << false << 0 << 413
                                                     << QByteArray("413 Request Entity Too Large");
    // 65536 bytes are really sent here and pass the limit; the 303 is the usual answer to a body
    // that holds no key.
    QTest::newRow("exactly 64 KiB, no session") << form + "Content-Length: 65536\r\n\r\n" << false << 65536 << 303
                                                << QByteArray();
    // 2 * 1024 * 1024 is 2097152, and the head declares one byte more. No body is sent, so the
    // refusal has to rest on the declared length alone, as with the 64 KiB limit above.
    QTest::newRow("2 MiB and one byte") << QByteArray("POST /x HTTP/1.1\r\nHost: box\r\nContent-Length: 2097153\r\n")
                                        << true << 0 << 413
                                        << QByteArray("Request size is too large: 2097153. Limit is 2097152 bytes (2M)");
    QTest::newRow("empty sign-in") << QByteArray("POST /login HTTP/1.1\r\nHost: box\r\nContent-Length: 0\r\n\r\n")
                                   << false << 0 << 303 << QByteArray();
}

void TestWebNode::bodyLimits()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, withSession);
    QFETCH(int, bodySize);
    QFETCH(int, status);
    QFETCH(QByteArray, text);
    if (withSession)
        head += "Cookie: " + signIn() + "\r\n\r\n";
    const Reply reply = send(head + QByteArray(bodySize, 'a'));
    QCOMPARE(reply.parsed.status(), status);
    if (!text.isEmpty())
        QVERIFY2(reply.body.contains(text), reply.body.constData());
}

// A client that sends "Expect: 100-continue" holds its body back until the server agrees. A node
// that waited for the body first would leave both sides waiting.
void TestWebNode::expectContinue()
{
    QTcpSocket socket;
    QVERIFY(connectTo(socket, m_port));
    const QByteArray body = "key=" + m_key;
    socket.write("POST /login HTTP/1.1\r\nHost: box\r\nExpect: 100-continue\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n");
    // "HTTP/1.1 100 Continue" is 21 characters, and with two line ends the interim answer is 25
    // bytes long.
    const QByteArray interim = readAtLeast(socket, 25);
    QVERIFY2(interim.startsWith("HTTP/1.1 100 Continue\r\n\r\n"), interim.constData());
    socket.write(body);
    // Anything read beyond those 25 bytes already belongs to the final answer and is passed on, so
    // that it is not lost.
    const Reply reply = splitReply(readResponse(socket, false, interim.mid(25)));
    QCOMPARE(reply.parsed.status(), 303);
    QCOMPARE(sessionCookies(reply), 1);
}

void TestWebNode::sessionOpensFilesAndSignsOut()
{
    const QByteArray cookie = signIn();
    QVERIFY(!cookie.isEmpty());
    const QByteArray withCookie = "Cookie: " + cookie + "\r\n";
    Reply reply = send(getRequest("/files/docs/hello.txt", withCookie));
    QCOMPARE(reply.parsed.status(), 200);
    QCOMPARE(reply.body, QByteArray("hello"));

    // With a session the request passes the gate, and the 400 comes from the body, which names no
    // action.
    reply = send(post("/x", "application/json", "{}", withCookie));
    QCOMPARE(reply.parsed.status(), 400);
    QCOMPARE(reply.body, QByteArray("400 Bad Request\r\nWrong request\n"));
    // This action is known but lacks its path; the error now comes as JSON, which the client asked
    // for.
    reply = send(post("/x", "application/json", "{\"action\":\"List\"}", withCookie + "Accept: application/json\r\n"));
    QCOMPARE(reply.body,
             QByteArray("{\"error\":{\"message\":\"Bad request [Wrong path]\"},\"result\":{\"success\":false}}\n"));
    reply = send(post("/x", "application/json", "{\"action\":\"signout\"}", withCookie));
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"success\":true}}\n"));
    QVERIFY(reply.parsed.header("Set-Cookie").startsWith("VTR_CLIENT_ID=deleted;"));
    // The old cookie is sent again on purpose: the session has to be gone in the node, not just in
    // the browser. Asking for JSON gives a clear 401, where a page request would get the form with
    // 200.
    reply = send(getRequest("/files/docs/hello.txt", withCookie + "Accept: application/json\r\n"));
    QCOMPARE(reply.parsed.status(), 401);
}

// Opens the console with the session's cookie and with the web site as its origin. Returns null if
// a step fails, so callers check the pointer before using it.
std::unique_ptr<WebChannelClient> TestWebNode::console(const QByteArray &cookie)
{
    auto client = std::make_unique<WebChannelClient>();
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/").arg(m_node->consolePort()));
    if (!client->open(url, cookie, QStringLiteral("http://127.0.0.1:%1").arg(m_port)) || !client->init())
        return nullptr;
    for (const char *name : {"shareAdded", "shareRemoved", "log"})
        client->connectToSignal("backend", QString::fromLatin1(name));
    // Answered after the subscriptions: from here on the signals come.
    return client->init() ? std::move(client) : nullptr;
}

void TestWebNode::consoleFollowsTheDevice()
{
    QVERIFY(m_node->consolePort() != 0);
    QVERIFY(!m_node->consoleSecure());
    // Both consoles use one session, so each event has to reach two clients and one sign-out has
    // to close both.
    const QByteArray cookie = signIn();
    auto first = console(cookie);
    auto second = console(cookie);
    QVERIFY(first && second);
    QCOMPARE(first->property("backend", "backendType"), QJsonValue("router"));
    // The settings also list "img" and "link-photos", but those names were refused, so "files" is
    // the only share.
    QCOMPARE(first->property("backend", "shares"), QJsonValue(QJsonObject{{"files", m_dir->path() + "/files"}}));

    // The control socket's request, as the node passes it on.
    QSignalSpy noticed(&m_node->deviceController(), &VantrelClient::shareAdded);
    // The text is the share's name, a colon and its folder. Here the folder is already shared as
    // "files", which a second name does not prevent.
    emit m_node->addShare(QStringLiteral("music:") + m_dir->path() + QStringLiteral("/files"));
    for (WebChannelClient *client : {first.get(), second.get()})
        QVERIFY(client->waitForEmissions("backend", "shareAdded", 1, 10000));
    // The controller reports the share once, however many consoles are listening.
    QCOMPARE(noticed.count(), 1);
    const QJsonObject both{{"files", m_dir->path() + "/files"}, {"music", m_dir->path() + "/files"}};
    // Waits for the property to change on the client, which need not happen at the same moment as
    // the signal.
    for (WebChannelClient *client : {first.get(), second.get()})
        QVERIFY(client->waitFor([&] { return client->property("backend", "shares") == QJsonValue(both); }, 60000));

    // A request thread's line, once, through the main thread.
    const QByteArray marker = "console-marker-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    // The query carries a token whose value must not turn up in the log lines the consoles
    // receive; the loop below looks for its digits.
    send(getRequest("/nowhere/" + marker + "?token=tokenvalue-0123456789"));
    auto lines = [&first, &marker] {
        int n = 0;
        for (const QJsonArray &args : first->emissions("backend", "log"))
            n += args.at(0).toString().contains(QString::fromLatin1(marker)) ? 1 : 0;
        return n;
    };
    QVERIFY(first->waitFor([&] { return lines() > 0; }, 10000));
    // One more turn for a copy that would follow.
    first->waitFor([] { return false; }, 300);
    QCOMPARE(lines(), 1);
    for (const QJsonArray &args : first->emissions("backend", "log"))
        QVERIFY2(!args.at(0).toString().contains(QLatin1String("0123456789")), qPrintable(args.at(0).toString()));
    QCOMPARE(first->emissions("backend", "shareAdded").size(), 1);
    QCOMPARE(second->emissions("backend", "shareAdded").size(), 1);

    // Signing out closes the session's consoles.
    send(post("/x", "application/json", "{\"action\":\"signout\"}", "Cookie: " + cookie + "\r\n"));
    QVERIFY(first->waitClosed(10000));
    QVERIFY(second->waitClosed(10000));
}

// The test runs in the thread that built the node, so this call is made from the main thread. That
// it returns at all is the point; the login itself is unknown and must be refused.
void TestWebNode::loginCheckAskedInTheMainThreadAnswers()
{
    // A request thread waits for the main thread's answer; the main thread
    // asking itself must not wait on itself.
    QVERIFY(!m_node->sessionAuth().checkUserPass(QStringLiteral("someone"), QStringLiteral("secret")));
}

// A name the owner adds to the file counts from the next save of the
// settings on, without a restart.
void TestWebNode::ownNamesFollowTheSettings()
{
    const QByteArray cookie = "Cookie: " + signIn() + "\r\n";
    const QByteArray read = "GET /files/docs/hello.txt HTTP/1.1\r\nHost: later.example.org\r\n" + cookie + "\r\n";
    // First shown to be refused, so that the 200 at the end can only come from the change.
    QCOMPARE(send(read).parsed.status(), 403);

    const QString conf = m_dir->path() + "/vantrel.conf";
    QByteArray text = readFile(conf);
    // Makes sure that the text to replace is there: replace() changes nothing when it finds no
    // match, and the test would then fail much later for an unclear reason.
    QVERIFY(text.contains("hostNames=files.example.com, My.Box.Example."));
    text.replace("hostNames=files.example.com, My.Box.Example.", "hostNames=files.example.com, My.Box.Example., later.example.org");
    writeFile(conf, text);
    // Editing the file alone has no effect yet; the node goes on with the names it has read.
    QCOMPARE(send(read).parsed.status(), 403);

    auto client = console(signIn());
    QVERIFY(client);
    // Writes the settings back just as they were read. The save alone makes the node take up the
    // new name.
    QVERIFY(client->setProperty("backend", "settings", client->property("backend", "settings")));
    QTRY_COMPARE_WITH_TIMEOUT(send(read).parsed.status(), 200, 60000);
}

void TestWebNode::resetForgetsTrustedBrowsers()
{
    const QByteArray device = deviceCookie(send(post("/login", kForm, "key=" + m_key)));
    // recordOf() takes the bare value, so the cookie's name and the "=" are cut off.
    const QString value = QString::fromLatin1(device.mid(device.indexOf('=') + 1));
    QVERIFY(!m_node->trustedDevices().recordOf(value).isEmpty());

    // Called directly and checked at once, so the trusted browsers have to be forgotten before it
    // returns.
    m_node->linkClient().ResetDeviceId();

    QVERIFY(m_node->trustedDevices().recordOf(value).isEmpty());
    QCOMPARE(m_node->trustedDevices().count(), 0);
    // The file has to be emptied too, or a later start could read the old hashes and trust those
    // browsers again.
    QCOMPARE(readFile(m_dir->path() + "/devices.trusted"), QByteArray());
}

// Provides an application object without a display, which the sockets and the QTRY checks need for
// their event loop.
QTEST_GUILESS_MAIN(TestWebNode)
#include "tst_webnode.moc"
