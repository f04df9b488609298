/*
 * Connects web consoles to the device controller through a WebChannel. A new client passes
 * admit(), which checks its session before the channel sees it and remembers socket and session
 * together, so that the end of a session can close its consoles. Reports from the device are
 * stored in members and announced by signals, while share requests and settings from a console
 * leave as signals for others to act on.
 */
#include "httpdevicebackend.h"

#include "websockettransport.h"

#include "sessionauth.h"
#include "vantrellinkclient.h"

#include <QDateTime>
#include <QDebug>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace {

const QString kBackendName = QStringLiteral("backend");
const QString kLinksName = QStringLiteral("linksBackend");

QString prefixFor(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("%1 DEBUG: ");
    case QtWarningMsg:
        return QStringLiteral("%1 WARNING: ");
    case QtCriticalMsg:
        return QStringLiteral("%1 CRITICAL: ");
    case QtFatalMsg:
        return QStringLiteral("%1 FATAL: ");
    case QtInfoMsg:
        return QStringLiteral("%1 INFO: ");
    }
    // Reached for a value outside the enumeration; logMessage() then sends the message without a
    // prefix.
    return QString();
}

} // namespace

HttpDeviceBackend::HttpDeviceBackend(QWebSocketServer *parent, SessionAuth *auth, LocalDB *links)
    : QObject(parent)
    , m_clients(parent)
    , m_statusMessage(tr("Disconnected"))
    , m_backendType(QStringLiteral("router"))
    , m_auth(auth)
    , m_links(links)
{
    // The channel looks types up by the names in the signatures.
    qRegisterMetaType<Vantrel::ConnectionState>();
    qRegisterMetaType<VantrelSettings>();
    m_channel.registerObject(kBackendName, this);
    m_channel.registerObject(kLinksName, &m_links);
    connect(&m_clients, &WebSocketClientWrapper::clientConnected, this, &HttpDeviceBackend::admit);
    // Sign-out may run in a request thread: the consoles close in this one.
    connect(auth, &SessionAuth::sessionEnded, this, &HttpDeviceBackend::closeConsolesOf);
}

HttpDeviceBackend::~HttpDeviceBackend()
{
    // Taken out by hand while both still exist: m_links is declared after m_channel and so is
    // destroyed before it.
    m_channel.deregisterObject(&m_links);
    m_channel.deregisterObject(this);
}

void HttpDeviceBackend::admit(WebSocketTransport *transport)
{
    QWebSocket *socket = transport->socket();
    const QString session = m_auth->sessionIdIn(socket->request().rawHeader("Cookie"));
    // A refused client is never connected to the channel, so it can neither read a property nor
    // call a method.
    if (session.isEmpty() || !m_auth->hasUserSession(session)) {
        qDebug() << "Console client without a session closed:" << socket->peerAddress().toString();
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    // The text must match the declaration of log(): for an unknown signature indexOfSignal()
    // returns -1.
    transport->setDroppableSignal(kBackendName, metaObject()->indexOfSignal("log(QString)"));
    // Admitted clients go with the backend at the latest.
    socket->setParent(this);
    m_consoles.append(Console{socket, session});
    m_channel.connectTo(transport);
}

void HttpDeviceBackend::closeConsolesOf(const QString &session)
{
    // Goes through the whole list, since one session can have several consoles open, and drops
    // entries whose socket is already deleted.
    for (auto it = m_consoles.begin(); it != m_consoles.end();) {
        if (!it->socket) {
            it = m_consoles.erase(it);
        } else if (it->session == session) {
            it->socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Signed out"));
            it = m_consoles.erase(it);
        } else {
            ++it;
        }
    }
}

int HttpDeviceBackend::consoleCount()
{
    // Entries of deleted sockets are cleared only when the list is next walked, so they must go
    // before counting.
    m_consoles.erase(std::remove_if(m_consoles.begin(), m_consoles.end(), [](const Console &c) { return !c.socket; }),
                     m_consoles.end());
    return m_consoles.size();
}

QList<QWebSocket *> HttpDeviceBackend::consoleSockets()
{
    QList<QWebSocket *> sockets;
    for (const Console &console : qAsConst(m_consoles)) {
        if (console.socket)
            sockets.append(console.socket);
    }
    return sockets;
}

void HttpDeviceBackend::requestAddShare(QString sharePath)
{
    // Only passes the wish on: m_shares changes when shareFolderAdded() reports the result.
    emit addShare(sharePath);
}

void HttpDeviceBackend::requestRemoveShare(QString sharePath)
{
    emit removeShare(sharePath);
}

QJsonObject HttpDeviceBackend::getJsonSettings() const
{
    // The JSON form never carries the passwords.
    return QJsonObject(m_settings);
}

void HttpDeviceBackend::setJsonSettings(QJsonObject json)
{
    VantrelSettings settings(json);
    // An empty password field means "unchanged".
    if (settings.password.isEmpty())
        settings.password = m_settings.password;
    if (settings.proxyPassword.isEmpty())
        settings.proxyPassword = m_settings.proxyPassword;
    m_settings = settings;
    // Receivers get resetId as the console sent it; only the stored copy is cleared afterwards, so
    // the request is not kept with the settings.
    emit settingsChanged(settings);
    m_settings.resetId = false;
}

void HttpDeviceBackend::logMessage(QtMsgType type, QString message)
{
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    const QString prefix = prefixFor(type);
    // The message is joined on after arg(), so a %1 inside it stays as it is.
    emit log((prefix.isEmpty() ? QString() : prefix.arg(now)) + message);
}

void HttpDeviceBackend::updateStorageId(QString storageId, QString validTo)
{
    m_settings.storageId = storageId;
    m_settings.validTo = validTo;
    emit storageIdChanged(storageId, validTo);
}

void HttpDeviceBackend::settingsLoaded(VantrelSettings settings)
{
    // Emits nothing, unlike setJsonSettings(): loaded settings are not announced as a change made
    // in a console.
    m_settings = settings;
    VantrelLinkClient::cloudHost.set(m_settings.server);
}

void HttpDeviceBackend::updateState(Vantrel::ConnectionState state, QString statusMessage)
{
    // Stored before the signal, so a console that connects later reads the current state.
    m_state = int(state);
    m_statusMessage = statusMessage;
    emit stateChanged(state, statusMessage);
}

void HttpDeviceBackend::shareFolderAdded(QString name, QString path)
{
    // A name already known gets the new path.
    m_shares.insert(name, path);
    emit sharesChanged();
}

void HttpDeviceBackend::shareFolderRemoved(QString name)
{
    // remove() returns how many entries went, so an unknown name raises no signal.
    if (m_shares.remove(name))
        emit sharesChanged();
}
