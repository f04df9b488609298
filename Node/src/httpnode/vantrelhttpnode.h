#ifndef VANTRELHTTPNODE_H
#define VANTRELHTTPNODE_H

#include "requestgate.h"

#include "vtrclient.h"
#include "vtrnode.h"

#include "qhttpserver.h"
#include "iauthorization.h"
#include "sessionauth.h"
#include "vantrellinkclient.h"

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

    int CheckAuth(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                         QString &user, QString &owner, QString &url);
    void RequestAuth(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response);
    void performRequest(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                        HttpHandler *handler);

    // For tests: the clock of sign-in throttling.
    SignInThrottle &signInThrottle() { return m_gate->signInThrottle(); }

signals:
    void workRequested();

private slots:
    void handleRequest(QPointer<vhttp::server::QHttpRequest> req, QPointer<vhttp::server::QHttpResponse> resp);
    void cleanUp();

private:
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
    // The console backend joins here, between the session authority and the
    // link client, when the console is built.
    VantrelLinkClient m_linkClient;
    VantrelClient m_client;
};

#endif // VANTRELHTTPNODE_H
