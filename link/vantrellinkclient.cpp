#include "vantrellinkclient.h"

#include "devicekeylog.h"
#include "privatefiles.h"
#include "tokencipher.h"
#include "cloudresource.h"
#include "hostresource.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "pathguard.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMetaEnum>
#include <QSettings>
#include <QSslCertificate>
#include <QSslSocket>
#include <QThread>

#include <openssl/crypto.h>

namespace {

const QString kKeyLoginKey = QStringLiteral("Network/keyLogin");
const QString kHostKey = QStringLiteral("Network/host");
const QString kPortKey = QStringLiteral("Network/port");
const QString kRestUrlKey = QStringLiteral("Network/restUrl");
const QString kRestPortKey = QStringLiteral("Network/restPort");
const QString kMaxFileSizeKey = QStringLiteral("Network/maxFileSize");
const QString kSslWarningsKey = QStringLiteral("Network/TreatSslErrorsAsWarnings");
const QString kProfilePathKey = QStringLiteral("FileNode/ProfilePath");
const QString kCaKey = QStringLiteral("Network/CA");
const QString kCertKey = QStringLiteral("Network/Cert");
const QString kPrivateKeyKey = QStringLiteral("Network/pKey");

const QString kDefaultCa = QStringLiteral("ssl/rootCA.crt");
const QString kDefaultCert = QStringLiteral("ssl/user.crt");
const QString kDefaultPrivateKey = QStringLiteral("ssl/user.key");
const QString kRestPath = QStringLiteral("/rest");
constexpr quint16 kDefaultRestPort = 443;
constexpr qint64 kDefaultMaxFileSize = 2097152;
// Every read of the tree allocates a chunk of this size.
constexpr qint64 kLargestMaxFileSize = 64 * 1024 * 1024;

const QString kPingIntervalKey = QStringLiteral("Network/pingInterval");
const QString kRestTimeoutKey = QStringLiteral("Network/restTimeout");
const QString kConnectTimeoutKey = QStringLiteral("Network/connectTimeout");
// Shorter intervals and time-outs only make sense in tests.
constexpr int kShortestIntervalMs = 100;
constexpr int kLongestIntervalMs = 3600000;

const QString kIdFile = QStringLiteral("device.id");
const QString kKeyFile = QStringLiteral("device.key");
const QString kIdAlphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$0123456789");
constexpr int kDeviceIdLength = 10;
// The device key holds a user name and password; no line of ours is longer.
constexpr qint64 kLongestIdentityLine = 4096;

// Takes as long for a near miss as for a far one.
bool sameSecret(const QString &a, const QString &b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    return left.size() == right.size()
        && CRYPTO_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}

int intervalValue(const QVariant &value, int fallback, const QString &key)
{
    bool ok = false;
    const int ms = value.toString().toInt(&ok);
    if (ok && ms >= kShortestIntervalMs && ms <= kLongestIntervalMs)
        return ms;
    qWarning() << "Ignoring" << key << value.toString() << "- using" << fallback;
    return fallback;
}

// A missing folder is made owner-only; one that exists is left as it is,
// since the profile may be a folder the system shares (say "/etc"). A
// failure is logged there, and again by every file that can not be written.
void ensureFolder(const QString &path)
{
    if (!QFileInfo(path).isDir())
        PrivateFiles::makeDir(path);
}

quint16 portValue(const QVariant &value, quint16 fallback, const QString &key)
{
    bool ok = false;
    const uint port = value.toString().toUInt(&ok);
    if (ok && port >= 1 && port <= 0xFFFF)
        return quint16(port);
    qWarning() << "Ignoring" << key << value.toString() << "- using" << fallback;
    return fallback;
}

qint64 chunkSizeValue(const QVariant &value)
{
    bool ok = false;
    const qulonglong size = value.toString().toULongLong(&ok);
    // A chunk of 0 bytes would never end a copy.
    if (ok && size >= 1 && size <= qulonglong(kLargestMaxFileSize))
        return qint64(size);
    qWarning() << "Ignoring" << kMaxFileSizeKey << value.toString() << "- using" << kDefaultMaxFileSize;
    return kDefaultMaxFileSize;
}

bool isDeviceId(const QString &text)
{
    if (text.size() != kDeviceIdLength)
        return false;
    for (int i = 0; i < text.size(); ++i) {
        if (!kIdAlphabet.contains(text.at(i)) || text.indexOf(text.at(i), i + 1) != -1)
            return false;
    }
    return true;
}

// The first line of the file, trimmed; false when it can not be read.
bool readFirstLine(const QString &path, QString *line)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    *line = QString::fromUtf8(file.readLine(kLongestIdentityLine)).trimmed();
    // Files of an older or careless hand may have been readable to others.
    PrivateFiles::restrictFile(path);
    return true;
}

