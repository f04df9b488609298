#ifndef LINKMESSAGECOMMUNICATOR_H
#define LINKMESSAGECOMMUNICATOR_H

#include "linkmessage.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

class LinkSocket;

// Writes one frame on a socket and, for a blocking request, reads one reply
// frame straight from it. Lives for one call, in the socket's thread.
class LinkMessageCommunicator : public QObject
{
    Q_OBJECT

public:
    // What a data connection's write waits at most for its frame to go out.
    static constexpr int kWriteTimeoutMs = 30000;
    // A frame goes to the socket in pieces of at most this many bytes.
    static constexpr qint64 kWriteSlice = 64 * 1024;
    // A blocking request waits in slices of this length.
    static constexpr int kWaitSliceMs = 1000;
    // Room for a chunk of file bytes and the rest of its reply.
    static constexpr int kReplyReserve = 2 * 1024 * 1024 + 1024;

    LinkMessageCommunicator(LinkSocket *socket, int timeoutMs);

    // False when the socket is gone or not connected, refused the bytes,
    // lost its connection, or did not get the whole frame out within the
    // time-out (which ends the connection). A socket with a backlog limit
    // queues the frame instead (LinkSocket::writeMessage).
    bool send(const LinkMessage &message);
    LinkMessage sendMessage(const LinkMessage &message);
    void dataReady();

private:
    bool usable() const;
    bool writeFrame(const QByteArray &frame);
    void giveUpOnBadReply(const char *why);

    QPointer<LinkSocket> m_socket;
    int m_timeoutMs;
    QByteArray m_reply;
    bool m_complete = false;
    bool m_giveUp = false;
    int m_idleCycles = 0;
    qint64 m_expected = 0;
    qint64 m_missing = 0;
    qint64 m_lastAvailable = 0;
    LinkMessage::LinkMessageType m_sentType = LinkMessage::Null;
};

#endif // LINKMESSAGECOMMUNICATOR_H
