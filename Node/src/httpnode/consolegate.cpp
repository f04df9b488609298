#include "consolegate.h"

#include "boxnames.h"
#include "clientnetwork.h"

#include <QDebug>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocketServer>

#include "httprequestparser.h"

#include <algorithm>

#include <sys/socket.h>

namespace {

const QByteArray kHeadEnd = QByteArrayLiteral("\r\n\r\n");
const QByteArray kForbidden = QByteArrayLiteral("403 Forbidden");
const QByteArray kBadRequest = QByteArrayLiteral("400 Bad Request");
const QByteArray kTooLarge = QByteArrayLiteral("431 Request Header Fields Too Large");

using vhttp::details::HttpRequestParser;

// The opening handshake read by the web server's own parser, so that both
// doors read a request alike: folded lines, the Host, a target with an
// authority of its own, repeated fields.
class HandshakeHead : public HttpRequestParser<HandshakeHead>
{
public:
    // Given the head up to its empty line: false when it is no request the
    // web server would take.
    bool read(const QByteArray &head)
    {
        ParseEvent event = ParseEvent::NeedMore;
        parse(head.constData(), size_t(head.size()), &event);
        return event == ParseEvent::Head;
    }
    // A handshake has no body.
    bool requestBody(const char *, size_t) { return false; }

    QByteArray value(const QByteArray &name) const { return headers().value(name); }
    int count(const QByteArray &name) const { return headers().count(name); }
};

// A page's origin is scheme, host and port, nothing more; a port left out is
// the scheme's own.
bool isPageOrigin(const QUrl &origin, const QString &scheme, const QString &host, quint16 port)
{
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return origin.isValid() && origin.scheme().toLower() == scheme && origin.userInfo().isEmpty()
           && origin.host().toLower() == host && origin.port(defaultPort) == port && origin.path().isEmpty()
           && !origin.hasQuery() && !origin.hasFragment();
}

bool hasToken(const QByteArray &value, const QByteArray &token)
{
    const QList<QByteArray> parts = value.split(',');
    for (const QByteArray &part : parts) {
        if (part.trimmed().toLower() == token)
            return true;
    }
    return false;
}

} // namespace

ConsoleGate::ConsoleGate(QWebSocketServer *sockets, SessionCheck sessionCheck, QObject *parent)
    : QTcpServer(parent)
    , m_sockets(sockets)
    , m_sessionCheck(std::move(sessionCheck))
{
}

void ConsoleGate::setTlsConfiguration(const QSslConfiguration &configuration)
{
    m_tls = configuration;
    m_secure = !configuration.localCertificate().isNull() && !configuration.privateKey().isNull();
}

ConsoleGate::Refusal ConsoleGate::refusal(const QByteArray &head)
{
    HandshakeHead parsed;
    if (!parsed.read(head))
        return {kBadRequest, "a malformed request"};
    // Read as the web server reads it: HTTP/1.1 names its one host.
    const QList<QByteArray> hosts = parsed.headers().values("host");
    const BoxNames::Verdict verdict = m_names ? m_names->judge(hosts, true, "Console connection")
                                      : hosts.size() == 1 ? BoxNames::Verdict::Admitted
                                                          : BoxNames::Verdict::Malformed;
    if (verdict == BoxNames::Verdict::Malformed)
        return {kBadRequest, "no single Host of a name"};
    if (verdict == BoxNames::Verdict::Foreign)
        return {kForbidden, "a name not the box's"};
    if (parsed.method() != HTTP_GET || !hasToken(parsed.value("upgrade"), "websocket")
        || parsed.value("sec-websocket-key").isEmpty())
        return {kForbidden, "not a WebSocket handshake"};
    // One Origin: with two, which one a check reads is a guess.
    if (parsed.count("origin") != 1)
        return {kForbidden, "no single Origin"};
    bool valid = false;
    const QString host = BoxNames::nameIn(hosts.first(), &valid);
    const QUrl origin(QString::fromLatin1(parsed.value("origin")), QUrl::StrictMode);
    const QString scheme = m_secure ? QStringLiteral("https") : QStringLiteral("http");
    if (!valid || host.isEmpty() || !isPageOrigin(origin, scheme, host, m_pagePort))
        return {kForbidden, "Origin of another page"};
    if (!m_sessionCheck || !m_sessionCheck(parsed.value("cookie")))
        return {kForbidden, "no signed-in session"};
    return {};
}

void ConsoleGate::incomingConnection(qintptr descriptor)
{
    QTcpSocket *socket = m_secure ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress client = clientNetwork(socket->peerAddress());
    if (m_consoles.size() >= kMostConsoles || pendingOf(client) >= kMostPendingPerClient) {
        qDebug() << "Console connection refused: too many at once";
        socket->abort();
        socket->deleteLater();
        return;
    }
    // One client filling every place must not keep the others out.
    if (m_pending.size() >= kMostPending) {
        if (!evictOldestUnfinished()) {
            qDebug() << "Console connection refused: every waiting one is a console with its request in";
            socket->abort();
            socket->deleteLater();
            return;
        }
        yieldBeforeNextAccept();
    }
    m_pending.append(Pending{socket, client});
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    deadline->start(m_admitMs);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { examine(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            forget(socket);
    });
    if (m_secure) {
        auto *tls = static_cast<QSslSocket *>(socket);
        tls->setSslConfiguration(m_tls);
        tls->startServerEncryption();
    }
}

