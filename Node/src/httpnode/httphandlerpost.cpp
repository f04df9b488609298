/*
 * Takes in the body of a POST request and acts on it once it is complete: the sign-in form, the
 * cloud sign-up form, or a JSON call for other paths. The announced length is checked first, then
 * the pieces gather in m_postData through m_postBuffer, and endHandlePost picks the handler from
 * the URL path. The form handlers get their fields through parsePostData, which depends on that
 * buffer having been opened. A successful sign-in ends with a new session and its cookie. The byte
 * counters and the buffer are members because a body may be spread over several signals.
 */
#include "httphandler.h"

#include "formparser.h"
#include "jsonrequest.h"

#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "requestgate.h"
#include "vantrellinkclient.h"
#include "sessionauth.h"
#include "trusteddevices.h"

#include <QDebug>
#include <QTimer>

using vhttp::server::QHttpConnection;
using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;

namespace {

// One day: 24 * 60 * 60 * 1000 milliseconds.
constexpr quint64 kSessionTimeoutMs = 86400000;
// The cloud's allowance is counted by the minute.
constexpr int kCloudWaitSeconds = 60;
// Sent with the sign-in form only, and never by another site's page.
const QByteArray kDeviceCookieAttributes = "; Path=/; Max-Age=" + QByteArray::number(TrustedDevices::kLifetimeSeconds)
                                           + "; HttpOnly; SameSite=Strict";

} // namespace

void HttpHandler::beginHandlePost()
{
    const auto &headers = m_request->headers();
    if (!contentLength(&m_bytesToReceive)) {
        replyBadRequest(QStringLiteral("No content-length header"));
        return;
    }
    // m_bytesToReceive counts down as data arrives, while m_bytesTotal keeps the announced length.
    // The form handlers test it for 0 because an empty body never gets as far as opening the
    // buffer.
    m_bytesTotal = m_bytesToReceive;
    // Checked before anything is stored, so an oversized body is refused on its announced length
    // alone. A body of exactly kMaxPostSize bytes is accepted.
    if (m_bytesToReceive > kMaxPostSize) {
        replyRequestEntityTooLarge(QStringLiteral("Request size is too large: %1. Limit is %2 bytes (2M)")
                                       .arg(m_bytesToReceive)
                                       .arg(kMaxPostSize));
        return;
    }
    if (m_bytesToReceive == 0) {
        endHandlePost();
        return;
    }

    // QBuffer ignores setBuffer while it is open, so it has to be closed first.
    if (m_postBuffer.isOpen())
        m_postBuffer.close();
    m_postBuffer.setBuffer(&m_postData);
    if (!m_postBuffer.open(QIODevice::ReadWrite)) {
        replyInternalServerError(QStringLiteral("Can't open %1 for write").arg(m_request->url().path()));
        return;
    }
    connect(m_request.data(), &QHttpRequest::data, this, &HttpHandler::receivePostData);

    const QByteArray collected = m_request->getCollectedData();
    if (collected.isEmpty()) {
        // A client that sends Expect may hold its body back until it is told to continue. Once
        // part of the body is here, there is nothing left to ask for.
        if (headers.contains(QByteArrayLiteral("expect")) && m_response)
            m_response->send100Continue();
    } else {
        receivePostData(collected);
    }
    startOpTimer();
}

void HttpHandler::receivePostData(const QByteArray &data)
{
    if (data.isEmpty() || m_bytesToReceive == 0)
        return;
    // More than was announced is not taken in.
    const QByteArray piece = quint64(data.size()) > m_bytesToReceive ? data.left(int(m_bytesToReceive)) : data;
    const qint64 written = m_postBuffer.write(piece);
    // A failed write returns -1, which would become a huge number as a quint64 and wreck both
    // counters.
    if (written > 0) {
        m_bytesToReceive -= quint64(written);
        m_bytesReceived += quint64(written);
    }
    if (m_bytesToReceive == 0 || written < piece.size()) {
        if (m_opTimer)
            m_opTimer->stop();
        // Disconnected before the body is handled, so late data can't change the buffer while it
        // is being parsed or start the handling twice.
        disconnect(m_request.data(), &QHttpRequest::data, this, &HttpHandler::receivePostData);
        endHandlePost();
        return;
    }
    // Each piece restarts the timer, so the limit applies to the wait for the next piece and not
    // to the whole body.
    restartOpTimer();
}

