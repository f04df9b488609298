// The device identity of VantrelLinkClient: loading it into the link's TLS
// configuration, enrolment and reset over the cloud's REST service, and the
// login checks that go to the cloud.

#include "vantrellinkclient.h"

#include "iauthorization.h"
#include "linksocket.h"
#include "privatefiles.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>

namespace {

const QString kConnectKey = QStringLiteral("Network/connect");
constexpr int kPrivateKeyBits = 2048;
// A CA bundle or a certificate is far smaller; a reply past this is cut.
constexpr qint64 kLargestRestReply = 1024 * 1024;
// Identity files are read whole; none of ours comes near this.
constexpr qint64 kLargestIdentityFile = 1024 * 1024;
// Beside the file it replaces until the enrolment is complete.
const QString kStagedSuffix = QStringLiteral(".new");
const QByteArray kDeviceAuthorization = "device:";
const QByteArray kBasicAuthorization = "basic:";
const QByteArray kBoundary = "1BEF0A57BE110FD467A";
const QByteArray kFormType = "application/x-www-form-urlencoded";
constexpr qint64 kMinuteMs = 60000;

struct RestCallInfo
{
    const char *suffix;
    // The reply header that makes this call, and no other, a success.
    const char *marker;
};

// Indexed by RestCall. The login check has a fixed path of its own.
const RestCallInfo kRestCalls[] = {
    {"/getca", "cafile"},
    {"/signcsr", "certfile"},
    {"/rest/checkauth", "authentication-success"},
    {"/adduser", "accountcreated-success"},
    {"/removekey", nullptr},
};

QByteArray signRequestBody(const QByteArray &csr, const QString &user)
{
    QByteArray body;
    body += "--" + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"csr\"\r\n\r\n";
    body += csr;
    body += "\r\n--" + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"user\"\r\n\r\n";
    body += user.toUtf8();
    body += "\r\n--" + kBoundary + "--\r\n";
    return body;
}

QList<QSslCertificate> certificatesIn(const QByteArray &pem)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certificates.isEmpty() || certificates.first().isNull())
        return {};
    return certificates;
}

// The whole file, or nothing when it can not be opened or is too large.
bool readIdentityFile(const QString &path, QByteArray *bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestIdentityFile)
        return false;
    *bytes = file.readAll();
    return true;
}

bool removeIfThere(const QString &path)
{
    if (!QFile::exists(path) || QFile::remove(path))
        return true;
    qWarning() << "Can not remove" << path;
    return false;
}

} // namespace

// Loading the identity

bool VantrelLinkClient::setupSSL()
{
    QByteArray keyPem;
    if (!readIdentityFile(keyPath, &keyPem)) {
        qWarning() << "Private key not found" << keyPath;
        return false;
    }
    qDebug() << "Loading private key...";
    emit PrivateKeyStatus(tr("Loading private key..."));
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, deviceKey.toLatin1());
    if (key.isNull())
        key = openLegacyKeyFile(keyPem);
    if (key.isNull()) {
        emit PrivateKeyError(tr("Private key access error"));
        qDebug() << "Private key can not be loaded";
        return false;
    }
    QList<QSslCertificate> authorities;
    if (!readCertificates(caPath, "CA not found", tr("Error loading server CA"), &authorities))
        return false;
    QList<QSslCertificate> certificates;
    if (!readCertificates(certPath, "Certificate not found", tr("Error loading device certificate"), &certificates))
        return false;
    const QSslCertificate certificate = certificates.first();

    // Made whole, then put in place at once: worker threads read it.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPrivateKey(key);
    configuration.setCaCertificates(authorities);
    configuration.setLocalCertificate(certificate);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::AnyProtocol);
    sslConfiguration.set(configuration);

    const QString id = deviceId.get();
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    certUser = names.isEmpty() ? id : names.first();
    const QString validFrom = certificate.effectiveDate().date().toString(Qt::TextDate);
    const QString validTo = certificate.expiryDate().date().toString(Qt::TextDate);
    certHash = QString::fromLatin1(QCryptographicHash::hash(certificate.toPem(), QCryptographicHash::Md5).toHex());
    emit SslOK(certUser, id, certHash, validFrom, validTo);
    emit PrivateKeyStatus(tr("Connecting..."));
    return true;
}

