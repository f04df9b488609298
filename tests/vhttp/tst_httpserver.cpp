/*
 * Drives a QHttpServer over real sockets and checks what surrounds a single response: listening,
 * connection threads and their reuse, timeouts, the order of pipelined requests, and the limits on
 * connections, unread bytes and descriptors. Handlers run in the connection threads, so what they
 * note passes through atomics or mutexes, in objects declared before the server so that they
 * outlive it. Much of what is awaited happens in those threads at a time of their own, hence the
 * polling macros with long limits. The descriptor test starts its own executable again as a child,
 * where serveWithFewDescriptors() runs in place of the tests and is steered by lines on stdin and
 * stdout.
 */
#include "childmain.h"
#include "httptestsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What okUnlessHeld() and recordAndAnswer() send for a plain request, once masked. The order of
// the lines counts: the handler's own come first, then Connection and Date.
const QByteArray kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok";
const QByteArray kGet = "GET /x HTTP/1.1\r\nHost: box\r\n\r\n";

// The refusal past the connection cap carries no Date line, so it is compared as received, without
// masked().
const QByteArray kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A response with a bad date comes back with a text in front of it, so it cannot equal an expected
// one and the failure message shows the raw bytes.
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
    // Call it in the thread that the object lives in, before the object can go. The lambda has no
    // context object, so it runs directly in whichever thread destroys the object. It also holds a
    // bare pointer to this Lifetimes, which must therefore outlive everything it watches.
    void watch(QObject *object)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        ++m_made;
        QObject::connect(object, &QObject::destroyed, [this] {
            std::lock_guard<std::mutex> inner(m_mutex);
            ++m_gone;
        });
    }
    // Keeps a QPointer, which turns null when the QThread object is deleted. The same thread may
    // be added more than once without harm.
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
    // True once every watched thread object is deleted and each watched object has been destroyed.
    // With nothing watched yet it is true as well (0 equals 0), so a caller first has to make sure
    // that its connections were seen.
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
    // Mutable, because the const readers have to lock it too.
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
    // Requests handed to the handler and not yet answered. Above 1 it means that a second one came
    // before the first was done.
    std::atomic<int> active{0};
    // Once set it stays set, so a short overlap is still seen when the test looks at the end.
    std::atomic<bool> overlap{false};
    std::atomic<int> served{0};
    // A plain bool, read in the connection threads, so it has to be set before the server starts.
    bool callReinit = false;

    // An answer takes three steps: the handler call when the head is in, the request's end() when
    // the body is in, and a zero timer that answers on a later turn. The pause between them gives
    // a server that handed out requests too early the chance to show it. The lambdas hold this
    // object's address, so it must outlive the server.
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
                // Path and body length, so "POST /2" with "abc" gives "/2:3". A body credited to
                // the wrong request would change the number.
                const QByteArray body = path + ':' + QByteArray::number(request->collectedData().size());
                // With the response as its context, the timer's call is dropped if the response is
                // deleted before it fires.
                QTimer::singleShot(0, response, [this, response, path, body] {
                    response->setStatusCode(200);
                    if (path != "/last")
                        response->addHeader("Connection", "keep-alive");
                    response->addHeader("Content-Length", QByteArray::number(body.size()));
                    // Lowered before end(), because end() may lead straight to the next pipelined
                    // request. Lowered afterwards, that request would be counted as an overlap
                    // that never was.
                    --active;
                    ++served;
                    response->end(body);
                });
            });
        };
    }
};


// Threads of this process named "UserThread", as the system lists them.
int userThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "UserThread")
            ++count;
    }
    return count;
}

// Answers "ok", with keep-alive for "/keep"; never answers "/hold".
Handler okUnlessHeld(std::atomic<int> *requests)
{
    return [requests](QHttpRequest *request, QHttpResponse *response) {
        ++*requests;
        if (request->url().path() == QLatin1String("/hold"))
            return;
        response->setStatusCode(200);
        if (request->url().path() == QLatin1String("/keep"))
            response->addHeader("Connection", "keep-alive");
        response->addHeader("Content-Length", "2");
        response->end("ok");
    };
}

