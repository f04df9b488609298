#ifndef VANTRELLINKCLIENT_H
#define VANTRELLINKCLIENT_H

#include "guardedvalue.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantHash>

class HostResource;
class LinkMessage;
class LinkSocket;
class QNetworkRequest;
class QSettings;
class QSslCertificate;
class VantrelFileWorker;

// The device's client of the cloud relay: its configuration, the device
// identity in the profile folder, the table of shares and the login checks.
// One lives in the main thread for the life of the process; it is its own
// HTTP client for the cloud's REST service.
class VantrelLinkClient : public QNetworkAccessManager
{
    Q_OBJECT

public:
    // Phases of the link (linkState).
    enum LinkPhase { Ready = 0, SigningIn = 1, Connecting = 2, Idle = 3 };

    VantrelLinkClient(QSettings *settings, HostResource *host, QObject *parent = nullptr);
    ~VantrelLinkClient() override;

    // Host and port of the relay and of its REST service; the main thread
    // changes them, data-connection threads read them.
    static GuardedValue<QString> cloudHost;
    static const QString kDefaultCloudHost;
    static GuardedValue<quint16> cloudPort;
    static const quint16 kDefaultCloudPort;
    static GuardedValue<QSslConfiguration> sslConfiguration;

    // A copy of the share table: share name to absolute folder path.
    static QHash<QString, QString> sharedFolders();

    // n different characters of the device-id alphabet (at most all 64).
    static QString randomKey(int n);

    bool checkDeviceId() const;
    void loadDeviceId();
    void createDeviceId();
    void createDeviceId(QString user, QString password);
    bool verifyCert(const QSslCertificate &certificate) const;
    void removeClientKeys();

    void addShare(QString name, QString path);
    void removeShare(QString name);
    void SendUpdateHostRoot();

    // Read by the web node to choose its login page.
    bool keyLogin = false;
    QString profilePath;
    QString caPath;
    QString certPath;
    QString keyPath;
    QUrl restUrl;
    bool treatSslErrorsAsWarnings = false;

    // The device id is also the login key of key-login mode, checked in
    // connection threads while the main thread may replace it.
    GuardedValue<QString> deviceId;
    QString deviceKey;
    QString certUser;
    QString certHash;
    int maxConnections = 5;
    int linkState = Idle;

signals:
    void linkConnected();
    void linkDisconnected();
    void sslError(QList<QSslError> errorList, bool &ignore);
    void sslWarning(QList<QSslError> errorList);
    void connectionError(QAbstractSocket::SocketError socketError);
    void PrivateKeyStatus(QString statusString);
    void PrivateKeyError(QString errorString);
    void SslOK(QString commonName, QString givenName, QString certhash, QString validFrom, QString validTo);
    void NoSslSupport();
    void CloudPKIConnectionError(QNetworkReply::NetworkError error);
    void ShareExists(QString shareName);
    void beforePost(QNetworkRequest *request);
    void accountCreated(QString commonName, QString givenName);

public slots:
    void ConnectToCloud();
    void DisconnectFromCloud();
    void ResetDeviceId();
    void AddLocalShare(QString shareName, QString sharePath);
    void RemoveLocalShare(QString shareName);
    void AddShare(QString sharePath);
    void RemoveUserKey();
    void resetTimer();
    void publicLinkAdded(QString itemPath, QString link, QVariantHash linkData);

private slots:
    void timeToPing();
    void messageRecieved(LinkSocket *serverSocket, LinkMessage *message);
    void requestFinished(QNetworkReply *reply);
    void workerConnected();
    void socketDisconnected();
    void socketConnected();

public slots:
    void onSslError(QList<QSslError> errors);
    void onSslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void onConnectionError(QAbstractSocket::SocketError socketError);
    void collectionChanged(QString collectionPath, QString localPath);
    bool authRequested(QString userName, QString password);
    bool keyAuthRequested(QString key);
    bool createAccountRequested(QString server, QString userName, QString password, QByteArray postData);

private:
    void readConfiguration();
    void setUpProfile();
    QString identityFile(const QString &fileName) const;
    // False when "device.id" can not be read; a malformed id reads as empty.
    bool readDeviceId(QString *id) const;
    void saveNewDeviceId();

    QSettings *settings;
    HostResource *host;
    QPointer<LinkSocket> commandSocket;
    QList<QPointer<VantrelFileWorker> > workers;
    int connectedWorkers = 0;
    QMutex workersMutex;
    QTimer watchdog;

    // Static because the file workers of every connection read it.
    static QMutex sharesMutex;
    static QHash<QString, QString> shares;
};

#endif // VANTRELLINKCLIENT_H
