// Runs inside the test sandbox: the server listens on the service's real
// socket names under a private /tmp.
#include "ipcserver.h"
#include "vtrnode.h"

#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr int kReplyWaitMs = 60000;
// What the server lets pile up for a client before it drops it.
constexpr qint64 kReplyQueueBound = 1024 * 1024;

// With no data the frame is the bare head, which is how the requests without an argument are
// built.
QByteArray frame(qint32 type, const QByteArray &data = QByteArray())
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << ServiceRequest{type, data};
    return bytes;
}

// The defaults are the answer of a server to which no other state was published: 8 bytes of head
// and 15 of text, 23 in all.
QByteArray stateResponse(qint32 state = Started, const QByteArray &message = "Service started")
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << ServiceResponse{ServiceState(state), message};
    return bytes;
}

// Reads until `expected` came whole, or the wait ends.
QByteArray readReply(QLocalSocket &client, int size)
{
    QByteArray reply;
    // The server lives in this same thread, so waiting has to run the event loop for it to answer.
    // After a timeout the part that came is returned, and surplus bytes are kept too, so a
    // caller's comparison fails in both cases.
    QTest::qWaitFor([&] {
        reply += client.readAll();
        return reply.size() >= size;
    }, kReplyWaitMs);
    return reply;
}

// The signals of one server, in the order they came.
class Recorder : public QObject
{
public:
    // Server and recorder share a thread, so each lambda runs directly inside the emission and the
    // list keeps the order of emission. The recorder is the context object, so its connections end
    // with it.
    explicit Recorder(IPCServer *server)
    {
        connect(server, &IPCServer::addShare, this, [this](QString s) { events << "addShare " + s; });
        connect(server, &IPCServer::showShare, this, [this](QString s) { events << "showShare " + s; });
        connect(server, &IPCServer::removeShare, this, [this](QString s) { events << "removeShare " + s; });
        connect(server, &IPCServer::showStorage, this, [this] { events << "showStorage"; });
        connect(server, &IPCServer::connectClient, this, [this] { events << "connectClient"; });
        connect(server, &IPCServer::disconnectClient, this, [this] { events << "disconnectClient"; });
        connect(server, &IPCServer::linkStorage, this, [this] { events << "linkStorage"; });
        connect(server, &IPCServer::parseUrl, this, [this](QString s) { events << "parseUrl " + s; });
        connect(server, &IPCServer::quit, this, [this] { events << "quit"; });
    }
    QStringList events;
};

sockaddr_un socketAddress(const QByteArray &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated; a longer one is cut.
    strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    return address;
}

// In a forked child: become the other user and make a socket for a path.
int otherUsersSocket(const QByteArray &path, sockaddr_un *address)
{
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
        _exit(10);
    *address = socketAddress(path);
    return socket(AF_UNIX, SOCK_STREAM, 0);
}

// A client on a plain non-blocking socket: unlike a QLocalSocket, nothing
// reads its replies behind the test's back while the event loop runs.
class RawClient
{
public:
    ~RawClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    // Connecting to a Unix socket completes as soon as the listener's queue takes it, before the
    // server accepts, so no event loop is needed here.
    bool connectTo(const QString &socketName)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const sockaddr_un address = socketAddress(socketName.toLocal8Bit());
        return m_fd >= 0 && connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    }

    // Bytes the kernel took, 0 while its buffer is full, -1 once the
    // server has closed the connection.
    qint64 sendSome(const char *data, qint64 size)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        const ssize_t sent = send(m_fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }

    QByteArray readSome(int most)
    {
        // The buffer starts uninitialised and is cut to what arrived. Nothing to read, end of
        // stream and an error all give an empty array, so hungUp() is needed to tell a closed
        // connection.
        QByteArray piece(most, Qt::Uninitialized);
        const ssize_t got = recv(m_fd, piece.data(), size_t(most), MSG_DONTWAIT);
        return piece.left(got > 0 ? int(got) : 0);
    }

    bool hungUp() const
    {
        // POLLRDHUP is reported only when asked for, while POLLHUP and POLLERR come regardless.
        // The zero timeout makes this a look at the present state without waiting.
        pollfd entry = {m_fd, POLLRDHUP, 0};
        return poll(&entry, 1, 0) < 0 || (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    }

private:
    int m_fd = -1;
};

