#ifndef CONSOLEGATE_H
#define CONSOLEGATE_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>
#include <memory>

class BoxNames;
class QTcpSocket;
class QWebSocketServer;

// The console port's listener. It reads each client's opening handshake
// (without consuming it) and hands the socket to the WebSocket server only
// when the handshake addresses one of the box's names and carries a
// signed-in session's cookie and an Origin of the host the client itself
// addressed; anything else gets "403" and is
// closed, so a page of another site never reaches the channel.
//
// The Origin must be the device page's own: the scheme of this port (https
// when it speaks TLS), the host the client addressed and the web server's
// port, with no user info.
//
// Bounds: at most kMostPending connections wait for their handshake, each
// for at most the admission time (kAdmitMs), with at most kMostHeadBytes of
// head; at most kMostConsoles admitted connections live at once. One client
// (an IPv4 address, an IPv6 /64) holds at most kMostPendingPerClient of the
// waiting places; when all are taken, a client with room takes the oldest
// place but one whose whole head has come (read or still in the system's
// buffer) with a signed-in session, and no more than one place changes
// hands a turn of the event loop. Beyond a bound a new connection is
// closed at once.
//
// Waiting sockets are its children; an admitted socket belongs to the
// WebSocket server's client from the hand-over. Main thread only.
class ConsoleGate : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int kMostPending = 128;
    static constexpr int kMostPendingPerClient = 4;
    static constexpr int kMostConsoles = 32;
    // A browser sends its head in one piece: a short time lets a crowd of
    // unfinished ones turn over fast.
    static constexpr int kAdmitMs = 2000;
    static constexpr int kMostHeadBytes = 8192;
    static constexpr quint16 kDefaultPagePort = 8080;

    // Given the "Cookie" header's value: does it name a signed-in session?
    using SessionCheck = std::function<bool(const QByteArray &cookieHeader)>;

    ConsoleGate(QWebSocketServer *sockets, SessionCheck sessionCheck, QObject *parent = nullptr);

    // A configuration with a local certificate makes the port speak TLS.
    void setTlsConfiguration(const QSslConfiguration &configuration);
    bool isSecure() const { return m_secure; }
    // The port the device page is served on, part of the Origin a console
    // must come from.
    void setPagePort(quint16 port) { m_pagePort = port; }
    void setAdmitTimeout(int ms) { m_admitMs = ms; }
    // The names a handshake may address; any name without them.
    void setBoxNames(std::shared_ptr<BoxNames> names) { m_names = std::move(names); }
    int pendingCount() const { return m_pending.size(); }
    int consoleCount() const { return m_consoles.size(); }

    // Why a handshake head (up to its empty line) is refused, and the
    // status line's text that says so; empty when it is admitted.
    struct Refusal
    {
        QByteArray status;
        QByteArray reason;
    };
    Refusal refusal(const QByteArray &head);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Pending
    {
        QTcpSocket *socket;
        QHostAddress client;
    };

    int pendingOf(const QHostAddress &client) const;
    // False when every waiting place is one that may not go.
    bool evictOldestUnfinished();
    // The whole head is in (read or still in the system's buffer) and it
    // would be admitted.
    bool isWholeConsoleHead(QTcpSocket *socket);
    void yieldBeforeNextAccept();
    void examine(QTcpSocket *socket);
    void refuse(QTcpSocket *socket, const QByteArray &status, const QByteArray &reason);
    void handOver(QTcpSocket *socket);
    void forget(QTcpSocket *socket);
    bool removePending(QTcpSocket *socket);

    QWebSocketServer *m_sockets;
    SessionCheck m_sessionCheck;
    QSslConfiguration m_tls;
    bool m_secure = false;
    int m_admitMs = kAdmitMs;
    quint16 m_pagePort = kDefaultPagePort;
    std::shared_ptr<BoxNames> m_names;
    bool m_yielding = false;
    int m_acceptBurst = 0;
    QList<Pending> m_pending; // oldest first
    QSet<QObject *> m_consoles;
};

#endif // CONSOLEGATE_H