// Older devices sealed their key with DES-CBC, which Qt can not open under
// OpenSSL 3: opened through the legacy reader and stored again under
// AES-256-CBC, so that this happens once. The identity stays as it was.
QSslKey VantrelLinkClient::openLegacyKeyFile(const QByteArray &pem)
{
    QByteArray plain;
    QByteArray resealed;
    const QByteArray phrase = deviceKey.toLatin1();
    if (!sslHelper.openLegacyKey(pem, phrase.constData(), plain, resealed))
        return QSslKey();
    const QSslKey key(plain, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    plain.fill('\0');
    if (key.isNull())
        return key;
    if (PrivateFiles::writeFile(keyPath, resealed))
        qInfo() << "Private key of an older device stored again under AES-256-CBC:" << keyPath;
    else
        qWarning() << "Can not store the private key again under AES-256-CBC:" << keyPath;
    return key;
}

bool VantrelLinkClient::readCertificates(const QString &path, const char *missing, const QString &unusable,
                                         QList<QSslCertificate> *certificates)
{
    QByteArray pem;
    if (!readIdentityFile(path, &pem)) {
        qWarning() << missing << path;
        return false;
    }
    *certificates = certificatesIn(pem);
    if (certificates->isEmpty()) {
        emit PrivateKeyError(unusable);
        return false;
    }
    return true;
}

// REST exchanges

QUrl VantrelLinkClient::restCallUrl(RestCall call, const QString &hostName) const
{
    QUrl url = restUrl;
    url.setHost(hostName);
    const QString suffix = QString::fromLatin1(kRestCalls[int(call)].suffix);
    if (call == RestCall::CheckAuth) {
        url.setPath(suffix);
    } else {
        QString path = url.path();
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        url.setPath(path + suffix);
    }
    return url;
}

bool VantrelLinkClient::restExchange(RestCall call, const QByteArray &authorization, const QByteArray &body,
                                     QByteArray *replyBody, const QString &hostName, const RestOutcome &outcome)
{
    // The host of the moment: the device controller and the console change it.
    QNetworkRequest request(restCallUrl(call, hostName.isEmpty() ? cloudHost.get() : hostName));
    request.setRawHeader("authorization", authorization);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      call == RestCall::SignCsr ? QByteArray("multipart/form-data; boundary=" + kBoundary)
                                                : kFormType);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setTransferTimeout(restTimeoutMs);

    QPointer<VantrelLinkClient> self(this);
    QPointer<QNetworkReply> reply = post(request, body);
    const char *marker = kRestCalls[int(call)].marker;
    bool decided = false;
    bool ok = false;
    const auto decide = [&] {
        if (decided)
            return;
        decided = true;
        ok = reply->error() == QNetworkReply::NoError && marker && reply->hasRawHeader(marker);
        if (outcome)
            outcome(ok);
    };
    QEventLoop wait;
    // A reply that trickles in keeps the transfer time-out away; this does not.
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::finished, &wait, decide);
    connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    connect(reply, &QObject::destroyed, &wait, &QEventLoop::quit);
    QNetworkReply *watched = reply;
    connect(reply, &QNetworkReply::downloadProgress, reply, [watched](qint64 received, qint64) {
        if (received > kLargestRestReply)
            watched->abort();
    });
    deadline.start(restTimeoutMs);
    if (!reply->isFinished())
        wait.exec();
    if (!self || !reply)
        return false;
    decide();

    if (ok && replyBody)
        *replyBody = reply->read(kLargestRestReply);
    if (reply->error() == QNetworkReply::NoError && marker && !ok)
        qDebug() << "REST reply without" << marker;
    reply->deleteLater();
    return ok;
}

void VantrelLinkClient::onSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    for (const QSslError &error : qAsConst(errors))
        qWarning().noquote() << "SSL notice:" << error.errorString();
    if (treatSslErrorsAsWarnings) {
        qWarning() << "Ignoring TLS errors of the REST call to" << reply->url().host();
        reply->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    // What a receiver sets is not looked at: the errors stand and end the call.
    bool ignore = false;
    emit sslError(errors, ignore);
}

// Enrolment