// Asks for the state and lets the event loop run until the reply is whole.
bool answered(QLocalSocket &client)
{
    // Holds only while the server still has its initial state. The comparison is exact, so replies
    // left unread from earlier requests make it fail as well.
    const QByteArray expected = stateResponse();
    if (client.write(frame(GetState)) != kMessageHeadSize)
        return false;
    return readReply(client, expected.size()) == expected;
}

// A client in a child process that runs as another user: plain system calls
// only, since the child of a threaded process must not use Qt.
pid_t sendAsOtherUser(const QString &socketName, const QByteArray &bytes, int expectReply)
{
    // Converted before the fork, so the child needs only the finished bytes.
    const QByteArray path = socketName.toLocal8Bit();
    const pid_t child = fork();
    // This also returns -1 to the caller when the fork failed.
    if (child != 0)
        return child;
    sockaddr_un address;
    const int fd = otherUsersSocket(path, &address);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        _exit(11);
    if (write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
        _exit(12);
    char reply[64];
    int got = 0;
    // Staying until the reply is whole keeps the connection open while the server works.
    // expectReply must fit the 64 bytes: beyond that, read is asked for zero bytes and the child
    // exits with 13.
    while (got < expectReply) {
        const ssize_t n = read(fd, reply + got, sizeof(reply) - size_t(got));
        if (n <= 0)
            _exit(13);
        got += int(n);
    }
    _exit(0);
}

// Polls inside the running event loop, because the child may be waiting for an answer from the
// server in this process; a blocking waitpid would stop both. Returns the exit code, -1 after
// death by a signal, or -2 after a timeout, when the child is killed and still reaped.
int waitForChild(pid_t child)
{
    int status = 0;
    if (QTest::qWaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, kReplyWaitMs))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -2;
}

} // namespace

class TestIpcServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stateRequest();
    void clientReadingNoRepliesIsDropped();
    void slowReaderGetsEveryReply();
    void framesFromAnySplit_data();
    void framesFromAnySplit();
    void badLengthAbortsOnlyThatClient_data();
    void badLengthAbortsOnlyThatClient();
    void staleSocketFileIsReplaced();
    void rootSocketIsWorldReachable();
    void otherUsersMayOnlyAskTheState();
    void clientRefusesUntrustedService();
    void commandsReachTheNodeInOrder();
    void linkStateReachesEveryClient();

private:
    bool connectClient(QLocalSocket &socket);

    std::unique_ptr<IPCServer> m_server;
};

void TestIpcServer::init()
{
    // The check comes before the server is made, since that takes the service's real socket name.
    if (qgetenv("VANTREL_SANDBOXED").isEmpty())
        QSKIP("runs only inside the test sandbox");
    m_server.reset(new IPCServer(true));
}

void TestIpcServer::cleanup()
{
    // The old server has to be gone before init() runs again: reset(new ...) builds the new one
    // first, and both would use the same name.
    m_server.reset();
}

bool TestIpcServer::connectClient(QLocalSocket &socket)
{
    socket.connectToServer(getIPCSocketName(true));
    return socket.waitForConnected(kReplyWaitMs);
}

void TestIpcServer::stateRequest()
{
    QLocalSocket client;
    QVERIFY(connectClient(client));
    // The second round shows that one answer neither ends the connection nor leaves bytes behind.
    for (int round = 0; round < 2; ++round)
        QVERIFY(answered(client));
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
}