// Clients that stay connected, each after sending its bytes.
std::vector<std::unique_ptr<QTcpSocket>> holdOpen(quint16 port, int count, const QByteArray &sent)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        if (!connectTo(*sockets.back(), port))
            return {};
        sockets.back()->write(sent);
        // Hands the bytes to the system now, since no event loop runs between the connections made
        // here.
        sockets.back()->flush();
    }
    return sockets;
}

// The server of the descriptor test runs in a child process whose
// descriptor limit is this; it answers "ok" on its stdout to each command.
const char kChildVariable[] = "VANTREL_TEST_DESCRIPTOR_CHILD";
constexpr rlim_t kChildDescriptors = 1024;
// In milliseconds: after two minutes the child quits by itself, so one that nobody ends does not
// run on.
constexpr int kChildLifetime = 120000;

// Commands: "hoard N" opens files until N descriptors are left free,
// "release" closes them. Ends at the end of its input.
int serveWithFewDescriptors(int argc, char *argv[])
{
    // Soft and hard limit are both lowered, and before the application and the server exist, so
    // whatever those open counts against the 1024.
    const rlimit limit{kChildDescriptors, kChildDescriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 3;
    QCoreApplication app(argc, argv);
    QHttpServer server;
    // The direct connection runs the handler in the thread that emits the signal. The default
    // would queue the call to the thread of the server object.
    QObject::connect(&server, &QHttpServer::newRequest, &server, recordAndAnswer(nullptr), Qt::DirectConnection);
    if (!server.listen(QHostAddress::LocalHost, 0, 4096))
        return 4;

    std::vector<int> hoard;
    auto release = [&hoard] {
        for (int fd : hoard)
            ::close(fd);
        hoard.clear();
    };
    QByteArray line;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // Takes one byte per activation with a plain read(). Nothing can then be left behind in a
    // buffer that the notifier knows nothing of, and it fires again while more bytes are waiting.
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        // 0 is the end of the input and -1 an error; both end the child. A closed pipe stays
        // readable for good, so the notifier is switched off or it would keep firing.
        if (::read(STDIN_FILENO, &byte, 1) != 1) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        if (byte != '\n') {
            line += byte;
            return;
        }
        if (line.startsWith("hoard ")) {
            // Opens until open() fails, which means the limit is reached, and then gives back the
            // number asked for. This way the count does not depend on how many descriptors the
            // server itself holds: "hoard 4" leaves 4 free, "hoard 0" none.
            for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
                hoard.push_back(fd);
            for (int free = line.mid(6).toInt(); free > 0 && !hoard.empty(); --free) {
                ::close(hoard.back());
                hoard.pop_back();
            }
        } else if (line == "release") {
            release();
        }
        line.clear();
        // Written after the work is done, so once the parent has read it the descriptors are
        // already taken or given back. The size leaves out the closing zero byte.
        const char ok[] = "ok\n";
        if (::write(STDOUT_FILENO, ok, sizeof ok - 1) < 0)
            app.quit();
    });
    // The first line of output is the port, sent while the server is already listening. The parent
    // may connect as soon as it has read it.
    const QByteArray port = QByteArray::number(server.serverPort()) + '\n';
    if (::write(STDOUT_FILENO, port.constData(), size_t(port.size())) < 0)
        return 5;
    QTimer::singleShot(kChildLifetime, &app, &QCoreApplication::quit);
    app.exec();
    release();
    return 0;
}

// Sends a command to the child and waits for its "ok".
bool command(QProcess &child, const QByteArray &text)
{
    child.write(text + '\n');
    QByteArray answer;
    return QTest::qWaitFor([&] {
        answer += child.readAllStandardOutput();
        return answer.contains('\n') || child.state() != QProcess::Running;
    }, 20000) && answer == "ok\n";
}

