#include "linksocket.h"

#include "linkframe.h"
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
    // A frame cut by the end of a connection is not the start of the next one's.
    connect(this, &QAbstractSocket::disconnected, this, [this] { m_incoming.clear(); });
    if (handleIncoming)
        connect(this, &QIODevice::readyRead, this, &LinkSocket::readyReadSlot);
}

LinkSocket::~LinkSocket() = default;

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
    Q_UNUSED(timeoutMs)
    LinkMessageCommunicator communicator(this, LinkMessageCommunicator::kWriteTimeoutMs);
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

bool LinkSocket::readFrames()
{
    QPointer<LinkSocket> self(this);
    for (;;) {
        QByteArray frame;
        const LinkFrameAssembler::Status status = m_incoming.next(&frame);
        if (status == LinkFrameAssembler::BadLength) {
            dropConnection("Link frame length out of range from");
            return true;
        }
        if (status == LinkFrameAssembler::FrameReady) {
            auto *message = new LinkMessage();
            if (!LinkFrame::decode(frame, message)) {
                delete message;
                dropConnection("Invalid link frame from");
                return true;
            }
            message->setSenderID(m_peerId);
            emit newMessage(this, message);
            if (!self)
                return false;
            continue;
        }
        const QByteArray bytes = read(qMin(m_incoming.room(), bytesAvailable()));
        if (bytes.isEmpty())
            return true;
        m_incoming.append(bytes.constData(), bytes.size());
    }
}

void LinkSocket::dropConnection(const char *why)
{
    qWarning().noquote() << why << m_peerId;
    m_incoming.clear();
    abort();
}

void LinkSocket::timeToPingSlot()
{
    emit timeToPing();
}