bool VantrelLinkClient::fetchPem(RestCall call, const QByteArray &body, const QString &path,
                                 QByteArray NewIdentity::*piece)
{
    const QString id = enrolmentTarget ? enrolmentTarget->id : deviceId.get();
    QByteArray pem;
    if (!restExchange(call, kDeviceAuthorization + id.toUtf8(), body, &pem))
        return false;
    if (certificatesIn(pem).isEmpty()) {
        qWarning() << "No certificate in the reply of" << kRestCalls[int(call)].suffix;
        return false;
    }
    if (!enrolmentTarget)
        return PrivateFiles::writeFile(path, pem);
    enrolmentTarget->*piece = pem;
    return true;
}

bool VantrelLinkClient::fetchCA()
{
    if (!fetchPem(RestCall::GetCa, QByteArray(), caPath, &NewIdentity::ca))
        return false;
    qDebug() << "CA received";
    return true;
}

bool VantrelLinkClient::fetchCert(QByteArray csr)
{
    const QString user = enrolmentTarget ? enrolmentTarget->user : certUser;
    if (!fetchPem(RestCall::SignCsr, signRequestBody(csr, user), certPath, &NewIdentity::certificate))
        return false;
    qDebug() << "Certificate received";
    return true;
}

int VantrelLinkClient::genPrivateKey()
{
    const QString path = enrolmentTarget ? keyPath + kStagedSuffix : keyPath;
    const QByteArray phrase = (enrolmentTarget ? enrolmentTarget->key : deviceKey).toLatin1();
    return sslHelper.genPrivateKeyToFile(kPrivateKeyBits, path, phrase.constData()) ? 0 : 1;
}

QByteArray VantrelLinkClient::genCertificateSignRequest(QString user)
{
    const QString path = enrolmentTarget ? keyPath + kStagedSuffix : keyPath;
    const QByteArray phrase = (enrolmentTarget ? enrolmentTarget->key : deviceKey).toLatin1();
    bool ok = false;
    const QByteArray request = sslHelper.genCSRToBytes(ok, path, phrase.constData(), user);
    return ok ? request : QByteArray();
}

bool VantrelLinkClient::requestNewCert(QString user)
{
    EnrolmentRequest request;
    request.kind = user.isEmpty() ? IdentityKind::WithoutUser : IdentityKind::Current;
    request.user = user;
    if (enrolling) {
        queueEnrolment(request);
        return false;
    }
    return enrol(request);
}

VantrelLinkClient::EnrolmentRequest VantrelLinkClient::userEnrolment(const QString &user, const QString &password)
{
    EnrolmentRequest request;
    request.kind = IdentityKind::ForUser;
    request.user = user;
    request.password = password;
    return request;
}

bool VantrelLinkClient::requestNewCert(QString user, QString password)
{
    const EnrolmentRequest request = userEnrolment(user, password);
    if (enrolling) {
        queueEnrolment(request);
        return false;
    }
    return enrol(request);
}

bool VantrelLinkClient::enrol(const EnrolmentRequest &request)
{
    enrolling = true;
    linkState = SigningIn;
    NewIdentity next;
    next.kind = request.kind;
    if (request.kind == IdentityKind::Current) {
        next.id = deviceId.get();
        next.key = deviceKey;
        next.user = request.user;
    } else {
        qDebug() << "Generating device key...";
        next.id = newDeviceId();
        next.key = request.kind == IdentityKind::ForUser ? userKey(next.id, request.user, request.password) : next.id;
        next.user = request.kind == IdentityKind::ForUser ? request.user : next.id;
    }

    QPointer<VantrelLinkClient> self(this);
    enrolmentTarget = &next;
    noteOwnership();
    const bool ok = enrolSteps(&next);
    if (!self)
        return false;
    enrolmentTarget = nullptr;
    removeIfThere(keyPath + kStagedSuffix);
    if (ok) {
        // A connection made with the identity just replaced is no use.
        if (commandSocket)
            commandSocket->abort();
        linkState = Connecting;
        emit accountCreated(cloudHost.get(), certUser);
    }
    enrolling = false;
    noteOwnership();
    if (resetPending)
        QMetaObject::invokeMethod(this, "ResetDeviceId", Qt::QueuedConnection);
    else if (enrolmentPending)
        QMetaObject::invokeMethod(this, "runPendingEnrolment", Qt::QueuedConnection);
    return ok;
}

