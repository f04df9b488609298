/*
 * Carries WebChannel messages over one QWebSocket and limits what a slow client can pile up.
 * sendMessage() looks at the socket's unsent bytes and then sends the message, counts it as
 * dropped or aborts the connection. m_dropped and m_droppedShape describe the current run of drops
 * until sendDropNotice() sends one line for it, either ahead of the next droppable message that is
 * sent or when socketDrained() sees the backlog shrink.
 */
#include "websockettransport.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

namespace {

const QString kType = QStringLiteral("type");
const QString kObject = QStringLiteral("object");
const QString kSignal = QStringLiteral("signal");
const QString kArgs = QStringLiteral("args");
constexpr int kSignalMessage = 1;

} // namespace

WebSocketTransport::WebSocketTransport(QWebSocket *socket)
    : QWebChannelAbstractTransport(socket)
    , m_socket(socket)
{
    socket->setMaxAllowedIncomingFrameSize(kMostIncomingBytes);
    socket->setMaxAllowedIncomingMessageSize(kMostIncomingBytes);
    connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketTransport::textMessageReceived);
    connect(socket, &QWebSocket::disconnected, this, &WebSocketTransport::disconnected);
    // Connected after the relay above and deferred, so receivers of disconnected() still find a
    // live transport.
    connect(socket, &QWebSocket::disconnected, this, &WebSocketTransport::deleteLater);
    connect(socket, &QWebSocket::bytesWritten, this, &WebSocketTransport::socketDrained);
}

WebSocketTransport::~WebSocketTransport()
{
    // Null when the socket itself is being destroyed.
    if (m_socket)
        m_socket->deleteLater();
}

void WebSocketTransport::setDroppableSignal(const QString &object, int signalIndex)
{
    m_droppableObject = object;
    m_droppableSignal = signalIndex;
}

void WebSocketTransport::sendMessage(const QJsonObject &message)
{
    if (!m_socket)
        return;
    const qint64 backlog = m_socket->bytesToWrite();
    // With 300 KiB unsent, a droppable message is counted and left out while another one is still
    // sent; past 4 MiB that other one ends the connection.
    if (isDroppable(message)) {
        if (backlog > kMostDroppableBacklogBytes) {
            ++m_dropped;
            ++m_droppedTotal;
            m_droppedShape = message;
            return;
        }
        // Sent first, so the notice stands where the dropped lines are missing.
        sendDropNotice();
    } else if (backlog > kMostBacklogBytes) {
        qWarning() << "Console client" << m_socket->peerAddress().toString()
                   << "does not read its messages; closing it";
        m_socket->abort();
        return;
    }
    sendText(message);
}

void WebSocketTransport::textMessageReceived(const QString &message)
{
    // The text may hold passwords (settings): the log gets its size only.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "Failed to parse text message as JSON object:" << message.size() << "characters"
                   << "Error is:" << error.errorString();
        return;
    }
    if (!document.isObject()) {
        qWarning().noquote() << "Received JSON message that is not an object: " << message.size() << "characters";
        return;
    }
    emit messageReceived(document.object(), this);
}

void WebSocketTransport::socketDrained()
{
    // Covers a run of drops that no later droppable message follows; it waits until at most 128
    // KiB are unsent.
    if (m_dropped > 0 && m_socket && m_socket->bytesToWrite() <= kMostDroppableBacklogBytes / 2)
        sendDropNotice();
}

bool WebSocketTransport::isDroppable(const QJsonObject &message) const
{
    // Nothing is droppable while the index is -1. A missing signal field reads as -1 too and so
    // cannot match index 0.
    return m_droppableSignal >= 0 && message.value(kType).toInt() == kSignalMessage
           && message.value(kSignal).toInt(-1) == m_droppableSignal
           && message.value(kObject).toString() == m_droppableObject;
}

void WebSocketTransport::sendText(const QJsonObject &message)
{
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void WebSocketTransport::sendDropNotice()
{
    if (m_dropped == 0)
        return;
    // Object and signal stay those of the dropped message, so the client handles the notice like
    // the signal it replaces; 12 drops give "… 12 lines dropped".
    QJsonObject notice = m_droppedShape;
    notice[kArgs] = QJsonArray{QStringLiteral("\u2026 %1 lines dropped").arg(m_dropped)};
    m_dropped = 0;
    m_droppedShape = QJsonObject();
    sendText(notice);
}
