#ifndef LINKSOCKET_H
#define LINKSOCKET_H

#include "linkframeassembler.h"
#include "linkmessage.h"

#include <QSslSocket>
#include <QString>
#include <QTimer>

// A TLS client connection of the cloud link, carrying LinkMessages as
// frames. Made with handleIncoming, it decodes every frame that arrives and
// emits it (newMessage); any socket can write a message (writeMessage) or
// send a request and block until its reply frame is read (sendMessage),
// which is for sockets made without handleIncoming, whose bytes nothing
// else reads.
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

    // One frame, no answer awaited; true when the frame was handed to the
    // socket. The write waits up to its own limit whatever timeoutMs says.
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

private:
    // False when the socket was deleted by a receiver of newMessage.
    bool readFrames();
    void dropConnection(const char *why);

    QString m_peerId;
    LinkSocketState m_state = lsInactive;
    LinkFrameAssembler m_incoming;
    QTimer m_pingTimer;
    LinkMessage::LinkMessageType m_lastRequestType = LinkMessage::Null;
    bool m_reading = false;
};

#endif // LINKSOCKET_H
