#ifndef LINKSOCKET_H
#define LINKSOCKET_H

#include "linkframeassembler.h"
#include "linkmessage.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QString>
#include <QTimer>

#include <array>

class LinkFrameBudget;

// A TLS client connection of the cloud link, carrying LinkMessages as
// frames. Made with handleIncoming, it decodes every frame that arrives and
// emits it (newMessage); any socket can write a message (writeMessage) or
// send a request and block until its reply frame is read (sendMessage),
// which is for sockets made without handleIncoming, whose bytes nothing
// else reads.
//
// Writes wait on the peer at most their time-out; a frame not handed over
// whole by then ends the connection. A socket with a backlog limit never
// waits: its frames queue and go out as the peer reads, and past the limit
// of unwritten bytes the connection is ended as if it had dropped. A socket
// on a frame budget reads a frame's body only once the budget holds it.
//
// Created, used and deleted in one thread by its owner; only
// DisconnectFromCloud may be called from another thread. A frame length
// outside [8, bound], or a frame that does not decode, aborts the
// connection and drops what was buffered.
class LinkSocket : public QSslSocket
{
    Q_OBJECT

public:
    enum LinkSocketState { lsInactive = 0, lsActive = 1, lsError = 2 };
    Q_ENUM(LinkSocketState)

    explicit LinkSocket(bool handleIncoming);
    ~LinkSocket() override;

    // Lower-case hexadecimal MD5 of the peer certificate's PEM text; null
    // until the TLS handshake is complete.
    QString getPeerID() const;
    LinkSocketState linkState() const;
    void startPingTimer(int ms);

    // Pings answered at most this often a second; the rest dropped and
    // counted in one log line every kPingReportMs.
    static constexpr int kPingsPerSecond = 10;
    static constexpr int kPingReportMs = 60000;
    // Frames served in one go before the thread's other events have a turn.
    static constexpr int kFramesPerTurn = 32;
    // What a socket on a frame budget keeps in its own buffers at most.
    static constexpr qint64 kBudgetedReadBuffer = 256 * 1024;
    // Frames from this size up give their memory back once served.
    static constexpr qint64 kTrimmedFrame = 1024 * 1024;

    // Writes no longer wait: frames queue on the socket, and one written
    // while more than bytes are unwritten ends the connection.
    void setWriteBacklogLimit(qint64 bytes);
    // Incoming frames count against budget (not owned; outlives the socket).
    void setFrameBudget(LinkFrameBudget *budget);
    // Bytes written and not yet gone to the network.
    qint64 unwrittenBytes() const;

    // Whether a Ping that came in now is to be answered.
    bool admitPing();
    // Tests only: how often dropped Pings are reported, for every socket.
    static void setPingReportInterval(int ms);

    // One frame, no answer awaited. Waits up to timeoutMs for the whole
    // frame to go out; true when it did (or, with a backlog limit, when it
    // was queued). A frame that could not be handed over ends the connection.
    bool writeMessage(const LinkMessage &message, int timeoutMs);
    // Blocks this thread until the reply frame is read or the request
    // failed (result LinkError). Gives up after timeoutMs / 1000 waits of a
    // second without a new byte; a PingReply is taken as the reply. A
    // failed request ends the connection, so no later reply is mistaken
    // for the answer to another request.
    LinkMessage sendMessage(const LinkMessage &message, int timeoutMs);

signals:
    // The message has no parent and belongs to the receiver.
    void newMessage(LinkSocket *serverSocket, LinkMessage *message);
    void timeToPing();

public slots:
    void DisconnectFromCloud();

private slots:
    void linkEncrypted();
    void readyReadSlot();
    void timeToPingSlot();
    // The frame budget has room again.
    void resumeReading();
    void reportDroppedPings();

private:
    // False when the socket was deleted by a receiver of newMessage.
    bool readFrames();
    void dropConnection(const char *why);
    void releaseFrame();
    friend class LinkMessageCommunicator;
    // Queues a frame on a socket with a backlog limit.
    bool queueFrame(const QByteArray &frame);

    QString m_peerId;
    LinkSocketState m_state = lsInactive;
    LinkFrameAssembler m_incoming;
    QTimer m_pingTimer;
    LinkMessage::LinkMessageType m_lastRequestType = LinkMessage::Null;
    bool m_reading = false;
    qint64 m_backlogLimit = 0;
    bool m_overflowed = false;
    LinkFrameBudget *m_budget = nullptr;
    // Budget bytes of the frame being read or served.
    qint64 m_reserved = 0;
    // When the last kPingsPerSecond answered Pings came, oldest first.
    std::array<qint64, kPingsPerSecond> m_pingTimes{};
    int m_pingsAnswered = 0;
    QElapsedTimer m_clock;
    QTimer m_pingReport;
    qint64 m_pingsDropped = 0;
    static QAtomicInt s_pingReportMs;
};

#endif // LINKSOCKET_H
