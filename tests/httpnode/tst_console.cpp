// The web console on loopback: its port's gate, the WebSocket transport and
// the backend's channel, spoken to as a browser does (WebChannel messages
// over a WebSocket), with sessions of a real session authority.
#include "boxnames.h"
#include "consolegate.h"
#include "httpdevicebackend.h"
#include "websockettransport.h"

#include "localdb.h"
#include "sessionauth.h"
#include "vantrellinkclient.h"

#include "logcapture.h"
#include "requestforms.h"
#include "qhttpserver.h"
#include "runtool.h"
#include "link/testauthority.h"
#include "webchannelclient.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocketServer>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Nothing in init() gives the gate a page port, yet admission() expects this origin to pass and
// the same host on port 9 to be refused. The 8080 must therefore stay equal to the port the gate
// takes for the device page by default. It is not the port the gate listens on, which the system
// picks.
const QString kOrigin = QStringLiteral("http://127.0.0.1:8080");
const QByteArray kCookieName = "VTR_CLIENT_ID";

// A handshake as a browser sends it, with the given extra header lines.
QByteArray handshake(quint16 port, const QByteArray &extra)
{
    // Each line in extra has to bring its own line end, because the last "\r\n" added here is the
    // empty line that closes the head. With extra "Cookie: a\r\n" the text ends in "a\r\n\r\n".
    // wholeConsoleHeadKeepsItsPlace() relies on this when it cuts two bytes off to leave a head
    // unfinished.
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n"
           + extra + "\r\n";
}

// What the server answers a raw head with, up to its close or its 101. The
// server runs in this thread too: the wait turns the event loop.
QByteArray rawAnswer(quint16 port, const QByteArray &text, int ms = 10000)
{
    QTcpSocket socket;
    // The text is written before the connection is made; the socket keeps it and sends it once
    // connected. A blocking wait here would stop the gate, which needs this thread to accept.
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write(text);
    QByteArray answer;
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Read before the state is looked at, so bytes that arrived together with the close still
        // count. When the time runs out, whatever came so far is returned, perhaps nothing, and
        // the caller's comparison fails on it.
        answer += socket.readAll();
        if (answer.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    return answer;
}

QByteArray statusLine(const QByteArray &answer)
{
    return answer.left(answer.indexOf("\r\n"));
}

// Loopback holds a whole /8: each of a few clients gets an address of its own.
QHostAddress clientAddress(int client)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + client));
}

// A TCP connection from that address, connected (the gate may have closed
// it since); null when it could not be made within ms. The gate runs in
// this thread too: past its backlog a connection waits for it to accept.
std::unique_ptr<QTcpSocket> connectedFrom(const QHostAddress &from, quint16 port, int ms = 60000)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(from))
        return nullptr;
    // A flag and not the socket's state, since the gate may accept and close within one turn of
    // the loop. The socket is then unconnected again although it did connect, and tests that
    // expect such a close still need the socket back.
    bool connected = false;
    QObject::connect(socket.get(), &QTcpSocket::connected, [&connected] { connected = true; });
    socket->connectToHost(QHostAddress::LocalHost, port);
    QDeadlineTimer deadline(ms);
    while (!connected && socket->state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // This drops the signal connection, not the TCP one: the lambda refers to a local variable
    // that ends with this function, while the socket lives on with the caller.
    socket->disconnect();
    return connected ? std::move(socket) : nullptr;
}

// Loopback connections the test accepts itself and hands to a door, so the
// door reads nothing of one before the event loop turns: what a client
// sent is still in the system's buffer.
class HandingListener
{
public:
    HandingListener()
    {
        // The address is zeroed, so its port is 0 and the system picks a free one; getsockname()
        // then writes the chosen port back into the same structure. If a step fails, m_fd stays -1
        // and each later connect() returns -1.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_fd, 1024) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_port = address.sin_port;
    }
    ~HandingListener()
    {
        // Only the clients' ends and the listening socket are closed here. An accepted end belongs
        // to whoever connect() gave it to, in these tests the door.
        for (const int fd : m_clients)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A connection from the client's own address that has sent bytes: the
    // client's end (owned here) and the accepted end; -1 when not made.
    int connect(int client, const QByteArray &bytes, qintptr *accepted)
    {
        *accepted = -1;
        // All of this runs without a second thread: the system completes the connection in the
        // listener's backlog and buffers the bytes, so connect and send succeed before accept is
        // called. Since no step turns the event loop, a door cannot have read anything when this
        // returns.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(clientAddress(client).toIPv4Address());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = m_port;
        // A short send counts as a failure, as the door must find the whole text waiting. With no
        // bytes, send returns 0, which equals the size, so a silent client passes too.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
            || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0
            || ::send(fd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size()) {
            ::close(fd);
            return -1;
        }
        // Recorded before the accept, so the destructor closes this end even when the accept fails
        // and the caller gets only -1.
        m_clients.append(fd);
        *accepted = ::accept(m_fd, nullptr, nullptr);
        return *accepted >= 0 ? fd : -1;
    }

private:
    int m_fd = -1;
    // In network byte order, as getsockname() left it. connect() copies it into its target address
    // unchanged, so a htons() there would turn it round.
    in_port_t m_port = 0;
    QList<int> m_clients;
};

// What a client's end gets until the door answers or closes it, turning
// the event loop (the door runs in this thread); "closed" for a close
// without an answer.
QByteArray answerAt(int fd, int ms = 60000)
{
    // Callers must not turn the event loop before this if the door is to find its connections
    // unread: the first turn in here is what lets it read and answer.
    QDeadlineTimer deadline(ms);
    QByteArray answer;
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        char bytes[512];
        // The descriptor is a blocking one. Without MSG_DONTWAIT this call would stop the very
        // thread in which the door has to produce the answer.
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0)
            answer.append(bytes, int(got));
        if (answer.contains("\r\n\r\n"))
            return answer;
        // Both an orderly end (0) and an error such as a reset count as a close; the two "try
        // again" codes only mean that nothing has come yet. Part of an answer followed by a close
        // is returned as it is, so a test sees what was sent.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return answer.isEmpty() ? QByteArray("closed") : answer;
    }
    // Different from "closed", so a comparison tells a door that kept the connection open from one
    // that dropped it.
    return "no answer";
}

// A door the test hands connections to.
class HandedDoor : public ConsoleGate
{
public:
    using ConsoleGate::ConsoleGate;
    // Makes the call that a listening server makes itself after an accept, so the door needs no
    // port of its own. The descriptor is the door's from here on.
    void hand(qintptr descriptor) { incomingConnection(descriptor); }
};

} // namespace

