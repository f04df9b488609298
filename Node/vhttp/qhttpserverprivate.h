#ifndef QHTTPSERVERPRIVATE_H
#define QHTTPSERVERPRIVATE_H

#include "qhttpserver.h"
#include "vhttptypes.h"

#include <QSslConfiguration>
#include <QTcpServer>

#include <set>

class QThread;

namespace vhttp {
namespace server {

class QHttpServerPrivate
{
public:
    // The stack of a connection thread. The C library keeps about 40 MiB of
    // stacks of ended threads for new ones: five of the default 8 MiB, so
    // with more connections than that most threads map a stack and unmap it
    // again, flushing every core's address cache each time. Twenty of these
    // are kept: about twice the connections per second on small answers.
    static constexpr uint kStackSize = 2 * 1024 * 1024;

    // A listening server that hands every accepted descriptor to its
    // QHttpServer instead of making a socket itself.
    template <class TServer>
    class BackendServer : public TServer
    {
    public:
        BackendServer(QHttpServer *server)
            : TServer(server)
            , m_server(server)
        {
        }

    protected:
        void incomingConnection(qintptr handle) override { m_server->incomingConnection(handle); }

    private:
        QHttpServer *m_server;
    };

    // An accepted socket with what its connection is to be made with,
    // copied when it was accepted.
    struct Accepted
    {
        qintptr handle = -1;
        TBackend backend = TcpBackend;
        quint64 readBufferSize = 0;
        QSslConfiguration config;
        QHttpServer::TServerHandler handler;
        int headTimeout = 0;
    };

    explicit QHttpServerPrivate(QHttpServer *server)
        : q(server)
    {
    }
    ~QHttpServerPrivate() { delete m_tcpServer; }

    // Drops the listening socket in use and puts a new one in its place.
    void replaceServer()
    {
        delete m_tcpServer;
        m_tcpServer = new BackendServer<QTcpServer>(q);
    }

    // Deletes a connection thread at its end (in the server's thread).
    void reap(QThread *thread);
    // For a connection without a handler (in the connection's thread).
    void relay(QHttpConnection *connection) { q->incomingConnection(connection); }

    QHttpServer *q;
    QHttpServer::TServerHandler m_handler;
    TBackend m_backend = TcpBackend;
    BackendServer<QTcpServer> *m_tcpServer = nullptr;

    // Every connection thread not yet deleted; touched only in the
    // server's thread.
    std::set<QThread *> m_threads;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPSERVERPRIVATE_H
