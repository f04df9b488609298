#include "linkmessagecommunicator.h"

#include "linkframe.h"
#include "linkframebudget.h"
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
    if (m_socket->m_backlogLimit > 0)
        return m_socket->queueFrame(frame);
    // Counted while it is on its way, so that readers sharing the budget wait.
    LinkFrameBudget *budget = m_socket->m_budget;
    if (budget)
        budget->charge(frame.size());
    const bool sent = writeFrame(frame);
    if (budget)
        budget->release(frame.size());
    return sent;
}

bool LinkMessageCommunicator::writeFrame(const QByteArray &frame)
{
    // A slice at a time, each written out before the next: the socket's
    // plain and encrypted buffers stay a slice small and are reused, where a
    // whole chunk in them is fresh memory the allocator hands back after
    // every frame and the next one faults in again.
    const QDeadlineTimer deadline(m_timeoutMs);
    for (qint64 done = 0; done < frame.size() || m_socket->unwrittenBytes() > 0;) {
        // A connection that ended meanwhile takes no more: the frame is lost.
        if (!usable())
            return false;
        if (done < frame.size() && m_socket->unwrittenBytes() < kWriteSlice) {
            const qint64 slice = qMin(kWriteSlice, frame.size() - done);
            if (m_socket->write(frame.constData() + done, slice) != slice) {
                qCritical() << "Error writing to socket";
                return false;
            }
            done += slice;
            continue;
        }
        if (deadline.hasExpired() || !m_socket->waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (m_socket->unwrittenBytes() == 0 && done == frame.size())
                break;
            if (!usable())
                return false;
            if (!deadline.hasExpired())
                continue;
            // What is left would go out later as if it were sent, and a
            // peer that does not read would have the process hold it.
            qWarning().noquote() << "Link write timed out:" << frame.size() - done + m_socket->unwrittenBytes()
                                 << "bytes not sent to" << m_socket->getPeerID();
            m_socket->abort();
            return false;
        }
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
    if (!LinkFrame::decode(std::move(m_reply), &reply)) {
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