// Qt Test runs init() before and cleanup() after each test function, and for each row of its data,
// so no row sees another's sessions, places or consoles. The gate, the backend and the clients
// share one thread: a test that waits has to turn the event loop, or nothing on the other side
// moves. LocalDB::instance() and VantrelLinkClient::cloudHost are shared by the process and are
// not reset between rows.
class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    // A slot ending in _data fills the table for the slot of the same name without the ending,
    // which then runs once for each row and reads its columns with QFETCH. The column names and
    // types have to agree between the two.
    void admission_data();
    void admission();
    void onlyTheBoxsNames_data();
    void onlyTheBoxsNames();
    void requestForms_data();
    void requestForms();
    void wholeConsoleHeadKeepsItsPlace_data();
    void wholeConsoleHeadKeepsItsPlace();
    void onePlaceChangesHandsATurn();
    void unfinishedHandshakesAreBounded();
    void oneClientCannotKeepOthersOut();
    void consolesCannotSpeakForTheDevice();
    void admittedConsolesAreBounded();
    void propertiesAtConnection();
    void signalsReachEveryClient();
    void settingsKeepTheirPasswords();
    void sharesShowTheirFolders();
    void clientsEmitShareRequests();
    void malformedMessagesAreDroppedUnlogged();
    void oversizedMessageClosesTheClient();
    void signOutClosesThatSessionsConsoles();
    void slowReaderLosesLogLinesNotMemory();
    void narrowLinksObject();
    void tlsConsole();
    // The web server's suites: forward secrecy and AEAD ciphers only.
    void tlsConsoleSuites_data();
    void tlsConsoleSuites();

private:
    // The port is asked for at each call, because the TLS tests close the gate and listen again,
    // which gives it another one.
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(m_gate->serverPort())); }
    QByteArray cookieOf(const QString &id) const { return kCookieName + "=" + id.toUtf8(); }
    // A client past init, listening to the backend's signals.
    std::unique_ptr<WebChannelClient> attach(const QString &session);

    // Left to the destructor, these would go in reverse order, the authority before the server
    // whose backend was built with it. cleanup() therefore resets them by hand: gate, server with
    // backend, authority.
    std::unique_ptr<QWebSocketServer> m_server;
    std::unique_ptr<SessionAuth> m_auth;
    HttpDeviceBackend *m_backend = nullptr;
    std::unique_ptr<ConsoleGate> m_gate;
    QString m_session;
};

void TestConsole::init()
{
    // This server is not told to listen: the gate holds the port and was given the server, so a
    // client reaches the channel by way of the gate. It stays in non-secure mode even in the TLS
    // tests, where the gate alone gets a TLS configuration.
    m_server.reset(new QWebSocketServer(QStringLiteral("Vantrel 2.0 Node"), QWebSocketServer::NonSecureMode));
    m_auth.reset(new SessionAuth(nullptr, QStringLiteral("Vantrel 2.0")));
    m_backend = new HttpDeviceBackend(m_server.get(), m_auth.get(), LocalDB::instance());
    SessionAuth *auth = m_auth.get();
    // The gate's question for a handshake: do these cookies hold the id of a user's session? The
    // lambda keeps a plain pointer to the authority, so the gate has to go before m_auth does.
    m_gate.reset(new ConsoleGate(m_server.get(), [auth](const QByteArray &cookies) {
        return auth->hasUserSession(auth->sessionIdIn(cookies));
    }));
    // The one name outside the private ones that onlyTheBoxsNames() expects to be let in; without
    // it that row would get a 403.
    m_gate->setBoxNames(std::make_shared<BoxNames>(QStringList{QStringLiteral("files.example.com")}));
    QVERIFY(m_gate->listen(QHostAddress::LocalHost, 0));
    // The duration is in milliseconds: ten minutes here, against the 300 of the session that
    // signOutClosesThatSessionsConsoles() expects to expire within its wait. With no id given, the
    // one to use is the return value; admission() passes an id of its own instead.
    m_session = m_auth->addSessionFor(QStringLiteral("owner"), 600000, QString());
}

void TestConsole::cleanup()
{
    m_gate.reset();
    m_server.reset(); // and the backend, its child
    m_backend = nullptr;
    m_auth.reset();
}

// Returns null if any step fails, so each caller has to check before using it. The console lasts
// as long as the returned pointer: in QVERIFY(attach(...)) it is gone again at the end of the
// statement.
std::unique_ptr<WebChannelClient> TestConsole::attach(const QString &session)
{
    auto client = std::make_unique<WebChannelClient>();
    if (!client->open(url(), cookieOf(session), kOrigin))
        return nullptr;
    if (!client->init())
        return nullptr;
    for (const char *name : {"stateChanged", "shareAdded", "shareRemoved", "storageIdChanged", "log"})
        client->connectToSignal("backend", QString::fromLatin1(name));
    // Answered only after the requests before it: the signals are connected.
    if (!client->init())
        return nullptr;
    return client;
}

// The first two rows are the ones let in; each other row changes one thing about the cookie or the
// origin, so a failing row names the rule that broke.
void TestConsole::admission_data()
{
    QTest::addColumn<QString>("cookie"); // %1: a signed-in session's id, %2: a public link's
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("admitted");

    QTest::newRow("session, page of this host") << "VTR_CLIENT_ID=%1" << kOrigin << true;
    QTest::newRow("among other cookies") << "lang=en; VTR_CLIENT_ID=%1; x=y" << kOrigin << true;
    QTest::newRow("no cookie") << "" << kOrigin << false;
    QTest::newRow("unknown session") << "VTR_CLIENT_ID={00000000-0000-4000-8000-000000000000}" << kOrigin << false;
    QTest::newRow("ended session") << "VTR_CLIENT_ID=ended" << kOrigin << false;
    // This session exists and has not run out, but belongs to a visitor of a public link. It
    // separates "a known session" from "a signed-in user", and the console is for the second only.
    QTest::newRow("public link's session") << "VTR_CLIENT_ID=%2" << kOrigin << false;
    QTest::newRow("other cookie name") << "VTR_SESSION_ID=%1" << kOrigin << false;
    QTest::newRow("page of another site") << "VTR_CLIENT_ID=%1" << "http://evil.example" << false;
    // The origin begins with this host's own address, so comparing only the start of the text
    // would let it in.
    QTest::newRow("another site's subdomain") << "VTR_CLIENT_ID=%1" << "http://127.0.0.1.evil.example" << false;
    QTest::newRow("opaque origin") << "VTR_CLIENT_ID=%1" << "null" << false;
    QTest::newRow("no origin") << "VTR_CLIENT_ID=%1" << "" << false;
    // The device page's own origin and nothing near it.
    QTest::newRow("page over https") << "VTR_CLIENT_ID=%1" << "https://127.0.0.1:8080" << false;
    QTest::newRow("another port of this host") << "VTR_CLIENT_ID=%1" << "http://127.0.0.1:9" << false;
    // Without a port an http origin means port 80, which is not the page's 8080.
    QTest::newRow("the scheme's own port") << "VTR_CLIENT_ID=%1" << "http://127.0.0.1" << false;
    QTest::newRow("user info") << "VTR_CLIENT_ID=%1" << "http://x@127.0.0.1:8080" << false;
    QTest::newRow("origin with a path") << "VTR_CLIENT_ID=%1" << "http://127.0.0.1:8080/page" << false;
}