// Returns false when the buffer was never opened, the request is gone or the content type is not
// one of the two form types. The types are matched by prefix because parameters such as a charset
// or a multipart boundary may follow them.
bool HttpHandler::parsePostData(QHash<QByteArray, QByteArray> *parsedPostData)
{
    if (!m_postBuffer.isOpen() || !m_request)
        return false;
    // Writing left the position at the end, and the multipart parser reads from the device, so it
    // would find nothing without this.
    m_postBuffer.seek(0);
    const QByteArray contentType = m_request->headers()[QByteArrayLiteral("content-type")];
    if (contentType.startsWith("application/x-www-form-urlencoded")) {
        // The buffer writes into m_postData: share it rather than copy it.
        m_postBody = m_postData;
        FormParser::parseUrlEncoded(m_postBody, parsedPostData);
        return true;
    }
    if (contentType.startsWith("multipart/form-data"))
        return FormParser::parseMultipart(&m_postBuffer, contentType, parsedPostData);
    return false;
}

// The order of the tests matters: outside server mode a second path segment of "createaccount"
// wins, whatever the first one is, even "login". In server mode such a path falls through to the
// tests below.
void HttpHandler::endHandlePost()
{
    if (!m_request)
        return;
    const QStringList &path = m_request->urlPath();
    if (!m_serverMode && path.size() >= 2 && path.at(1) == QLatin1String("createaccount")) {
        handleCreateAccount();
        return;
    }
    if (!path.isEmpty() && path.first() == QLatin1String("login")) {
        handleLogin();
        return;
    }

    handleJsonRequest(JsonRequest::fromBody(m_postData));
}

// The attributes are appended as they are, so they must begin with "; ". For example, name "a",
// value "b" and "; Path=/" give "a=b; Path=/", followed by "; Secure" over TLS.
QByteArray HttpHandler::cookie(const QString &name, const QString &value, const QByteArray &attributes) const
{
    // Host-only: a Domain from the Host header is wider than needed and is
    // refused by browsers for addresses.
    QByteArray text = QStringLiteral("%1=%2").arg(name, value).toUtf8() + attributes;
    // The connection says whether it is TLS; a Host header can say anything.
    const QHttpConnection *connection = m_request ? m_request->connection() : nullptr;
    if (connection && connection->backendType() == vhttp::SslBackend)
        text += "; Secure";
    return text;
}

// There is no Max-Age, so the browser treats this as a cookie for its own session, while the
// server's limit is the one given to addSessionFor. Lax still sends it when a link on another site
// leads here, unlike the Strict device cookie.
QByteArray HttpHandler::sessionCookie(const QString &sessionId) const
{
    return cookie(m_sessionAuth->globalCookieID(), sessionId, "; Path=/; HttpOnly; SameSite=Lax");
}

// Has to be called before the sign-in is handled: handleLogin passes the flag to checkSignIn and
// issues a device cookie only if devices is set and the flag is false.
void HttpHandler::setTrustedDevices(TrustedDevices *devices, bool trustedBrowser)
{
    m_devices = devices;
    m_trustedBrowser = trustedBrowser;
}

QUrl HttpHandler::signInPage() const
{
    // Relative: a location built from the Host header would send the
    // browser wherever the request said.
    const QString page = m_sessionAuth->loginPagePath();
    return QUrl(page.isEmpty() ? QStringLiteral("/") : page);
}

