#include "vantrelhttpnode.h"

#include "httphandler.h"
#include "iconcache.h"
#include "template.h"
#include "templateparser.h"

#include "Node/vhttp/qhttpconnection.h"
#include "Node/vhttp/qhttprequest.h"
#include "Node/vhttp/qhttpresponse.h"
#include "db/localdb.h"
#include "service/publicnames.h"
#include "service/systemprogram.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <http_parser.h>

using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;
using vhttp::server::QHttpServer;

namespace {

constexpr int kDefaultHttpPort = 8080;
const QString kMaxConnectionsKey = QStringLiteral("%1/maxConnections");
constexpr int kDefaultConsolePort = 8899;
constexpr int kProgramWaitMs = 1000;
constexpr int kCleanUpDelayMs = 10000;
// All that a request without a session may bring: a sign-in or sign-up form.
constexpr int kMaxAnonymousBody = 64 * 1024;
const QString kIptables = QStringLiteral("/sbin/iptables");
const QByteArray kPlainText = "text/plain; charset=\"utf-8\"";
const QByteArray kJsonText = "text/json; charset=\"utf-8\"";
const QByteArray kHtmlText = "text/html; charset=\"utf-8\"";
const QString kDefaultSlogan = QStringLiteral("Your files at home, wherever you are");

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

VantrelHttpNode::VantrelHttpNode(QString name, QObject *parent)
    : VantrelNode(name, parent)
    , m_indexPages{QStringLiteral("router.html")}
    , m_linkIndexPages{QStringLiteral("shared.html")}
    , m_docRoot(settings.value(QStringLiteral("FileNode/docRoot"), QStringLiteral(":/filemanager")).toString())
    , m_wsServer(QStringLiteral("Vantrel 2.0 Node"), QWebSocketServer::NonSecureMode)
    , m_auth(nullptr, QStringLiteral("Vantrel 2.0"))
    , m_linkClient(&settings, &rootResource)
    , m_client(&settings, &rootResource)
{
    IconCache::Instance()->setIconDirPath(
        settings.value(QStringLiteral("FileNode/iconDir"), QStringLiteral("mimetypes")).toString());
    // The link client has read and checked "Network/maxFileSize": every tree
    // read and copy and every handler uses that one chunk.
    m_chunkSize = quint64(CloudResource::m_maxFileSize);

    const QString loginPage = m_linkClient.keyLogin ? QStringLiteral("login-key.html") : QStringLiteral("login.html");
    m_loginPagePath = QDir(m_docRoot).absoluteFilePath(loginPage);
    m_publicPaths = PublicNames::firstNames();
    m_serverText = QStringLiteral("Vantrel Server Node (2.0)");

    TemplateParser *parser = TemplateParser::instance();
    parser->setSessionAuth(&m_auth);
    const QString cloudHost = settings.value(QStringLiteral("Server"), VantrelLinkClient::kDefaultCloudHost).toString();
    parser->setStaticVar(QStringLiteral("APPTITLE"), settings.value(QStringLiteral("AppTitle"), QStringLiteral("Vantrel")));
    parser->setStaticVar(QStringLiteral("COMPANY"), settings.value(QStringLiteral("Company"), QStringLiteral("Zarnex")));
    parser->setStaticVar(QStringLiteral("SLOGAN"), settings.value(QStringLiteral("Slogan"), kDefaultSlogan));
    parser->setStaticVar(QStringLiteral("SERVER"), cloudHost);
    parser->setStaticVar(QStringLiteral("SERVERURL"), QStringLiteral("https://%1").arg(cloudHost));
    parser->setStaticVar(QStringLiteral("DOCSERVERURL"), QStringLiteral("https://%1:8082").arg(cloudHost));
    parser->setStaticVar(QStringLiteral("CALLBACKURL"), cloudHost);
    parser->setStaticVar(QStringLiteral("DOCSERVERENABLED"),
                         settings.value(QStringLiteral("DocServerEnabled"), false).toBool());
    // The tree fills the web application's pages through the same parser.
    PageFiller::install(parser);

    makeConnections();

    const quint16 consolePort = quint16(settings.value(QStringLiteral("Webchannel/Port"), kDefaultConsolePort).toUInt());
    if (m_wsServer.listen(QHostAddress::AnyIPv4, consolePort)) {
        qInfo() << "Starting WebSocket notifications on port" << consolePort;
        enablePort(consolePort);
    } else {
        qWarning() << "Failed to start WebSocket server on port" << consolePort;
    }

    setupNetwork(&m_httpServer, &settings, QStringLiteral("FileNode"));
    if (m_httpServer.isListening()) {
        qInfo() << "Starting Web UI on port" << m_httpServer.serverPort();
        connect(&m_httpServer, &QHttpServer::newRequest, this,
                [this](QHttpRequest *request, QHttpResponse *response) {
                    handleRequest(QPointer<QHttpRequest>(request), QPointer<QHttpResponse>(response));
                },
                Qt::DirectConnection);
        enablePort(m_httpServer.serverPort());
    } else {
        qCritical() << "Can't start Web UI";
    }

    m_client.readSettings();
}

VantrelHttpNode::~VantrelHttpNode()
{
    rootResource.removeAllChildren();
}

void VantrelHttpNode::close()
{
    m_wsServer.close();
}

quint16 VantrelHttpNode::httpPort()
{
    return m_httpServer.isListening() ? m_httpServer.serverPort() : 0;
}

void VantrelHttpNode::makeConnections()
{
    connect(&m_client, &VantrelClient::shareAdded, &m_linkClient, &VantrelLinkClient::AddLocalShare,
            Qt::QueuedConnection);
    connect(&m_client, &VantrelClient::shareRemoved, &m_linkClient, &VantrelLinkClient::RemoveLocalShare,
            Qt::QueuedConnection);
    connect(&m_linkClient, &VantrelLinkClient::linkConnected, &m_client, &VantrelClient::linkConnected);
    connect(&m_linkClient, &VantrelLinkClient::linkDisconnected, &m_client, &VantrelClient::linkDisconnected);
    connect(&m_linkClient, &VantrelLinkClient::connectionError, &m_client, &VantrelClient::connectionError);
    // The link client reads the answer when the emission returns.
    connect(&m_linkClient, &VantrelLinkClient::sslError, &m_client, &VantrelClient::sslError, Qt::DirectConnection);
    connect(&m_linkClient, &VantrelLinkClient::PrivateKeyError, &m_client, &VantrelClient::pkiError);
    connect(&m_linkClient, &VantrelLinkClient::PrivateKeyStatus, &m_client, &VantrelClient::pkiStatusChange);
    connect(&m_linkClient, &VantrelLinkClient::SslOK, &m_client, &VantrelClient::certLoaded);
    connect(&m_linkClient, &VantrelLinkClient::accountCreated, &m_client, &VantrelClient::accountCreated);
    connect(LocalDB::instance(), &LocalDB::publicLinkAdded, &m_linkClient, &VantrelLinkClient::publicLinkAdded);
    connect(&m_client, &VantrelClient::connectCloud, &m_linkClient, &VantrelLinkClient::ConnectToCloud,
            Qt::QueuedConnection);
    connect(&m_client, &VantrelClient::disconnectCloud, &m_linkClient, &VantrelLinkClient::DisconnectFromCloud,
            Qt::QueuedConnection);
    connect(&m_client, &VantrelClient::resetLink, &m_linkClient, &VantrelLinkClient::ResetDeviceId,
            Qt::QueuedConnection);
    // A request thread waits for the main thread's answer.
    connect(&m_auth, &SessionAuth::authRequest, &m_linkClient, &VantrelLinkClient::authRequested,
            Qt::BlockingQueuedConnection);
    connect(&m_auth, &SessionAuth::keyAuthRequest, &m_linkClient, &VantrelLinkClient::keyAuthRequested,
            Qt::DirectConnection);
    connect(&m_auth, &SessionAuth::createAccount, &m_linkClient, &VantrelLinkClient::createAccountRequested,
            Qt::BlockingQueuedConnection);
    connect(this, &VantrelNode::disconnectCloud, &m_client, &VantrelClient::signOut, Qt::QueuedConnection);
    connect(this, &VantrelNode::connectCloud, &m_client, &VantrelClient::signIn, Qt::QueuedConnection);
    connect(this, &VantrelNode::addShare, &m_client, &VantrelClient::addShare, Qt::QueuedConnection);
    connect(this, &VantrelNode::removeShare, &m_client, &VantrelClient::removeShare, Qt::QueuedConnection);
    connect(this, &VantrelNode::quit, QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void VantrelHttpNode::setupNetwork(QHttpServer *server, QSettings *config, QString group)
{
    const quint16 port = quint16(config->value(QStringLiteral("%1/Port").arg(group), kDefaultHttpPort).toUInt());
    const bool secure = config->value(QStringLiteral("%1/Secure").arg(group), false).toBool();
    const bool localOnly = config->value(QStringLiteral("%1/Localhost").arg(group), false).toBool();
    const QString capKey = kMaxConnectionsKey.arg(group);
    bool capOk = false;
    const int cap = config->value(capKey, QHttpServer::kDefaultMaxConnections).toInt(&capOk);
    // A cap that is not a positive number would leave the box serving one
    // client, or none.
    if (capOk && cap > 0) {
        server->setMaxConnections(cap);
    } else {
        qWarning() << "Invalid" << capKey << config->value(capKey).toString() << "- using"
                   << QHttpServer::kDefaultMaxConnections;
        server->setMaxConnections(QHttpServer::kDefaultMaxConnections);
    }

    if (!secure) {
        server->listen(localOnly ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::AnyIPv4), port,
                       m_chunkSize);
        return;
    }

    const QString caKey = QStringLiteral("%1/CA").arg(group);
    const QString certKey = QStringLiteral("%1/Cert").arg(group);
    const QString keyKey = QStringLiteral("%1/pKey").arg(group);
    if (!config->contains(caKey) || !config->contains(certKey) || !config->contains(keyKey)) {
        qWarning() << "SSL settings are broken.";
        return;
    }
    const QString caPath = config->value(caKey).toString();
    const QString certPath = config->value(certKey).toString();
    const QString keyPath = config->value(keyKey).toString();
    const QString passPhrase = config->value(QStringLiteral("%1/pKeyPass").arg(group)).toString();
    if (!QFileInfo(caPath).isReadable() || !QFileInfo(certPath).isReadable() || !QFileInfo(keyPath).isReadable()) {
        qWarning() << "Non-readable ssl certificate and key..";
        return;
    }
    m_serverText += QStringLiteral(", ") + QSslSocket::sslLibraryVersionString();
    m_secure = true;
    server->listen(port, m_chunkSize, caPath, certPath, keyPath, passPhrase);
}

void VantrelHttpNode::enablePort(int port)
{
    const QStringList rule{QStringLiteral("INPUT"), QStringLiteral("-p"), QStringLiteral("tcp"),
                           QStringLiteral("--dport"), QString::number(port), QStringLiteral("-j"),
                           QStringLiteral("ACCEPT")};
    // Rules must not pile up at every start: insert only what -C misses.
    // A missing iptables is fine.
    const ProgramRun present = runProgram(kIptables, QStringList{QStringLiteral("-C")} + rule, kProgramWaitMs);
    if (!present.finished || present.exitCode == 0)
        return;
    runProgram(kIptables, QStringList{QStringLiteral("-I")} + rule, kProgramWaitMs);
}

void VantrelHttpNode::cleanUp()
{
    QTimer::singleShot(kCleanUpDelayMs, [this] {
        qDebug() << "Child count:" << rootResource.childCount();
        qDebug() << "Cache size:" << rootResource.cacheSize();
        qDebug() << "Icon cache size:" << IconCache::Instance()->size();
    });
}

void VantrelHttpNode::handleRequest(QPointer<QHttpRequest> req, QPointer<QHttpResponse> resp)
{
    if (!req || !resp)
        return;
    if (req->isDropped()) {
        qWarning() << "Request dropped";
        return;
    }
    if (!admitRequest(req, resp))
        return;
    QString user;
    QString owner;
    QString url;
    const int result = CheckAuth(req, resp, user, owner, url);
    if (req->sessionId.isEmpty() && !limitAnonymousBody(req, resp))
        return;
    if (result == AuthResult::Allowed || result == AuthResult::PublicLink) {
        auto *handler = new HttpHandler(&settings, req, resp,
                                        result == AuthResult::PublicLink ? m_linkIndexPages : m_indexPages,
                                        m_serverText, m_chunkSize, m_dirListing, user, owner, &m_auth,
                                        &rootResource);
        if (isSignIn(*req)) {
            const QHostAddress client = clientAddress(*req);
            connect(handler, &HttpHandler::signInChecked, handler,
                    [this, client](bool accepted) { m_signInThrottle.recordAttempt(client, accepted); },
                    Qt::DirectConnection);
        }
        performRequest(req, resp, handler);
        return;
    }
    qWarning() << "Auth failed for" << req->methodString() << url;
    RequestAuth(req, resp);
}

bool VantrelHttpNode::admitRequest(QHttpRequest *request, QHttpResponse *response)
{
    if (isFromForeignSite(*request)) {
        qWarning() << "Request from another site refused:" << request->methodString()
                   << request->url().toString(QUrl::RemoveQuery | QUrl::PrettyDecoded);
        endWith(response, 403, kPlainText, "403 Forbidden\n", m_serverText.toUtf8());
        return false;
    }
    if (isSignIn(*request) && m_signInThrottle.isBlocked(clientAddress(*request))) {
        endWith(response, 429, kPlainText, "429 Too Many Requests\n", m_serverText.toUtf8(),
                {{"Retry-After", QByteArray::number(SignInThrottle::kBlockMs / 1000)}});
        return false;
    }
    return true;
}

bool VantrelHttpNode::limitAnonymousBody(QHttpRequest *request, QHttpResponse *response)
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
    endWith(response, 413, kPlainText, "413 Request Entity Too Large\n", m_serverText.toUtf8());
    return false;
}

int VantrelHttpNode::CheckAuth(QHttpRequest *request, QHttpResponse *response, QString &user,
                                      QString &owner, QString &url)
{
    user = QStringLiteral("anonymous");
    owner = QStringLiteral("anonymous");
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
    if (reading && !path.isEmpty() && m_publicPaths.contains(path.first())
        && !rootResource.hasShareOrRemote(path.first()))
        return AuthResult::Allowed;

    QString linkSession;
    const int result = m_auth.validate(request, response, user, owner, linkSession, url);
    if (result == AuthResult::Allowed)
        return AuthResult::Allowed;

    // Signing in and creating an account need no session, at their exact paths.
    if (method == HTTP_POST && (path == kSignInPath || path == kSignUpPath))
        return AuthResult::Allowed;
    return AuthResult::Denied;
}

void VantrelHttpNode::RequestAuth(QHttpRequest *request, QHttpResponse *response)
{
    const QByteArray serverText = m_serverText.toUtf8();
    const int method = request->method();
    // Only a reader is shown the sign-in page; every other method is refused.
    if (method != HTTP_GET && method != HTTP_HEAD) {
        endWith(response, 401, kPlainText, "401 Unauthorized\n", serverText);
        return;
    }

    const auto &headers = request->headers();
    if (headers.contains("accept") && headers["accept"].contains("json")) {
        QUrl root = request->url();
        root.setPath(QStringLiteral("/"));
        const QJsonObject reply{
            {QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), root.toString(QUrl::PrettyDecoded)}}},
            {QStringLiteral("result"), QJsonObject{{QStringLiteral("success"), false}}},
        };
        const QByteArray body = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
        endWith(response, 401, kJsonText, body, serverText,
                {{"Location", request->url().toEncoded(QUrl::FullyEncoded)}});
        return;
    }

    QByteArray page;
    QFile file(m_loginPagePath);
    if (file.open(QIODevice::ReadOnly)) {
        const tavori::Template login(QString::fromUtf8(file.readAll()), QStringLiteral("login"));
        page = TemplateParser::instance()->parse(QString(), login);
    }
    endWith(response, 200, kHtmlText, page + '\n', serverText);
}

void VantrelHttpNode::performRequest(QHttpRequest *, QHttpResponse *, HttpHandler *handler)
{
    handler->serve();
}