void TestConsole::admission()
{
    QFETCH(QString, cookie);
    QFETCH(QString, origin);
    QFETCH(bool, admitted);

    // Both extra sessions are made for every row, also where the cookie names neither, so the
    // authority's contents are the same each time.
    const QString ended = m_auth->addSessionFor(QStringLiteral("owner"), 600000, QString());
    m_auth->removeSession(ended);
    const QString linkSession = QStringLiteral("0123456789abcdef0123456789abcdef");
    m_auth->addSessionFor(QStringLiteral("visitor"), 600000, linkSession);
    m_auth->setSessionVariable(linkSession, QStringLiteral("Item"), QStringLiteral("/a/b.txt"));
    m_auth->setSessionVariable(linkSession, QStringLiteral("Link"), QStringLiteral("link-1"));
    cookie.replace(QStringLiteral("%1"), m_session).replace(QStringLiteral("%2"), linkSession);
    // Done last and together with the equals sign, so that only the cookie's value changes:
    // "VTR_CLIENT_ID=ended" becomes the same name with an id that was valid until removeSession().
    cookie.replace(QStringLiteral("=ended"), QStringLiteral("=") + ended);

    WebChannelClient client;
    const bool opened = client.open(url(), cookie.toUtf8(), origin);
    QCOMPARE(opened, admitted);
    if (!admitted) {
        // The refusal has to come as an HTTP status in place of the 101. No WebSocket then exists,
        // which is why neither the client has seen a channel message nor the backend a console.
        QVERIFY2(client.lastError().contains(QLatin1String("403")), qPrintable(client.lastError()));
        QCOMPARE(client.messageCount(), 0);
        QCOMPARE(m_backend->consoleCount(), 0);
        return;
    }
    QVERIFY(client.init());
    // The list is compared whole, so registering a further object on the channel fails here until
    // it is added on purpose.
    QCOMPARE(client.objects(), (QStringList{"backend", "linksBackend"}));
    QCOMPARE(m_backend->consoleCount(), 1);
}

void TestConsole::onlyTheBoxsNames_data()
{
    QTest::addColumn<QByteArray>("host"); // without its port; the page's Origin names the same
    QTest::addColumn<int>("status");     // 101 when admitted

    // Taken from the machine that runs the test, so the four rows built on it have a different
    // host text from one machine to another.
    const QByteArray hostName = QHostInfo::localHostName().toLower().toUtf8();
    QTest::newRow("IPv4 address") << QByteArray("127.0.0.1") << 101;
    QTest::newRow("IPv6 address") << QByteArray("[::1]") << 101;
    QTest::newRow("localhost") << QByteArray("localhost") << 101;
    QTest::newRow("the host name") << hostName << 101;
    QTest::newRow("the host name under .local") << hostName + ".local" << 101;
    QTest::newRow("a name without a dot") << QByteArray("nas") << 101;
    QTest::newRow(".local") << QByteArray("nas.local") << 101;
    QTest::newRow(".lan") << QByteArray("nas.lan") << 101;
    QTest::newRow(".home.arpa") << QByteArray("nas.home.arpa") << 101;
    QTest::newRow(".internal") << QByteArray("nas.internal") << 101;
    QTest::newRow("a name of the owner's") << QByteArray("files.example.com") << 101;
    // From here on nothing is let in. 403 is for a well-formed name that is not the box's, 400 for
    // a Host that cannot be read as one host at all.
    QTest::newRow("evil.example") << QByteArray("evil.example") << 403;
    QTest::newRow("a private name inside another") << QByteArray("nas.lan.evil.example") << 403;
    QTest::newRow("the host name as a prefix") << hostName + ".evil.example" << 403;
    QTest::newRow("the local name as a prefix") << hostName + ".local.evil.example" << 403;
    QTest::newRow("a private suffix without its dot") << QByteArray("nas.xlan") << 403;
    // Ends in the letters "local" but not in ".local", so a suffix compared without its dot would
    // match. The row above does the same for "lan".
    QTest::newRow(".local without its dot") << QByteArray("evil.evillocal") << 403;
    QTest::newRow("bracketed name") << QByteArray("[evil.example]") << 400;
    // Every letter is a hex digit, so a check for permitted characters alone could take it for an
    // IPv6 address.
    QTest::newRow("bracketed name of hex letters") << QByteArray("[dead.beef]") << 400;
    QTest::newRow("raw IPv6 zone") << QByteArray("[fe80::1%eth0]") << 400;
    // The line break inside the value splits it when it is put into the head: a second Host line
    // follows the first. The Origin line is built from the same value and breaks in the same way.
    QTest::newRow("a second Host") << QByteArray("127.0.0.1:8899\r\nHost: evil.example") << 400;
}

void TestConsole::onlyTheBoxsNames()
{
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    const quint16 port = m_gate->serverPort();
    QByteArray head = handshake(port, "Cookie: " + cookieOf(m_session) + "\r\nOrigin: http://" + host + ":8080\r\n");
    head.replace("Host: 127.0.0.1:", "Host: " + host + ":");
    // Starts before the request is sent, since the refusal is logged while rawAnswer() turns the
    // event loop.
    LogCapture log;
    const QByteArray answer = statusLine(rawAnswer(port, head));
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), answer.constData());
    if (status != 403)
        return;
    QCOMPARE(log.messages().filter(QStringLiteral("for a name not the box's refused: ") + QString::fromUtf8(host)).size(),
             1);
}

void TestConsole::requestForms_data()
{
    addRequestFormRows();
}

// Read as the web server reads them (tst_webnode's requestForms).
void TestConsole::requestForms()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, fields);
    QFETCH(int, status);
    const quint16 port = m_gate->serverPort();
    // The upgrade fields are appended to this head, so it has to come without its closing empty
    // line; with one, they would count as bytes after the head.
    const QByteArray head = requestFormHead("GET", target, version, fields, "/", "127.0.0.1:" + QByteArray::number(port));
    const QByteArray answer = statusLine(rawAnswer(
        port, head + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\nCookie: " + cookieOf(m_session) + "\r\nOrigin: " + kOrigin.toUtf8()
                     + "\r\n\r\n"));
    // In the shared rows a status of 0 stands for a form that is accepted. At this port acceptance
    // shows as 101, while a refusal keeps the status of the row.
    const int expected = status == 0 ? 101 : status;
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(expected) + ' '), answer.constData());
}

