// The command connection of VantrelLinkClient: connecting, the commands of
// the cloud, pings and their watchdog, socket and TLS errors.

#include "vantrellinkclient.h"

#include "linkmessage.h"
#include "linkmessagecommunicator.h"
#include "linksocket.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QSslSocket>

namespace {

// The main thread never waits on the cloud: writes queue, and a cloud that
// leaves this much unread has its connection made anew.
constexpr qint64 kCommandBacklogBytes = 1024 * 1024;
const QString kFusePortKey = QStringLiteral("fuseport");

enum class CommandAction { Declined, SwitchPort, AnswerPing, PingAnswered, OpenDataSockets, Misdirected, Drop };

// What the command connection does with each message type; types not here
// (notices of the device's own, unknown values) are dropped.
const QHash<int, CommandAction> kCommandActions = {
    {LinkMessage::BadCertificate, CommandAction::Declined},
    {LinkMessage::SwitchPort, CommandAction::SwitchPort},
    {LinkMessage::Ping, CommandAction::AnswerPing},
    {LinkMessage::PingReply, CommandAction::PingAnswered},
    {LinkMessage::ConnectDataSockets, CommandAction::OpenDataSockets},
    {LinkMessage::MkDir, CommandAction::Misdirected},
    {LinkMessage::Remove, CommandAction::Misdirected},
    {LinkMessage::FileInfo, CommandAction::Misdirected},
    {LinkMessage::FileOpen, CommandAction::Misdirected},
    {LinkMessage::FileClose, CommandAction::Misdirected},
    {LinkMessage::FilePos, CommandAction::Misdirected},
    {LinkMessage::FileSeek, CommandAction::Misdirected},
    {LinkMessage::FileRead, CommandAction::Misdirected},
    {LinkMessage::FileWrite, CommandAction::Misdirected},
    {LinkMessage::AddShare, CommandAction::Misdirected},
    {LinkMessage::RemoveShare, CommandAction::Misdirected},
    {LinkMessage::FuseMounted, CommandAction::Misdirected},
    {LinkMessage::CollectionChanged, CommandAction::Misdirected},
    {LinkMessage::ManageStorage, CommandAction::Misdirected},
    {LinkMessage::Copy, CommandAction::Misdirected},
    {LinkMessage::Move, CommandAction::Misdirected},
    {LinkMessage::Rename, CommandAction::Misdirected},
};

QString socketErrorName(QAbstractSocket::SocketError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error));
}

} // namespace

