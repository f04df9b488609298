/*
 * Turns pending connections of the server into transports: each newConnection signal takes one
 * socket from the queue, wraps it and announces it through clientConnected.
 */
#include "websocketclientwrapper.h"

#include "websockettransport.h"

#include <QWebSocket>
#include <QWebSocketServer>

WebSocketClientWrapper::WebSocketClientWrapper(QWebSocketServer *server, QObject *parent)
    : QObject(parent)
    , m_server(server)
{
    connect(server, &QWebSocketServer::newConnection, this, &WebSocketClientWrapper::handleNewConnection);
}

void WebSocketClientWrapper::handleNewConnection()
{
    QWebSocket *socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    emit clientConnected(new WebSocketTransport(socket));
}