// Connection attempts in batches, each batch given a few seconds to be
// accepted, so that many are open at once; refused ones are fine here.
std::vector<int> flood(quint16 port, int count, const QByteArray &sent, int sendEvery)
{
    constexpr int kBatch = 64;
    constexpr int kBatchWait = 5000;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> sockets;
    while (int(sockets.size()) < count) {
        std::vector<pollfd> batch;
        for (int i = 0; i < kBatch && int(sockets.size()) < count; ++i) {
            // Non-blocking, so connect() returns at once and a whole batch can be under way
            // together. 2000 attempts make 31 batches of 64 and a last one of 16.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return sockets;
            sockets.push_back(fd);
            // Only attempts still under way are waited for. One that was settled at once, either
            // way, stays in the result but not in the batch.
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno == EINPROGRESS)
                batch.push_back({fd, POLLOUT, 0});
        }
        QElapsedTimer waited;
        waited.start();
        while (!batch.empty() && waited.elapsed() < kBatchWait) {
            if (::poll(batch.data(), nfds_t(batch.size()), 100) < 0)
                break;
            // Any event settles an attempt, an error as much as a connection. What is still open
            // after the batch's time is left as it is, and the next batch starts.
            batch.erase(std::remove_if(batch.begin(), batch.end(), [](const pollfd &p) { return p.revents != 0; }),
                        batch.end());
        }
    }
    // With sendEvery at 3 the sockets 0, 3, 6 and so on send their bytes. At 0 the first condition
    // ends the loop before a step of zero could make it endless. MSG_NOSIGNAL keeps a connection
    // that the server has already closed from raising SIGPIPE here.
    for (size_t i = 0; sendEvery > 0 && i < sockets.size(); i += size_t(sendEvery))
        ::send(sockets[i], sent.constData(), size_t(sent.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sockets;
}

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
    void pastTheCapTheLongestWaitingGoes_data();
    void pastTheCapTheLongestWaitingGoes();
    void pastTheCapWithEveryRequestUnderWayIsRefused();
    void connectionThreadsAreReused();
    void idleThreadsAreBoundedAndEnd();
    void survivesTheDescriptorLimit_data();
    void survivesTheDescriptorLimit();
};

// The blocker holds its port for the whole test, so the first attempt must fail. listen() still
// returns true, on another port, and a caller therefore has to ask serverPort() where it ended up.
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

// Port 0 already asks for any free port, so trying again on a free one could not help. A second
// attempt would log a second error, which is why exactly one is expected.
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
    // No stopListening() before it: the second listen() has to give up the first port by itself.
    QVERIFY(server.server()->listen(QHostAddress::LocalHost, 0, 4096));
    const quint16 second = server.port();
    QVERIFY(second != first);

    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, first);
    QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 60000);
    // Refused, not timed out or closed after connecting: nobody listens on the old port any more.
    QCOMPARE(refused.error(), QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(masked(exchange(second, kGet)), kOk);
    QCOMPARE(seen.count(), 1);
}

// The first exchange puts the connection in its idle keep-alive state before listening stops. The
// request to "/last" then shows that only new clients are turned away, while an open connection is
// served to its end.
void TestHttpServer::stopListeningKeepsConnections()
{
    TurnTaker taker;
    TestServer server(taker.handler());
    const quint16 port = server.port();
    QTcpSocket socket;
    QVERIFY(connectTo(socket, port));
    socket.write("GET /a HTTP/1.1\r\n\r\n");
    QByteArray received = readAtLeast(socket, 1);
    QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).endsWith("/a:0"), 60000);

    server.server()->stopListening();
    QVERIFY(!server.server()->isListening());
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 60000);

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
    // Guarded by the mutex and never lowered, so the condition still holds for whichever handler
    // wakes last.
    int inside = 0;
    Seen seen;
    TestServer server([&](QHttpRequest *request, QHttpResponse *response) {
        {
            std::unique_lock<std::mutex> locker(mutex);
            ++inside;
            bothIn.notify_all();
            // With one shared thread the second handler could not start while the first waits
            // here. The time limit turns that into a failed comparison below and not a test that
            // hangs.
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
    // Two different threads, and neither is the test's own, where the server object lives.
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
    // Idle threads are kept for 60 seconds by default, which is as long as the wait below. A brief
    // wait lets them end while the test still looks.
    server.server()->setIdleThreadTimeout(kBriefIdleThreadWait);
    // Direct, so the lambda runs in the connection's own thread. That makes currentThread() the
    // thread to watch, and the objects are watched where they live.
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(), [&lifetimes](QHttpConnection *c) {
        lifetimes.watch(c);
        lifetimes.watch(c->tcpSocket());
        lifetimes.watchThread(QThread::currentThread());
    }, Qt::DirectConnection);

    for (int round = 0; round < 3; ++round) {
        QTcpSocket socket;
        QVERIFY(connectTo(socket, server.port()));
        // Both requests go out in one write, so the second request and response are made on a
        // connection that has already finished one pair.
        socket.write(kGet + kGet);
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).count("\r\n\r\nok") == 2, 60000);
        // The client goes first: the keep-alive connection was left open.
        socket.disconnectFromHost();
    }
    // Per connection: itself, its socket, and two requests with their responses.
    QTRY_COMPARE_WITH_TIMEOUT(lifetimes.made(), 3 * 6, 60000);
    // The count of objects made was awaited first. Without that, allGone() could be true simply
    // because nothing had been watched yet.
    QTRY_VERIFY_WITH_TIMEOUT(lifetimes.allGone(), 60000);
    QVERIFY(server.server()->isListening());
}

