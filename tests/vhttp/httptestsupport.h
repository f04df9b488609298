/*
 * Gives the HTTP tests a local server, a plain socket client and ways to look at what passed
 * between them. TestServer calls a Handler in the thread of each connection; recordAndAnswer()
 * makes one that stores a SeenRequest in a Seen and replies "ok". The test thread sends raw bytes
 * with exchange() or connectTo(), then examines the reply with maskDates() and parseResponses().
 * Seen and ThreadLogCapture are filled from several threads, so a mutex guards each list and
 * readers get copies. The waiting helpers run the event loop and give up after 60 seconds.
 */
#ifndef HTTPTESTSUPPORT_H
#define HTTPTESTSUPPORT_H

#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"
#include "runtool.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

using vhttp::THeaderHash;
using vhttp::server::QHttpConnection;
using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;
using vhttp::server::QHttpServer;

// Collects what every thread logs while it lives.
class ThreadLogCapture
{
public:
    // Starts with an empty list. The list is shared by all captures, so only one should live at a
    // time: a second would clear what the first had collected.
    ThreadLogCapture()
    {
        std::lock_guard<std::mutex> locker(mutex());
        seen().clear();
        m_previous = qInstallMessageHandler(&ThreadLogCapture::handle);
    }
    ~ThreadLogCapture() { qInstallMessageHandler(m_previous); }
    ThreadLogCapture(const ThreadLogCapture &) = delete;
    ThreadLogCapture &operator=(const ThreadLogCapture &) = delete;

    // Returns a copy, so the caller can go through it while other threads go on logging.
    QStringList messages() const
    {
        std::lock_guard<std::mutex> locker(mutex());
        return seen();
    }
    bool contains(const QString &text) const
    {
        // messages() takes the lock itself; holding it here as well would deadlock, as std::mutex
        // is not recursive.
        for (const QString &message : messages()) {
            if (message.contains(text))
                return true;
        }
        return false;
    }

private:
    // A message handler is a plain function without an object, so the mutex and the list are
    // static. As function locals they are set up on first use, safely even from several threads.
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static QStringList &seen()
    {
        static QStringList messages;
        return messages;
    }
    // Messages are kept and not passed on to the previous handler, so they do not appear in the
    // test's output.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        std::lock_guard<std::mutex> locker(mutex());
        seen().append(message);
    }

    QtMessageHandler m_previous;
};

// What a handler saw of one request, taken in the connection's thread.
struct SeenRequest
{
    int method = -1;
    QString methodString;
    QUrl url;
    QStringList path;
    QString version;
    THeaderHash headers;
    QByteArray body;
    QString threadName;
    // Serves to tell threads apart; nothing here keeps the thread alive, so compare the pointer
    // and do not follow it.
    QThread *thread = nullptr;
    QString sessionId;
    QString pathOverride;
    bool successful = false;
};

// Requests seen by handlers, shared between the connection threads and the test.
class Seen
{
public:
    void add(const SeenRequest &request)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_requests.append(request);
    }
    // A copy taken under the lock, in the order in which the requests were added.
    QList<SeenRequest> all() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_requests;
    }
    int count() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_requests.size();
    }

private:
    mutable std::mutex m_mutex;
    QList<SeenRequest> m_requests;
};

// Has to be called in the connection's thread, because the thread fields come from
// currentThread(). The values are copied out, so the result can be used after the request is gone.
inline SeenRequest describe(QHttpRequest *request, const QByteArray &body)
{
    SeenRequest seen;
    seen.method = request->method();
    seen.methodString = request->methodString();
    seen.url = request->url();
    seen.path = request->urlPath();
    seen.version = request->httpVersion();
    seen.headers = request->headers();
    seen.body = body;
    seen.threadName = QThread::currentThread()->objectName();
    seen.thread = QThread::currentThread();
    seen.sessionId = request->sessionId;
    seen.pathOverride = request->pathOverride;
    seen.successful = request->isSuccessful();
    return seen;
}