void TestIpcServer::clientReadingNoRepliesIsDropped()
{
    // Far more replies than the bound and the kernel's buffers hold together.
    constexpr qint64 kFloodLimitBytes = 400000 * kMessageHeadSize;
    // Also a demand: Qt Test fails the function if the announced warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Control client dropped: it reads no replies"));
    RawClient flooder;
    QVERIFY(flooder.connectTo(getIPCSocketName(true)));
    QLocalSocket other;
    QVERIFY(connectClient(other));

    // 512 requests of 8 bytes make a block of 4096 that is sent over and over.
    const QByteArray requests = frame(GetState).repeated(512);
    qint64 sentBytes = 0;
    int answeredWhileFlooding = 0;
    bool dropped = false;
    while (!dropped && sentBytes < kFloodLimitBytes) {
        // The kernel may stop inside a frame. The offset into the repeating block resumes there:
        // after 4100 bytes the next send starts at byte 4, in the middle of a request, and the
        // server still sees whole frames.
        const qint64 at = sentBytes % requests.size();
        const qint64 sent = flooder.sendSome(requests.constData() + at, requests.size() - at);
        dropped = (sent < 0);
        if (sent > 0) {
            sentBytes += sent;
            continue;
        }
        // The kernel holds all it will; the server runs and must still
        // answer somebody else.
        QVERIFY(answered(other));
        // Counts just the rounds in which the flooder was still connected, so the check after the
        // loop proves that its backlog did not hold up the other client.
        if (!flooder.hungUp())
            ++answeredWhileFlooding;
    }
    QVERIFY(dropped);
    QVERIFY(answeredWhileFlooding > 0);
    // The drop must not come early. At 23 bytes a reply, passing the bound of 1048576 takes at
    // least 45591 whole requests, about 365 kB sent.
    const qint64 repliesOwed = sentBytes / kMessageHeadSize * stateResponse().size();
    QVERIFY2(repliesOwed > kReplyQueueBound, qPrintable(QString::number(repliesOwed)));
    QVERIFY(answered(other));
}

void TestIpcServer::slowReaderGetsEveryReply()
{
    // Replies of twice the bound in all, but never more than a third of it
    // asked for and not yet read.
    const int replySize = stateResponse().size();
    // With 23-byte replies, total is 91180 and window is 15196, or 349508 bytes outstanding at
    // most.
    const int total = int(2 * kReplyQueueBound / replySize);
    const int window = int(kReplyQueueBound / 3 / replySize);
    RawClient reader;
    QVERIFY(reader.connectTo(getIPCSocketName(true)));

    QByteArray unsent;
    int asked = 0;
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    while (received.size() < total * replySize && clock.elapsed() < 60000) {
        // asked grows when a batch is queued, before it is sent, so owed errs on the high side and
        // the window is kept.
        const int owed = asked - received.size() / replySize;
        if (unsent.isEmpty() && asked < total && owed < window) {
            // The batch is cut to the room left in the window and to the requests still missing,
            // so neither limit is passed.
            const int batch = qMin(qMin(1024, total - asked), window - owed);
            unsent = frame(GetState).repeated(batch);
            asked += batch;
        }
        const qint64 sent = reader.sendSome(unsent.constData(), unsent.size());
        QVERIFY(sent >= 0);
        unsent.remove(0, int(sent));
        // At most 4096 bytes are taken per turn, which lets replies pile up in the server while
        // the reader still makes progress.
        received += reader.readSome(4096);
        QCoreApplication::processEvents();
    }
    // Twice the bound has passed through by now, so the server must measure what is waiting and
    // not what it has sent in total.
    QVERIFY(!reader.hungUp());
    QCOMPARE(received.size(), total * replySize);
    QVERIFY(received == stateResponse().repeated(total));
}

void TestIpcServer::framesFromAnySplit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<QStringList>("events");

    const QByteArray addThenRemove = frame(AddShare, "music:/srv/music") + frame(RemoveShare, "old");
    // One AddShare frame gives two signals, addShare and then showShare, with the same text.
    const QStringList addRemoveEvents{"addShare music:/srv/music", "showShare music:/srv/music",
                                      "removeShare old"};
    QTest::newRow("two frames in one write") << addThenRemove << addThenRemove.size() << addRemoveEvents;
    QTest::newRow("one byte at a time") << addThenRemove << 1 << addRemoveEvents;
    // The frames have 24 and 11 bytes, so pieces of three cut heads and payloads alike, and the
    // last piece holds two bytes.
    QTest::newRow("three bytes at a time") << addThenRemove << 3 << addRemoveEvents;
    // The text stops at "abc", yet all seven payload bytes must be consumed, or the next head
    // would be read from "def".
    QTest::newRow("text ends at a zero byte")
        << frame(ParseUrl, QByteArray("abc\0def", 7)) + frame(ShowStorage) << 5
        << QStringList{"parseUrl abc", "showStorage"};
    // These types give no signal, but their payloads of 0, 1 and 2 bytes must be skipped for the
    // last frame to be found.
    QTest::newRow("ignored types are consumed")
        << frame(1) + frame(10, "x") + frame(-1, "yz") + frame(LinkStorage) << 4
        << QStringList{"linkStorage"};
    // A piece size of 64 exceeds both frames together, so they go out in one write. Quit alone
    // accounts for the last two signals.
    QTest::newRow("quit disconnects first")
        << frame(ConnectClient) + frame(Quit) << 64
        << QStringList{"connectClient", "disconnectClient", "quit"};
}