bool writeLine(const QString &path, const QString &line)
{
    return PrivateFiles::writeFile(path, (line + QLatin1Char('\n')).toUtf8());
}

} // namespace

const QString VantrelLinkClient::kIdFileName = kIdFile;
const QString VantrelLinkClient::kKeyFileName = kKeyFile;
const QString VantrelLinkClient::kDefaultCloudHost = QStringLiteral("relay.vantrel.net");
GuardedValue<QString> VantrelLinkClient::cloudHost{VantrelLinkClient::kDefaultCloudHost};
const quint16 VantrelLinkClient::kDefaultCloudPort = 9000;
GuardedValue<quint16> VantrelLinkClient::cloudPort{VantrelLinkClient::kDefaultCloudPort};
GuardedValue<QSslConfiguration> VantrelLinkClient::sslConfiguration;
QMutex VantrelLinkClient::sharesMutex;
QHash<QString, QString> VantrelLinkClient::shares;

VantrelLinkClient::VantrelLinkClient(QSettings *settings, HostResource *host, QObject *parent)
    : QNetworkAccessManager(parent)
    , settings(settings)
    , host(host)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QSslCertificate>("QSslCertificate");
    qRegisterMetaType<LinkMessage::LinkMessageType>("LinkMessage::LinkMessageType");
    qRegisterMetaType<LinkMessage::LinkMessageResult>("LinkMessage::LinkMessageResult");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    // Lets sslError be queued: the receiver works on a copy of the flag, made
    // as the bool it is (a pointer-sized copy would read past it).
    qRegisterMetaType<bool>("bool&");

    readConfiguration();

    connect(this, &QNetworkAccessManager::finished, this, &VantrelLinkClient::requestFinished);
    connect(&watchdog, &QTimer::timeout, this, &VantrelLinkClient::pingUnanswered);
    refill.setSingleShot(true);
    connect(&refill, &QTimer::timeout, this, &VantrelLinkClient::refillWorkers);

    setUpProfile();

    connect(this, &QNetworkAccessManager::sslErrors, this, &VantrelLinkClient::onSslErrors);

    // Key-login mode signs in with the device id, so there must be one
    // before the first login; a damaged file would lock the device out.
    QString storedId;
    if (keyLogin && (!readDeviceId(&storedId) || storedId.isEmpty()))
        createDeviceId();
    loadDeviceId();
    shownOwnership = ownership();
}

VantrelLinkClient::~VantrelLinkClient()
{
    watchdog.stop();
    waitForWorkers();
    if (!commandSocket)
        return;
    disconnect(commandSocket.data(), nullptr, this, nullptr);
    commandSocket->abort();
    delete commandSocket;
}