void ConsoleGate::yieldBeforeNextAccept()
{
    // The server accepts in one loop until the system's backlog is empty:
    // with every place taken, a burst would turn over every place before a
    // waiting console's head is read. No more than one place a turn of the
    // event loop. (The server stops its loop once as many connections wait
    // as it may hold.)
    if (m_yielding)
        return;
    m_yielding = true;
    m_acceptBurst = maxPendingConnections();
    setMaxPendingConnections(0);
    QTimer::singleShot(0, this, [this] {
        m_yielding = false;
        setMaxPendingConnections(m_acceptBurst);
        // Closed meanwhile: there is nothing to resume.
        if (isListening())
            resumeAccepting();
    });
}

int ConsoleGate::pendingOf(const QHostAddress &client) const
{
    int n = 0;
    for (const Pending &pending : m_pending)
        n += pending.client == client ? 1 : 0;
    return n;
}

bool ConsoleGate::evictOldestUnfinished()
{
    // The oldest place goes first, but never one whose whole handshake is
    // in with a signed-in session: a console whose head is still to be
    // read would lose its place to a flood of new connections before its
    // turn came.
    for (const Pending &pending : qAsConst(m_pending)) {
        if (isWholeConsoleHead(pending.socket))
            continue;
        QTcpSocket *oldest = pending.socket;
        qDebug() << "Console connection dropped for another client:" << oldest->peerAddress().toString();
        removePending(oldest);
        oldest->disconnect(this);
        oldest->abort();
        oldest->deleteLater();
        return true;
    }
    return false;
}

bool ConsoleGate::isWholeConsoleHead(QTcpSocket *socket)
{
    QByteArray head = socket->peek(kMostHeadBytes + 1);
    // Over TLS only what was decrypted counts; plain bytes may still wait
    // in the system's buffer.
    if (!m_secure && head.size() <= kMostHeadBytes && socket->socketDescriptor() >= 0) {
        QByteArray waiting(kMostHeadBytes + 1 - head.size(), Qt::Uninitialized);
        const ssize_t got = ::recv(int(socket->socketDescriptor()), waiting.data(), size_t(waiting.size()),
                                   MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            head += waiting.left(int(got));
    }
    const int end = head.indexOf(kHeadEnd);
    if (end < 0)
        return false;
    // Only a console that would get in keeps its place.
    return refusal(head.left(end + kHeadEnd.size())).reason.isEmpty();
}

bool ConsoleGate::removePending(QTcpSocket *socket)
{
    for (int i = 0; i < m_pending.size(); ++i) {
        if (m_pending.at(i).socket == socket) {
            m_pending.removeAt(i);
            return true;
        }
    }
    return false;
}

void ConsoleGate::examine(QTcpSocket *socket)
{
    const bool pending = std::any_of(m_pending.cbegin(), m_pending.cend(),
                                     [socket](const Pending &p) { return p.socket == socket; });
    if (!pending)
        return;
    const QByteArray head = socket->peek(kMostHeadBytes + 1);
    const int end = head.indexOf(kHeadEnd);
    if (end < 0) {
        if (head.size() > kMostHeadBytes)
            refuse(socket, kTooLarge, "head too large");
        return;
    }
    // A client sends nothing more before it has its answer.
    if (head.size() > end + kHeadEnd.size()) {
        refuse(socket, kBadRequest, "data before the handshake's answer");
        return;
    }
    const Refusal refused = refusal(head.left(end + kHeadEnd.size()));
    if (!refused.reason.isEmpty()) {
        refuse(socket, refused.status, refused.reason);
        return;
    }
    handOver(socket);
}

void ConsoleGate::refuse(QTcpSocket *socket, const QByteArray &status, const QByteArray &reason)
{
    qDebug() << "Console connection refused:" << reason.constData() << "from" << socket->peerAddress().toString();
    removePending(socket);
    socket->disconnect(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}

void ConsoleGate::handOver(QTcpSocket *socket)
{
    removePending(socket);
    socket->disconnect(this);
    delete socket->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    m_consoles.insert(socket);
    connect(socket, &QObject::destroyed, this, [this, socket] { m_consoles.remove(socket); });
    // The WebSocket server's client adopts the socket; one it turns down
    // stays ours and goes when it disconnects.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket->parent() == this)
            socket->deleteLater();
    });
    m_sockets->handleConnection(socket);
}

void ConsoleGate::forget(QTcpSocket *socket)
{
    if (!removePending(socket))
        return;
    socket->deleteLater();
}
