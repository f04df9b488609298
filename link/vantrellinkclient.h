#ifndef VANTRELLINKCLIENT_H
#define VANTRELLINKCLIENT_H

#include "deviceid.h"
#include "guardedvalue.h"
#include "sslhelper.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariantHash>
#include <QVector>

#include <functional>

class HostResource;
class LinkMessage;
class LinkSocket;
class QNetworkRequest;
class QSettings;
class QSslCertificate;

// The device's client of the cloud relay: its configuration, the device
// identity in the profile folder and its enrolment, the TLS command
// connection with its pings, the table of shares and the login checks.
// One lives in the main thread for the life of the process; it is its own
// HTTP client for the cloud's REST service, whose exchanges wait in a local
// event loop, each for its own reply, at most restTimeoutMs.
//
// Data connections: each is served by a worker (LinkDataWorker, made by
// the installed factory) in a thread of its own that this object owns;
// they are opened one after another up to maxConnections, and one that
// drops is replaced.
//
// Invariants: at most one enrolment runs at a time (a later request waits
// in a single slot, the newest wins); ConnectToCloud leaves a connection
// attempt or an enrolment in progress alone; the identity on disk changes
// only as a whole, after the cloud signed the new certificate, or by a reset
// or a certificate the relay declined. The command socket is owned by this
// object and deleted by it, in the main thread.
class VantrelLinkClient : public QNetworkAccessManager
{
    Q_OBJECT

public:
    // Phases of the link (linkState).
    enum LinkPhase { Ready = 0, SigningIn = 1, Connecting = 2, Idle = 3 };
    // Whom the device belongs to, which decides the sign-ins and sign-ups
    // it takes: without an identity the first account the cloud accepts
    // enrols it; then only the user its certificate names (or the one an
    // enrolment under way is for) signs in with a user name, and nobody
    // when it was enrolled with its key.
    enum class Ownership { Unowned, User, DeviceKey };
    Q_ENUM(Ownership)

    VantrelLinkClient(QSettings *settings, HostResource *host, QObject *parent = nullptr);
    ~VantrelLinkClient() override;

    // Host and port of the relay and of its REST service; the main thread
    // changes them, data-connection threads read them.
    static GuardedValue<QString> cloudHost;
    static const QString kDefaultCloudHost;
    static GuardedValue<quint16> cloudPort;
    static const quint16 kDefaultCloudPort;
    static GuardedValue<QSslConfiguration> sslConfiguration;
    // Names of the id files in the profile folder.
    static const QString kIdFileName;
    static const QString kKeyFileName;

    // A copy of the share table: share name to absolute folder path.
    static QHash<QString, QString> sharedFolders();

    // n different characters of the device-id alphabet (at most all 64).
    static QString randomKey(int n);

    // Identity and enrolment
    bool setupSSL();
    bool requestNewCert(QString user);
    bool requestNewCert(QString user, QString password);
    bool fetchCA();
    bool fetchCert(QByteArray csr);
    void removeDeviceKey();
    int genPrivateKey();
    QByteArray genCertificateSignRequest(QString user);

    bool checkDeviceId() const;
    void loadDeviceId();
    void createDeviceId();
    void createDeviceId(QString user, QString password);
    bool verifyCert(const QSslCertificate &certificate) const;
    void removeClientKeys();
    // Main thread only; the user of an identity made for one in `user`.
    Ownership ownership(QString *user = nullptr);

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
    DeviceId deviceId;
    QString deviceKey;
    QString certUser;
    QString certHash;
    // How often a minute the cloud is asked about passwords the box itself
    // refuses: by any browser, and by each of the owner's trusted browsers
    // together, so that strangers cannot spend the owner's share.
    static constexpr int kCloudChecksPerMinute = 3;
    // Data connections the cloud asked for; never more than kMostDataConnections.
    int maxConnections = 5;
    static constexpr int kMostDataConnections = 32;
    // A dropped data connection is made anew after this long.
    int replaceWorkerMs = 1000;
    int linkState = Idle;
    // Production values unless the configuration asks for others (tests do).
    int pingIntervalMs = 10000;
    int restTimeoutMs = 30000;
    // A command connection not ready in this long is made anew at the next
    // connect request; a data connection not up in this long is replaced.
    int connectTimeoutMs = 30000;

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
    // The TLS handshake of the command connection failed; the identity stays.
    void handshakeFailed(QString reason);
    // The owner signed in (a password or the key): a link given up on may
    // be wanted again. Emitted in the thread that checked the sign-in.
    void ownerSignedIn();
    void ownershipChanged(VantrelLinkClient::Ownership ownership);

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
    void workerConnected(quint64 workerId);
    void workerDropped(quint64 workerId);
    void workerOverdue(quint64 workerId);
    void refillWorkers();
    void socketDisconnected();
    void socketConnected();
    void pingUnanswered();
    void runPendingEnrolment();

public slots:
    void onSslError(QList<QSslError> errors);
    void onSslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void onConnectionError(QAbstractSocket::SocketError socketError);
    void collectionChanged(QString collectionPath, QString localPath);
    bool authRequested(QString userName, QString password);
    // A SignInAnswer. Main thread only.
    int checkSignIn(QString userName, QString password, bool trustedBrowser = false);
    bool keyAuthRequested(QString key);
    bool createAccountRequested(QString server, QString userName, QString password, QByteArray postData);

private:
    enum class RestCall { GetCa, SignCsr, CheckAuth, AddUser, RemoveKey };
    enum class IdentityKind { WithoutUser, ForUser, Current };
    struct EnrolmentRequest
    {
        IdentityKind kind = IdentityKind::WithoutUser;
        QString user;
        QString password;
    };
    // What an enrolment gathers before it replaces the identity on disk.
    struct NewIdentity
    {
        IdentityKind kind = IdentityKind::WithoutUser;
        QString id;
        QString key;
        QString user;
        QByteArray ca;
        QByteArray certificate;
    };

