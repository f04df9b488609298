// A minimal server on the HTTP engine for bench/http.sh: every request is
// answered 200 with the same 4 KiB body, and the connection closes after it.
//   bench_httpserver [port]
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <cstdio>

using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;
using vhttp::server::QHttpServer;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // toUShort() gives 0 for text that is no number or is above 65535, such as 70000.
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUShort()) : 18080;
    const QByteArray body(4096, 'x');
    const QByteArray length = QByteArray::number(body.size());

    QHttpServer server;
    // The direct connection runs this in whichever thread emits the signal, so it only reads the
    // captured body and length. Both are declared before the server and therefore outlive it.
    QObject::connect(&server, &QHttpServer::newRequest, &server,
                     [&body, &length](QHttpRequest *, QHttpResponse *response) {
                         response->setStatusCode(200);
                         response->addHeader("Content-Type", "text/plain");
                         response->addHeader("Content-Length", length);
                         response->end(body);
                     },
                     Qt::DirectConnection);
    // Listening on another port than the one asked for also counts as failure, since the clients
    // would aim at the wrong one.
    if (!server.listen(QHostAddress::LocalHost, port, 2097152) || server.serverPort() != port) {
        std::fprintf(stderr, "cannot listen on port %u\n", unsigned(port));
        return 1;
    }
    std::printf("listening on %u\n", unsigned(server.serverPort()));
    // Into a pipe or file stdout is block-buffered, so without the flush a waiting script would
    // not see the line while the server runs.
    std::fflush(stdout);
    return app.exec();
}
