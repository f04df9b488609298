#include "httptestsupport.h"

#include <QTcpServer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace {

const QByteArray kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok";
const QByteArray kGet = "GET /x HTTP/1.1\r\nHost: box\r\n\r\n";

QByteArray masked(const QByteArray &response)
{
    bool ok = false;
    const QByteArray result = maskDates(response, &ok);
    return ok ? result : QByteArray("bad date in: ") + response;
}

// Objects of the connection threads, watched from the test's thread.
class Lifetimes
{
public:
    void watch(QObject *object)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        ++m_made;
        QObject::connect(object, &QObject::destroyed, [this] {
            std::lock_guard<std::mutex> inner(m_mutex);
            ++m_gone;
        });
    }
    void watchThread(QThread *thread)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_threads.append(thread);
    }
    int made() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_made;
    }
    bool allGone() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        for (const QPointer<QThread> &thread : m_threads) {
            if (thread)
                return false;
        }
        return m_gone == m_made;
    }

private:
    mutable std::mutex m_mutex;
    int m_made = 0;
    int m_gone = 0;
    QList<QPointer<QThread>> m_threads;
};

// Answers every request on its own later event-loop turn, keep-alive
// unless the path is "/last", and notes whether two were ever open at once
// on one connection.
struct TurnTaker
{
    std::atomic<int> active{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> served{0};
    bool callReinit = false;

    Handler handler()
    {
        return [this](QHttpRequest *request, QHttpResponse *response) {
            if (++active > 1)
                overlap = true;
            if (callReinit)
                request->connection()->reinit();
            QObject::connect(request, &QHttpRequest::end, request, [this, request, response] {
                if (callReinit)
                    request->connection()->reinit();
                const QByteArray path = request->url().path().toLatin1();
                const QByteArray body = path + ':' + QByteArray::number(request->collectedData().size());
                QTimer::singleShot(0, response, [this, response, path, body] {
                    response->setStatusCode(200);
                    if (path != "/last")
                        response->addHeader("Connection", "keep-alive");
                    response->addHeader("Content-Length", QByteArray::number(body.size()));
                    --active;
                    ++served;
                    response->end(body);
                });
            });
        };
    }
};

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void busyPortIsRetriedOnAFreeOne();
    void failedListenOnPortZeroIsNotRetried();
    void secondListenReplacesTheFirst();
    void stopListeningKeepsConnections();
    void connectionsRunInTheirOwnUserThreads();
    void finishedConnectionsAreDeleted();
    void headTimeoutIsAMember();
    void headTimeout_data();
    void headTimeout();
    void pipelinedRequestsTakeTurns_data();
    void pipelinedRequestsTakeTurns();
    void pipelinedAfterCloseIsNotServed();
    void earlyAnswerReachesAClientStillSending();
    void unreadBytesStayBounded();
    void deletingTheServerClosesConnections();
    void manyClientsAtOnce();
};

void TestHttpServer::busyPortIsRetriedOnAFreeOne()
{
    QTcpServer blocker;
    QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
    QHttpServer server;
    QObject::connect(&server, &QHttpServer::newRequest, &server, [](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(200);
        response->addHeader("Content-Length", "2");
        response->end("ok");
    }, Qt::DirectConnection);
    QVERIFY(server.listen(QHostAddress::LocalHost, blocker.serverPort(), 4096));
    QVERIFY(server.isListening());
    QVERIFY(server.serverPort() != 0);
    QVERIFY(server.serverPort() != blocker.serverPort());
    QCOMPARE(server.backendType(), vhttp::TcpBackend);
    QCOMPARE(masked(exchange(server.serverPort(), kGet)), kOk);
}

void TestHttpServer::failedListenOnPortZeroIsNotRetried()
{
    ThreadLogCapture log;
    QHttpServer server;
    // An address of no interface here (TEST-NET-1).
    QVERIFY(!server.listen(QHostAddress(QStringLiteral("192.0.2.1")), 0, 4096));
    QVERIFY(!server.isListening());
    QCOMPARE(server.serverPort(), quint16(0));
    QStringList errors;
    for (const QString &message : log.messages()) {
        if (message.startsWith(QLatin1String("Error:")))
            errors.append(message);
    }
    QCOMPARE(errors.size(), 1);
}

