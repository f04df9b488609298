/*
 * Builds the web side of a node in its constructor and wires the device controller, the link
 * client, the session authority and the console backend by signals. The order there matters: the
 * TLS files and names are read before the console starts, the console starts before its port
 * becomes a page variable, and the request gate exists before requests are connected. After that
 * each request goes to the gate, which gives back a handler to run, or nothing. Password sign-ins
 * and account creation asked in other threads are carried to the link client's thread and waited
 * for.
 */
#include "vantrelhttpnode.h"

#include "httphandler.h"
#include "iconcache.h"
#include "templateparser.h"
#include "trusteddevices.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "localdb.h"
#include "publicnames.h"
#include "systemprogram.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;
using vhttp::server::QHttpServer;

namespace {

constexpr int kDefaultHttpPort = 8080;
// %1 takes the settings group, so "FileNode" gives "FileNode/maxConnections".
const QString kMaxConnectionsKey = QStringLiteral("%1/maxConnections");
constexpr int kDefaultConsolePort = 8899;
constexpr int kProgramWaitMs = 1000;
constexpr int kCleanUpDelayMs = 10000;
const QString kIptables = QStringLiteral("/sbin/iptables");
const QString kDefaultSlogan = QStringLiteral("Your files at home, wherever you are");

// The answer of a call made in the receiver's thread. Another thread waits
// for it, blocking; the receiver's own thread calls at once, since waiting
// on itself would never end.
template <typename Call>
auto answerInThread(QObject *receiver, Call call) -> decltype(call())
{
    if (QThread::currentThread() == receiver->thread())
        return call();
    // The call may capture the caller's locals by reference, because the caller stands still until
    // it has run. The receiver's thread must be running its event loop, or the wait does not end.
    // The answer's type needs a default value, since it is created before the call fills it.
    decltype(call()) answer{};
    QMetaObject::invokeMethod(receiver, [&] { answer = call(); }, Qt::BlockingQueuedConnection);
    return answer;
}

} // namespace