typedef std::function<void(QHttpRequest *, QHttpResponse *)> Handler;

// An idle-thread wait short enough that a test can see its threads end.
constexpr int kBriefIdleThreadWait = 100;

// Records the request once complete, with its collected body, and answers
// 200 with the body "ok".
inline Handler recordAndAnswer(Seen *seen)
{
    // A null seen gives a handler that only answers. Otherwise the object must outlive the server,
    // since just its address is captured.
    return [seen](QHttpRequest *request, QHttpResponse *response) {
        // With the request as context, the lambda is dropped together with the request.
        QObject::connect(request, &QHttpRequest::end, request, [seen, request, response] {
            // Recording comes before answering, so a test that has received "ok" will find the
            // request in seen.
            if (seen)
                seen->add(describe(request, request->collectedData()));
            response->setStatusCode(200);
            response->addHeader("Content-Length", "2");
            response->end("ok");
        });
    };
}

// A server on 127.0.0.1 whose requests go to one handler, which runs in
// each connection's thread.
class TestServer
{
public:
    // A headTimeout of 0 leaves the server's own limit in place.
    explicit TestServer(Handler handler, int headTimeout = 0)
        : m_handler(std::move(handler))
        , m_server(std::make_unique<QHttpServer>())
    {
        if (headTimeout > 0)
            m_server->setHeadTimeout(headTimeout);
        // The lambda holds the address of m_handler, so a TestServer has to stay where it was
        // built and must not be moved.
        Handler *target = &m_handler;
        // The direct connection runs the handler in the thread that emits the signal; the default
        // kind could queue it to the server's thread.
        QObject::connect(m_server.get(), &QHttpServer::newRequest, m_server.get(),
                         [target](QHttpRequest *request, QHttpResponse *response) { (*target)(request, response); },
                         Qt::DirectConnection);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // port() tells which one it was.
        m_listening = m_server->listen(QHostAddress::LocalHost, 0, 2097152);
    }

    bool isListening() const { return m_listening; }
    // Needs a living server, so read the port before reset().
    quint16 port() const { return m_server->serverPort(); }
    QHttpServer *server() const { return m_server.get(); }
    // Closes the connections still open and waits for their threads.
    void reset() { m_server.reset(); }

private:
    // Outlives the server, whose threads call it until they end.
    Handler m_handler;
    std::unique_ptr<QHttpServer> m_server;
    bool m_listening = false;
};

inline bool connectTo(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A refused connection falls back to the unconnected state, which ends the wait early; the
    // last line tells the two outcomes apart.
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState
                                   || socket.state() == QAbstractSocket::UnconnectedState; }, 60000))
        return false;
    // Turns off the gathering of small writes, so a request sent in pieces leaves in those pieces
    // without delay.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket.state() == QAbstractSocket::ConnectedState;
}