bool VantrelLinkClient::enrolSteps(NewIdentity *next)
{
    QPointer<VantrelLinkClient> self(this);
    qDebug() << "Requesting server CA...";
    emit PrivateKeyStatus(tr("Requesting server CA..."));
    if (!fetchCA()) {
        if (self)
            emit PrivateKeyError(tr("Can't get server CA"));
        return false;
    }
    emit PrivateKeyStatus(tr("Generating device key..."));
    qDebug() << "Generating private key...";
    emit PrivateKeyStatus(tr("Generating private key..."));
    if (genPrivateKey() != 0) {
        emit PrivateKeyError(tr("Can't generate private key"));
        return false;
    }
    qDebug() << "Requesting certificate...";
    const QByteArray csr = genCertificateSignRequest(next->user);
    if (csr.isEmpty()) {
        qDebug() << "Can't generate CSR";
        emit PrivateKeyError(tr("Can't generate certificate sign request"));
        return false;
    }
    emit PrivateKeyStatus(tr("Requesting certificate..."));
    if (!fetchCert(csr)) {
        if (self)
            emit PrivateKeyError(tr("Certificate request error"));
        return false;
    }
    if (!saveIdentity(*next)) {
        emit PrivateKeyError(tr("Can't save the device identity"));
        return false;
    }
    return true;
}

// Every piece is written beside its file first; only when all are there do
// they replace the old ones, so a failed write leaves the old identity whole.
bool VantrelLinkClient::saveIdentity(const NewIdentity &next)
{
    QList<QPair<QString, QByteArray> > pieces = {
        {caPath, next.ca},
        {certPath, next.certificate},
        {identityFile(kIdFileName), (next.id + QLatin1Char('\n')).toUtf8()},
    };
    if (next.kind == IdentityKind::ForUser)
        pieces.append({identityFile(kKeyFileName), (next.key + QLatin1Char('\n')).toUtf8()});
    QStringList staged = {keyPath};
    for (const auto &piece : qAsConst(pieces)) {
        if (!PrivateFiles::writeFile(piece.first + kStagedSuffix, piece.second)) {
            qWarning() << "Can not write" << piece.first + kStagedSuffix;
            for (const auto &written : qAsConst(pieces))
                removeIfThere(written.first + kStagedSuffix);
            return false;
        }
        staged.append(piece.first);
    }
    bool replaced = true;
    for (const QString &path : qAsConst(staged)) {
        if (!PrivateFiles::replace(path + kStagedSuffix, path)) {
            qWarning() << "Can not replace" << path;
            replaced = false;
        }
    }
    // A key file left from an identity for a user would replace the key.
    if (next.kind == IdentityKind::WithoutUser && !removeIfThere(identityFile(kKeyFileName)))
        replaced = false;
    if (!replaced)
        return false;
    qInfo() << "Saving device id" << loggedId(next.id) << "to" << identityFile(kIdFileName);
    deviceId.set(next.id);
    deviceKey = next.key;
    certUser = next.user;
    return true;
}

void VantrelLinkClient::queueEnrolment(const EnrolmentRequest &request)
{
    // Each enrolment makes a new identity: only the newest request counts.
    pendingEnrolment = request;
    enrolmentPending = true;
    noteOwnership();
    if (!enrolling)
        QMetaObject::invokeMethod(this, "runPendingEnrolment", Qt::QueuedConnection);
}

void VantrelLinkClient::runPendingEnrolment()
{
    if (enrolling || !enrolmentPending)
        return;
    const EnrolmentRequest request = pendingEnrolment;
    pendingEnrolment = EnrolmentRequest();
    enrolmentPending = false;
    QPointer<VantrelLinkClient> self(this);
    const bool ok = enrol(request);
    if (!self)
        return;
    if (!ok) {
        qDebug() << "Cert request error";
        emit PrivateKeyError(tr("Certificate request error"));
        return;
    }
    qDebug() << "Auth OK, connecting";
    ConnectToCloud();
}

// Reset

void VantrelLinkClient::removeDeviceKey()
{
    restExchange(RestCall::RemoveKey, kDeviceAuthorization + deviceId.get().toUtf8(), QByteArray(), nullptr);
}

