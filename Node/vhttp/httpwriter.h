#ifndef HTTPWRITER_H
#define HTTPWRITER_H

#include "vhttptypes.h"

#include <QByteArray>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>

namespace vhttp {
namespace server {
class QHttpConnection;
}

namespace details {

// The writing side of an outgoing message: the socket it goes to and where
// the message stands.
template <class TBase, class TImpl>
class HttpWriter : public TBase
{
public:
    // The socket in use, whichever kind; null once it is gone.
    QTcpSocket *socket() const
    {
        if (m_backend == SslBackend)
            return m_sslSocket.data();
        return m_tcpSocket.data();
    }

    bool isConnected() const
    {
        const QTcpSocket *s = socket();
        return s && s->isOpen() && s->state() == QAbstractSocket::ConnectedState;
    }

    // False when nothing could be handed to the socket.
    bool writeToSocket(const QByteArray &data)
    {
        if (!isConnected())
            return false;
        if (data.isEmpty())
            return true;
        return socket()->write(data) == data.size();
    }

    // Bytes given to the socket and not yet sent; for TLS both those still
    // to be encrypted and those encrypted and waiting.
    qint64 queuedBytes() const
    {
        if (m_backend == SslBackend) {
            const QSslSocket *s = m_sslSocket.data();
            return s ? s->bytesToWrite() + s->encryptedBytesToWrite() : 0;
        }
        const QTcpSocket *s = m_tcpSocket.data();
        return s ? s->bytesToWrite() : 0;
    }

    TBackend m_backend = TcpBackend;
    QPointer<QTcpSocket> m_tcpSocket;
    QPointer<QSslSocket> m_sslSocket;
    bool m_finished = false;
    bool m_headWritten = false;
    bool m_keepAlive = false;
    server::QHttpConnection *m_connection = nullptr;
};

} // namespace details
} // namespace vhttp

#endif // HTTPWRITER_H
