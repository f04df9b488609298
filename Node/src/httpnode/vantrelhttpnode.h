#ifndef VANTRELHTTPNODE_H
#define VANTRELHTTPNODE_H

#include "boxnames.h"
#include "consolegate.h"
#include "httpdevicebackend.h"
#include "requestgate.h"

#include "vtrclient.h"
#include "vtrnode.h"

#include "qhttpserver.h"
#include "iauthorization.h"
#include "sessionauth.h"
#include "vantrellinkclient.h"
#include "trusteddevices.h"

#include <QPointer>
#include <QStringList>
#include <QWebSocketServer>

#include <memory>

class HttpHandler;

// The web side of the service: builds the HTTP server, the console socket,
// the session authority, the cloud link client and the device controller,
// wires them, and lets every request through its gate.
class VantrelHttpNode : public VantrelNode
{
    Q_OBJECT

public:
    VantrelHttpNode(QString name, QObject *parent = nullptr);
    ~VantrelHttpNode() override;

    void close();
    // The port the web server listens on; 0 when it does not.
    quint16 httpPort();
    // The console's port; 0 when it does not listen.
    quint16 consolePort() const;
    bool consoleSecure() const { return m_consoleGate && m_consoleGate->isSecure(); }
    HttpDeviceBackend &consoleBackend() { return m_backend; }
    VantrelClient &deviceController() { return m_client; }
    VantrelLinkClient &linkClient() { return m_linkClient; }
    SessionAuth &sessionAuth() { return m_auth; }

    int CheckAuth(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                         QString &user, QString &owner, QString &url);
    void RequestAuth(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response);
    void performRequest(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                        HttpHandler *handler);

    // For tests: the clock of sign-in throttling.
    SignInThrottle &signInThrottle() { return m_gate->signInThrottle(); }
    SignInThrottle &browserThrottle() { return m_gate->browserThrottle(); }
    TrustedDevices &trustedDevices() { return *m_devices; }

signals:
    void workRequested();

private slots:
    void handleRequest(QPointer<vhttp::server::QHttpRequest> req, QPointer<vhttp::server::QHttpResponse> resp);
    void cleanUp();
    // The sign-in pages offer only what the device's owner lets them.
    void showSignInChoices(VantrelLinkClient::Ownership ownership);

private:
    // The TLS files of a server group; usable only when all are there and
    // readable (the reasons are logged).
    struct TlsFiles
    {
        bool wanted = false;
        bool usable = false;
        QString ca;
        QString cert;
        QString key;
        QString passPhrase;
    };
    static TlsFiles readTlsFiles(QSettings *settings, const QString &group);
    void startConsole();
    void setupNetwork(vhttp::server::QHttpServer *server, QSettings *settings, QString group);
    void enablePort(int port);
    void makeConnections();
    // What the gate hands to handlers; read once the server text is final.
    RequestGate::Config gateConfig();

    QStringList m_indexPages;
    QStringList m_linkIndexPages;
    bool m_dirListing = false;
    quint64 m_chunkSize = 0;
    vhttp::server::QHttpServer m_httpServer;
    bool m_secure = false;
    QString m_serverText;
    QString m_docRoot;
    QString m_loginPagePath;
    QStringList m_publicPaths;
    QWebSocketServer m_wsServer;
    SessionAuth m_auth;
    // Made once the server text is final, before the first request; the
    // node owns it, and connection threads only call into it.
    std::unique_ptr<RequestGate> m_gate;
    HttpDeviceBackend m_backend;
    VantrelLinkClient m_linkClient;
    VantrelClient m_client;
    TlsFiles m_tls;
    // The names both doors serve, shared with them.
    std::shared_ptr<BoxNames> m_names;
    // The owner's browsers, shared with the gate.
    std::shared_ptr<TrustedDevices> m_devices;
    // The console port's listener; it goes first, with its waiting sockets.
    std::unique_ptr<ConsoleGate> m_consoleGate;
};

#endif // VANTRELHTTPNODE_H