// The default holds for a server and for a connection made on its own, and a server can be given
// another value. headTimeout() below relies on this to work with 100 milliseconds.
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

    // A client that has sent nothing gets no 408, just the close.
    QTest::newRow("nothing sent") << QByteArray() << QByteArray();
    QTest::newRow("half a head") << QByteArray("GET /x HTTP/1.1\r\nHost: bo")
                                 << QByteArray("HTTP/1.1 408 Request Time-out\r\nContent-Length: 0\r\n"
                                               "Connection: close\r\nDate: *\r\n\r\n");
    // A body that stops coming ends the connection the same way.
    QTest::newRow("stalled body") << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789")
                                  << QByteArray("HTTP/1.1 408 Request Time-out\r\nContent-Length: 0\r\n"
                                                "Connection: close\r\nDate: *\r\n\r\n");
    // After a complete exchange the same timeout closes the connection silently. The expected
    // bytes are the first answer alone, with no 408 behind it.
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
    // The second argument is the head timeout in milliseconds, short enough for each row to run
    // into it.
    TestServer server(taker.handler(), 100);
    server.server()->setIdleThreadTimeout(kBriefIdleThreadWait);
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(), [&lifetimes](QHttpConnection *) {
        lifetimes.watchThread(QThread::currentThread());
    }, Qt::DirectConnection);
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write(sent);
    bool closed = false;
    // The client neither sends more nor closes, so the end of the data can come only from the
    // server's timeout.
    QCOMPARE(masked(readToClose(socket, &closed)), expected);
    QVERIFY(closed);
    // The connection's thread has to end too, which shows that a timed-out connection gives its
    // thread back.
    QTRY_VERIFY_WITH_TIMEOUT(lifetimes.allGone(), 60000);
}

void TestHttpServer::pipelinedRequestsTakeTurns_data()
{
    QTest::addColumn<bool>("callReinit");
    QTest::newRow("plain") << false;
    // reinit() is called both when the head is in and at the request's end. Neither call may lose
    // the pipelined bytes or let the next request in early.
    QTest::newRow("handler calls reinit") << true;
}

// Three requests in one write, each answered on a later turn: the next is
// handed out only once the previous answer has ended.
void TestHttpServer::pipelinedRequestsTakeTurns()
{
    QFETCH(bool, callReinit);

    TurnTaker taker;
    // Set before the server exists, since the connection thread reads it without a lock.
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
    // "/last" asks for no keep-alive, so the engine adds the close, and the connection ends after
    // the third answer.
    QCOMPARE(responses.at(2).header("Connection"), QByteArray("close"));
    QVERIFY(!taker.overlap);
    QCOMPARE(taker.served.load(), 3);
}