void HttpHandler::handleLogin()
{
    const QUrl target = signInPage();

    QHash<QByteArray, QByteArray> form;
    if (m_bytesTotal == 0 || !parsePostData(&form)) {
        replySeeOther(target);
        return;
    }

    // Stays empty until a check succeeds; the tests below read empty as not signed in.
    QString user;
    bool askLater = false;
    if (form.contains("login") && form.contains("password")) {
        const QString login = QString::fromUtf8(form.value("login"));
        const int answer = m_sessionAuth->checkSignIn(login, QString::fromUtf8(form.value("password")), m_trustedBrowser);
        if (answer == SignInAnswer::Accepted)
            user = login;
        else
            qDebug() << "Auth failed for" << login;
        askLater = answer == SignInAnswer::AskLater;
    }
    // The key is a second chance after a missing or failed password, and it then serves as the
    // user name of the session.
    if (user.isEmpty() && form.contains("key")) {
        const QString key = QString::fromUtf8(form.value("key"));
        if (m_sessionAuth->checkKey(key))
            user = key;
    }
    // A form without credentials guesses nothing.
    const bool guess = (form.contains("login") && form.contains("password")) || form.contains("key");
    // The signal's return value is the verdict: true means the caller is blocked, and then even
    // correct credentials get no session. That is why this comes before addSessionFor. Forms
    // without credentials are not reported.
    if (guess && emit signInChecked(!user.isEmpty())) {
        replyTooManyRequests(int(SignInThrottle::kBlockMs / 1000));
        return;
    }
    // Reached only if the key did not help either, so a valid key signs in even when the cloud
    // could not be asked.
    if (user.isEmpty() && askLater) {
        replyTooManyRequests(kCloudWaitSeconds, QStringLiteral("The cloud has been asked about enough passwords "
                                                               "for now: wait a minute, then sign in again."));
        return;
    }
    if (user.isEmpty()) {
        replySeeOther(target);
        return;
    }

    const QString id = m_sessionAuth->addSessionFor(user, kSessionTimeoutMs, QString());
    if (m_response) {
        m_response->addHeader(QByteArrayLiteral("Set-Cookie"), sessionCookie(id));
        // The owner's browser, from now on judged on its own record.
        if (m_devices && !m_trustedBrowser)
            m_response->addHeader(QByteArrayLiteral("Set-Cookie"),
                                  cookie(TrustedDevices::kCookieName, m_devices->add(), kDeviceCookieAttributes));
    }
    // A See Other reply makes the browser fetch the page with GET, so reloading it does not send
    // the password again.
    replySeeOther(QUrl(QStringLiteral("/")));
}

void HttpHandler::handleCreateAccount()
{
    const QUrl target = signInPage();

    QHash<QByteArray, QByteArray> form;
    if (m_bytesTotal == 0 || !parsePostData(&form) || !form.contains("server") || !form.contains("login")
        || !form.contains("password")) {
        replySeeOther(target);
        return;
    }
    // Without a session the sign-up form may only reach the cloud the device
    // uses: anyone on the network could otherwise send its form data, and
    // the device's id, to a host of their choosing.
    const QString server = QString::fromUtf8(form.value("server")).trimmed();
    // A signed-in user may name any server. For others the name must match the configured cloud
    // host, apart from letter case and the surrounding spaces trimmed above.
    if (m_user == RequestGate::kAnonymousUser
        && server.compare(VantrelLinkClient::cloudHost.get(), Qt::CaseInsensitive) != 0) {
        qWarning() << "Sign-up for another cloud host refused without a session:" << server;
        replyJsonError(QStringLiteral("Error creating account. Sign in to use another server."));
        return;
    }
    if (m_sessionAuth->createUserAccount(server,
                                         QString::fromUtf8(form.value("login")),
                                         QString::fromUtf8(form.value("password")), m_postBody))
        replyJsonSuccess();
    else
        replyJsonError(QStringLiteral("Error creating account. Username or email are already used."));
}
