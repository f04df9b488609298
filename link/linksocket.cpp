#include "linksocket.h"

#include "heaptrim.h"
#include "linkframe.h"
#include "linkframebudget.h"
#include "linkmessagecommunicator.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QSslCertificate>
#include <QThread>

LinkSocket::LinkSocket(bool handleIncoming)
    : QSslSocket(nullptr)
    , m_incoming(LinkFrame::maxIncomingLength())
{
    qRegisterMetaType<LinkMessage *>("LinkMessage*");
    qRegisterMetaType<LinkSocket *>("LinkSocket*");
    // The peer cannot make the socket buffer more than one frame it would
    // accept; a reply of the largest size still fits whole.
    setReadBufferSize(handleIncoming ? LinkFrame::maxIncomingLength() : LinkFrame::maxReplyLength());
    connect(this, &QSslSocket::encrypted, this, &LinkSocket::linkEncrypted);
    connect(&m_pingTimer, &QTimer::timeout, this, &LinkSocket::timeToPingSlot);
    m_clock.start();
    m_pingReport.setSingleShot(true);
    connect(&m_pingReport, &QTimer::timeout, this, &LinkSocket::reportDroppedPings);
    // A frame cut by the end of a connection is not the start of the next one's.
    connect(this, &QAbstractSocket::disconnected, this, [this] {
        m_incoming.clear();
        releaseFrame();
        m_overflowed = false;
    });
    if (handleIncoming)
        connect(this, &QIODevice::readyRead, this, &LinkSocket::readyReadSlot);
}

LinkSocket::~LinkSocket()
{
    // The socket's own end still emits disconnected; this part is gone by then.
    QObject::disconnect(this, &QAbstractSocket::disconnected, this, nullptr);
    if (m_budget)
        m_budget->forget(this);
    releaseFrame();
}

void LinkSocket::setWriteBacklogLimit(qint64 bytes)
{
    m_backlogLimit = bytes;
}

void LinkSocket::setFrameBudget(LinkFrameBudget *budget)
{
    m_budget = budget;
    // Bytes beyond these wait in the network, not in this process.
    if (budget)
        setReadBufferSize(kBudgetedReadBuffer);
}

qint64 LinkSocket::unwrittenBytes() const
{
    return bytesToWrite() + encryptedBytesToWrite();
}

bool LinkSocket::admitPing()
{
    const qint64 now = m_clock.elapsed();
    // The slot of the answer kPingsPerSecond answers ago, overwritten now.
    qint64 &oldest = m_pingTimes[size_t(m_pingsAnswered % kPingsPerSecond)];
    if (m_pingsAnswered >= kPingsPerSecond && now - oldest < 1000) {
        ++m_pingsDropped;
        if (!m_pingReport.isActive())
            m_pingReport.start(s_pingReportMs.loadRelaxed());
        return false;
    }
    oldest = now;
    ++m_pingsAnswered;
    return true;
}

QAtomicInt LinkSocket::s_pingReportMs(kPingReportMs);

void LinkSocket::setPingReportInterval(int ms)
{
    s_pingReportMs.storeRelaxed(ms);
}

void LinkSocket::reportDroppedPings()
{
    if (m_pingsDropped == 0)
        return;
    qWarning().noquote() << "Pings dropped, more than" << kPingsPerSecond << "a second:" << m_pingsDropped << "from"
                         << m_peerId;
    m_pingsDropped = 0;
}

bool LinkSocket::queueFrame(const QByteArray &frame)
{
    if (m_overflowed)
        return false;
    // What the network takes now without a wait is not backlog.
    flush();
    const qint64 backlog = unwrittenBytes();
    if (backlog > m_backlogLimit) {
        m_overflowed = true;
        qWarning().noquote() << "Link peer does not read:" << backlog << "bytes unwritten, closing the connection to"
                             << m_peerId;
        // Later: the caller may be in the middle of its own state change,
        // and the close is to look like any drop.
        QMetaObject::invokeMethod(this, [this] { abort(); }, Qt::QueuedConnection);
        return false;
    }
    if (write(frame) != frame.size())
        return false;
    flush();
    return true;
}

QString LinkSocket::getPeerID() const
{
    return m_peerId;
}

LinkSocket::LinkSocketState LinkSocket::linkState() const
{
    return m_state;
}