// recordAndAnswer() leaves the connection at its default, so the first answer says close. The two
// requests that came in the same write must then be dropped: the client gets one response and the
// handler sees one request.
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
    // 17 is the length of "401 Unauthorized" with its newline.
    const QByteArray refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 17\r\nConnection: close\r\nDate: *\r\n\r\n"
                               "401 Unauthorized\n";
    TestServer server([](QHttpRequest *, QHttpResponse *response) {
        response->setStatusCode(401);
        response->addHeader("Content-Length", "17");
        response->end("401 Unauthorized\n");
    });
    // 8 MiB, sent below as 128 pieces of 64 KiB. The handler answers at the head, so the refusal
    // is written while the body is still coming.
    const int size = 8 * 1024 * 1024;
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.port()));
    socket.write("POST /up HTTP/1.1\r\nHost: box\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
    QByteArray received;
    const QByteArray piece(64 * 1024, 'p');
    // Also ends when the server has closed, as the rest of the body can then no longer be sent.
    for (int sent = 0; sent < size && socket.state() == QAbstractSocket::ConnectedState; sent += piece.size()) {
        socket.write(piece);
        socket.waitForBytesWritten(10000);
        // Picks up the refusal while still sending. If the server closed with body bytes unread,
        // TCP would answer with a reset, and the client could lose a response it had not read yet.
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
    // The two figures start at -1, so a socket that was never looked at cannot pass for an empty
    // one.
    std::atomic<qint64> lastSeen{-1};
    std::atomic<qint64> mostSeen{-1};
    QHttpServer server;
    // Never answers; looks at the socket on every turn of the connection's
    // own event loop, so nothing crosses threads but the two figures.
    QObject::connect(&server, &QHttpServer::newRequest, &server, [&](QHttpRequest *request, QHttpResponse *response) {
        // A further request is counted but otherwise ignored, so the check below can tell that one
        // was handed out.
        if (++requests > 1)
            return;
        QTcpSocket *socket = request->connection()->tcpSocket();
        // A child of the response, so it lives in the connection's thread and goes when the
        // response goes, before the socket pointer could be used too late.
        auto *turn = new QTimer(response);
        turn->setInterval(0);
        QObject::connect(turn, &QTimer::timeout, turn, [socket, &lastSeen, &mostSeen] {
            const qint64 bytes = socket->bytesAvailable();
            lastSeen = bytes;
            // Reading and then storing is enough here, because this timer is the only writer.
            if (bytes > mostSeen)
                mostSeen = bytes;
        });
        turn->start();
    }, Qt::DirectConnection);
    // The third argument is the size of the read buffer that the checks below hold the socket to.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, kReadBuffer));

    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.serverPort()));
    QByteArray flood;
    // Adds the 30-byte request until 32 MiB are reached. All of them are complete requests, so a
    // server that parsed ahead would find plenty to hand out.
    while (flood.size() < 32 * 1024 * 1024)
        flood += kGet;
    socket.write(flood);
    // The socket's buffer fills up to its size and no further.
    QTRY_VERIFY_WITH_TIMEOUT(lastSeen >= kReadBuffer - 4096, 60000);
    // More rounds of sending after the buffer has filled, to give it the chance to grow past its
    // size.
    for (int i = 0; i < 20; ++i) {
        socket.flush();
        QCoreApplication::processEvents();
    }
    QVERIFY2(mostSeen <= kReadBuffer, qPrintable(QString::number(mostSeen)));
    QCOMPARE(requests.load(), 1);
    // Bytes still waiting at the client show that the server's full buffer holds the sender back.
    QVERIFY(socket.bytesToWrite() > 0);
    // Throws the unsent bytes away, where an ordinary close would first try to deliver them.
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
    // A client can count as connected before the server has taken the connection up. Waiting for
    // both makes sure that there are two connections to close.
    QTRY_COMPARE_WITH_TIMEOUT(lifetimes.made(), 2, 60000);
    server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(halfway.state(), QAbstractSocket::UnconnectedState, 60000);
    // Checked once, without polling: when the clients have seen the close, the connection objects
    // must already be gone.
    QVERIFY(lifetimes.allGone());
}

void TestHttpServer::manyClientsAtOnce()
{
    constexpr int kClients = 24;
    Seen seen;
    Lifetimes lifetimes;
    TestServer server(recordAndAnswer(&seen));
    server.server()->setIdleThreadTimeout(kBriefIdleThreadWait);
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(), [&lifetimes](QHttpConnection *) {
        lifetimes.watchThread(QThread::currentThread());
    }, Qt::DirectConnection);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    // All clients connect and send before the first answer is read, so their requests are under
    // way together.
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
    // 24 different paths in 24 requests: none was lost and none was served twice.
    QCOMPARE(int(paths.size()), kClients);
    QTRY_VERIFY_WITH_TIMEOUT(lifetimes.allGone(), 60000);
}

