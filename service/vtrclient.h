#ifndef VTRCLIENT_H
#define VTRCLIENT_H

#include "consolelogger.h"
#include "logrelay.h"
#include "vtrsettings.h"

#include <QAbstractSocket>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>

class HostResource;
class PlainLinkCreator;
class QSettings;

namespace Vantrel {
Q_NAMESPACE

enum ConnectionState {
    Disconnected = 0,
    Authorization = 1,
    Connecting = 2,
    ConnectionError = 3,
    AuthorizationError = 4,
    Connected = 5
};
Q_ENUM_NS(ConnectionState)

// A drive as the console would show it; nothing fills it yet.
struct DriveInfo
{
    QString name;
    QString type;
    QString size;
};

} // namespace Vantrel

Q_DECLARE_METATYPE(Vantrel::DriveInfo)

// "1.50 KB": the size in the largest unit that keeps the value below 1024.
QString formatSize(quint64 bytes);

// The device controller: when to sign in to the cloud and retry, the
// connection state shown in the console, the device settings, the host name
// and the shares. It drives the link client by signals only.
class VantrelClient : public QObject
{
    Q_OBJECT

public:
    VantrelClient(QSettings *configuration, HostResource *root, QObject *parent = nullptr);
    ~VantrelClient() override;

    void readSettings();
    void writeSettings();
    void updateStorageId(QString deviceId, QString validTo);
    void doResetLink();

    void cleanupMountpoints();
    void unmount(QString name);
    void updateSmbConf();
    void updateMiniDlnaConf();

    Vantrel::ConnectionState connectionState() const { return state; }
    QString statusMessage() const { return message; }
    const VantrelSettings &currentSettings() const { return settings; }
    QMap<QString, QString> currentShares() const { return shares; }
    bool retrying() const { return reconnectWanted; }
    bool retryTimerActive() const { return retryTimer.isActive(); }
    int retryInterval() const { return retryTimer.interval(); }

signals:
    void connectCloud();
    void disconnectCloud();
    void resetLink();
    void shareAdded(QString name, QString path);
    void shareRemoved(QString name);
    void storageMounted(QString name, QString type, QString size);
    void storageUnmounted(QString name);
    void stateChanged(Vantrel::ConnectionState state, QString statusMessage);
    void storageIdUpdated(QString deviceId, QString validTo);
    void settingsLoaded(VantrelSettings settings);
    void settingsSaved(VantrelSettings settings);
    void authRequired(QString userName, QString password);
    void showCloud();
    void showStorage();
    void collectionChanged(QString path, QString localPath);
    void logOutput(QtMsgType type, QString message);

public slots:
    void setState(Vantrel::ConnectionState state, QString statusMessage);
    void applySettings(VantrelSettings settings);
    void linkConnected();
    void linkDisconnected();
    void linkConnecting();
    void certLoaded(QString commonName, QString deviceId, QString linkId, QString validFrom, QString validTo);
    void connectionError(QAbstractSocket::SocketError error);
    void handshakeFailed(QString reason);
    // The owner signed in on the web page: links again when the
    // configuration wants a link and none is up or on its way.
    void ownerSignedIn();
    void sslError(QList<QSslError> errorList, bool &ignore);
    void pkiStatusChange(QString statusMessage);
    void pkiError(QString errorMessage);
    void signIn();
    void signOut();
    void reconnect();
    void addFolder(QString path);
    void removeFolder(QString path);
    void addShare(QString share);
    void addNamedShare(QString shareName, QString sharePath);
    void removeShare(QString shareName);
    void accountCreated(QString server, QString user);
    void quit();
    void linkError(QString item);

private slots:
    void dirChanged(QString path);

private:
    bool renameHost(const QString &newName);
    void applyProxy();
    bool isIdle() const;

    VantrelSettings settings;
    QSettings *configuration;
    QMap<QString, QString> shares;
    Vantrel::ConnectionState state = Vantrel::Disconnected;
    QString message;
    QString certUser;
    QString validTo;
    QString deviceId;
    bool reconnectWanted = true;
    bool quitting = false;
    bool firstApplication = true;
    bool connectAtStart = true;
    QTimer retryTimer;
    // After each failed handshake in a row the wait before the next doubles.
    int handshakeRetryMs;
    HostResource *root;
    QMap<QString, QString> mounts;
    PlainLinkCreator *linkCreator = nullptr;
    // Declared before the logger, which feeds it from every thread until
    // its destructor removes the message handler.
    LogRelay logRelay;
    ConsoleLogger consoleLogger;
};

#endif // VTRCLIENT_H