void TestConsole::unfinishedHandshakesAreBounded()
{
    // Longer than any wait below: what closes early is the cap.
    m_gate->setAdmitTimeout(120000);
    const quint16 port = m_gate->serverPort();
    // The test's own cap, for every wait together: well inside Qt Test's.
    const QDeadlineTimer cap(150000);
    // At least 1, so a spent cap leaves each later wait a millisecond and the test fails at the
    // step that ran over.
    const auto left = [&cap] { return int(std::max<qint64>(1, cap.remainingTime())); };
    // Silent clients filling every place, each client its share, and one
    // that never ends its head.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    // The number of clients is a whole division, so the places are filled exactly only if
    // kMostPending is a multiple of kMostPendingPerClient. The comparison with kMostPending below
    // depends on it.
    for (int c = 0; c < ConsoleGate::kMostPending / ConsoleGate::kMostPendingPerClient; ++c) {
        for (int i = 0; i < ConsoleGate::kMostPendingPerClient; ++i) {
            silent.push_back(connectedFrom(clientAddress(c), port, left()));
            QVERIFY(silent.back());
        }
    }
    // One line end short of a whole head: the client has spoken, yet must go on counting as
    // pending like the silent ones.
    silent.back()->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Put into a variable first because the macro may use its timeout argument more than once, and
    // left() gives a smaller number each time.
    int wait = left();
    QTRY_COMPARE_WITH_TIMEOUT(m_gate->pendingCount(), ConsoleGate::kMostPending, wait);

    // One more of a client that holds its share is closed at once, without an answer.
    const auto extra = connectedFrom(clientAddress(0), port, left());
    QVERIFY(extra);
    wait = left();
    QTRY_COMPARE_WITH_TIMEOUT(extra->state(), QAbstractSocket::UnconnectedState, wait);
    QCOMPARE(extra->readAll(), QByteArray());
    QCOMPARE(m_gate->pendingCount(), ConsoleGate::kMostPending);
    // Dropping the sockets closes them. The test then waits for the count to reach 0, as these
    // places were given the long time and would otherwise still be taken in the next step.
    silent.clear();
    wait = left();
    QTRY_COMPARE_WITH_TIMEOUT(m_gate->pendingCount(), 0, wait);

    // A silent client's time runs out, and a browser gets in.
    m_gate->setAdmitTimeout(1000);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // This wait does not let the gate run, and need not: the system completes the connection in
    // the gate's backlog before anything accepts it.
    QVERIFY(late.waitForConnected(left()));
    wait = left();
    QTRY_COMPARE_WITH_TIMEOUT(late.state(), QAbstractSocket::UnconnectedState, wait);
    QVERIFY(attach(m_session));

    // A head past its bound, and bytes sent before the answer.
    const QByteArray large = handshake(port, "Cookie: " + cookieOf(m_session) + "\r\nOrigin: " + kOrigin.toUtf8()
                                                 + "\r\nX-Filler: " + QByteArray(ConsoleGate::kMostHeadBytes, 'x')
                                                 + "\r\n");
    QCOMPARE(statusLine(rawAnswer(port, large, left())), QByteArray("HTTP/1.1 431 Request Header Fields Too Large"));
    // The head itself is good; what follows is a text frame of five bytes sent without waiting for
    // the 101. The escape \x05 ends where it should because the h of "hello" is no hex digit.
    const QByteArray early =
        handshake(port, "Cookie: " + cookieOf(m_session) + "\r\nOrigin: " + kOrigin.toUtf8() + "\r\n") + "\x81\x05hello";
    QCOMPARE(statusLine(rawAnswer(port, early, left())), QByteArray("HTTP/1.1 400 Bad Request"));
    // The first Origin is the right one, so a gate that read only the first would answer 101.
    const QByteArray twoOrigins = handshake(port, "Cookie: " + cookieOf(m_session) + "\r\nOrigin: " + kOrigin.toUtf8()
                                                      + "\r\nOrigin: http://evil.example\r\n");
    QCOMPARE(statusLine(rawAnswer(port, twoOrigins, left())), QByteArray("HTTP/1.1 403 Forbidden"));
    // The same head without anything wrong in it: its 101 shows that the three refusals above came
    // from the one thing each had changed.
    const QByteArray good = handshake(port, "Cookie: " + cookieOf(m_session) + "\r\nOrigin: " + kOrigin.toUtf8() + "\r\n");
    QCOMPARE(statusLine(rawAnswer(port, good, left())), QByteArray("HTTP/1.1 101 Switching Protocols"));
}

void TestConsole::oneClientCannotKeepOthersOut()
{
    m_gate->setAdmitTimeout(120000);
    const quint16 port = m_gate->serverPort();
    // One client opens every place there is: it keeps its share only.
    std::vector<std::unique_ptr<QTcpSocket>> holder;
    // A connection over the share is closed by the gate but was still made, so connectedFrom()
    // returns a socket for it and closed() can count it.
    for (int i = 0; i < ConsoleGate::kMostPending; ++i) {
        holder.push_back(connectedFrom(clientAddress(0), port));
        QVERIFY(holder.back());
    }
    const auto closed = [&holder] {
        return std::count_if(holder.begin(), holder.end(), [](const std::unique_ptr<QTcpSocket> &s) {
            return s->state() == QAbstractSocket::UnconnectedState;
        });
    };
    // The cast matches the type that std::count_if returns, since QCOMPARE takes two values of the
    // same type.
    QTRY_COMPARE_WITH_TIMEOUT(closed(), long(ConsoleGate::kMostPending - ConsoleGate::kMostPendingPerClient), 60000);
    QCOMPARE(m_gate->pendingCount(), ConsoleGate::kMostPendingPerClient);

    // Others fill the rest, a share each.
    std::vector<std::unique_ptr<QTcpSocket>> others;
    // Starts at 1 because client 0 already holds its full share; together they come to
    // kMostPending.
    for (int c = 1; c < ConsoleGate::kMostPending / ConsoleGate::kMostPendingPerClient; ++c) {
        for (int i = 0; i < ConsoleGate::kMostPendingPerClient; ++i) {
            others.push_back(connectedFrom(clientAddress(c), port));
            QVERIFY(others.back());
        }
    }
    QTRY_COMPARE(m_gate->pendingCount(), ConsoleGate::kMostPending);

    // A signed-in console still gets in, in the oldest place of a client holding the most.
    QVERIFY(attach(m_session));
    // The holder's connections past its share were closed as they came, so those left are its
    // first ones and front() was open until the console needed a place.
    QTRY_COMPARE_WITH_TIMEOUT(holder.front()->state(), QAbstractSocket::UnconnectedState, 60000);
    QCOMPARE(m_gate->consoleCount(), 1);
    for (const auto &other : others)
        QCOMPARE(other->state(), QAbstractSocket::ConnectedState);
}

void TestConsole::wholeConsoleHeadKeepsItsPlace_data()
{
    QTest::addColumn<QByteArray>("extra"); // of the oldest place's head, "%1" the session
    QTest::addColumn<bool>("whole");
    QTest::addColumn<bool>("kept");

    QTest::newRow("a signed-in console") << QByteArray("Cookie: VTR_CLIENT_ID=%1\r\nOrigin: http://127.0.0.1:8080\r\n")
                                         << true << true;
    // The head is whole but its session is unknown: being complete is not enough to keep the
    // place.
    QTest::newRow("an unknown session") << QByteArray("Cookie: VTR_CLIENT_ID=unknown\r\nOrigin: http://127.0.0.1:8080\r\n")
                                        << true << false;
    QTest::newRow("a head not yet whole") << QByteArray("Cookie: VTR_CLIENT_ID=%1\r\n") << false << false;
}