// Three ways of waiting for a head: nothing sent yet, a head that stops halfway, and idle after an
// answered request.
void TestHttpServer::pastTheCapTheLongestWaitingGoes_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("idle") << QByteArray();
    QTest::newRow("half a head") << QByteArray("GET /x HTTP/1.1\r\nHo");
    QTest::newRow("idle after a response") << QByteArray("GET /keep HTTP/1.1\r\n\r\n");
}

// With the cap taken by connections waiting for a head, a new client is
// served at once, and the first of them is closed for it.
void TestHttpServer::pastTheCapTheLongestWaitingGoes()
{
    QFETCH(QByteArray, sent);
    constexpr int kCap = 3;
    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    TestServer server(okUnlessHeld(&requests));
    server.server()->setMaxConnections(kCap);
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(),
                     [&connections](QHttpConnection *) { ++connections; }, Qt::DirectConnection);
    auto holders = holdOpen(server.port(), kCap, sent);
    QCOMPARE(int(holders.size()), kCap);
    // The cap must be full before the next client comes, or there would be nobody to push out.
    QTRY_COMPARE_WITH_TIMEOUT(connections.load(), kCap, 60000);
    // True for the "/keep" row alone, whose bytes end in a blank line. Those holders have to read
    // their answers first, since a connection inside a request is not one that waits.
    const bool answered = !sent.isEmpty() && sent.endsWith("\r\n\r\n");
    if (answered) {
        for (auto &holder : holders)
            QVERIFY(readAtLeast(*holder, 1).endsWith("ok"));
    }

    QTcpSocket client;
    QVERIFY(connectTo(client, server.port()));
    client.write(kGet);
    QCOMPARE(masked(readToClose(client)), kOk);
    const auto closed = [&holders] {
        return int(std::count_if(holders.begin(), holders.end(), [](const std::unique_ptr<QTcpSocket> &holder) {
            return holder->state() == QAbstractSocket::UnconnectedState;
        }));
    };
    // Exactly one holder goes for one new client. The polling also runs the event loop, without
    // which the holders would not notice the close.
    QTRY_COMPARE_WITH_TIMEOUT(closed(), 1, 60000);
    // Answered holders wait from the end of their responses, which finish
    // in no fixed order; unanswered ones wait from their connection.
    if (!answered)
        QCOMPARE(holders.front()->state(), QAbstractSocket::UnconnectedState);
}

// With every connection inside a request, a new client gets a 503 and the
// close; once those end, clients are served again.
void TestHttpServer::pastTheCapWithEveryRequestUnderWayIsRefused()
{
    constexpr int kCap = 3;
    std::atomic<int> requests{0};
    TestServer server(okUnlessHeld(&requests));
    server.server()->setMaxConnections(kCap);
    auto holders = holdOpen(server.port(), kCap, "GET /hold HTTP/1.1\r\n\r\n");
    QCOMPARE(int(holders.size()), kCap);
    // Once the handler has seen three requests, each holder is inside one and none can be closed
    // to make room.
    QTRY_COMPARE_WITH_TIMEOUT(requests.load(), kCap, 60000);

    // A client that sends nothing gets the same 503 as one with a full request, so the refusal
    // does not wait for a head.
    for (const QByteArray &sent : {QByteArray(), kGet}) {
        QTcpSocket refused;
        QVERIFY(connectTo(refused, server.port()));
        refused.write(sent);
        bool closed = false;
        QCOMPARE(readToClose(refused, &closed), kBusy);
        QVERIFY(closed);
    }
    // The refused request never reached the handler, and the held connections below are untouched.
    QCOMPARE(requests.load(), kCap);
    for (auto &holder : holders)
        QCOMPARE(holder->state(), QAbstractSocket::ConnectedState);

    // Destroying the clients closes their connections, which ends the held requests and frees the
    // cap.
    holders.clear();
    // The server hears of the ends on its own time.
    QTRY_VERIFY_WITH_TIMEOUT(masked(exchange(server.port(), kGet)) == kOk,
                             20000);
}

