/*
 * Accepts TLS connections on the loopback address, gathers the bytes of each until a whole HTTP
 * request is there, records it and replies with what was registered for its path.
 * incomingConnection starts the handshake, readFrom parses the request and picks the answer, and a
 * closure then writes it, from a timer or when release is called. It all runs on signals in the
 * server's thread, so a test has to keep that thread's event loop running to get a reply.
 */
#ifndef RESTSTUB_H
#define RESTSTUB_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <functional>

// A stand-in for the cloud's REST service: HTTPS on 127.0.0.1 in the test's
// own thread, one request a connection. Each path answers as its Answer
// says; the requests are kept in the order they arrived.
class RestStub : public QTcpServer
{
public:
    struct Request
    {
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    struct Answer
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray> > headers;
        QByteArray body;
        int delayMs = 0;
        bool never = false; // keep the connection open without a word
        bool held = false;  // sent when the test releases it
    };

    RestStub(const QSslCertificate &certificate, const QSslKey &key)
        : m_certificate(certificate)
        , m_key(key)
    {
    }

    bool start() { return listen(QHostAddress::LocalHost); }
    // Wraps the fixed answer in a function, so that readFrom has one kind of entry to call.
    // Registering a path again replaces its earlier answer.
    void answer(const QByteArray &path, const Answer &answer)
    {
        m_answers.insert(path, [answer](const Request &) { return answer; });
    }
    void answer(const QByteArray &path, std::function<Answer(const Request &)> make) { m_answers.insert(path, make); }
    static Answer marked(const QByteArray &marker, const QByteArray &body = QByteArray())
    {
        Answer answer;
        answer.headers.append({marker, "1"});
        answer.body = body;
        return answer;
    }
    QList<Request> requests;
    QList<QByteArray> paths() const
    {
        QList<QByteArray> all;
        for (const Request &request : requests)
            all.append(request.path);
        return all;
    }
    // Sends the nth answer held back (counted from 0, in the order the
    // requests came); false when there is none such.
    bool release(int n)
    {
        if (n < 0 || n >= m_held.size() || !m_held.at(n))
            return false;
        const std::function<void()> send = m_held.at(n);
        // The slot is emptied, not removed: after release(0) the second held answer is still
        // number 1, and another release(0) returns false.
        m_held[n] = nullptr;
        send();
        return true;
    }
    // Connections whose handshake got through.
    int encrypted = 0;
    int connections = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        ++connections;
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        connect(socket, &QSslSocket::encrypted, this, [this] { ++encrypted; });
        connect(socket, &QIODevice::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    void readFrom(QSslSocket *socket)
    {
        // A request may arrive in several pieces, so its bytes wait here until the blank line and
        // the whole body are in.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        // value() gives an empty path for a malformed request line. A query string stays part of
        // the path, so an answer must be registered with it.
        request.path = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
        }
        const int length = request.headers.value("content-length").toInt();
        // With the blank line found at 50 and a length of 10, 64 bytes are needed. A missing
        // Content-Length reads as 0.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        // buffer refers to this entry and must not be used from here on.
        m_buffers.remove(socket);
        requests.append(request);
        // The request is recorded first, so a function called here already finds it in requests.
        const Answer answer = m_answers.contains(request.path) ? m_answers.value(request.path)(request)
                                                               : Answer{404, {}, {}, 0, false, false};
        if (answer.never)
            return;
        // The client may hang up during the delay or the hold, and the socket then deletes itself;
        // the guarded pointer turns null and nothing is sent.
        QPointer<QSslSocket> target(socket);
        const auto send = [target, answer] {
            if (!target)
                return;
            QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
            for (const auto &header : answer.headers)
                reply += header.first + ": " + header.second + "\r\n";
            reply += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
            target->write(reply + answer.body);
            target->disconnectFromHost();
        };
        // A held answer ignores delayMs. Otherwise even a delay of 0 goes through the event loop,
        // so the reply is not written inside readFrom.
        if (answer.held)
            m_held.append(send);
        else
            QTimer::singleShot(answer.delayMs, this, send);
    }

    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QByteArray, std::function<Answer(const Request &)> > m_answers;
    QHash<QSslSocket *, QByteArray> m_buffers;
    QList<std::function<void()> > m_held;
};

#endif // RESTSTUB_H