// The oldest place holds a head still in the system's buffer when every
// place is taken and another client comes: only a console that would get
// in keeps it; then the next oldest goes.
void TestConsole::wholeConsoleHeadKeepsItsPlace()
{
    QFETCH(QByteArray, extra);
    QFETCH(bool, whole);
    QFETCH(bool, kept);
    HandingListener listener;
    SessionAuth *auth = m_auth.get();
    // This door never listens. Every connection is handed to it, which fixes the order of the
    // places exactly.
    HandedDoor door(m_server.get(), [auth](const QByteArray &cookies) {
        return auth->hasUserSession(auth->sessionIdIn(cookies));
    });
    door.setBoxNames(std::make_shared<BoxNames>());
    door.setAdmitTimeout(120000);

    QByteArray head = handshake(8899, extra.replace("%1", m_session.toUtf8()));
    // Cuts the closing empty line, so the head waits in the buffer unfinished.
    if (!whole)
        head.chop(2);
    qintptr accepted = -1;
    // Clients 100 and 101 are used for nothing else here, so neither the oldest place nor the
    // newcomer comes up against a share.
    const int oldest = listener.connect(100, head, &accepted);
    QVERIFY(oldest >= 0);
    door.hand(accepted);
    std::vector<int> silent;
    // Starts at 1 because the oldest already has a place. Client 0 therefore gets one place less
    // than its share and the others up to a full one.
    for (int i = 1; i < ConsoleGate::kMostPending; ++i) {
        silent.push_back(listener.connect(i / ConsoleGate::kMostPendingPerClient, QByteArray(), &accepted));
        QVERIFY(silent.back() >= 0);
        door.hand(accepted);
    }
    QCOMPARE(door.pendingCount(), ConsoleGate::kMostPending);
    const int newcomer = listener.connect(101, QByteArray(), &accepted);
    QVERIFY(newcomer >= 0);
    door.hand(accepted);
    // The count is the same after the newcomer came, so one place was given up for it. Nothing has
    // turned the event loop yet; which one it was shows in the answers below.
    QCOMPARE(door.pendingCount(), ConsoleGate::kMostPending);

    const QByteArray answer = answerAt(oldest);
    if (!kept) {
        QCOMPARE(answer, QByteArray("closed"));
        return;
    }
    QVERIFY2(answer.startsWith("HTTP/1.1 101 "), answer.constData());
    // The place given up in the console's stead is that of the first silent client, the next
    // oldest.
    QCOMPARE(answerAt(silent.front()), QByteArray("closed"));
    QCOMPARE(door.consoleCount(), 1);
}

// A burst of connections waits in the system's backlog while every place
// is taken: it turns over one place a turn of the event loop, so a console
// that sends its head a moment after it connected is read before its
// place would come to go.
void TestConsole::onePlaceChangesHandsATurn()
{
    m_gate->setAdmitTimeout(120000);
    const quint16 port = m_gate->serverPort();
    // The console becomes the tenth oldest. Were the whole backlog taken in one turn, the 36
    // connections of the burst would push out these nine and then the console; at one place a
    // turn, the single turn before its head is sent leaves it in.
    constexpr int kOlder = 9;
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < kOlder; ++i) {
        silent.push_back(connectedFrom(clientAddress(i / ConsoleGate::kMostPendingPerClient), port));
        QVERIFY(silent.back());
    }
    // The test waits for the gate's count before and after the console connects, so its place is
    // certainly younger than these and older than the ones that follow.
    QTRY_COMPARE(m_gate->pendingCount(), kOlder);
    auto console = connectedFrom(clientAddress(100), port);
    QVERIFY(console);
    QTRY_COMPARE(m_gate->pendingCount(), kOlder + 1);
    // Nine older ones and the console make kOlder + 1 places, so counting on from there fills
    // exactly what is left.
    for (int i = kOlder + 1; i < ConsoleGate::kMostPending; ++i) {
        silent.push_back(connectedFrom(clientAddress(i / ConsoleGate::kMostPendingPerClient), port));
        QVERIFY(silent.back());
    }
    QTRY_COMPARE(m_gate->pendingCount(), ConsoleGate::kMostPending);

    // More than the console's place is from the oldest, in the backlog at once.
    std::vector<int> burst;
    for (int i = 0; i < 4 * kOlder; ++i) {
        // Plain non-blocking sockets, because connectedFrom() would turn the event loop and let
        // the gate accept them one by one, and there would be no burst.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(clientAddress(40 + i / ConsoleGate::kMostPendingPerClient).toIPv4Address());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0);
        const int made = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        QVERIFY(made == 0 || errno == EINPROGRESS);
        burst.push_back(fd);
    }
    for (const int fd : burst) {
        // Ready for writing means the connection is made. Waiting with poll() leaves the event
        // loop still, so all 36 are in the backlog together when it next turns.
        pollfd ready{fd, POLLOUT, 0};
        QVERIFY(::poll(&ready, 1, 60000) == 1);
    }
    // One turn, then the console's head.
    QCoreApplication::processEvents();
    console->write(handshake(port, "Cookie: " + cookieOf(m_session) + "\r\nOrigin: " + kOrigin.toUtf8() + "\r\n"));
    console->flush();
    QByteArray answer;
    QDeadlineTimer deadline(60000);
    while (!answer.contains("\r\n\r\n") && console->state() == QAbstractSocket::ConnectedState
           && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        answer += console->readAll();
    }
    for (const int fd : burst)
        ::close(fd);
    QVERIFY2(answer.startsWith("HTTP/1.1 101 "), answer.isEmpty() ? "closed" : answer.constData());
}

void TestConsole::consolesCannotSpeakForTheDevice()
{
    auto observer = attach(m_session);
    auto forger = attach(m_session);
    QVERIFY(observer && forger);
    // Turns null if the backend is deleted, which is how the last of the calls below would show.
    QPointer<HttpDeviceBackend> backend(m_backend);
    // Gives the forged shareFolderRemoved call something real to remove; the late client must
    // still find it.
    m_backend->shareFolderAdded(QStringLiteral("kept"), QStringLiteral("/srv/kept"));

    // deleteLater has to stay last: the check at the end leaves out the last entry, so that one is
    // judged by the backend still being there and not by whether the channel lists it.
    const QList<QPair<QString, QJsonArray>> calls{
        {"logMessage", {int(QtWarningMsg), "forged line"}},
        {"updateState", {int(Vantrel::Connected), "forged state"}},
        {"updateStorageId", {"forged-id", "2099-01-01"}},
        {"settingsLoaded", {QJsonObject{{"server", "forged.example"}}}},
        {"shareFolderAdded", {"forged", "/"}},
        {"shareFolderRemoved", {"kept"}},
        {"deleteLater", {}},
    };
    for (const auto &call : calls) {
        // By index where the channel offers it, and by name, which the channel also resolves.
        if (forger->hasMethod("backend", call.first))
            forger->invoke("backend", call.first, call.second);
        QVERIFY(forger->sendText(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", 6}, {"id", 900}, {"object", "backend"}, {"method", call.first},
                                      {"args", call.second}})
                .toJson(QJsonDocument::Compact))));
    }
    // Answered only after the calls before it.
    QVERIFY(forger->init());
    // Logged after the forger's calls were handled, so a forged line would have reached the
    // observer before it. A type outside Qt's own goes out without time and level, as
    // signalsReachEveryClient() checks, and the text can be compared whole.
    m_backend->logMessage(QtMsgType(7), QStringLiteral("sentinel"));
    QVERIFY(observer->waitForEmissions("backend", "log", 1, 60000));

    QVERIFY(backend);
    QCOMPARE(observer->emissions("backend", "log"), (QList<QJsonArray>{{"sentinel"}}));
    QCOMPARE(observer->emissions("backend", "stateChanged").size(), 0);
    QCOMPARE(observer->emissions("backend", "storageIdChanged").size(), 0);
    // A client reads the properties when it connects, so a new one shows what the backend holds
    // now and not what the observer was told earlier.
    auto late = attach(m_session);
    QVERIFY(late);
    QCOMPARE(late->property("backend", "state"), QJsonValue(0));
    QCOMPARE(late->property("backend", "settings").toObject().value("storageId"), QJsonValue(""));
    QVERIFY(late->property("backend", "settings").toObject().value("server") != QJsonValue("forged.example"));
    QCOMPARE(late->property("backend", "shares"), QJsonValue(QJsonObject{{"kept", "/srv/kept"}}));
    for (const auto &call : calls.mid(0, calls.size() - 1))
        QVERIFY2(!late->hasMethod("backend", call.first), qPrintable(call.first));
}