// Members are built in the order of the header, not of this list. That order has to keep
// m_wsServer and m_auth ahead of m_backend, which is given their addresses, and m_linkClient ahead
// of the constructor body, which reads its keyLogin and profilePath.
VantrelHttpNode::VantrelHttpNode(QString name, QObject *parent)
    : VantrelNode(name, parent)
    , m_indexPages{QStringLiteral("router.html")}
    , m_linkIndexPages{QStringLiteral("shared.html")}
    , m_docRoot(docRoot())
    , m_wsServer(QStringLiteral("Vantrel 2.0 Node"), QWebSocketServer::NonSecureMode)
    , m_auth(nullptr, QStringLiteral("Vantrel 2.0"))
    , m_backend(&m_wsServer, &m_auth, LocalDB::instance())
    , m_linkClient(&settings, &rootResource)
    , m_client(&settings, &rootResource)
{
    IconCache::Instance()->setIconDirPath(
        settings.value(QStringLiteral("FileNode/iconDir"), QStringLiteral("mimetypes")).toString());
    // The link client has read and checked "Network/maxFileSize": every tree
    // read and copy and every handler uses that one chunk.
    m_chunkSize = quint64(CloudResource::m_maxFileSize);

    const QString loginPage = m_linkClient.keyLogin ? QStringLiteral("login-key.html") : QStringLiteral("login.html");
    // A relative document root is resolved against the working directory of this moment, so a
    // later change of directory does not move the login page.
    m_loginPagePath = QDir(m_docRoot).absoluteFilePath(loginPage);
    m_publicPaths = PublicNames::firstNames();
    m_serverText = QStringLiteral("Vantrel Server Node (2.0)");

    TemplateParser *parser = TemplateParser::instance();
    // parse copies the static table without a lock, so every setStaticVar, WSPORT further down
    // included, has to come before setupNetwork lets the web server listen.
    parser->setSessionAuth(&m_auth);
    const QString cloudHost = settings.value(QStringLiteral("Server"), VantrelLinkClient::kDefaultCloudHost).toString();
    parser->setStaticVar(QStringLiteral("APPTITLE"), settings.value(QStringLiteral("AppTitle"), QStringLiteral("Vantrel")));
    parser->setStaticVar(QStringLiteral("COMPANY"), settings.value(QStringLiteral("Company"), QStringLiteral("Zarnex")));
    parser->setStaticVar(QStringLiteral("SLOGAN"), settings.value(QStringLiteral("Slogan"), kDefaultSlogan));
    parser->setStaticVar(QStringLiteral("SERVER"), cloudHost);
    // "Server" has to be a bare host name: a scheme is put in front of it here, and the next
    // variable also adds port 8082 behind it.
    parser->setStaticVar(QStringLiteral("SERVERURL"), QStringLiteral("https://%1").arg(cloudHost));
    parser->setStaticVar(QStringLiteral("DOCSERVERURL"), QStringLiteral("https://%1:8082").arg(cloudHost));
    parser->setStaticVar(QStringLiteral("CALLBACKURL"), cloudHost);
    // toBool brings the different spellings of the setting to one form, so "1" and "true" both
    // reach the page as "true".
    parser->setStaticVar(QStringLiteral("DOCSERVERENABLED"),
                         settings.value(QStringLiteral("DocServerEnabled"), false).toBool());
    // The tree fills the web application's pages through the same parser.
    PageFiller::install(parser);

    // Made before the signals are wired, since the handler of ownershipChanged uses m_devices
    // without a test.
    m_devices = std::make_shared<TrustedDevices>(QDir(m_linkClient.profilePath).filePath(TrustedDevices::kFileName));
    makeConnections();
    // The signal reports later changes only, so the present ownership is put into the live
    // variables once by hand. Without this the sign-in placeholders would stay unfilled until the
    // first change.
    showSignInChoices(m_linkClient.ownership());

    // The console and the web server both use these files, so they are read ahead of both.
    m_tls = readTlsFiles(&settings, QStringLiteral("FileNode"));
    // The console gate and the request gate get this same object, so one reread serves both. It
    // has to exist before startConsole and gateConfig pass it on.
    m_names.reset(BoxNames::fromSettings(&settings));
    startConsole();
    // The device page connects to the port the console really listens on
    // (0 when it does not).
    parser->setStaticVar(QStringLiteral("WSPORT"), int(consolePort()));

    setupNetwork(&m_httpServer, &settings, QStringLiteral("FileNode"));
    // handleRequest uses m_gate without a test, so the gate has to be there before newRequest is
    // connected below.
    m_gate = std::make_unique<RequestGate>(&m_auth, &rootResource, gateConfig());
    if (m_httpServer.isListening()) {
        qInfo() << "Starting Web UI on port" << m_httpServer.serverPort();
        // Consoles come from the device page, on the port it is really served on.
        m_consoleGate->setPagePort(m_httpServer.serverPort());
        // Direct, so a request is handled in the thread that emits the signal. An automatic
        // connection would queue requests from connection threads into the node's own thread and
        // handle them there one after another.
        connect(&m_httpServer, &QHttpServer::newRequest, this,
                [this](QHttpRequest *request, QHttpResponse *response) {
                    handleRequest(QPointer<QHttpRequest>(request), QPointer<QHttpResponse>(response));
                },
                Qt::DirectConnection);
        enablePort(m_httpServer.serverPort());
    } else {
        // Reached when listening failed and also when TLS was asked for without usable files. The
        // node lives on without a web UI, and httpPort gives 0.
        qCritical() << "Can't start Web UI";
    }

    // Comes last, when the receivers of the controller's signals are all connected, so that
    // nothing it reports while reading is lost.
    m_client.readSettings();
}