    // Told the exchange's outcome as soon as its reply is complete, from
    // whichever event loop runs then: an exchange begun later may be
    // waiting above this one on the stack.
    using RestOutcome = std::function<void(bool ok)>;
    // True when the reply came without a network error and with the call's
    // own marker header; its body goes to `replyBody`.
    bool restExchange(RestCall call, const QByteArray &authorization, const QByteArray &body,
                      QByteArray *replyBody, const QString &host = QString(), const RestOutcome &outcome = {});
    // True, with the check counted, when the cloud may be asked about a
    // password once more this minute.
    bool mayAskCloud(bool trustedBrowser);
    // The first accepted check of an unowned device takes it for its user.
    bool claimFor(const QString &userName, const QString &password);
    QUrl restCallUrl(RestCall call, const QString &host) const;
    // A call answered with PEM certificates, kept for the enrolment under
    // way or, outside one, written to `path`.
    bool fetchPem(RestCall call, const QByteArray &body, const QString &path, QByteArray NewIdentity::*piece);
    // The key of a file sealed with a legacy cipher, which is then stored
    // again under a current one; null when the device key does not open it.
    QSslKey openLegacyKeyFile(const QByteArray &pem);
    // False, having said why, when the file holds no usable certificate.
    bool readCertificates(const QString &path, const char *missing, const QString &unusable,
                          QList<QSslCertificate> *certificates);
    static EnrolmentRequest userEnrolment(const QString &user, const QString &password);
    bool enrol(const EnrolmentRequest &request);
    bool enrolSteps(NewIdentity *next);
    bool saveIdentity(const NewIdentity &next);
    void queueEnrolment(const EnrolmentRequest &request);
    // The user the current identity was made for (its certificate's name).
    QString identityUser();
    // Emits ownershipChanged when the identity or an enrolment changed it.
    void noteOwnership();
    // False, having said why, when a user-name sign-in of `userName` is not
    // the device's owner's.
    bool mayBeOwner(const QString &userName);
    void removeIdentityFiles();
    void resetNow();
    bool attemptUnderWay() const;
    void createCommandSocket();
    void switchPort(const LinkMessage &message);
    void handleConnectDataSockets(const LinkMessage &message);
    void runWorker();
    void stopWorkers();
    // Before the threads, children of this object, are deleted with it.
    void waitForWorkers();
    void dataConnectionsUp();
    void handleCommand(LinkSocket *serverSocket, const LinkMessage &message);

    // An integer the cloud sent as one, not a text that happens to read as one.
    static bool integerFrom(const QVariant &value, qlonglong *number);
    static QString newDeviceId();
    // The start of an id, for the log; the whole id is a login key.
    static QString loggedId(const QString &id);
    // The device key of an identity made for a user.
    static QString userKey(const QString &id, const QString &user, const QString &password);
    // Compares secrets in a time that does not depend on where they differ.
    static bool sameKey(const QString &a, const QString &b);

    void readConfiguration();
    void setUpProfile();
    QString identityFile(const QString &fileName) const;
    // False when "device.id" can not be read; a malformed id reads as empty.
    bool readDeviceId(QString *id) const;
    void saveNewDeviceId();

    QSettings *settings;
    HostResource *host;
    QPointer<LinkSocket> commandSocket;
    // The command connection's handshake of this attempt is complete.
    bool commandEncrypted = false;
    // One data connection: its thread (deleted once finished, so guarded)
    // and whether its TLS handshake is complete. A worker is known by its
    // id, never by a pointer its own thread may have freed.
    struct DataConnection
    {
        quint64 id = 0;
        QPointer<QThread> thread;
        bool connected = false;
    };
    QList<DataConnection> workers;
    // The entry of that worker, or the end: a worker of an earlier command connection.
    QList<DataConnection>::iterator dataConnection(quint64 workerId);
    int connectedWorkers = 0;
    quint64 lastWorkerId = 0;
    QMutex workersMutex;
    QTimer refill;
    QTimer watchdog;
    SslHelper sslHelper;
    QElapsedTimer attemptStarted;
    bool enrolling = false;
    bool resetPending = false;
    bool enrolmentPending = false;
    EnrolmentRequest pendingEnrolment;
    // The new id of a running enrolment, sent in its "authorization" headers.
    QString enrolmentId;
    NewIdentity *enrolmentTarget = nullptr;
    Ownership shownOwnership = Ownership::Unowned;
    // When the cloud was last asked about passwords, oldest first: by any
    // browser, and by the owner's trusted ones.
    QElapsedTimer checkClock;
    QVector<qint64> cloudChecks;
    QVector<qint64> trustedCloudChecks;

    // Static because the file workers of every connection read it.
    static QMutex sharesMutex;
    static QHash<QString, QString> shares;
};

#endif // VANTRELLINKCLIENT_H