void TestConsole::admittedConsolesAreBounded()
{
    std::vector<std::unique_ptr<WebChannelClient>> consoles;
    for (int i = 0; i < ConsoleGate::kMostConsoles; ++i) {
        consoles.push_back(attach(m_session));
        QVERIFY(consoles.back());
    }
    WebChannelClient extra;
    QVERIFY(!extra.open(url(), cookieOf(m_session), kOrigin));
    QCOMPARE(extra.messageCount(), 0);
    // A console that leaves makes room.
    consoles.front()->close();
    QVERIFY(consoles.front()->waitClosed(10000));
    // The client knows of its close before the gate need have noticed it. Without this wait the
    // next attach could still find the last place taken.
    QTRY_COMPARE(m_gate->consoleCount(), ConsoleGate::kMostConsoles - 1);
    QVERIFY(attach(m_session));
}

void TestConsole::propertiesAtConnection()
{
    auto early = attach(m_session);
    QVERIFY(early);
    QCOMPARE(early->property("backend", "backendType"), QJsonValue("router"));
    QCOMPARE(early->property("backend", "state"), QJsonValue(0));
    QCOMPARE(early->property("backend", "statusMessage"), QJsonValue("Disconnected"));
    // The number of fields a console is shown. It has to be raised or lowered here when a setting
    // is added or removed, which also brings up whether that field may be shown.
    QCOMPARE(early->property("backend", "settings").toObject().size(), 19);

    m_backend->updateState(Vantrel::Connected, QStringLiteral("Online"));
    QVERIFY(early->waitForEmissions("backend", "stateChanged", 1, 10000));
    // The state travels as its number: Vantrel::Connected arrives as 5, and pages depend on that
    // value.
    QCOMPARE(early->emissions("backend", "stateChanged").first(), (QJsonArray{5, "Online"}));
    // Constant to the channel: the early client keeps what it read.
    QCOMPARE(early->property("backend", "state"), QJsonValue(0));

    auto late = attach(m_session);
    QVERIFY(late);
    QCOMPARE(late->property("backend", "state"), QJsonValue(5));
    QCOMPARE(late->property("backend", "statusMessage"), QJsonValue("Online"));
}

void TestConsole::signalsReachEveryClient()
{
    auto first = attach(m_session);
    auto second = attach(m_session);
    QVERIFY(first && second);

    emit m_backend->shareAdded(QStringLiteral("photos"));
    emit m_backend->shareRemoved(QStringLiteral("old"));
    m_backend->updateStorageId(QStringLiteral("dev-42"), QStringLiteral("2027-01-01"));
    m_backend->logMessage(QtWarningMsg, QStringLiteral("disk full"));
    m_backend->logMessage(QtMsgType(7), QStringLiteral("bare"));

    for (WebChannelClient *client : {first.get(), second.get()}) {
        // The second log line was sent last and one connection keeps its messages in order, so
        // once it is there the other signals have arrived and need no wait of their own.
        QVERIFY(client->waitForEmissions("backend", "log", 2, 10000));
        QCOMPARE(client->emissions("backend", "shareAdded"), (QList<QJsonArray>{{"photos"}}));
        QCOMPARE(client->emissions("backend", "shareRemoved"), (QList<QJsonArray>{{"old"}}));
        QCOMPARE(client->emissions("backend", "storageIdChanged"), (QList<QJsonArray>{{"dev-42", "2027-01-01"}}));
        const QList<QJsonArray> lines = client->emissions("backend", "log");
        QCOMPARE(lines.size(), 2);
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d WARNING: disk full$")
                     .match(lines.at(0).at(0).toString())
                     .hasMatch(),
                 qPrintable(lines.at(0).at(0).toString()));
        QCOMPARE(lines.at(1).at(0).toString(), QStringLiteral("bare"));
    }
    QCOMPARE(m_backend->property("settings").toJsonObject().value("storageId"), QJsonValue("dev-42"));
}

void TestConsole::settingsKeepTheirPasswords()
{
    VantrelSettings stored;
    stored.server = QStringLiteral("cloud.example");
    stored.password = QStringLiteral("account secret");
    stored.proxyPassword = QStringLiteral("proxy secret");
    stored.proxyHost = QStringLiteral("proxy.example");
    m_backend->settingsLoaded(stored);
    // Loading settings also sets the process-wide cloud host, which keeps this value after the
    // test, as cleanup() does not touch it.
    QCOMPARE(VantrelLinkClient::cloudHost.get(), QStringLiteral("cloud.example"));

    auto client = attach(m_session);
    QVERIFY(client);
    QJsonObject shown = client->property("backend", "settings").toObject();
    QCOMPARE(shown.value("password"), QJsonValue(""));
    QCOMPARE(shown.value("proxyPassword"), QJsonValue(""));
    QCOMPARE(shown.value("proxyHost"), QJsonValue("proxy.example"));

    QSignalSpy applied(m_backend, &HttpDeviceBackend::settingsChanged);
    // The client sends back the object it was shown, with its blank passwords, as a page does that
    // changes one field. Whatever the backend made of the blanks shows in the signal.
    shown["resetId"] = true;
    shown["proxyHost"] = QStringLiteral("other.example");
    QVERIFY(client->setProperty("backend", "settings", shown));
    QTRY_COMPARE(applied.count(), 1);
    const auto given = applied.first().first().value<VantrelSettings>();
    QCOMPARE(given.resetId, true);
    QCOMPARE(given.proxyHost, QStringLiteral("other.example"));
    // Empty fields mean "unchanged".
    QCOMPARE(given.password, QStringLiteral("account secret"));
    QCOMPARE(given.proxyPassword, QStringLiteral("proxy secret"));

    // The notify signal brings the new value, with no passwords and the
    // reset not pending any more.
    QTRY_COMPARE(client->property("backend", "settings").toObject().value("proxyHost"), QJsonValue("other.example"));
    auto reader = attach(m_session);
    QVERIFY(reader);
    shown = reader->property("backend", "settings").toObject();
    QCOMPARE(shown.value("resetId"), QJsonValue(false));
    QCOMPARE(shown.value("password"), QJsonValue(""));

    // A new password replaces the old one.
    shown["proxyPassword"] = QStringLiteral("new proxy secret");
    QVERIFY(reader->setProperty("backend", "settings", shown));
    QTRY_COMPARE(applied.count(), 2);
    QCOMPARE(applied.last().first().value<VantrelSettings>().proxyPassword, QStringLiteral("new proxy secret"));
    QCOMPARE(applied.last().first().value<VantrelSettings>().password, QStringLiteral("account secret"));
}

