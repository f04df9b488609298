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
#include "localdb.h"
#include "publiclinkpath.h"
#include "trusteddevices.h"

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

// The page's own fetches: they read what they get as data, so a sign-in
// page or a link page in place of a file would pass for its content.
bool isPageFetch(const QHttpRequest &request)
{
    const auto &headers = request.headers();
    return headers.contains("x-requested-with") || (headers.contains("accept") && headers["accept"].contains("json"));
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
    , m_browserThrottle(browserLimits())
    , m_linkThrottle(linkLimits())
{
}

SignInThrottle::Limits RequestGate::browserLimits()
{
    SignInThrottle::Limits limits;
    // Only a browser the box trusts has a record here: there is one place for each.
    limits.maxAddresses = TrustedDevices::kMostDevices;
    limits.blockMessage = "Too many failed sign-ins from the trusted browser";
    return limits;
}

RequestGate::SignInClient RequestGate::signInClient(const QHttpRequest &request)
{
    SignInClient client;
    if (m_config.devices) {
        const QString cookie = SessionAuth::cookieValue(request.headers().value("cookie"), TrustedDevices::kCookieName);
        client.key = m_config.devices->recordOf(cookie);
    }
    client.trustedBrowser = !client.key.isEmpty();
    client.owner = hasOwnerSession(request);
    client.throttle = client.trustedBrowser ? &m_browserThrottle : &m_signInThrottle;
    if (!client.trustedBrowser)
        client.key = SignInThrottle::keyOf(clientAddress(request));
    return client;
}

bool RequestGate::hasOwnerSession(const QHttpRequest &request) const
{
    const auto &headers = request.headers();
    return headers.contains("cookie") && m_auth->hasUserSession(m_auth->sessionIdIn(headers.value("cookie")));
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
    SignInClient signIn;
    if (!admitRequest(request, response, &signIn))
        return nullptr;
    QString user;
    QString owner;
    QString url;
    PublicLinkPath link;
    const int result = checkAuth(request, response, user, owner, url, &link);
    if (result == kGuessing) {
        refuseAsGuessing(response, m_linkThrottle);
        return nullptr;
    }
    if (request->sessionId.isEmpty() && !limitAnonymousBody(request, response))
        return nullptr;
    if (result == AuthResult::Allowed || result == AuthResult::PublicLink)
        return makeHandler(request, response, result == AuthResult::PublicLink, link, signIn, user, owner);
    qWarning() << "Auth failed for" << request->methodString() << url;
    RequestAuth(request, response);
    return nullptr;
}

HttpHandler *RequestGate::makeHandler(QHttpRequest *request, QHttpResponse *response, bool publicLink,
                                      const PublicLinkPath &link, const SignInClient &signIn, const QString &user,
                                      const QString &owner)
{
    auto *handler = new HttpHandler(m_config.settings, request, response,
                                    publicLink ? m_config.linkIndexPages : m_config.indexPages, m_config.serverText,
                                    m_config.chunkSize, m_config.dirListing, user, owner, m_auth, m_root);
    const QStringList &path = request->urlPath();
    if (publicLink && isBelowLinksFolder(path))
        handler->setPublicLink(link);
    if (isSignIn(*request)) {
        handler->setTrustedDevices(m_config.devices.get(), signIn.trustedBrowser);
        QObject::connect(handler, &HttpHandler::signInChecked, handler,
                         [signIn](bool accepted) {
                             return !signIn.owner && signIn.throttle->recordAttempt(signIn.key, accepted);
                         },
                         Qt::DirectConnection);
    }
    return handler;
}

bool RequestGate::admitRequest(QHttpRequest *request, QHttpResponse *response, SignInClient *signIn)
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
    // Refused before the form is read: beyond the budget nothing is checked.
    if (isSignIn(*request)) {
        *signIn = signInClient(*request);
        if (!signIn->owner && signIn->throttle->isRefused(signIn->key)) {
            refuseAsGuessing(response, *signIn->throttle);
            return false;
        }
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
    PublicLinkPath link;
    return checkAuth(request, response, user, owner, url, &link);
}

int RequestGate::checkAuth(QHttpRequest *request, QHttpResponse *response, QString &user, QString &owner,
                           QString &url, PublicLinkPath *link)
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
    if ((reading || method == HTTP_POST) && isBelowLinksFolder(path)) {
        const int result = checkLinkLookup(request, response, user, owner, url, link);
        if (result != AuthResult::Denied)
            return result;
    } else if (reading && !path.isEmpty() && m_config.publicPaths.contains(path.first())
               && !m_root->hasShareOrRemote(path.first())) {
        return AuthResult::Allowed;
    } else {
        QString linkSession;
        if (m_auth->validate(request, response, user, owner, linkSession, url) == AuthResult::Allowed)
            return AuthResult::Allowed;
        // A link's session counts for no more than the visitor's link: held to
        // the link's paths below, with the bounds of a request without one.
        request->sessionId.clear();
    }

    // Signing in and creating an account need no session, at their exact paths.
    if (method == HTTP_POST && (path == kSignInPath || path == kSignUpPath))
        return AuthResult::Allowed;
    // An expired or withdrawn link: its visitor is told so by the link
    // page, and the page's own fetches by their status.
    if (reading && isBelowLinksFolder(path) && !isPageFetch(*request))
        return AuthResult::PublicLink;
    return AuthResult::Denied;
}

int RequestGate::checkLinkLookup(QHttpRequest *request, QHttpResponse *response, QString &user, QString &owner,
                                 QString &url, PublicLinkPath *link)
{
    const QStringList &path = request->urlPath();
    QString heldLink;
    const int session = m_auth->validate(request, response, user, owner, heldLink, url);
    // A signed-in user's own "shared" folder names his items: he guesses
    // nothing there. Nor does a link's visitor below his own link.
    const bool guess = session != AuthResult::Allowed
                       && !(session == AuthResult::LinkSession && PublicLinkPath::isBelow(path, heldLink));
    const QString client = SignInThrottle::keyOf(clientAddress(*request));
    // Beyond the budget the token is not looked at: a live one would answer otherwise.
    if (guess && m_linkThrottle.isRefused(client)) {
        request->sessionId.clear();
        return kGuessing;
    }
    // A link's visitor has no session: the live link admits reading its
    // item and the file API's read actions on it, which the handler holds
    // to the item.
    if (link->resolve(path)) {
        user = kAnonymousUser;
        owner = kAnonymousUser;
        request->sessionId.clear();
        return AuthResult::PublicLink;
    }
    if (session == AuthResult::Allowed)
        return AuthResult::Allowed;
    request->sessionId.clear();
    // Its visitor had it from the owner: no guess.
    if (LocalDB::instance()->wasWithdrawn(path))
        return AuthResult::Denied;
    // Only failures count, so a live link's visits lift nothing.
    if (guess && m_linkThrottle.recordAttempt(client, false))
        return kGuessing;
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

    const QStringList &path = request->urlPath();
    if (isPageFetch(*request) && isBelowLinksFolder(path)) {
        // Gone where the box knows the link was once the visitor's.
        if (m_auth->presentsGoneLink(request)) {
            endWith(response, 410, ContentType::kPlainText, "410 Gone\n", serverText);
            return;
        }
        endWith(response, 404, ContentType::kPlainText, "404 Not found\n", serverText);
        return;
    }
    if (isPageFetch(*request)) {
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