void LinkSocket::startPingTimer(int ms)
{
    m_pingTimer.start(ms);
}

bool LinkSocket::writeMessage(const LinkMessage &message, int timeoutMs)
{
    LinkMessageCommunicator communicator(this, timeoutMs);
    return communicator.send(message);
}

LinkMessage LinkSocket::sendMessage(const LinkMessage &message, int timeoutMs)
{
    if (m_state == lsError && bytesAvailable() > 0) {
        qWarning().noquote() << "Cleanup after" << LinkMessage::typeName(m_lastRequestType) << m_peerId;
        skip(bytesAvailable());
    }
    m_state = lsActive;
    m_lastRequestType = message.getMessageType();
    LinkMessageCommunicator communicator(this, timeoutMs);
    const LinkMessage reply = communicator.sendMessage(message);
    const LinkMessage::LinkMessageType type = reply.getMessageType();
    if (reply.getResultCode() == LinkMessage::LinkError) {
        m_state = lsError;
        // Replies carry no request id: a late answer to the abandoned
        // request would be taken as the answer to the next one.
        if (state() != QAbstractSocket::UnconnectedState)
            abort();
    }
    else if (type != LinkMessage::FileRead && type != LinkMessage::FileWrite)
        m_state = lsInactive;
    return reply;
}

void LinkSocket::DisconnectFromCloud()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "DisconnectFromCloud", Qt::QueuedConnection);
        return;
    }
    disconnectFromHost();
}

void LinkSocket::linkEncrypted()
{
    const QByteArray pem = peerCertificate().toPem();
    m_peerId = QString::fromLatin1(QCryptographicHash::hash(pem, QCryptographicHash::Md5).toHex());
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

void LinkSocket::readyReadSlot()
{
    // A receiver of newMessage may run an event loop: the call that runs
    // goes on with the bytes that arrive meanwhile.
    if (m_reading)
        return;
    m_reading = true;
    if (readFrames())
        m_reading = false;
}

void LinkSocket::resumeReading()
{
    readyReadSlot();
}

void LinkSocket::releaseFrame()
{
    if (m_budget && m_reserved > 0)
        m_budget->release(m_reserved);
    m_reserved = 0;
}

bool LinkSocket::readFrames()
{
    QPointer<LinkSocket> self(this);
    int served = 0;
    for (;;) {
        QByteArray frame;
        const LinkFrameAssembler::Status status = m_incoming.next(&frame);
        if (status == LinkFrameAssembler::BadLength) {
            dropConnection("Link frame length out of range from");
            return true;
        }
        if (status == LinkFrameAssembler::FrameReady) {
            const bool large = frame.size() >= kTrimmedFrame;
            auto *message = new LinkMessage();
            if (!LinkFrame::decode(std::move(frame), message)) {
                delete message;
                dropConnection("Invalid link frame from");
                return true;
            }
            message->setSenderID(m_peerId);
            emit newMessage(this, message);
            if (!self)
                return false;
            // Served: its bytes are gone, and a large frame's are the
            // system's again, not this thread's arena's.
            releaseFrame();
            if (large)
                trimHeap();
            // A peer that sends frames without end does not keep this thread
            // from its other work: the rest waits for the next turn of its loop.
            if (++served == kFramesPerTurn) {
                QMetaObject::invokeMethod(this, "resumeReading", Qt::QueuedConnection);
                return true;
            }
            continue;
        }
        // The body of a frame is read only once the budget holds all of it,
        // so that no frame waits half-read for another's room.
        const qint64 expected = m_incoming.expectedLength();
        if (m_budget && expected > 0 && m_reserved == 0) {
            if (!m_budget->reserve(expected, this))
                return true;
            m_reserved = expected;
        }
        // One byte more than is buffered, where there is room: a read that
        // asks beyond the buffer has the TLS socket decrypt what waits
        // below it, which a full read buffer otherwise leaves there.
        const QByteArray bytes = read(qMin(m_incoming.room(), bytesAvailable() + 1));
        if (bytes.isEmpty())
            return true;
        m_incoming.append(bytes.constData(), bytes.size());
    }
}

void LinkSocket::dropConnection(const char *why)
{
    qWarning().noquote() << why << m_peerId;
    m_incoming.clear();
    releaseFrame();
    abort();
}

void LinkSocket::timeToPingSlot()
{
    emit timeToPing();
}