void TestConsole::sharesShowTheirFolders()
{
    m_backend->shareFolderAdded(QStringLiteral("photos"), QStringLiteral("/media/usb/photos"));
    auto client = attach(m_session);
    QVERIFY(client);
    const auto shown = [&client] { return client->property("backend", "shares").toObject(); };
    QCOMPARE(shown(), (QJsonObject{{"photos", "/media/usb/photos"}}));

    // Each change reaches a connected console with the notify signal.
    m_backend->shareFolderAdded(QStringLiteral("music"), QStringLiteral("/srv/music"));
    QVERIFY(client->waitForEmissions("backend", "sharesChanged", 1, 60000));
    QTRY_COMPARE_WITH_TIMEOUT(shown(), (QJsonObject{{"photos", "/media/usb/photos"}, {"music", "/srv/music"}}), 60000);
    // Removing a name that is not shared must leave the list alone; the comparison after the real
    // removal covers both calls.
    m_backend->shareFolderRemoved(QStringLiteral("nothing such"));
    m_backend->shareFolderRemoved(QStringLiteral("photos"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(), (QJsonObject{{"music", "/srv/music"}}), 60000);

    // The names still come alone with the share signals, as before.
    emit m_backend->shareAdded(QStringLiteral("music"));
    QVERIFY(client->waitForEmissions("backend", "shareAdded", 1, 60000));
    QCOMPARE(client->emissions("backend", "shareAdded"), (QList<QJsonArray>{{"music"}}));
}

void TestConsole::clientsEmitShareRequests()
{
    auto client = attach(m_session);
    QVERIFY(client);
    QSignalSpy added(m_backend, &HttpDeviceBackend::addShare);
    QSignalSpy removed(m_backend, &HttpDeviceBackend::removeShare);
    bool ok = false;
    // The result comes back after the method has run, and the signal is emitted inside it, so the
    // counts below can be compared without waiting.
    client->invoke("backend", "requestAddShare", QJsonArray{"/media/usb/photos"}, &ok);
    QVERIFY(ok);
    client->invoke("backend", "requestRemoveShare", QJsonArray{"photos"}, &ok);
    QVERIFY(ok);
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.first().first().toString(), QStringLiteral("/media/usb/photos"));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.first().first().toString(), QStringLiteral("photos"));
}

void TestConsole::malformedMessagesAreDroppedUnlogged()
{
    auto client = attach(m_session);
    QVERIFY(client);
    LogCapture log;
    // Cut before its closing braces, so parsing fails; the next message is valid JSON but an
    // array. They take the two error paths, and both carry a word that must not turn up in the
    // log.
    QVERIFY(client->sendText("{\"type\":9,\"object\":\"backend\",\"value\":{\"password\":\"hunter2\""));
    QVERIFY(client->sendText("[1,2,\"hunter2\"]"));
    auto count = [&log](const QString &start) {
        int n = 0;
        for (const QString &line : log.messages())
            n += line.startsWith(start) ? 1 : 0;
        return n;
    };
    QTRY_COMPARE(count("Failed to parse text message as JSON object:"), 1);
    QTRY_COMPARE(count("Received JSON message that is not an object:"), 1);
    QVERIFY2(!log.messages().join('\n').contains("hunter2"), qPrintable(log.messages().join('\n')));
    // The connection goes on.
    bool ok = false;
    client->invoke("backend", "requestAddShare", QJsonArray{"x"}, &ok);
    QVERIFY(ok);
}

void TestConsole::oversizedMessageClosesTheClient()
{
    auto client = attach(m_session);
    QVERIFY(client);
    // The padding alone is as long as the bound and each x is one byte, so the JSON around it
    // takes the message over.
    const QString big = QStringLiteral("{\"type\":4,\"pad\":\"%1\"}")
                            .arg(QString(int(WebSocketTransport::kMostIncomingBytes), QLatin1Char('x')));
    client->sendText(big);
    QVERIFY(client->waitClosed(10000));
    QCOMPARE(client->closeCode(), int(QWebSocketProtocol::CloseCodeTooMuchData));
}

void TestConsole::signOutClosesThatSessionsConsoles()
{
    // The same user with a second session: consoles have to be closed by session and not by user,
    // so this one must stay open.
    const QString other = m_auth->addSessionFor(QStringLiteral("owner"), 600000, QString());
    auto mine = attach(m_session);
    auto theirs = attach(other);
    QVERIFY(mine && theirs);
    m_auth->removeSession(m_session);
    QVERIFY(mine->waitClosed(10000));
    QVERIFY(theirs->isOpen());
    bool ok = false;
    theirs->invoke("backend", "requestAddShare", QJsonArray{"x"}, &ok);
    QVERIFY(ok);

    // Expiry does the same.
    const QString brief = m_auth->addSessionFor(QStringLiteral("owner"), 300, QString());
    auto expiring = attach(brief);
    QVERIFY(expiring);
    QVERIFY(expiring->waitClosed(10000));
    QVERIFY(theirs->isOpen());
}