void VantrelLinkClient::ConnectToCloud()
{
    if (linkState == Ready)
        return;
    // The retry of the device controller must not cut a handshake short or
    // pile up sockets, nor start a second enrolment.
    if (enrolling || attemptUnderWay())
        return;
    if (!QSslSocket::supportsSsl()) {
        qCritical() << "OpenSSL not supported";
        emit NoSslSupport();
        return;
    }
    if (!setupSSL()) {
        if (keyLogin && linkState != SigningIn) {
            if (requestNewCert(QString())) {
                QMetaObject::invokeMethod(this, "ConnectToCloud", Qt::QueuedConnection);
                return;
            }
            const QString error = tr("Error requesting device certificate");
            emit PrivateKeyError(error);
            qDebug() << error;
            return;
        }
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL configuration not ready yet";
        return;
    }
    // Aborting a connection runs its close handling, which makes the phase idle.
    if (commandSocket)
        commandSocket->abort();
    linkState = Connecting;
    if (!commandSocket)
        createCommandSocket();
    // A reused socket shows the identity loaded now, not the one it had.
    commandSocket->setSslConfiguration(sslConfiguration.get());
    stopWorkers();
    attemptStarted.start();
    commandEncrypted = false;
    const QString hostName = cloudHost.get();
    const quint16 port = cloudPort.get();
    qDebug() << "Connecting to" << hostName << port;
    commandSocket->connectToHostEncrypted(hostName, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

bool VantrelLinkClient::attemptUnderWay() const
{
    if (!commandSocket)
        return false;
    // A connection being closed is no attempt: waiting for it could block
    // every retry while its peer never answers the close.
    const QAbstractSocket::SocketState state = commandSocket->state();
    if (state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState)
        return false;
    // Left to finish for a while, handshake and data connections included;
    // one that has not brought the link up by then is stuck.
    return !attemptStarted.isValid() || attemptStarted.elapsed() < connectTimeoutMs;
}

void VantrelLinkClient::createCommandSocket()
{
    commandSocket = new LinkSocket(true);
    commandSocket->setWriteBacklogLimit(kCommandBacklogBytes);
    commandSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    commandSocket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    connect(commandSocket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &VantrelLinkClient::onSslError);
    connect(commandSocket, &QAbstractSocket::errorOccurred, this, &VantrelLinkClient::onConnectionError);
    connect(commandSocket, &LinkSocket::newMessage, this, &VantrelLinkClient::messageRecieved);
    connect(commandSocket, &QAbstractSocket::disconnected, this, &VantrelLinkClient::socketDisconnected);
    connect(commandSocket, &QSslSocket::encrypted, this, &VantrelLinkClient::socketConnected);
    connect(commandSocket, &LinkSocket::timeToPing, this, &VantrelLinkClient::timeToPing);
    commandSocket->setProxy(QNetworkProxy::DefaultProxy);
}

void VantrelLinkClient::DisconnectFromCloud()
{
    if (commandSocket)
        commandSocket->disconnectFromHost();
}

void VantrelLinkClient::messageRecieved(LinkSocket *serverSocket, LinkMessage *message)
{
    // One command that could not get its memory must not end the process.
    try {
        handleCommand(serverSocket, *message);
    } catch (...) {
        qCritical().noquote() << QStringLiteral("Critical error during handling message with type ")
                                     + LinkMessage::typeName(message->getMessageType()) + QStringLiteral(" from ")
                                     + message->getSenderID();
    }
    message->deleteLater();
}

void VantrelLinkClient::handleCommand(LinkSocket *serverSocket, const LinkMessage &message)
{
    const LinkMessage::LinkMessageType type = message.getMessageType();
    switch (kCommandActions.value(type, CommandAction::Drop)) {
    case CommandAction::Declined: {
        qDebug() << "Certificate declined by server";
        // The relay will not take this identity again; a reset's worth.
        removeIdentityFiles();
        emit PrivateKeyError(tr("Certificate declined by server"));
        break;
    }
    case CommandAction::SwitchPort:
        switchPort(message);
        break;
    case CommandAction::AnswerPing: {
        if (!serverSocket->admitPing())
            break;
        LinkMessage reply;
        reply.setMessageType(LinkMessage::PingReply);
        reply.setResultCode(LinkMessage::OK);
        if (!serverSocket->writeMessage(reply, LinkMessageCommunicator::kWriteTimeoutMs))
            qCritical() << "PingReply: socket error";
        break;
    }
    case CommandAction::PingAnswered:
        watchdog.stop();
        break;
    case CommandAction::OpenDataSockets:
        qDebug() << "Data connections requested";
        handleConnectDataSockets(message);
        break;
    case CommandAction::Misdirected:
        qWarning().noquote() << "VantrelLinkClient: you sent it to wrong guy: " + LinkMessage::typeName(type)
                                    + " from " + message.getSenderID();
        break;
    case CommandAction::Drop:
        break;
    }
}

void VantrelLinkClient::switchPort(const LinkMessage &message)
{
    // A number, or a text that reads as one.
    const QVariant value = message.getData().value(kFusePortKey);
    qlonglong port = 0;
    bool ok = integerFrom(value, &port);
    if (!ok && value.type() == QVariant::String)
        port = value.toString().toLongLong(&ok);
    if (!ok || port < 1 || port > 0xFFFF)
        return;
    QPointer<LinkSocket> socket = commandSocket;
    if (socket) {
        socket->disconnectFromHost();
        // A close that waits for the cloud to read is cut short: the main
        // thread does not wait on it.
        if (socket && socket->state() != QAbstractSocket::UnconnectedState)
            socket->abort();
    }
    linkState = Idle;
    cloudPort.set(quint16(port));
    ConnectToCloud();
}

void VantrelLinkClient::socketConnected()
{
    qDebug() << "Command socket connected";
    if (sender() == commandSocket)
        commandEncrypted = true;
    watchdog.stop();
}

void VantrelLinkClient::timeToPing()
{
    if (!commandSocket) {
        qCritical() << "Ping: socket closed";
        return;
    }
    // Left running from an earlier ping it means that ping is unanswered:
    // restarting it now would never let it fire.
    if (!watchdog.isActive())
        watchdog.start(pingIntervalMs);
    LinkMessage ping;
    ping.setMessageType(LinkMessage::Ping);
    if (!commandSocket->writeMessage(ping, LinkMessageCommunicator::kWriteTimeoutMs))
        qCritical() << "Ping: socket error";
}

void VantrelLinkClient::pingUnanswered()
{
    if (!commandSocket) {
        watchdog.stop();
        return;
    }
    qWarning() << "Ping unanswered, closing the command connection";
    // A close that did not finish since the last time is forced.
    if (commandSocket->state() == QAbstractSocket::ClosingState)
        commandSocket->abort();
    else
        DisconnectFromCloud();
}

void VantrelLinkClient::resetTimer()
{
    if (!commandSocket)
        return;
    watchdog.stop();
    commandSocket->startPingTimer(pingIntervalMs);
}

void VantrelLinkClient::socketDisconnected()
{
    auto *socket = qobject_cast<LinkSocket *>(sender());
    qDebug() << "Command socket disconnected";
    qDebug() << "Reason:" << (socket ? socket->errorString() : QString());
    if (!socket || socket != commandSocket)
        return;
    commandSocket = nullptr;
    socket->abort();
    socket->deleteLater();
    watchdog.stop();
    linkState = Idle;
    qDebug() << "Stop workers";
    stopWorkers();
    emit linkDisconnected();
}

void VantrelLinkClient::onConnectionError(QAbstractSocket::SocketError socketError)
{
    auto *socket = qobject_cast<LinkSocket *>(sender());
    const QString reason = socket ? socket->errorString() : QString();
    switch (socketError) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        // The identity stays, in memory and on disk: one bad handshake from
        // whoever is on the path must not end the link. The device
        // controller retries, less often each time.
        qCritical().noquote() << socketErrorName(socketError) + QStringLiteral(": ") + reason;
        emit handshakeFailed(reason);
        break;
    case QAbstractSocket::RemoteHostClosedError:
        // A relay (or whoever answers in its place) that closes before the
        // handshake is asked no more often than one that fails it.
        if (socket && socket == commandSocket && !commandEncrypted) {
            qCritical().noquote() << socketErrorName(socketError) + QStringLiteral(" before the handshake: ") + reason;
            emit handshakeFailed(reason);
            break;
        }
        Q_FALLTHROUGH();
    default:
        qCritical().noquote() << reason;
        qCritical().noquote() << socketErrorName(socketError);
        break;
    }
    emit connectionError(socketError);
}

void VantrelLinkClient::onSslError(QList<QSslError> errors)
{
    for (const QSslError &error : qAsConst(errors))
        qWarning().noquote() << "SSL notice:" << error.errorString();
    if (treatSslErrorsAsWarnings) {
        qWarning() << "Ignoring TLS errors of the command connection to" << cloudHost.get();
        if (auto *socket = qobject_cast<QSslSocket *>(sender()))
            socket->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    // What a receiver sets is not looked at: the errors stand and end the
    // handshake.
    bool ignore = false;
    emit sslError(errors, ignore);
}