void TestHttpServer::secondListenReplacesTheFirst()
{
    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    const quint16 first = server.port();
    QVERIFY(server.server()->listen(QHostAddress::LocalHost, 0, 4096));
    const quint16 second = server.port();
    QVERIFY(second != first);

    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, first);
    QTRY_COMPARE(refused.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(refused.error(), QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(masked(exchange(second, kGet)), kOk);
    QCOMPARE(seen.count(), 1);
}

void TestHttpServer::stopListeningKeepsConnections()
{
    TurnTaker taker;
    TestServer server(taker.handler());
    const quint16 port = server.port();
    QTcpSocket socket;
    QVERIFY(connectTo(socket, port));
    socket.write("GET /a HTTP/1.1\r\n\r\n");
    QByteArray received = readAtLeast(socket, 1);
    QTRY_VERIFY((received += socket.readAll()).endsWith("/a:0"));

    server.server()->stopListening();
    QVERIFY(!server.server()->isListening());
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(refused.state(), QAbstractSocket::UnconnectedState);

    socket.write("GET /last HTTP/1.1\r\n\r\n");
    received += readToClose(socket);
    const QList<ParsedResponse> responses = parseResponses(received);
    QCOMPARE(responses.size(), 2);
    QCOMPARE(responses.at(1).body, QByteArray("/last:0"));
}

// Each handler waits until the other is running: only two threads at once
// let both finish.
void TestHttpServer::connectionsRunInTheirOwnUserThreads()
{
    std::mutex mutex;
    std::condition_variable bothIn;
    int inside = 0;
    Seen seen;
    TestServer server([&](QHttpRequest *request, QHttpResponse *response) {
        {
            std::unique_lock<std::mutex> locker(mutex);
            ++inside;
            bothIn.notify_all();
            bothIn.wait_for(locker, std::chrono::seconds(20), [&] { return inside >= 2; });
        }
        seen.add(describe(request, QByteArray()));
        response->setStatusCode(200);
        response->addHeader("Content-Length", "2");
        response->end("ok");
    });
    QTcpSocket first;
    QTcpSocket second;
    QVERIFY(connectTo(first, server.port()));
    QVERIFY(connectTo(second, server.port()));
    first.write(kGet);
    second.write(kGet);
    QCOMPARE(masked(readToClose(first)), kOk);
    QCOMPARE(masked(readToClose(second)), kOk);
    {
        std::lock_guard<std::mutex> locker(mutex);
        QCOMPARE(inside, 2);
    }
    const QList<SeenRequest> requests = seen.all();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).threadName, QString("UserThread"));
    QCOMPARE(requests.at(1).threadName, QString("UserThread"));
    QVERIFY(requests.at(0).thread != requests.at(1).thread);
    QVERIFY(requests.at(0).thread != QThread::currentThread());
    QVERIFY(requests.at(1).thread != QThread::currentThread());
}

void TestHttpServer::finishedConnectionsAreDeleted()
{
    Lifetimes lifetimes;
    TestServer server([&lifetimes](QHttpRequest *request, QHttpResponse *response) {
        lifetimes.watch(request);
        lifetimes.watch(response);
        response->setStatusCode(200);
        response->addHeader("Connection", "keep-alive");
        response->addHeader("Content-Length", "2");
        response->end("ok");
    });
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(), [&lifetimes](QHttpConnection *c) {
        lifetimes.watch(c);
        lifetimes.watch(c->tcpSocket());
        lifetimes.watchThread(QThread::currentThread());
    }, Qt::DirectConnection);

    for (int round = 0; round < 3; ++round) {
        QTcpSocket socket;
        QVERIFY(connectTo(socket, server.port()));
        socket.write(kGet + kGet);
        QByteArray received;
        QTRY_VERIFY((received += socket.readAll()).count("\r\n\r\nok") == 2);
        // The client goes first: the keep-alive connection was left open.
        socket.disconnectFromHost();
    }
    // Per connection: itself, its socket, and two requests with their responses.
    QTRY_COMPARE(lifetimes.made(), 3 * 6);
    QTRY_VERIFY(lifetimes.allGone());
    QVERIFY(server.server()->isListening());
}