void TestIpcServer::framesFromAnySplit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, pieceSize);
    QFETCH(QStringList, events);

    Recorder recorder(m_server.get());
    QLocalSocket client;
    QVERIFY(connectClient(client));
    for (int at = 0; at < bytes.size(); at += pieceSize) {
        client.write(bytes.mid(at, pieceSize));
        QVERIFY(client.waitForBytesWritten(kReplyWaitMs));
        // Let the server see each piece on its own.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        // Until the last piece is sent the last frame is incomplete, so its event must not have
        // come yet.
        if (at + pieceSize < bytes.size())
            QVERIFY(recorder.events.size() < events.size());
    }
    // Answered after every frame before it, with nothing else sent back.
    QVERIFY(answered(client));
    QCOMPARE(recorder.events, events);
    QCOMPARE(client.bytesAvailable(), 0);
}

void TestIpcServer::badLengthAbortsOnlyThatClient_data()
{
    QTest::addColumn<QByteArray>("head");
    // A length of -8 cancels the 8-byte head: a plain sum would give a frame of 0 bytes, which
    // looks complete and never moves on.
    QTest::newRow("negative") << QByteArray::fromHex("00000002fffffff8");
    // 00010001 is 65537, one byte above the limit of 65536.
    QTest::newRow("above 64 KiB") << QByteArray::fromHex("0000000200010001");
    QTest::newRow("2 GiB") << QByteArray::fromHex("000000027fffffff");
}

void TestIpcServer::badLengthAbortsOnlyThatClient()
{
    QFETCH(QByteArray, head);
    Recorder recorder(m_server.get());
    QLocalSocket bad;
    QLocalSocket good;
    QVERIFY(connectClient(bad));
    QVERIFY(connectClient(good));

    // A valid command follows the bad head. It must be thrown away with the connection and not be
    // taken as the next frame.
    bad.write(head + frame(AddShare, "/never"));
    QTRY_COMPARE_WITH_TIMEOUT(bad.state(), QLocalSocket::UnconnectedState, kReplyWaitMs);

    good.write(frame(RemoveShare, "still served"));
    // The whole list is compared, so an addShare from the aborted client would show here.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, QStringList{"removeShare still served"}, kReplyWaitMs);
}

void TestIpcServer::staleSocketFileIsReplaced()
{
    // The running server goes first, so that the plain file made next is what the new server finds
    // under its name.
    m_server.reset();
    QFile stale(getIPCSocketName(true));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    m_server.reset(new IPCServer(true));
    QLocalSocket client;
    QVERIFY(connectClient(client));
}

void TestIpcServer::rootSocketIsWorldReachable()
{
    struct stat info = {};
    QCOMPARE(stat(getIPCSocketName(true).toLocal8Bit().constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // On Linux, connecting to a Unix socket needs write permission on its file, so other users
    // reach the service only with these bits set.
    QCOMPARE(info.st_mode & 0777, mode_t(0777));
}

void TestIpcServer::otherUsersMayOnlyAskTheState()
{
    Recorder recorder(m_server.get());
    // The state request comes last. Requests are handled in order, so its reply tells the child
    // that the five commands before it were dealt with.
    const QByteArray commands = frame(AddShare, "/srv/x") + frame(RemoveShare, "x") + frame(ConnectClient)
                                + frame(DisconnectClient) + frame(Quit) + frame(GetState);
    // Every command but the state request is refused and logged.
    for (int i = 0; i < 5; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Control request .* refused for user \"65534\""));
    const pid_t child = sendAsOtherUser(getIPCSocketName(true), commands, stateResponse().size());
    QVERIFY(child > 0);
    QCOMPARE(waitForChild(child), 0);
    QCOMPARE(recorder.events, QStringList());
}

void TestIpcServer::clientRefusesUntrustedService()
{
    // Another user's listener where the service's socket should be.
    m_server.reset();
    const QByteArray path = getIPCSocketName(true).toLocal8Bit();
    // The pipe tells the parent when the child's socket is listening; connecting sooner could find
    // no socket.
    int ready[2];
    QVERIFY(pipe(ready) == 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(ready[0]);
        sockaddr_un address;
        const int fd = otherUsersSocket(path, &address);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0)
            _exit(11);
        chmod(path.constData(), 0777);
        if (write(ready[1], "r", 1) != 1)
            _exit(12);
        // The child holds the accepted connection open and reads until the client goes away, so
        // the peer's identity can be asked for in the meantime.
        const int peer = accept(fd, nullptr, nullptr);
        char byte;
        while (read(peer, &byte, 1) > 0) {
        }
        _exit(0);
    }
    // With its own write end closed, the parent reads an end of file and fails the check if the
    // child dies before it is ready.
    close(ready[1]);
    char byte = 0;
    QCOMPARE(read(ready[0], &byte, 1), ssize_t(1));
    close(ready[0]);

    IPCClient planted;
    planted.connectToServer(getIPCSocketName(true), QIODevice::ReadWrite);
    // The connection itself must succeed, so that the refusal below comes from the check of the
    // peer and not from a missing one.
    QVERIFY(planted.waitForConnected(kReplyWaitMs));
    QVERIFY(!planted.serviceTrusted());
    planted.abort();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A killed process leaves its socket file behind, and this one belongs to the other user.
    QFile::remove(getIPCSocketName(true));

    m_server.reset(new IPCServer(true));
    // The counterpart: the same name, now served by this process, is accepted.
    IPCClient own;
    own.connectToServer(getIPCSocketName(true), QIODevice::ReadWrite);
    QVERIFY(own.waitForConnected(kReplyWaitMs));
    QVERIFY(own.serviceTrusted());
}