VantrelHttpNode::~VantrelHttpNode()
{
    // This body runs before the members are destroyed, so the tree gives up its children while the
    // clients that were handed the tree still exist.
    rootResource.removeAllChildren();
}

void VantrelHttpNode::close()
{
    // The gate passes sockets on to the WebSocket server, so it closes first; otherwise it could
    // still admit one for a server already closed. The web server is not touched here.
    if (m_consoleGate)
        m_consoleGate->close();
    m_wsServer.close();
}

quint16 VantrelHttpNode::consolePort() const
{
    return m_consoleGate && m_consoleGate->isListening() ? m_consoleGate->serverPort() : 0;
}

void VantrelHttpNode::startConsole()
{
    // The gate listens and reads each handshake first; the WebSocket server
    // gets only the admitted sockets.
    m_consoleGate = std::make_unique<ConsoleGate>(&m_wsServer, [this](const QByteArray &cookies) {
        // Decides on a handshake by its cookies: the session id found in them has to belong to a
        // session that m_auth accepts. The lambda reaches m_auth through this, which holds to the
        // end because the gate is declared last and so destroyed first.
        return m_auth.hasUserSession(m_auth.sessionIdIn(cookies));
    });
    m_consoleGate->setBoxNames(m_names);
    // A page served over HTTPS may only open wss://: the console follows the
    // web server into TLS, with its certificate.
    QSslConfiguration tls;
    if (m_tls.usable && QHttpServer::tlsConfiguration(m_tls.ca, m_tls.cert, m_tls.key, m_tls.passPhrase, &tls))
        m_consoleGate->setTlsConfiguration(tls);

    const quint16 port = quint16(settings.value(QStringLiteral("Webchannel/Port"), kDefaultConsolePort).toUInt());
    if (!m_consoleGate->listen(QHostAddress::AnyIPv4, port)) {
        qWarning() << "Failed to start WebSocket server on port" << port;
        return;
    }
    // From here on the gate's own port counts, not the configured one. The two can differ, as Qt
    // takes port 0 to mean any free port.
    qInfo() << "Starting WebSocket notifications on port" << m_consoleGate->serverPort();
    enablePort(m_consoleGate->serverPort());
}

quint16 VantrelHttpNode::httpPort()
{
    return m_httpServer.isListening() ? m_httpServer.serverPort() : 0;
}

