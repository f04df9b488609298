#include "requestgate.h"

#include "boxnames.h"
#include "contenttypes.h"
#include "httphandler.h"
#include "jsonenvelope.h"
#include "template.h"
#include "templateparser.h"

#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "iauthorization.h"
#include "sessionauth.h"
#include "rootresource.h"
#include "publicnames.h"
#include "publiclinkpath.h"

#include <QDebug>
#include <QFile>
#include <QTcpSocket>
#include <QUrl>

#include <http_parser.h>

using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;

namespace {

// All that a request without a session may bring: a sign-in or sign-up form.
constexpr int kMaxAnonymousBody = 64 * 1024;
const QStringList kSignInPath{QStringLiteral("login")};
const QStringList kSignUpPath{QStringLiteral("rest"), QStringLiteral("createaccount")};
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

void endWith(QHttpResponse *response, int status, const QByteArray &contentType, const QByteArray &body,
             const QByteArray &serverText, const HeaderList &extra = {})
{
    response->addHeader("Content-Type", contentType);
    response->addHeader("Content-Length", QByteArray::number(body.size()));
    if (ContentType::isHtml(contentType)) {
        for (const auto &header : ContentType::kFrameHeaders)
            response->addHeader(header.first, header.second);
    }
    for (const auto &header : extra)
        response->addHeader(header.first, header.second);
    response->addHeader("Server", serverText);
    response->setStatusCode(status);
    response->end(body);
}

int portOf(const QUrl &url, const QString &scheme)
{
    if (scheme == QLatin1String("https"))
        return url.port(kHttpsPort);
    return url.port(scheme == QLatin1String("http") ? kHttpPort : -1);
}

// Host and port, as a browser would: a Host header without a port names
// the default port of the scheme the browser used, the one its page has.
bool sameAuthority(const QUrl &page, const QUrl &target)
{
    const QString scheme = page.scheme().toLower();
    return !page.host().isEmpty() && page.host().compare(target.host(), Qt::CaseInsensitive) == 0
           && portOf(page, scheme) == portOf(target, scheme);
}

// A browser names the site whose page sent a request. A page of another
// site must neither act with the session the browser holds for this one
// nor sign the browser in. Clients that name no page (curl, WebDAV) pass;
// "Origin: null" names no site of ours.
bool isFromForeignSite(const QHttpRequest &request)
{
    const int method = request.method();
    if (method == HTTP_GET || method == HTTP_HEAD || method == HTTP_OPTIONS)
        return false;
    const auto &headers = request.headers();
    QByteArray page;
    if (headers.contains("origin"))
        page = headers.value("origin");
    else if (headers.contains("referer"))
        page = headers.value("referer");
    else
        return false;
    return !sameAuthority(QUrl(QString::fromUtf8(page.trimmed()), QUrl::StrictMode), request.url());
}

// A path below the folder of public links, such as a link's own page.
bool isBelowLinksFolder(const QStringList &path)
{
    return path.size() >= 2 && path.first() == PublicNames::kLinksFolder;
}

bool isSignIn(const QHttpRequest &request)
{
    // The handler signs in on every POST below this first name.
    const QStringList &path = request.urlPath();
    return request.method() == HTTP_POST && !path.isEmpty() && path.first() == kSignInPath.first();
}

QHostAddress clientAddress(const QHttpRequest &request)
{
    const QTcpSocket *socket = request.connection() ? request.connection()->tcpSocket() : nullptr;
    if (!socket)
        return QHostAddress();
    QHostAddress address = socket->peerAddress();
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

} // namespace

RequestGate::RequestGate(SessionAuth *auth, RootResource *root, Config config)
    : m_auth(auth)
    , m_root(root)
    , m_config(std::move(config))
    , m_linkThrottle(linkLimits())
{
}

SignInThrottle::Limits RequestGate::linkLimits()
{
    SignInThrottle::Limits limits;
    limits.maxFailures = 30;
    limits.blockMessage = "Too many unknown public links from";
    return limits;
}

HttpHandler *RequestGate::admit(QHttpRequest *request, QHttpResponse *response)
{
    if (request->isDropped()) {
        qWarning() << "Request dropped";
        return nullptr;
    }
    if (!admitRequest(request, response))
        return nullptr;
    QString user;
    QString owner;
    QString url;
    const int result = CheckAuth(request, response, user, owner, url);
    if (result == kGuessing) {
        refuseAsGuessing(response, m_linkThrottle);
        return nullptr;
    }
    if (request->sessionId.isEmpty() && !limitAnonymousBody(request, response))
        return nullptr;
    if (result == AuthResult::Allowed || result == AuthResult::PublicLink)
        return makeHandler(request, response, result == AuthResult::PublicLink, user, owner);
    qWarning() << "Auth failed for" << request->methodString() << url;
    RequestAuth(request, response);
    return nullptr;
}

HttpHandler *RequestGate::makeHandler(QHttpRequest *request, QHttpResponse *response, bool publicLink,
                                      const QString &user, const QString &owner)
{
    auto *handler = new HttpHandler(m_config.settings, request, response,
                                    publicLink ? m_config.linkIndexPages : m_config.indexPages, m_config.serverText,
                                    m_config.chunkSize, m_config.dirListing, user, owner, m_auth, m_root);
    const QStringList &path = request->urlPath();
    if (publicLink && isBelowLinksFolder(path)) {
        PublicLinkPath link;
        link.resolve(path);
        handler->setPublicLink(link);
    }
    if (isSignIn(*request)) {
        const QHostAddress client = clientAddress(*request);
        QObject::connect(handler, &HttpHandler::signInChecked, handler,
                         [this, client](bool accepted) { return m_signInThrottle.recordAttempt(client, accepted); },
                         Qt::DirectConnection);
    }
    return handler;
}

bool RequestGate::admitRequest(QHttpRequest *request, QHttpResponse *response)
{
    if (!addressesTheBox(request, response))
        return false;
    // With two, which page sent the request is the client's to choose.
    if (request->headers().count("origin") > 1) {
        qWarning() << "Request with more than one Origin refused:" << request->methodString()
                   << request->url().toString(QUrl::RemoveQuery | QUrl::PrettyDecoded);
        endWith(response, 400, ContentType::kPlainText, "400 Bad Request\n", m_config.serverText.toUtf8());
        return false;
    }
    if (isFromForeignSite(*request)) {
        qWarning() << "Request from another site refused:" << request->methodString()
                   << request->url().toString(QUrl::RemoveQuery | QUrl::PrettyDecoded);
        endWith(response, 403, ContentType::kPlainText, "403 Forbidden\n", m_config.serverText.toUtf8());
        return false;
    }
    SignInThrottle *throttle = isSignIn(*request)                        ? &m_signInThrottle
                               : isBelowLinksFolder(request->urlPath()) ? &m_linkThrottle
                                                                        : nullptr;
    if (throttle && throttle->isBlocked(clientAddress(*request))) {
        refuseAsGuessing(response, *throttle);
        return false;
    }
    return true;
}

bool RequestGate::addressesTheBox(QHttpRequest *request, QHttpResponse *response)
{
    if (!m_config.names)
        return true;
    // HTTP/1.0 may come without a Host; a browser always sends one.
    const bool hostRequired = request->httpVersion() > QLatin1String("1.0");
    QString name;
    const BoxNames::Verdict verdict =
        m_config.names->judge(request->headers().values("host"), hostRequired, "Request", &name);
    const QByteArray serverText = m_config.serverText.toUtf8();
    if (verdict == BoxNames::Verdict::Malformed) {
        endWith(response, 400, ContentType::kPlainText, "400 Bad Request\n", serverText);
        return false;
    }
    if (verdict == BoxNames::Verdict::Admitted)
        return true;
    // A browser's person is told which name and what admits it.
    if (request->headers()["accept"].contains("text/html"))
        endWith(response, 403, ContentType::kHtml, BoxNames::refusalPage(name), serverText);
    else
        endWith(response, 403, ContentType::kPlainText, "403 Forbidden\n", serverText);
    return false;
}

void RequestGate::refuseAsGuessing(QHttpResponse *response, const SignInThrottle &throttle)
{
    endWith(response, 429, ContentType::kPlainText, "429 Too Many Requests\n", m_config.serverText.toUtf8(),
            {{"Retry-After", QByteArray::number(throttle.limits().blockMs / 1000)}});
}

bool RequestGate::limitAnonymousBody(QHttpRequest *request, QHttpResponse *response)
{
    // A body of unknown length is held to the same bound as it arrives.
    request->setCollectLimit(kMaxAnonymousBody);
    const auto &headers = request->headers();
    if (!headers.contains("content-length"))
        return true;
    bool ok = false;
    const qulonglong length = headers["content-length"].trimmed().toULongLong(&ok);
    if (ok && length <= qulonglong(kMaxAnonymousBody))
        return true;
    qWarning() << "Body without a session refused:" << request->methodString() << length << "bytes";
    endWith(response, 413, ContentType::kPlainText, "413 Request Entity Too Large\n", m_config.serverText.toUtf8());
    return false;
}

const QString RequestGate::kAnonymousUser = QStringLiteral("anonymous");

int RequestGate::CheckAuth(QHttpRequest *request, QHttpResponse *response, QString &user, QString &owner,
                           QString &url)
{
    user = kAnonymousUser;
    owner = kAnonymousUser;
    url = request->url().toString(QUrl::PrettyDecoded);

    const int method = request->method();
    // A preflight carries no cookie, and its answer is headers only.
    if (method == HTTP_OPTIONS)
        return AuthResult::Allowed;

    // Public names open pages and files to read, never actions: the file
    // API takes its paths from the body, whatever the URL says.
    const bool reading = method == HTTP_GET || method == HTTP_HEAD;
    if (reading && request->url().path(QUrl::FullyDecoded).startsWith(QLatin1Char('/') + PublicNames::kLinkPrefix))
        return AuthResult::PublicLink;

    const QStringList &path = request->urlPath();
    QString linkSession;
    int result = AuthResult::Denied;
    bool validated = false;
    // A link's visitor has no session: the live link admits reading its
    // item and the file API's read actions on it, which the handler holds
    // to the item.
    bool guessing = false;
    if ((reading || method == HTTP_POST) && isBelowLinksFolder(path)) {
        if (PublicLinkPath().resolve(path))
            return AuthResult::PublicLink;
        // Tokens are not to be guessed: only failures count, so a live
        // link's visits lift nothing. A signed-in user's own "shared"
        // folder names its items, and he guesses nothing there.
        result = m_auth->validate(request, response, user, owner, linkSession, url);
        validated = true;
        if (result != AuthResult::Allowed)
            guessing = m_linkThrottle.recordAttempt(clientAddress(*request), false);
    }
    if (!validated && reading && !path.isEmpty() && m_config.publicPaths.contains(path.first())
        && !m_root->hasShareOrRemote(path.first()))
        return AuthResult::Allowed;

    if (!validated)
        result = m_auth->validate(request, response, user, owner, linkSession, url);
    if (result == AuthResult::Allowed)
        return AuthResult::Allowed;
    // A link's session counts for no more than the visitor's link: held to
    // the link's paths below, with the bounds of a request without one.
    request->sessionId.clear();
    if (guessing)
        return kGuessing;

    // Signing in and creating an account need no session, at their exact paths.
    if (method == HTTP_POST && (path == kSignInPath || path == kSignUpPath))
        return AuthResult::Allowed;
    // An expired or withdrawn link: its visitor is told so by the link page.
    if (reading && isBelowLinksFolder(path))
        return AuthResult::PublicLink;
    return AuthResult::Denied;
}

void RequestGate::RequestAuth(QHttpRequest *request, QHttpResponse *response)
{
    const QByteArray serverText = m_config.serverText.toUtf8();
    const int method = request->method();
    // Only a reader is shown the sign-in page; every other method is refused.
    if (method != HTTP_GET && method != HTTP_HEAD) {
        endWith(response, 401, ContentType::kPlainText, "401 Unauthorized\n", serverText);
        return;
    }

    const auto &headers = request->headers();
    if (headers.contains("accept") && headers["accept"].contains("json")) {
        QUrl root = request->url();
        root.setPath(QStringLiteral("/"));
        const QByteArray body = JsonEnvelope::compact(JsonEnvelope::error(root.toString(QUrl::PrettyDecoded))) + '\n';
        endWith(response, 401, ContentType::kJson, body, serverText,
                {{"Location", request->url().toEncoded(QUrl::FullyEncoded)}});
        return;
    }

    QByteArray page;
    QFile file(m_config.loginPagePath);
    if (file.open(QIODevice::ReadOnly)) {
        const tavori::Template login(QString::fromUtf8(file.readAll()), QStringLiteral("login"));
        page = TemplateParser::instance()->parse(QString(), login);
    }
    endWith(response, 200, ContentType::kHtml, page + '\n', serverText);
}