void VantrelLinkClient::readConfiguration()
{
    keyLogin = settings->value(kKeyLoginKey, false).toBool();
    cloudHost.set(settings->value(kHostKey, kDefaultCloudHost).toString());
    cloudPort.set(portValue(settings->value(kPortKey, kDefaultCloudPort), kDefaultCloudPort, kPortKey));

    // Only the scheme and the path of the configured URL count.
    const QString defaultRestUrl = QStringLiteral("https://%1%2").arg(kDefaultCloudHost, kRestPath);
    restUrl = QUrl(settings->value(kRestUrlKey, defaultRestUrl).toString(), QUrl::TolerantMode);
    restUrl.setHost(cloudHost.get());
    restUrl.setPort(portValue(settings->value(kRestPortKey, kDefaultRestPort), kDefaultRestPort, kRestPortKey));

    CloudResource::m_maxFileSize = chunkSizeValue(settings->value(kMaxFileSizeKey, kDefaultMaxFileSize));
    treatSslErrorsAsWarnings = settings->value(kSslWarningsKey, false).toBool();
    pingIntervalMs = intervalValue(settings->value(kPingIntervalKey, pingIntervalMs), pingIntervalMs, kPingIntervalKey);
    restTimeoutMs = intervalValue(settings->value(kRestTimeoutKey, restTimeoutMs), restTimeoutMs, kRestTimeoutKey);
    connectTimeoutMs =
        intervalValue(settings->value(kConnectTimeoutKey, connectTimeoutMs), connectTimeoutMs, kConnectTimeoutKey);
}

void VantrelLinkClient::setUpProfile()
{
    // A relative profile path is taken from the configuration's folder, not
    // from wherever the service was started.
    const QDir configFolder = QFileInfo(settings->fileName()).absoluteDir();
    profilePath = QDir::cleanPath(configFolder.absoluteFilePath(
        settings->value(kProfilePathKey, configFolder.absolutePath()).toString()));
    ensureFolder(profilePath);

    const QDir profile(profilePath);
    caPath = QDir::cleanPath(profile.absoluteFilePath(settings->value(kCaKey, kDefaultCa).toString()));
    certPath = QDir::cleanPath(profile.absoluteFilePath(settings->value(kCertKey, kDefaultCert).toString()));
    keyPath = QDir::cleanPath(profile.absoluteFilePath(settings->value(kPrivateKeyKey, kDefaultPrivateKey).toString()));
    for (const QString &file : {caPath, certPath, keyPath})
        ensureFolder(QFileInfo(file).absolutePath());
}

QHash<QString, QString> VantrelLinkClient::sharedFolders()
{
    QMutexLocker locker(&sharesMutex);
    return shares;
}

// Identity

QString VantrelLinkClient::randomKey(int n)
{
    // More characters than the alphabet has could never be drawn.
    n = qBound(0, n, kIdAlphabet.size());
    QString key;
    while (key.size() < n) {
        const QChar c = kIdAlphabet.at(TokenCipher::rand() % kIdAlphabet.size());
        if (!key.contains(c))
            key.append(c);
    }
    return key;
}

QString VantrelLinkClient::identityFile(const QString &fileName) const
{
    return QDir(profilePath).filePath(fileName);
}

bool VantrelLinkClient::checkDeviceId() const
{
    return QFile::exists(identityFile(kIdFile));
}

bool VantrelLinkClient::readDeviceId(QString *id) const
{
    const QString path = identityFile(kIdFile);
    if (!readFirstLine(path, id))
        return false;
    if (!isDeviceId(*id)) {
        qWarning() << "No valid device id in" << path;
        id->clear();
    }
    return true;
}

void VantrelLinkClient::loadDeviceId()
{
    QString id;
    if (readDeviceId(&id)) {
        deviceId.set(id);
        qDebug() << "Device Id:" << loggedId(id);
    }
    QString key;
    deviceKey = readFirstLine(identityFile(kKeyFile), &key) ? key : deviceId.get();
}

QString VantrelLinkClient::newDeviceId()
{
    return randomKey(kDeviceIdLength);
}

void VantrelLinkClient::saveNewDeviceId()
{
    const QString id = newDeviceId();
    deviceId.set(id);
    const QString path = identityFile(kIdFile);
    qInfo() << "Saving device id" << loggedId(id) << "to" << path;
    if (!writeLine(path, id))
        qWarning() << "Can not write" << path;
}