void TestHttpServer::headTimeoutIsAMember()
{
    QCOMPARE(QHttpConnection::kDefaultHeadTimeout, 30000);
    QHttpServer server;
    QCOMPARE(server.headTimeout(), 30000);
    QHttpConnection connection;
    QCOMPARE(connection.headTimeout(), 30000);
    server.setHeadTimeout(50);
    QCOMPARE(server.headTimeout(), 50);
}

void TestHttpServer::headTimeout_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("nothing sent") << QByteArray() << QByteArray();
    QTest::newRow("half a head") << QByteArray("GET /x HTTP/1.1\r\nHost: bo")
                                 << QByteArray("HTTP/1.1 408 Request Time-out\r\nContent-Length: 0\r\n"
                                               "Connection: close\r\nDate: *\r\n\r\n");
    // A body that stops coming ends the connection the same way.
    QTest::newRow("stalled body") << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789")
                                  << QByteArray("HTTP/1.1 408 Request Time-out\r\nContent-Length: 0\r\n"
                                                "Connection: close\r\nDate: *\r\n\r\n");
    QTest::newRow("idle after keep-alive")
        << QByteArray("GET /a HTTP/1.1\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\nDate: *\r\n\r\n/a:0");
}

void TestHttpServer::headTimeout()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, expected);

    TurnTaker taker;
    Lifetimes lifetimes;
    TestServer server(taker.handler(), 100);
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(), [&lifetimes](QHttpConnection *) {
        lifetimes.watchThread(QThread::currentThread());
    }, Qt::DirectConnection);
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write(sent);
    bool closed = false;
    QCOMPARE(masked(readToClose(socket, &closed)), expected);
    QVERIFY(closed);
    QTRY_VERIFY(lifetimes.allGone());
}

void TestHttpServer::pipelinedRequestsTakeTurns_data()
{
    QTest::addColumn<bool>("callReinit");
    QTest::newRow("plain") << false;
    QTest::newRow("handler calls reinit") << true;
}

// Three requests in one write, each answered on a later turn: the next is
// handed out only once the previous answer has ended.
void TestHttpServer::pipelinedRequestsTakeTurns()
{
    QFETCH(bool, callReinit);

    TurnTaker taker;
    taker.callReinit = callReinit;
    TestServer server(taker.handler());
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write("GET /1 HTTP/1.1\r\nHost: box\r\n\r\n"
                 "POST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                 "GET /last HTTP/1.1\r\n\r\n");
    bool closed = false;
    const QList<ParsedResponse> responses = parseResponses(readToClose(socket, &closed));
    QVERIFY(closed);
    QCOMPARE(responses.size(), 3);
    QCOMPARE(responses.at(0).body, QByteArray("/1:0"));
    QCOMPARE(responses.at(1).body, QByteArray("/2:3"));
    QCOMPARE(responses.at(2).body, QByteArray("/last:0"));
    QCOMPARE(responses.at(2).header("Connection"), QByteArray("close"));
    QVERIFY(!taker.overlap);
    QCOMPARE(taker.served.load(), 3);
}

void TestHttpServer::pipelinedAfterCloseIsNotServed()
{
    Seen seen;
    TestServer server(recordAndAnswer(&seen));
    bool closed = false;
    const QByteArray response = exchange(server.port(), kGet + kGet + kGet, &closed);
    QVERIFY(closed);
    QCOMPARE(masked(response), kOk);
    QCOMPARE(seen.count(), 1);
}

// A refusal written while the client still sends its body arrives whole:
// the server stops writing, reads on and lets the client close.
void TestHttpServer::earlyAnswerReachesAClientStillSending()
{
    const QByteArray refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 17\r\nConnection: close\r\nDate: *\r\n\r\n"
                               "401 Unauthorized\n";
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(401);
        response->addHeader("Content-Length", "17");
        response->end("401 Unauthorized\n");
    });
    const int size = 8 * 1024 * 1024;
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write("POST /up HTTP/1.1\r\nHost: box\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
    QByteArray received;
    const QByteArray piece(64 * 1024, 'p');
    for (int sent = 0; sent < size && socket.state() == QAbstractSocket::ConnectedState; sent += piece.size()) {
        socket.write(piece);
        socket.waitForBytesWritten(10000);
        received += socket.readAll();
    }
    bool closed = false;
    received += readToClose(socket, &closed);
    QVERIFY(closed);
    QCOMPARE(masked(received), refusal);
}