void VantrelLinkClient::removeIdentityFiles()
{
    deviceId.set(QString());
    deviceKey.clear();
    certUser.clear();
    for (const QString &path : {identityFile(kIdFileName), identityFile(kKeyFileName)})
        removeIfThere(path);
    RemoveUserKey();
    noteOwnership();
}

void VantrelLinkClient::ResetDeviceId()
{
    // An enrolment under way would write its identity after the reset.
    if (enrolling) {
        resetPending = true;
        return;
    }
    resetPending = false;
    DisconnectFromCloud();
    if (!deviceId.get().isEmpty()) {
        QPointer<VantrelLinkClient> self(this);
        enrolling = true;
        removeDeviceKey();
        if (!self)
            return;
        enrolling = false;
    }
    removeIdentityFiles();
    resetPending = false;
    emit PrivateKeyError(tr("Login is required"));
    qDebug() << "Device reset";
    if (enrolmentPending)
        QMetaObject::invokeMethod(this, "runPendingEnrolment", Qt::QueuedConnection);

    if (!keyLogin)
        return;
    createDeviceId();
    loadDeviceId();
    noteOwnership();
    if (settings->value(kConnectKey, true).toBool()) {
        linkState = Idle;
        ConnectToCloud();
    }
}

// Logins

bool VantrelLinkClient::authRequested(QString userName, QString password)
{
    return checkSignIn(userName, password) == SignInAnswer::Accepted;
}

int VantrelLinkClient::checkSignIn(QString userName, QString password, bool trustedBrowser)
{
    // An account the cloud knows is not yet the owner: another one would
    // take the device, its files and its link.
    if (!mayBeOwner(userName))
        return SignInAnswer::Refused;
    // The identity made for a user keeps "id:user:password" as its key.
    // Another split of the same text ("a:b" and "c", "a" and "b:c") is
    // another user: the name must be the one the certificate was made for,
    // or, without a certificate to tell, hold no colon.
    const QString id = deviceId.get();
    const QString user = identityUser();
    if (!id.isEmpty() && !deviceKey.isEmpty() && sameKey(deviceKey, userKey(id, userName, password))
        && (user.isEmpty() ? !userName.contains(QLatin1Char(':')) : userName == user)) {
        emit ownerSignedIn();
        return SignInAnswer::Accepted;
    }
    // Else every guess would go on to the cloud, at the box's pace, and a
    // lock-out there would fall on the owner.
    if (!mayAskCloud(trustedBrowser)) {
        qDebug() << "Sign-in not checked: the cloud was asked often enough this minute";
        return SignInAnswer::AskLater;
    }
    const int phase = linkState;
    linkState = SigningIn;
    qDebug() << "Checking auth for" << userName;
    const QByteArray credentials = QStringLiteral("%1:%2").arg(userName, password).toUtf8().toBase64();
    QPointer<VantrelLinkClient> self(this);
    bool claimed = false;
    // Decided when the answer comes, not when this call's wait ends: a
    // later sign-in's wait may be running above it and end first.
    restExchange(RestCall::CheckAuth, kBasicAuthorization + credentials, QByteArray(), nullptr, QString(),
                 [&](bool accepted) { claimed = accepted && claimFor(userName, password); });
    if (!self)
        return SignInAnswer::Refused;
    // A refused sign-in is the sign-in's alone: the identity, the link and
    // its retries stay as they are.
    if (!claimed) {
        if (linkState == SigningIn)
            linkState = phase;
        qDebug() << "Auth error";
        return SignInAnswer::Refused;
    }
    emit ownerSignedIn();
    return SignInAnswer::Accepted;
}

bool VantrelLinkClient::claimFor(const QString &userName, const QString &password)
{
    if (!mayBeOwner(userName))
        return false;
    qDebug() << "Authorization succeeded";
    // The sign-in is answered now; the new identity follows, after any
    // enrolment that is under way. Queued, it claims the device at once.
    queueEnrolment(userEnrolment(userName, password));
    return true;
}

bool VantrelLinkClient::mayAskCloud(bool trustedBrowser)
{
    if (!checkClock.isValid())
        checkClock.start();
    const qint64 at = checkClock.elapsed();
    QVector<qint64> &checks = trustedBrowser ? trustedCloudChecks : cloudChecks;
    while (!checks.isEmpty() && checks.first() <= at - kMinuteMs)
        checks.removeFirst();
    if (checks.size() >= kCloudChecksPerMinute)
        return false;
    checks.append(at);
    return true;
}