// One connection after another, each once the previous one has ended: the
// later ones run on a thread that served an earlier one.
void TestHttpServer::connectionThreadsAreReused()
{
    struct Visit
    {
        QThread *thread = nullptr;
        QString name;
        int served = 0;
    };
    std::mutex mutex;
    QList<Visit> visits;
    Lifetimes lifetimes;
    TestServer server([&](QHttpRequest *, QHttpResponse *response) {
        // Per thread, not per connection: what a reused thread shows.
        static thread_local int served = 0;
        {
            std::lock_guard<std::mutex> locker(mutex);
            // The counter belongs to the thread and outlives a connection, so a thread on its
            // third connection records 3.
            visits.append({QThread::currentThread(), QThread::currentThread()->objectName(), ++served});
        }
        response->setStatusCode(200);
        response->addHeader("Content-Length", "2");
        response->end("ok");
    });
    QObject::connect(server.server(), &QHttpServer::newConnection, server.server(),
                     [&lifetimes](QHttpConnection *c) { lifetimes.watch(c); }, Qt::DirectConnection);
    for (int round = 0; round < 3; ++round) {
        QCOMPARE(masked(exchange(server.port(), kGet)), kOk);
        // Two waits for two steps: first the connection object goes, then its thread is listed as
        // idle. Starting the next client in between could bring up a second thread.
        QTRY_VERIFY_WITH_TIMEOUT(lifetimes.allGone(), 60000);
        // The thread is back with the server before the next client.
        QTRY_COMPARE_WITH_TIMEOUT(server.server()->idleThreads(), 1, 60000);
    }
    std::lock_guard<std::mutex> locker(mutex);
    QCOMPARE(visits.size(), 3);
    for (const Visit &visit : visits)
        QCOMPARE(visit.name, QString("UserThread"));
    // Stronger than the pointers below, since a new QThread may be given the address of a deleted
    // one. A new thread would start its counter at 1 again.
    QCOMPARE(visits.at(2).served, 3);
    QVERIFY(visits.at(0).thread == visits.at(1).thread);
    QVERIFY(visits.at(1).thread == visits.at(2).thread);
}

// Threads beyond the idle bound end with their connections, the rest end
// after their wait, and deleting the server joins those still waiting.
void TestHttpServer::idleThreadsAreBoundedAndEnd()
{
    // Six more than may stay idle, so the bound has something to cut.
    const int kClients = QHttpServer::kMaxIdleThreads + 6;
    QCOMPARE(QHttpServer::kDefaultIdleThreadTimeout, 60000);
    std::atomic<int> requests{0};
    {
        TestServer server(okUnlessHeld(&requests));
        QCOMPARE(server.server()->idleThreadTimeout(), 60000);
        auto holders = holdOpen(server.port(), kClients, "GET /hold HTTP/1.1\r\n\r\n");
        QCOMPARE(int(holders.size()), kClients);
        QTRY_COMPARE_WITH_TIMEOUT(requests.load(), kClients, 60000);
        // One thread for each held request, and no leftovers from elsewhere in the process.
        QCOMPARE(userThreads(), kClients);
        holders.clear();
        // The clients leave, six threads end, and the rest stay to wait for work. Their own wait
        // is 60 seconds, so here the bound ends the surplus and not the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(userThreads(), QHttpServer::kMaxIdleThreads, 60000);
        // Must not wait out the idle time: threads that are still waiting are woken and joined.
        server.reset();
        // Joined; the system lists them a moment longer.
        QTRY_COMPARE_WITH_TIMEOUT(userThreads(), 0, 60000);
    }
    TestServer server(okUnlessHeld(&requests));
    server.server()->setIdleThreadTimeout(kBriefIdleThreadWait);
    QCOMPARE(masked(exchange(server.port(), kGet)), kOk);
    QTRY_COMPARE_WITH_TIMEOUT(userThreads(), 0, 60000);
    // After the last idle thread has ended, a new client still gets one.
    QCOMPARE(masked(exchange(server.port(), kGet)), kOk);
}