// While a response is outstanding nothing more is parsed, and the socket
// holds no more unread bytes than its read buffer: the client's further
// bytes wait in the system, held back by TCP.
void TestHttpServer::unreadBytesStayBounded()
{
    constexpr int kReadBuffer = 64 * 1024;
    std::atomic<int> requests{0};
    std::atomic<qint64> lastSeen{-1};
    std::atomic<qint64> mostSeen{-1};
    QHttpServer server;
    // Never answers; looks at the socket on every turn of the connection's
    // own event loop, so nothing crosses threads but the two figures.
    QObject::connect(&server, &QHttpServer::newRequest, &server, [&](QHttpRequest *request, QHttpResponse *response) {
        if (++requests > 1)
            return;
        QTcpSocket *socket = request->connection()->tcpSocket();
        auto *turn = new QTimer(response);
        turn->setInterval(0);
        QObject::connect(turn, &QTimer::timeout, turn, [socket, &lastSeen, &mostSeen] {
            const qint64 bytes = socket->bytesAvailable();
            lastSeen = bytes;
            if (bytes > mostSeen)
                mostSeen = bytes;
        });
        turn->start();
    }, Qt::DirectConnection);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, kReadBuffer));

    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.serverPort()));
    QByteArray flood;
    while (flood.size() < 32 * 1024 * 1024)
        flood += kGet;
    socket.write(flood);
    // The socket's buffer fills up to its size and no further.
    QTRY_VERIFY(lastSeen >= kReadBuffer - 4096);
    for (int i = 0; i < 20; ++i) {
        socket.flush();
        QCoreApplication::processEvents();
    }
    QVERIFY2(mostSeen <= kReadBuffer, qPrintable(QString::number(mostSeen)));
    QCOMPARE(requests.load(), 1);
    QVERIFY(socket.bytesToWrite() > 0);
    socket.abort();
}

void TestHttpServer::deletingTheServerClosesConnections()
{
    Lifetimes lifetimes;
    TestServer server(recordAndAnswer(nullptr));
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(), [&lifetimes](QHttpConnection *c) {
        lifetimes.watch(c);
    }, Qt::DirectConnection);
    QTcpSocket idle;
    QTcpSocket halfway;
    QVERIFY(connectTo(idle, server.port()));
    QVERIFY(connectTo(halfway, server.port()));
    halfway.write("GET /x HTTP/1.1\r\n");
    QTRY_COMPARE(lifetimes.made(), 2);
    server.reset();
    QTRY_COMPARE(idle.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(halfway.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(lifetimes.allGone());
}

void TestHttpServer::manyClientsAtOnce()
{
    constexpr int kClients = 24;
    Seen seen;
    Lifetimes lifetimes;
    TestServer server(recordAndAnswer(&seen));
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(), [&lifetimes](QHttpConnection *) {
        lifetimes.watchThread(QThread::currentThread());
    }, Qt::DirectConnection);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < kClients; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*sockets.back(), server.port()));
        sockets.back()->write("POST /" + QByteArray::number(i) + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    }
    for (auto &socket : sockets)
        QCOMPARE(masked(readToClose(*socket)), kOk);
    QCOMPARE(seen.count(), kClients);
    std::set<QString> paths;
    for (const SeenRequest &request : seen.all()) {
        paths.insert(request.url.path());
        QCOMPARE(request.body, QByteArray("x"));
        QCOMPARE(request.threadName, QString("UserThread"));
    }
    QCOMPARE(int(paths.size()), kClients);
    QTRY_VERIFY(lifetimes.allGone());
}

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