bool VantrelLinkClient::mayBeOwner(const QString &userName)
{
    QString owner;
    switch (ownership(&owner)) {
    case Ownership::Unowned:
        return true;
    case Ownership::DeviceKey:
        qDebug() << "No sign-in with a user name: this device signs in with its key";
        return false;
    case Ownership::User:
        break;
    }
    if (userName == owner)
        return true;
    qDebug() << "Sign-in refused: the device belongs to another user";
    return false;
}

VantrelLinkClient::Ownership VantrelLinkClient::ownership(QString *user)
{
    QString named;
    Ownership owned = Ownership::Unowned;
    // An enrolment under way, or waiting, has claimed the device for its user.
    if (enrolmentTarget || enrolmentPending) {
        const IdentityKind kind = enrolmentTarget ? enrolmentTarget->kind : pendingEnrolment.kind;
        named = enrolmentTarget ? enrolmentTarget->user : pendingEnrolment.user;
        owned = kind == IdentityKind::WithoutUser ? Ownership::DeviceKey : Ownership::User;
    } else {
        const QString id = deviceId.get();
        named = id.isEmpty() ? QString() : identityUser();
        // Without a certificate only key-login mode's id stands for an identity.
        if (named.isEmpty())
            owned = !id.isEmpty() && keyLogin ? Ownership::DeviceKey : Ownership::Unowned;
        else
            owned = named == id ? Ownership::DeviceKey : Ownership::User;
    }
    if (user)
        *user = owned == Ownership::User ? named : QString();
    return owned;
}

void VantrelLinkClient::noteOwnership()
{
    const Ownership now = ownership();
    if (now == shownOwnership)
        return;
    shownOwnership = now;
    emit ownershipChanged(now);
}

QString VantrelLinkClient::identityUser()
{
    // Known once the identity was loaded or made; before that, from its certificate.
    if (certUser.isEmpty()) {
        QByteArray pem;
        const QList<QSslCertificate> certificates = readIdentityFile(certPath, &pem) ? certificatesIn(pem)
                                                                                   : QList<QSslCertificate>();
        // As setupSSL names it: a certificate without a name is the device's own.
        if (!certificates.isEmpty())
            certUser = certificates.first().subjectInfo(QSslCertificate::CommonName).value(0, deviceId.get());
    }
    return certUser;
}

bool VantrelLinkClient::keyAuthRequested(QString key)
{
    const QString id = deviceId.get();
    if (id.isEmpty() || !sameKey(key, id))
        return false;
    emit ownerSignedIn();
    return true;
}

bool VantrelLinkClient::createAccountRequested(QString server, QString userName, QString password,
                                               QByteArray postData)
{
    const QUrl check = restCallUrl(RestCall::AddUser, server);
    if (server.isEmpty() || !check.isValid() || check.host().isEmpty()) {
        qDebug() << "No account on a server without a usable name";
        return false;
    }
    // Only a device without an identity is bound to the account it makes.
    if (ownership() != Ownership::Unowned) {
        qDebug() << "No sign-up through a device that has its identity";
        return false;
    }
    const int phase = linkState;
    linkState = SigningIn;
    QPointer<VantrelLinkClient> self(this);
    const bool created = restExchange(RestCall::AddUser, kDeviceAuthorization + deviceId.get().toUtf8(), postData,
                                      nullptr, server);
    if (!self || !created)
        return false;
    qDebug() << "Account created";
    // A sign-in that came while the cloud made the account has claimed the
    // device: the account stays unbound.
    if (ownership() != Ownership::Unowned) {
        if (linkState == SigningIn)
            linkState = phase;
        return true;
    }
    cloudHost.set(server);
    restUrl.setHost(server);
    // Answered with the new identity's fate. A reset under way is below
    // this call on the stack, waiting for a reply: the enrolment follows
    // it, and the sign-up is answered with the account.
    if (enrolling) {
        queueEnrolment(userEnrolment(userName, password));
        return true;
    }
    const bool enrolled = enrol(userEnrolment(userName, password));
    if (!self || !enrolled)
        return false;
    ConnectToCloud();
    return true;
}