void TestConsole::slowReaderLosesLogLinesNotMemory()
{
    // A raw client that connects to the log and then stops reading.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_gate->serverPort());
    QVERIFY(socket.waitForConnected(10000));
    socket.write(handshake(m_gate->serverPort(), "Cookie: " + cookieOf(m_session) + "\r\nOrigin: " + kOrigin.toUtf8() + "\r\n"));
    QTRY_COMPARE(m_backend->consoleCount(), 1);
    // Builds one client frame by hand: 0x81 is a final text frame, the next byte the mask bit plus
    // the length. The 17 bytes of the first message below give 0x91. Lengths from 126 on need a
    // longer form, hence the short texts.
    auto frame = [](const QByteArray &text) {
        QByteArray out("\x81", 1);
        out += char(0x80 | text.size()); // short texts only
        out += QByteArray(4, '\0'); // a zero mask leaves the text as it is
        return out + text;
    };
    // The first message sets the channel up for this client, the second subscribes to the log. The
    // signal is given by its index, which is looked up because it shifts when the backend's
    // signals change.
    socket.write(frame("{\"type\":3,\"id\":1}") + frame("{\"type\":7,\"object\":\"backend\",\"signal\":"
                                                       + QByteArray::number(m_backend->metaObject()->indexOfSignal("log(QString)"))
                                                       + "}"));
    QVERIFY(socket.waitForBytesWritten(10000));
    // Subscribed once a line logged now reaches the client; then one line
    // more, after which none of these is still under way.
    QByteArray before;
    int polls = 0;
    QVERIFY(QTest::qWaitFor([&] {
        // A line logged before the subscription took hold reaches nobody, so it is repeated, but
        // only on every 50th poll to keep the backlog small before the real test.
        if (polls++ % 50 == 0)
            m_backend->logMessage(QtMsgType(7), QStringLiteral("subscribed?"));
        before += socket.readAll();
        return before.contains("subscribed?");
    }, 60000));
    m_backend->logMessage(QtMsgType(7), QStringLiteral("subscribed."));
    QVERIFY(QTest::qWaitFor([&] {
        before += socket.readAll();
        return before.contains("subscribed.");
    }, 60000));
    // With room for one byte the socket stops taking data from the system. The system's buffers
    // fill up next, and from then on the lines pile up on the server's side.
    socket.setReadBufferSize(1);

    // The filler alone comes to 8 million bytes. It has to be well beyond what the system's
    // buffers and the permitted backlog take together, or nothing is dropped and the test fails on
    // that.
    const int lines = 40000;
    const QString filler(200, QLatin1Char('y'));
    for (int i = 0; i < lines; ++i) {
        m_backend->logMessage(QtMsgType(7), QStringLiteral("line %1 %2").arg(i).arg(filler));
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    QCOMPARE(m_backend->consoleSockets().size(), 1);
    QWebSocket *server = m_backend->consoleSockets().first();
    // The backlog may end a little over its bound, by a message that was taken while there was
    // still room; the 1024 allows for that.
    QVERIFY(server->bytesToWrite() <= WebSocketTransport::kMostDroppableBacklogBytes + 1024);

    // Now read it all: the lines kept, in order, and notices of the rest.
    socket.setReadBufferSize(0);
    const QRegularExpression notice(QStringLiteral("\u2026 (\\d+) lines dropped"));
    // The space after the number has to be there, so a line cut off in its digits is not counted
    // with a wrong number; it counts once the rest has come.
    const QRegularExpression line(QStringLiteral("\"line (\\d+) "));
    QByteArray all;
    int kept = 0;
    int dropped = 0;
    int last = -1;
    bool ordered = true;
    // Only ends a hung test.
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired() && kept + dropped < lines) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Everything is counted afresh from the start on each turn, since a read may end in the
        // middle of a line or a notice. That is why both counts and last are set back, while
        // ordered stays false once it has failed.
        all += socket.readAll();
        const QString text = QString::fromUtf8(all);
        kept = 0;
        dropped = 0;
        for (auto it = line.globalMatch(text); it.hasNext();) {
            const int number = it.next().captured(1).toInt();
            ordered = ordered && number > last;
            last = number;
            ++kept;
        }
        last = -1;
        for (auto it = notice.globalMatch(text); it.hasNext();)
            dropped += it.next().captured(1).toInt();
    }
    QVERIFY(ordered);
    QVERIFY(kept > 0);
    QVERIFY(dropped > 0);
    // Exact on purpose: each line is either delivered or covered by a notice. A line counted twice
    // would end the loop early but show here.
    QCOMPARE(kept + dropped, lines);
}

void TestConsole::narrowLinksObject()
{
    auto client = attach(m_session);
    QVERIFY(client);
    // These belong to the links' inner workings; the object offered to pages must not have them as
    // methods.
    for (const char *internal : {"linkAdded", "linkRemoved", "clientConnected", "linkError"})
        QVERIFY2(!client->hasMethod("linksBackend", internal), internal);
    QVERIFY(client->hasSignal("linksBackend", "publicLinkAdded"));
    client->connectToSignal("linksBackend", "publicLinkAdded");
    QVERIFY(client->init());
    // Emitted by the shared LocalDB and not by the channel's object, so its arrival shows that the
    // object passes the signal on.
    emit LocalDB::instance()->publicLinkAdded(QStringLiteral("/box/files/a.txt"), QStringLiteral("https://x/link"),
                                              QVariantHash{{"name", "a.txt"}});
    QVERIFY(client->waitForEmissions("linksBackend", "publicLinkAdded", 1, 10000));
    QCOMPARE(client->emissions("linksBackend", "publicLinkAdded").first().at(1), QJsonValue("https://x/link"));
}

void TestConsole::tlsConsole()
{
    QTemporaryDir dir;
    TestAuthority authority(dir.path());
    // Empty when the certificates were made, otherwise the reason they could not be, which becomes
    // the reason for skipping.
    const QString made = authority.make();
    if (!made.isEmpty())
        QSKIP(qPrintable(made));
    // The gate already listens for plain connections, so it is closed first and given its TLS
    // settings before it listens again, on a new port.
    m_gate->close();
    m_gate->setTlsConfiguration(authority.relayConfiguration());
    QVERIFY(m_gate->isSecure());
    QVERIFY(m_gate->listen(QHostAddress::LocalHost, 0));

    WebChannelClient client;
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    // Trusts the test's own authority alone, so opening the connection also proves which
    // certificate the gate presented.
    trust.setCaCertificates({TestAuthority::certificateAt(authority.path("ca.crt"))});
    client.setSslConfiguration(trust);
    const QUrl secure(QStringLiteral("wss://127.0.0.1:%1/").arg(m_gate->serverPort()));
    QVERIFY2(client.open(secure, cookieOf(m_session), QStringLiteral("https://127.0.0.1:8080")),
             qPrintable(client.lastError()));
    QVERIFY(client.init());
    QCOMPARE(client.property("backend", "backendType"), QJsonValue("router"));
    // A page over plain HTTP is not the device page of a TLS console.
    WebChannelClient plainPage;
    plainPage.setSslConfiguration(trust);
    // Same session and same trust, only the page's scheme differs. The 403 arrives over TLS, so it
    // is the origin that was refused and not the connection.
    QVERIFY(!plainPage.open(secure, cookieOf(m_session), kOrigin));
    QVERIFY2(plainPage.lastError().contains(QLatin1String("403")), qPrintable(plainPage.lastError()));

    // Plain text on the TLS port is no handshake.
    WebChannelClient plain;
    QVERIFY(!plain.open(url(), cookieOf(m_session), kOrigin, 3000));
}

void TestConsole::tlsConsoleSuites_data()
{
    addSuiteRows();
}

void TestConsole::tlsConsoleSuites()
{
    QFETCH(QStringList, options);
    QFETCH(bool, accepted);
    const QString openssl = TestAuthority::openssl();
    if (openssl.isEmpty())
        QSKIP("needs openssl");
    QTemporaryDir dir;
    const QString key = dir.filePath("key.pem");
    const QString cert = dir.filePath("cert.pem");
    // RSA, as the static RSA suites need one to be agreed on at all.
    const Run made = runTool(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                       "-days", "2", "-subj", "/CN=127.0.0.1"});
    QVERIFY2(made.exitCode == 0, made.err.constData());
    // As the web node sets the console up under "FileNode/Secure".
    QSslConfiguration tls;
    // The same function the web server uses to build its settings, so both ports are held to one
    // list of suites; a configuration put together here would test only itself.
    QVERIFY(vhttp::server::QHttpServer::tlsConfiguration(QString(), cert, key, QString(), &tls));
    m_gate->close();
    m_gate->setTlsConfiguration(tls);
    QVERIFY(m_gate->listen(QHostAddress::LocalHost, 0));
    QByteArray said;
    // Offers only what the row's options allow, so agreement or failure depends on that choice.
    // What openssl printed is kept for the failure message.
    const bool agreed = handshakes(openssl, QStringLiteral("127.0.0.1:%1").arg(m_gate->serverPort()), options, &said);
    QVERIFY2(agreed == accepted, said.constData());
}

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