// Waits until the server has closed the connection (or a bound passed)
// and returns all bytes received; closed says whether it did close.
inline QByteArray readToClose(QTcpSocket &socket, bool *closed = nullptr)
{
    QByteArray received;
    // readAll() empties the socket's buffer, so each check adds only new bytes. On a timeout the
    // caller gets what came so far, with closed set to false.
    const bool done = QTest::qWaitFor([&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 60000);
    received += socket.readAll();
    if (closed)
        *closed = done;
    return received;
}

// Waits until at least size bytes have arrived.
inline QByteArray readAtLeast(QTcpSocket &socket, int size)
{
    QByteArray received;
    // The result can be longer than size, or shorter if the server closed or time ran out, so
    // callers check the length.
    const bool enough = QTest::qWaitFor([&] {
        received += socket.readAll();
        return received.size() >= size || socket.state() == QAbstractSocket::UnconnectedState;
    }, 60000);
    Q_UNUSED(enough)
    return received;
}

// Sends the request on a new connection and returns everything the server
// answers until it closes.
inline QByteArray exchange(quint16 port, const QByteArray &request, bool *closed = nullptr)
{
    // An empty result can mean that no connection was made; closed is then left untouched, so give
    // it a value first.
    QTcpSocket socket;
    if (!connectTo(socket, port))
        return QByteArray();
    // The request should make the server close the connection, or this waits for the full 60
    // seconds.
    socket.write(request);
    return readToClose(socket, closed);
}

// The Date values made "*" once they are checked to be HTTP dates; ok is
// false when one is not.
inline QByteArray maskDates(const QByteArray &response, bool *ok)
{
    static const QRegularExpression line(QStringLiteral("\r\nDate: ([^\r\n]*)\r\n"));
    static const QRegularExpression date(QStringLiteral(
        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$"));
    *ok = true;
    // Latin-1 maps each byte to one character, so match positions fit and other bytes survive the
    // way back.
    QString text = QString::fromLatin1(response);
    QString masked;
    int from = 0;
    QRegularExpressionMatchIterator it = line.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (!date.match(match.captured(1)).hasMatch())
            *ok = false;
        // In "A\r\nDate: x\r\nB" the value sits at position 9, so the first nine characters and
        // "*" are added and from becomes 10. The x is masked too, though it sets ok to false.
        masked += text.mid(from, match.capturedStart(1) - from) + QLatin1Char('*');
        from = match.capturedEnd(1);
    }
    masked += text.mid(from);
    return masked.toLatin1();
}

struct ParsedResponse
{
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // "HTTP/1.1 " takes nine characters, so the code is the next three; a line without a number
    // there gives 0.
    int status() const { return statusLine.mid(9, 3).toInt(); }

    // Names match in any case and the first match wins. A missing header and an empty one both
    // give an empty array; headerCount() tells them apart.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &pair : headers) {
            if (pair.first.toLower() == name.toLower())
                return pair.second;
        }
        return QByteArray();
    }
    int headerCount(const QByteArray &name) const
    {
        int count = 0;
        for (const auto &pair : headers)
            count += pair.first.toLower() == name.toLower() ? 1 : 0;
        return count;
    }
};

// Splits the bytes into responses; a response without Content-Length
// takes the rest.
inline QList<ParsedResponse> parseResponses(QByteArray bytes)
{
    QList<ParsedResponse> responses;
    while (!bytes.isEmpty()) {
        // A head without its closing blank line ends the parsing, and those bytes are dropped.
        const int end = bytes.indexOf("\r\n\r\n");
        if (end < 0)
            break;
        ParsedResponse response;
        // The added line end makes the last header end like the others. "HTTP/1.1 200 OK\r\nA: b"
        // becomes three parts, the last empty; the loop skips that one, chops the "\r" and stores
        // "A" with "b".
        const QList<QByteArray> lines = (bytes.left(end) + "\r\n").split('\n');
        response.statusLine = lines.first() + '\n';
        for (int i = 1; i + 1 < lines.size(); ++i) {
            QByteArray text = lines.at(i);
            text.chop(1);
            const int colon = text.indexOf(": ");
            response.headers.append({text.left(colon), text.mid(colon + 2)});
        }
        bytes.remove(0, end + 4);
        bool hasLength = false;
        const int length = response.header("Content-Length").toInt(&hasLength);
        // A 1xx answer has no body and the real answer follows it. Without this case a "100
        // Continue" would swallow that answer as its body.
        const bool interim = response.statusLine.startsWith("HTTP/1.1 1");
        if (interim) {
            response.body.clear();
        } else if (hasLength) {
            // If fewer bytes are left than announced, the body is just shorter, so a cut-off
            // answer shows in its size.
            response.body = bytes.left(length);
            bytes.remove(0, length);
        } else {
            response.body = bytes;
            bytes.clear();
        }
        responses.append(response);
    }
    return responses;
}

#endif // HTTPTESTSUPPORT_H
