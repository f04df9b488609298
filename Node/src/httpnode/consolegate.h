#ifndef CONSOLEGATE_H
#define CONSOLEGATE_H

#include <QByteArray>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>

class QTcpSocket;
class QWebSocketServer;

// The console port's listener. It reads each client's opening handshake
// (without consuming it) and hands the socket to the WebSocket server only
// when the handshake carries a signed-in session's cookie and an Origin of
// the host the client itself addressed; anything else gets "403" and is
// closed, so a page of another site never reaches the channel.
//
// Bounds: at most kMostPending connections wait for their handshake, each
// for at most the admission time (kAdmitMs), with at most kMostHeadBytes of
// head; at most kMostConsoles admitted connections live at once. Beyond a
// bound a new connection is closed at once.
//
// Waiting sockets are its children; an admitted socket belongs to the
// WebSocket server's client from the hand-over. Main thread only.
class ConsoleGate : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int kMostPending = 16;
    static constexpr int kMostConsoles = 32;
    static constexpr int kAdmitMs = 10000;
    static constexpr int kMostHeadBytes = 8192;

    // Given the "Cookie" header's value: does it name a signed-in session?
    using SessionCheck = std::function<bool(const QByteArray &cookieHeader)>;

    ConsoleGate(QWebSocketServer *sockets, SessionCheck sessionCheck, QObject *parent = nullptr);

    // A configuration with a local certificate makes the port speak TLS.
    void setTlsConfiguration(const QSslConfiguration &configuration);
    bool isSecure() const { return m_secure; }
    void setAdmitTimeout(int ms) { m_admitMs = ms; }
    int pendingCount() const { return m_pending.size(); }
    int consoleCount() const { return m_consoles.size(); }

    // Why a handshake head is refused; empty when it is admitted.
    static QByteArray refusal(const QByteArray &head, const SessionCheck &sessionCheck);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void examine(QTcpSocket *socket);
    void refuse(QTcpSocket *socket, const QByteArray &status, const QByteArray &reason);
    void handOver(QTcpSocket *socket);
    void forget(QTcpSocket *socket);

    QWebSocketServer *m_sockets;
    SessionCheck m_sessionCheck;
    QSslConfiguration m_tls;
    bool m_secure = false;
    int m_admitMs = kAdmitMs;
    QSet<QTcpSocket *> m_pending;
    QSet<QObject *> m_consoles;
};

#endif // CONSOLEGATE_H