void VantrelLinkClient::createDeviceId()
{
    saveNewDeviceId();
    deviceKey = deviceId.get();
    // A key file left from an identity for a user would replace the key
    // at the next load, and the private key would no longer open.
    const QString keyFile = identityFile(kKeyFile);
    if (QFile::exists(keyFile) && !QFile::remove(keyFile))
        qWarning() << "Can not remove" << keyFile;
}

QString VantrelLinkClient::loggedId(const QString &id)
{
    // The device id is a login key: the log shows no more than a prefix.
    return DeviceKeyLog::shortForm(id);
}

QString VantrelLinkClient::userKey(const QString &id, const QString &user, const QString &password)
{
    return QString::fromLatin1(QStringLiteral("%1:%2:%3").arg(id, user, password).toUtf8().toBase64());
}

bool VantrelLinkClient::sameKey(const QString &a, const QString &b)
{
    return sameSecret(a, b);
}

void VantrelLinkClient::createDeviceId(QString user, QString password)
{
    saveNewDeviceId();
    deviceKey = userKey(deviceId.get(), user, password);
    const QString path = identityFile(kKeyFile);
    qInfo() << "Saving device key to" << path;
    if (!writeLine(path, deviceKey))
        qWarning() << "Can not write" << path;
}

bool VantrelLinkClient::verifyCert(const QSslCertificate &certificate) const
{
    return !certificate.isNull();
}

void VantrelLinkClient::removeClientKeys()
{
    for (const QString &path : {certPath, keyPath}) {
        if (QFile::exists(path) && !QFile::remove(path))
            qWarning() << "Can not remove" << path;
    }
}

void VantrelLinkClient::RemoveUserKey()
{
    removeClientKeys();
}

void VantrelLinkClient::requestFinished(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::NoError)
        return;
    qDebug().noquote() << "REST error:"
                       << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())
                       << reply->errorString();
    qDebug() << "Response code:" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Shares

void VantrelLinkClient::AddLocalShare(QString shareName, QString sharePath)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "AddLocalShare", Qt::QueuedConnection, Q_ARG(QString, shareName),
                                  Q_ARG(QString, sharePath));
        return;
    }
    addShare(shareName, sharePath);
}

void VantrelLinkClient::RemoveLocalShare(QString shareName)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "RemoveLocalShare", Qt::QueuedConnection, Q_ARG(QString, shareName));
        return;
    }
    removeShare(shareName);
}

void VantrelLinkClient::AddShare(QString sharePath)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "AddShare", Qt::QueuedConnection, Q_ARG(QString, sharePath));
        return;
    }
    const int colon = sharePath.indexOf(QLatin1Char(':'));
    if (colon >= 1) {
        addShare(sharePath.left(colon), sharePath.mid(colon + 1));
        return;
    }
    // "/data/music/" is the share "music" too.
    addShare(QFileInfo(QDir::cleanPath(sharePath)).fileName(), sharePath);
}

void VantrelLinkClient::addShare(QString name, QString path)
{
    const QFileInfo folder(path);
    // A name must be one routable path name, and a share is a folder the
    // service can list.
    const bool usable = PathGuard::isSafeName(name) && folder.isDir() && folder.isReadable() && folder.isExecutable();
    {
        QMutexLocker locker(&sharesMutex);
        if (usable && !shares.contains(name)) {
            const QString absolutePath = QDir::cleanPath(folder.absoluteFilePath());
            shares.insert(name, absolutePath);
            host->addLocalResource(name, absolutePath);
            if (linkState == Ready)
                SendUpdateHostRoot();
            return;
        }
    }
    qDebug() << "Share not added:" << name << path;
    emit ShareExists(name);
}

void VantrelLinkClient::removeShare(QString name)
{
    QMutexLocker locker(&sharesMutex);
    if (!shares.remove(name))
        return;
    host->removeShare(name);
    if (linkState == Ready)
        SendUpdateHostRoot();
}