void TestIpcServer::commandsReachTheNodeInOrder()
{
    QTemporaryDir dir;
    VantrelNode node(dir.filePath("vantrel.conf"));
    // The node's members are signals too, so the server's signal is passed straight on to them.
    connect(m_server.get(), &IPCServer::disconnectClient, &node, &VantrelNode::disconnectCloud);
    connect(m_server.get(), &IPCServer::connectClient, &node, &VantrelNode::connectCloud);

    // The controller's slots are reached queued, each on a later turn.
    QStringList reached;
    bool inDelivery = false;
    QObject controller;
    connect(&node, &VantrelNode::disconnectCloud, &controller, [&] { reached << "signOut"; }, Qt::QueuedConnection);
    connect(&node, &VantrelNode::connectCloud, &controller, [&] { reached << "signIn"; }, Qt::QueuedConnection);
    // A direct connection, run while the second frame is being handled. An empty list at that
    // point shows that the queued call for the first frame is still waiting, so both frames were
    // handled in one turn and the order rests on the queue.
    connect(m_server.get(), &IPCServer::connectClient, &controller, [&] { inDelivery = reached.isEmpty(); });

    IPCClient client;
    client.connectToServer(getIPCSocketName(true), QIODevice::ReadWrite);
    QVERIFY(client.waitForConnected(kReplyWaitMs));
    // Both frames go in one write; sent apart, the first queued call could run before the second
    // frame arrives.
    client.write(frame(DisconnectClient) + frame(ConnectClient));
    QTRY_COMPARE_WITH_TIMEOUT(reached, (QStringList{"signOut", "signIn"}), kReplyWaitMs);
    QVERIFY(inDelivery);
}


// The cloud link's state goes to every client as it changes, and a later
// GetState answers it.
void TestIpcServer::linkStateReachesEveryClient()
{
    QLocalSocket first;
    QLocalSocket second;
    QVERIFY(connectClient(first));
    QVERIFY(connectClient(second));
    // The round trip also runs the event loop, which gives the server its turn to accept the
    // waiting connections before a state is published.
    QVERIFY(answered(first));
    const QByteArray connecting = stateResponse(2, "Connecting");
    const QByteArray connected = stateResponse(5, "Connected");
    // Both states are published without the event loop running between them, and each client must
    // still get both in this order.
    m_server->publishState(2, QStringLiteral("Connecting"));
    m_server->publishState(5, QStringLiteral("Connected"));
    QCOMPARE(readReply(first, connecting.size() + connected.size()), connecting + connected);
    QCOMPARE(readReply(second, connecting.size() + connected.size()), connecting + connected);
    // answered() cannot be used here, as it expects the initial state.
    QCOMPARE(second.write(frame(GetState)), qint64(kMessageHeadSize));
    QCOMPARE(readReply(second, connected.size()), connected);
}
QTEST_GUILESS_MAIN(TestIpcServer)
#include "tst_ipcserver.moc"
