#include "linkmessagecommunicator.h"

#include "linkframe.h"
#include "linksocket.h"

#include <QDeadlineTimer>

LinkMessageCommunicator::LinkMessageCommunicator(LinkSocket *socket, int timeoutMs)
    : m_socket(socket)
    , m_timeoutMs(timeoutMs)
{
}

bool LinkMessageCommunicator::usable() const
{
    return m_socket && m_socket->isValid() && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool LinkMessageCommunicator::send(const LinkMessage &message)
{
    if (!usable())
        return false;
    m_sentType = message.getMessageType();
    const QByteArray frame = LinkFrame::encode(message);
    if (frame.isEmpty())
        return false;
    // A slice at a time, each written out before the next: the socket's
    // plain and encrypted buffers stay a slice small and are reused, where a
    // whole chunk in them is fresh memory the allocator hands back after
    // every frame and the next one faults in again.
    const QDeadlineTimer deadline(kWriteTimeoutMs);
    for (qint64 done = 0; done < frame.size();) {
        // A connection that ended meanwhile takes no more: the frame is lost.
        if (!usable())
            return false;
        // Past the wait the rest is the socket's at once, to go out later:
        // a frame is never cut, and the wait's end does not change the result.
        const qint64 slice = deadline.hasExpired() ? frame.size() - done : qMin(kWriteSlice, frame.size() - done);
        if (m_socket->write(frame.constData() + done, slice) != slice) {
            qCritical() << "Error writing to socket";
            return false;
        }
        done += slice;
        if (!deadline.hasExpired())
            m_socket->waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

LinkMessage LinkMessageCommunicator::sendMessage(const LinkMessage &message)
{
    // Only a blocking request reads a reply.
    m_reply.reserve(kReplyReserve);
    LinkMessage reply;
    reply.setSenderID(m_socket ? m_socket->getPeerID() : QString());
    if (!send(message)) {
        qCritical().noquote() << "Write error for" << reply.getSenderID();
        reply.setResultCode(LinkMessage::LinkError);
        return reply;
    }
    // At least one wait, so a time-out below a slice still ends.
    const int idleLimit = qMax(1, m_timeoutMs / kWaitSliceMs);
    m_idleCycles = 0;
    m_lastAvailable = m_socket->bytesAvailable();
    for (;;) {
        if (m_giveUp || !usable()) {
            reply.setResultCode(LinkMessage::LinkError);
            return reply;
        }
        if (m_socket->bytesAvailable() > 0)
            dataReady();
        if (m_complete)
            break;
        if (!usable())
            continue;
        if (m_socket->bytesAvailable() == m_lastAvailable)
            m_socket->waitForReadyRead(kWaitSliceMs);
        if (m_socket && m_socket->bytesAvailable() == m_lastAvailable)
            ++m_idleCycles;
        if (m_idleCycles >= idleLimit)
            m_giveUp = true;
        m_lastAvailable = m_socket ? m_socket->bytesAvailable() : 0;
    }
    if (!LinkFrame::decode(m_reply, &reply)) {
        giveUpOnBadReply("Invalid link frame from");
        reply.setResultCode(LinkMessage::LinkError);
        return reply;
    }
    const LinkMessage::LinkMessageType type = reply.getMessageType();
    if (type != m_sentType && type != LinkMessage::PingReply)
        qWarning().noquote() << "Expected" << LinkMessage::typeName(m_sentType) << "got" << LinkMessage::typeName(type);
    return reply;
}

void LinkMessageCommunicator::dataReady()
{
    if (m_expected == 0) {
        if (m_socket->bytesAvailable() < LinkFrame::kLengthSize)
            return;
        const QByteArray head = m_socket->read(LinkFrame::kLengthSize);
        if (head.size() != LinkFrame::kLengthSize) {
            giveUpOnBadReply("Short read from");
            return;
        }
        const qint64 length = LinkFrame::lengthOf(head);
        if (!LinkFrame::lengthAccepted(length, LinkFrame::maxReplyLength())) {
            giveUpOnBadReply("Link frame length out of range from");
            return;
        }
        m_expected = length;
        m_missing = length - LinkFrame::kLengthSize;
        m_reply.append(head);
    }
    if (m_socket->bytesAvailable() < m_missing)
        return;
    const QByteArray rest = m_socket->read(m_missing);
    if (rest.size() != m_missing) {
        giveUpOnBadReply("Short read from");
        return;
    }
    m_reply.append(rest);
    m_missing = 0;
    m_complete = true;
}

void LinkMessageCommunicator::giveUpOnBadReply(const char *why)
{
    qWarning().noquote() << why << m_socket->getPeerID();
    m_reply = QByteArray();
    m_giveUp = true;
    // The stream cannot be resynchronised after a frame it cannot cut.
    m_socket->abort();
}