// The first row fills the server with connections alone, a third of which send half a head. In the
// others, files take the descriptors, leaving 0, 1 or 4 free before 30 clients arrive.
void TestHttpServer::survivesTheDescriptorLimit_data()
{
    QTest::addColumn<int>("leftFree");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("sendEvery");
    // -1: no files hoarded.
    QTest::newRow("2000 attempts, some slow") << -1 << 2000 << 3;
    QTest::newRow("no descriptor left") << 0 << 30 << 0;
    QTest::newRow("one descriptor left") << 1 << 30 << 0;
    QTest::newRow("a few descriptors left") << 4 << 30 << 0;
}

// A server in a child process with a limit of 1024 descriptors: far more
// connections than fit, or files taking the descriptors it would need,
// leave it alive and serving, with its complaints kept to one a second.
void TestHttpServer::survivesTheDescriptorLimit()
{
    QFETCH(int, leftFree);
    QFETCH(int, attempts);
    QFETCH(int, sendEvery);

    // The test holds the client ends itself, up to 2000, so it raises its own soft limit to the
    // hard one. The child inherits this and then lowers its own.
    rlimit own{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    own.rlim_cur = own.rlim_max;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &own) == 0);
    QVERIFY2(own.rlim_cur > rlim_t(attempts) + 100, "the test needs more descriptors itself");

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variable is what sends the new process into serveWithFewDescriptors() and keeps it from
    // running the tests again.
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(10000));
    QElapsedTimer running;
    // Measures how long the child has run, for the bound on its warnings at the end.
    running.start();
    QByteArray portLine;
    QVERIFY(QTest::qWaitFor([&] {
        portLine += child.readAllStandardOutput();
        return portLine.endsWith('\n') || child.state() != QProcess::Running;
    }, 30000));
    // Text that is no number gives 0, and so does a child that died without writing. The next line
    // rejects both.
    const quint16 port = quint16(portLine.trimmed().toUInt());
    QVERIFY2(port != 0, portLine.constData());

    if (leftFree >= 0)
        QVERIFY(command(child, "hoard " + QByteArray::number(leftFree)));
    // The head is cut off in the middle, so a connection that sent it keeps its place while the
    // server waits for the rest.
    std::vector<int> sockets = flood(port, attempts, "GET /x HTTP/1.1\r\nHo", sendEvery);
    QCOMPARE(int(sockets.size()), attempts);
    QByteArray log;
    if (leftFree >= 0) {
        // The files go back only once the server has failed for want of descriptors.
        QVERIFY(QTest::qWaitFor([&] {
            // Collected as it comes, since the log is searched again after the child has ended.
            log += child.readAllStandardError();
            return log.contains("Cannot accept connections") || log.contains("Too few descriptors")
                   || child.state() != QProcess::Running;
        }, 60000));
        QCOMPARE(child.state(), QProcess::Running);
        QVERIFY(command(child, "release"));
    }

    // Answered after the flood, which was ahead of it in the queue.

    QTRY_VERIFY_WITH_TIMEOUT(child.state() != QProcess::Running
                                 || masked(exchange(port, kGet)) == kOk,
                             60000);
    // The wait above also ends when the child has died, so only this line tells a served client
    // from a crash.
    QCOMPARE(child.state(), QProcess::Running);
    for (int fd : sockets)
        ::close(fd);
    // The child sees the end of its input, leaves its event loop and returns 0.
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(60000));
    log += child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, log.right(2000).constData());
    const int warnings = log.count("Cannot accept connections");
    // One warning a second, and one more for the second that has just begun: a child that ran for
    // 5.4 seconds may have logged 6.
    QVERIFY2(warnings <= running.elapsed() / 1000 + 1, qPrintable(QString::number(warnings)));
    // Connections alone never take the descriptors a new thread needs.
    if (leftFree < 0)
        QVERIFY2(!log.contains("Too few descriptors"), log.right(2000).constData());
}

// Takes the variable and the child's function along with the test class, so one executable serves
// as both the test and the server it starts.
VANTREL_TEST_MAIN_WITH_CHILD(TestHttpServer, kChildVariable, serveWithFewDescriptors)
#include "tst_httpserver.moc"