void VantrelHttpNode::makeConnections()
{
    // Queued although both objects belong to the node: the link client acts only when control is
    // back in the event loop, not in the middle of the controller's own work.
    connect(&m_client, &VantrelClient::shareAdded, &m_linkClient, &VantrelLinkClient::AddLocalShare,
            Qt::QueuedConnection);
    connect(&m_client, &VantrelClient::shareRemoved, &m_linkClient, &VantrelLinkClient::RemoveLocalShare,
            Qt::QueuedConnection);
    connect(&m_client, &VantrelClient::shareAdded, &m_backend, &HttpDeviceBackend::shareAdded);
    connect(&m_client, &VantrelClient::shareRemoved, &m_backend, &HttpDeviceBackend::shareRemoved);
    // A second slot for the same signal. Qt runs slots in the order they were connected, so the
    // backend's shareAdded comes before its shareFolderAdded, and likewise for removal.
    connect(&m_client, &VantrelClient::shareAdded, &m_backend, &HttpDeviceBackend::shareFolderAdded);
    connect(&m_client, &VantrelClient::shareRemoved, &m_backend, &HttpDeviceBackend::shareFolderRemoved);
    connect(&m_client, &VantrelClient::storageIdUpdated, &m_backend, &HttpDeviceBackend::updateStorageId);
    connect(&m_client, &VantrelClient::logOutput, &m_backend, &HttpDeviceBackend::logMessage);
    connect(&m_backend, &HttpDeviceBackend::addShare, &m_client, &VantrelClient::addShare);
    connect(&m_backend, &HttpDeviceBackend::removeShare, &m_client, &VantrelClient::removeShare);
    connect(&m_backend, &HttpDeviceBackend::settingsChanged, &m_client, &VantrelClient::applySettings);
    // After the controller has applied and synced them: the owner's names
    // may have changed in the file meanwhile.
    connect(&m_backend, &HttpDeviceBackend::settingsChanged, this, [this] {
        // Running after applySettings rests on the order of the connects, so this one has to stay
        // below it. m_names is still null while the constructor wires the signals, hence the test.
        if (m_names)
            m_names->reread(&settings);
    });
    connect(&m_client, &VantrelClient::stateChanged, &m_backend, &HttpDeviceBackend::updateState);
    connect(&m_client, &VantrelClient::settingsLoaded, &m_backend, &HttpDeviceBackend::settingsLoaded);
    connect(&m_linkClient, &VantrelLinkClient::linkConnected, &m_client, &VantrelClient::linkConnected);
    connect(&m_linkClient, &VantrelLinkClient::linkDisconnected, &m_client, &VantrelClient::linkDisconnected);
    connect(&m_linkClient, &VantrelLinkClient::connectionError, &m_client, &VantrelClient::connectionError);
    connect(&m_linkClient, &VantrelLinkClient::handshakeFailed, &m_client, &VantrelClient::handshakeFailed);
    // Key sign-ins are checked in request threads: queued there, direct here.
    connect(&m_linkClient, &VantrelLinkClient::ownerSignedIn, &m_client, &VantrelClient::ownerSignedIn);
    connect(&m_linkClient, &VantrelLinkClient::ownershipChanged, this, &VantrelHttpNode::showSignInChoices);
    // Browsers the last owner trusted are nobody's now.
    connect(&m_linkClient, &VantrelLinkClient::ownershipChanged, this, [this] { m_devices->clear(); });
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
    // A request thread waits for the main thread's answer; asked in the main
    // thread itself, the answer comes at once.
    connect(
        &m_auth, &SessionAuth::authRequest, &m_linkClient,
        [this](QString user, QString password, bool trustedBrowser) {
            // The lambda runs in the thread that emits authRequest, because only a direct
            // connection can hand a return value back to the emission. answerInThread then makes
            // the change of thread: a request thread emits, checkSignIn runs in the link client's
            // thread, and its result travels back through both returns.
            return answerInThread(&m_linkClient,
                                  [&] { return m_linkClient.checkSignIn(user, password, trustedBrowser); });
        },
        Qt::DirectConnection);
    // No change of thread here, unlike the password sign-in above: keyAuthRequested runs in the
    // emitting thread, so it must bear calls from several request threads at once.
    connect(&m_auth, &SessionAuth::keyAuthRequest, &m_linkClient, &VantrelLinkClient::keyAuthRequested,
            Qt::DirectConnection);
    connect(
        &m_auth, &SessionAuth::createAccount, &m_linkClient,
        [this](QString server, QString user, QString password, QByteArray postData) {
            // Takes the same way as a password sign-in. The request thread waits without a time
            // limit, so a slow createAccountRequested holds up both that request and the link
            // client's thread.
            return answerInThread(&m_linkClient, [&] {
                return m_linkClient.createAccountRequested(server, user, password, postData);
            });
        },
        Qt::DirectConnection);
    // The state leaves the node as a plain number, so receivers of linkStateChanged have to turn
    // it back into a ConnectionState themselves.
    connect(&m_client, &VantrelClient::stateChanged, this,
            [this](Vantrel::ConnectionState state, QString message) { emit linkStateChanged(qint32(state), message); });
    // The node's own signals serve as its commands. Being queued, an emit returns at once and the
    // controller acts later from the event loop; quit takes its turn behind commands queued before
    // it from the same thread.
    connect(this, &VantrelNode::disconnectCloud, &m_client, &VantrelClient::signOut, Qt::QueuedConnection);
    connect(this, &VantrelNode::connectCloud, &m_client, &VantrelClient::signIn, Qt::QueuedConnection);
    connect(this, &VantrelNode::addShare, &m_client, &VantrelClient::addShare, Qt::QueuedConnection);
    connect(this, &VantrelNode::removeShare, &m_client, &VantrelClient::removeShare, Qt::QueuedConnection);
    connect(this, &VantrelNode::quit, QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

// Reads the port, TLS and address settings of one group and starts the server with them.
// m_chunkSize must be final by now, since it is passed to listen. Nothing is returned: the caller
// has to ask the server whether it is listening.
void VantrelHttpNode::setupNetwork(QHttpServer *server, QSettings *config, QString group)
{
    const quint16 port = quint16(config->value(QStringLiteral("%1/Port").arg(group), kDefaultHttpPort).toUInt());
    const bool secure = config->value(QStringLiteral("%1/Secure").arg(group), false).toBool();
    const bool localOnly = config->value(QStringLiteral("%1/Localhost").arg(group), false).toBool();
    const QString capKey = kMaxConnectionsKey.arg(group);
    bool capOk = false;
    // capOk turns false for text that is no number. So "abc", "0" and "-5" all end in the default
    // with a warning, while "20" is taken as it is.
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

    // m_tls must have been read before, for this same group. Unusable files leave the server not
    // listening; it does not fall back to plain HTTP.
    if (!m_tls.usable)
        return;
    m_secure = true;
    server->listen(port, m_chunkSize, m_tls.ca, m_tls.cert, m_tls.key, m_tls.passPhrase);
}

// Leaves at the first obstacle with usable still false. The wanted flag tells a group that asks
// for no TLS from one whose files cannot be used, and only the latter is logged.
VantrelHttpNode::TlsFiles VantrelHttpNode::readTlsFiles(QSettings *config, const QString &group)
{
    TlsFiles files;
    files.wanted = config->value(QStringLiteral("%1/Secure").arg(group), false).toBool();
    if (!files.wanted)
        return files;
    const QString caKey = QStringLiteral("%1/CA").arg(group);
    const QString certKey = QStringLiteral("%1/Cert").arg(group);
    const QString keyKey = QStringLiteral("%1/pKey").arg(group);
    if (!config->contains(caKey) || !config->contains(certKey) || !config->contains(keyKey)) {
        qWarning() << "SSL settings are broken.";
        return files;
    }
    files.ca = config->value(caKey).toString();
    files.cert = config->value(certKey).toString();
    files.key = config->value(keyKey).toString();
    // Optional, unlike the three keys above: a missing entry gives an empty pass phrase and no
    // warning.
    files.passPhrase = config->value(QStringLiteral("%1/pKeyPass").arg(group)).toString();
    // isReadable is false for a missing file too, so a wrong path ends here. The contents are not
    // looked at; a file that is readable but holds no certificate still counts as usable.
    if (!QFileInfo(files.ca).isReadable() || !QFileInfo(files.cert).isReadable()
        || !QFileInfo(files.key).isReadable()) {
        qWarning() << "Non-readable ssl certificate and key..";
        return files;
    }
    files.usable = true;
    return files;
}

void VantrelHttpNode::enablePort(int port)
{
    // The rule without its command, so that check and insert use the same words; if they differed,
    // the check would miss the rule. For port 8080 the runs are "-C INPUT -p tcp --dport 8080 -j
    // ACCEPT" and the same with -I, which puts the rule at the top of the chain.
    const QStringList rule{QStringLiteral("INPUT"), QStringLiteral("-p"), QStringLiteral("tcp"),
                           QStringLiteral("--dport"), QString::number(port), QStringLiteral("-j"),
                           QStringLiteral("ACCEPT")};
    // Rules must not pile up at every start: insert only what -C misses.
    // A missing iptables is fine.
    const ProgramRun present = runProgram(kIptables, QStringList{QStringLiteral("-C")} + rule, kProgramWaitMs);
    // Exit code 0 means the rule is there. A run that did not finish says nothing about the rule,
    // so no insert is tried either.
    if (!present.finished || present.exitCode == 0)
        return;
    // The result is not looked at: where the rule cannot be inserted, the node goes on all the
    // same.
    runProgram(kIptables, QStringList{QStringLiteral("-I")} + rule, kProgramWaitMs);
}

void VantrelHttpNode::showSignInChoices(VantrelLinkClient::Ownership ownership)
{
    // Each holds the attribute that hides a part of a page, or nothing.
    const QString shown;
    const QString hidden = QStringLiteral("hidden");
    const bool signUp = ownership == VantrelLinkClient::Ownership::Unowned;
    const bool keyOnly = ownership == VantrelLinkClient::Ownership::DeviceKey;
    // Live variables, because ownership can change while other threads fill pages. An unowned
    // device shows sign-up and user sign-in; with a device key both are hidden and the key-only
    // part shows; any other ownership shows user sign-in without sign-up.
    TemplateParser *parser = TemplateParser::instance();
    parser->setLiveVar(QStringLiteral("IFSIGNUP"), signUp ? shown : hidden);
    parser->setLiveVar(QStringLiteral("IFNOSIGNUP"), signUp ? hidden : shown);
    parser->setLiveVar(QStringLiteral("IFUSERSIGNIN"), keyOnly ? hidden : shown);
    parser->setLiveVar(QStringLiteral("IFKEYSIGNINONLY"), keyOnly ? shown : hidden);
}

// Frees nothing: ten seconds after the call it logs the sizes of the tree, its cache and the icon
// cache.
void VantrelHttpNode::cleanUp()
{
    QTimer::singleShot(kCleanUpDelayMs, [this] {
        qDebug() << "Child count:" << rootResource.childCount();
        qDebug() << "Cache size:" << rootResource.cacheSize();
        qDebug() << "Icon cache size:" << IconCache::Instance()->size();
    });
}

// Takes the members as they stand at the call, so the login page path, public names, chunk size,
// m_names and m_devices must be set before. Names and devices go over as shared pointers, so a
// later reread or clear reaches the gate as well.
RequestGate::Config VantrelHttpNode::gateConfig()
{
    RequestGate::Config config;
    config.settings = &settings;
    config.indexPages = m_indexPages;
    config.linkIndexPages = m_linkIndexPages;
    config.serverText = m_serverText;
    config.chunkSize = m_chunkSize;
    config.dirListing = m_dirListing;
    config.loginPagePath = m_loginPagePath;
    config.publicPaths = m_publicPaths;
    config.names = m_names;
    config.devices = m_devices;
    return config;
}

void VantrelHttpNode::handleRequest(QPointer<QHttpRequest> req, QPointer<QHttpResponse> resp)
{
    // A QPointer turns null when its object is deleted, so a request whose connection objects are
    // already gone is dropped here.
    if (!req || !resp)
        return;
    // A null handler means that nothing is left to do here for this request.
    if (HttpHandler *handler = m_gate->admit(req, resp))
        performRequest(req, resp, handler);
}

int VantrelHttpNode::CheckAuth(QHttpRequest *request, QHttpResponse *response, QString &user, QString &owner,
                               QString &url)
{
    // Only passes the call on, so it may be used once the constructor has made the gate.
    return m_gate->CheckAuth(request, response, user, owner, url);
}

void VantrelHttpNode::RequestAuth(QHttpRequest *request, QHttpResponse *response)
{
    m_gate->RequestAuth(request, response);
}

void VantrelHttpNode::performRequest(QHttpRequest *, QHttpResponse *, HttpHandler *handler)
{
    // The handler alone does the work; the request and response of the signature are not used. It
    // must not be null, which handleRequest has tested.
    handler->serve();
}
