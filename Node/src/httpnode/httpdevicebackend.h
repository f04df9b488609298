#ifndef HTTPDEVICEBACKEND_H
#define HTTPDEVICEBACKEND_H

#include "consolelinks.h"
#include "websocketclientwrapper.h"

#include "vtrclient.h"
#include "vtrsettings.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWebChannel>
#include <QWebSocket>

class QWebSocketServer;
class SessionAuth;

// The server side of the web console: publishes itself as "backend" and the
// public links as "linksBackend" on a WebChannel, mirrors what the device
// controller reports (state, settings, storage id, shares, log lines) and
// passes the console's settings and share requests on. Only a client whose
// handshake names a signed-in session is attached; it is closed when that
// session ends. A child of the console's WebSocket server; main thread.
class HttpDeviceBackend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QJsonObject settings READ getJsonSettings WRITE setJsonSettings NOTIFY settingsChanged)
    Q_PROPERTY(QString backendType READ backendType CONSTANT)
    // Constant to the channel although they change: a client reads them once
    // and follows stateChanged after that.
    Q_PROPERTY(int state READ state CONSTANT)
    Q_PROPERTY(QString statusMessage READ statusMessage CONSTANT)
    // Share name to its folder on the device, as the device controller
    // reports them; only a signed-in owner's console sees it.
    Q_PROPERTY(QVariantMap shares READ shares NOTIFY sharesChanged)

public:
    HttpDeviceBackend(QWebSocketServer *parent, SessionAuth *auth, LocalDB *links);
    ~HttpDeviceBackend() override;

    QJsonObject getJsonSettings() const;
    void setJsonSettings(QJsonObject json);
    QString backendType() const { return m_backendType; }
    int state() const { return m_state; }
    QString statusMessage() const { return m_statusMessage; }
    QVariantMap shares() const { return m_shares; }
    int consoleCount();
    QList<QWebSocket *> consoleSockets();

    // What a console calls to add or remove a share: the channel lets a
    // client call only public methods, and signals are not among them.
    Q_INVOKABLE void requestAddShare(QString sharePath);
    Q_INVOKABLE void requestRemoveShare(QString sharePath);

signals:
    void addShare(QString sharePath);
    void removeShare(QString sharePath);
    void shareAdded(QString sharePath);
    void shareRemoved(QString sharePath);
    void stateChanged(Vantrel::ConnectionState state, QString statusMessage);
    void settingsChanged(VantrelSettings settings);
    void storageIdChanged(QString storageId, QString validTo);
    void resetLink();
    void log(QString message);
    void progress(float progress);
    void sharesChanged();

public:
    // What the device controller reports. Plain methods, not slots: the
    // channel offers a console every public slot, and these speak for the
    // device to every other console.
    void logMessage(QtMsgType type, QString message);
    void updateStorageId(QString storageId, QString validTo);
    void settingsLoaded(VantrelSettings settings);
    void updateState(Vantrel::ConnectionState state, QString statusMessage);
    void shareFolderAdded(QString name, QString path);
    void shareFolderRemoved(QString name);

private:
    struct Console
    {
        QPointer<QWebSocket> socket;
        QString session;
    };

    void admit(WebSocketTransport *transport);
    void closeConsolesOf(const QString &session);

    QWebChannel m_channel;
    WebSocketClientWrapper m_clients;
    VantrelSettings m_settings;
    int m_state = 0;
    QString m_statusMessage;
    QString m_backendType;
    QVariantMap m_shares;
    SessionAuth *m_auth;
    ConsoleLinks m_links;
    QList<Console> m_consoles;
};

#endif // HTTPDEVICEBACKEND_H
