// Uploads by PUT through the handler and the HTTP engine: replies with and
// without "jsonResponse", the sync clients' name suffix, 100-continue,
// several MiB in steps, and that an upload which fails, stalls or is cut
// off never replaces its target.
#include "handlertestsupport.h"

#include <QDirIterator>

namespace {

const QByteArray kOld = "the old content\n";
// The same 201 is expected whether the target is new or replaced.
const QByteArray kCreated = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n"
                            "Server: Vantrel Server Node (2.0)\r\nConnection: close\r\nDate: *\r\n\r\n";
const QByteArray kJsonSuccess = "{\"result\":{\"success\":true}}\n";

// The length is passed apart from any body, so a test can announce more than it sends. Lines in
// extra must end in "\r\n", because the closing blank line is appended right after them.
QByteArray putHead(const QByteArray &target, qint64 length, const QByteArray &extra = QByteArray())
{
    return "PUT " + target + " HTTP/1.1\r\nHost: box\r\nContent-Length: " + QByteArray::number(length) + "\r\n" + extra
           + "\r\n";
}

// Bytes this process holds open for writing in the folder, other than the
// named files: the replacement an upload is being written to.
qint64 pendingBytesIn(const QString &folder)
{
    qint64 bytes = 0;
    QDirIterator fds(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (fds.hasNext()) {
        const QString fd = fds.next();
        const QString target = QFileInfo(fd).symLinkTarget();
        // Takes only files directly in the folder: for /s, "/s/x" counts and "/s/sub/x" doesn't.
        // The added slash keeps a sibling such as /s2 out, and sockets and pipes fail the prefix
        // test too.
        if (target.startsWith(folder + '/') && !target.mid(folder.size() + 1).contains('/'))
            bytes += QFileInfo(fd).size();
    }
    return bytes;
}

} // namespace

// Each row gets a fresh share holding old.txt and a server on it. The tests look at three things:
// the reply, the target's content, and the bytes still held open in the share, which tell whether
// an unfinished replacement exists or has been dropped.
class TestHttpPut : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void uploads_data();
    void uploads();
    void refused_data();
    void refused();
    void expectContinueBeforeBody();
    void writtenInStepsAsItArrives();
    void cutOffHalfWay();
    void stalled_data();
    void stalled();
    void failedSaveIsNoSuccess_data();
    void failedSaveIsNoSuccess();

private:
    void serve(int opTimeout = HttpHandler::kOpTimeout);
    QString share(const QString &relative) const { return m_tree->shareFolder() + '/' + relative; }
    // Sends the head and the first part of a body, keeping the connection.
    bool begin(QTcpSocket &socket, const QByteArray &target, const QByteArray &body, int sent,
               const QByteArray &extra = QByteArray());
    // Waits until the handler of a cut-off connection has gone.
    bool handlerGone(const ThreadLogCapture &log);

    // Declared before the server so that it is destroyed after it, the same order as in cleanup().
    std::unique_ptr<HandlerTree> m_tree;
    std::unique_ptr<TestServer> m_server;
    // The handlers of m_server that are gone.
    HandlerSetup m_setup;
};

void TestHttpPut::init()
{
    m_tree = std::make_unique<HandlerTree>();
    // share() reads the path from the tree, so the tree has to exist by now.
    writeFile(share("old.txt"), kOld);
    serve();
}

void TestHttpPut::cleanup()
{
    // The server goes first because it works on the tree through a raw pointer.
    m_server.reset();
    m_tree.reset();
}

// Can be called again within a test to swap in a server with another timeout. The setup is reset
// each time, so the count of gone handlers starts from zero and belongs to the new server alone.
void TestHttpPut::serve(int opTimeout)
{
    m_setup = HandlerSetup();
    m_setup.opTimeout = opTimeout;
    m_setup.handlersGone = std::make_shared<std::atomic<int>>(0);
    m_server = handlerServer(m_tree.get(), m_setup);
    QVERIFY(m_server->isListening());
}

bool TestHttpPut::begin(QTcpSocket &socket, const QByteArray &target, const QByteArray &body, int sent,
                        const QByteArray &extra)
{
    if (!connectTo(socket, m_server->port()))
        return false;
    // The head announces the full body but just the first part follows, which leaves the handler
    // waiting for the rest. The caller owns the socket, so the connection lasts beyond this call.
    socket.write(putHead(target, body.size(), m_tree->cookie() + extra) + body.left(sent));
    // True means that writing has got under way, not that all of it is out; the event loop sends
    // the remainder while the tests wait. The wait returns false when nothing is left to write,
    // hence the second check.
    return socket.waitForBytesWritten(60000) || socket.bytesToWrite() == 0;
}

bool TestHttpPut::handlerGone(const ThreadLogCapture &log)
{
    // Goes by the handler's log message, so the capture must be in place before the connection is
    // cut.
    return QTest::qWaitFor([&log] { return log.contains("Upload cut off"); }, 60000);
}

void TestHttpPut::uploads_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("plain PUT") << QByteArray("/files/new.txt") << QByteArray("0123456789") << QByteArray()
                               << QString("new.txt") << kCreated;
    // Content-Length 28 is the JSON success text of 27 characters plus its line feed.
    QTest::newRow("JSON reply replaces") << QByteArray("/files/old.txt?jsonResponse=true") << QByteArray("0123456789")
                                         << QByteArray() << QString("old.txt")
                                         << "HTTP/1.1 200 OK\r\nContent-Type: text/json; charset=\"utf-8\"\r\n"
                                            "Content-Length: 28\r\nAccess-Control-Allow-Origin: *\r\n"
                                            "Server: Vantrel Server Node (2.0)\r\nConnection: close\r\nDate: *\r\n\r\n"
                                            + kJsonSuccess;
    // The name is cut at the mark: "x.docx.ocTransfer42.part" is stored as "x.docx".
    QTest::newRow("sync client suffix") << QByteArray("/files/x.docx.ocTransfer42.part") << QByteArray("docx")
                                        << QByteArray() << QString("x.docx") << kCreated;
    // Here the mark opens the name, and cutting it off would leave nothing, so the name is kept as
    // it is.
    QTest::newRow("name starting with the mark") << QByteArray("/files/ocTransfer1") << QByteArray("mark")
                                                 << QByteArray() << QString("ocTransfer1") << kCreated;
    QTest::newRow("encoded name") << QByteArray("/files/sub/caf%C3%A9%20au%20lait.txt") << QByteArray("coffee")
                                  << QByteArray() << QString("sub/café au lait.txt") << kCreated;
    // A length of zero is a valid upload that empties old.txt, unlike a missing length, which is
    // refused with 411.
    QTest::newRow("empty body") << QByteArray("/files/old.txt") << QByteArray() << QByteArray() << QString("old.txt")
                                << kCreated;
    // 5 MiB and 3 bytes, 5242883 in all, so that the last piece is an uneven remainder.
    QTest::newRow("several MiB") << QByteArray("/files/big.bin") << patternBytes(5 * 1024 * 1024 + 3) << QByteArray()
                                 << QString("big.bin") << kCreated;
    // The body is sent together with the head, yet the interim answer is still expected ahead of
    // the final one.
    QTest::newRow("100-continue with the body there")
        << QByteArray("/files/old.txt") << QByteArray("fresh") << QByteArray("Expect: 100-continue\r\n")
        << QString("old.txt") << "HTTP/1.1 100 Continue\r\n\r\n" + kCreated;
}

void TestHttpPut::uploads()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, extra);
    QFETCH(QString, written);
    QFETCH(QByteArray, reply);

    bool closed = false;
    QByteArray bytes;
    // Recognises a JSON reply by a brace straight after the blank line. kCreated ends at that
    // blank line, so the plain and 100-continue rows take the other branch, which also checks that
    // the server closed the connection.
    if (reply.contains("Connection: close\r\nDate: *\r\n\r\n{")) {
        // A JSON reply leaves the connection to the client.
        bytes = request(m_server->port(), putHead(target, body.size(), m_tree->cookie() + extra) + body);
    } else {
        bytes = exchange(m_server->port(), putHead(target, body.size(), m_tree->cookie() + extra) + body, &closed);
        QVERIFY(closed);
    }
    bool ok = false;
    QCOMPARE(maskDates(bytes, &ok), reply);
    QVERIFY(ok);
    QCOMPARE(readFile(share(written)), body);
    // Looks for leftovers, hidden ones included. It searches for "ocTransfer4" and not the bare
    // mark, because one row rightly leaves a file named ocTransfer1.
    const QStringList names = QDir(m_tree->shareFolder()).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(!names.join(' ').contains(".part") && !names.join(' ').contains("ocTransfer4"), qPrintable(names.join(' ')));
}

void TestHttpPut::refused_data()
{
    QTest::addColumn<QByteArray>("requestText");
    QTest::addColumn<QByteArray>("message");
    // A path relative to the tree's folder, not to the share, so that rows can watch files outside
    // the share.
    QTest::addColumn<QString>("untouched");
    QTest::addColumn<int>("status");

    // Two messages follow this prefix. "Can't create" is for targets that name no file inside the
    // share, and "Can't open" for those inside it that can't be written, such as a folder.
    const QByteArray boo = "500 Server made a boo-boo :(\r\n";
    // The chunked body is complete, but without a Content-Length the upload is still refused.
    QTest::newRow("no length") << QByteArray("PUT /files/new.txt HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n"
                                             "\r\n3\r\nabc\r\n0\r\n\r\n")
                               << QByteArray("411 Length Required\r\nNo content-length header\n")
                               << QString("files/new.txt") << 411;
    QTest::newRow("no name") << putHead("/", 1) + "x" << boo + "Can't create /\n" << QString() << 500;
    QTest::newRow("the share itself") << putHead("/files", 1) + "x" << boo + "Can't create /files\n"
                                      << QString("files/old.txt") << 500;
    QTest::newRow("a web page") << putHead("/router.html", 1) + "x" << boo + "Can't create /router.html\n"
                                << QString("docs/router.html") << 500;
    QTest::newRow("a folder") << putHead("/files/sub", 1) + "x" << boo + "Can't open /files/sub for write\n"
                              << QString("files/sub/inner.txt") << 500;
    QTest::newRow("a missing folder") << putHead("/files/none/x.txt", 1) + "x"
                                      << boo + "Can't open /files/none/x.txt for write\n" << QString("files/none") << 500;
    // The dots are percent-encoded, so they become ".." only after decoding, as the message shows.
    // A check on the raw target would not see them.
    QTest::newRow("climbing") << putHead("/files/%2E%2E/secret.txt", 1) + "x"
                              << boo + "Can't create /files/../secret.txt\n" << QString("secret.txt") << 500;
    // Nothing in the name looks like climbing; that it leaves the share shows only when the link
    // made in refused() is followed.
    QTest::newRow("through a link out") << putHead("/files/out/secret.txt", 1) + "x"
                                        << boo + "Can't create /files/out/secret.txt\n" << QString("outside/secret.txt") << 500;
}

void TestHttpPut::refused()
{
    QFETCH(QByteArray, requestText);
    QFETCH(QByteArray, message);
    QFETCH(QString, untouched);
    QFETCH(int, status);
    writeFile(m_tree->dir.path() + "/outside/secret.txt", kOld);
    QVERIFY(QFile::link(m_tree->dir.path() + "/outside", share("out")));
    const QString path = m_tree->dir.path() + '/' + untouched;
    // The state beforehand is recorded instead of assumed, so one test serves targets that exist,
    // are folders or are missing. Content is compared only for regular files that are not empty.
    const bool existed = QFileInfo::exists(path);
    const QByteArray before = existed && QFileInfo(path).isFile() ? readFile(path) : QByteArray();

    // Puts the cookie right after the request line. In "PUT / HTTP/1.1" the line end is at 14, so
    // it goes in at 16. Doing it here also covers the row that isn't built by putHead().
    requestText.insert(requestText.indexOf("\r\n") + 2, m_tree->cookie());
    const Reply reply = splitReply(exchange(m_server->port(), requestText));
    QCOMPARE(reply.parsed.status(), status);
    QCOMPARE(reply.body, message);
    QCOMPARE(QFileInfo::exists(path), existed);
    if (!before.isEmpty())
        QCOMPARE(readFile(path), before);
}

void TestHttpPut::expectContinueBeforeBody()
{
    QTcpSocket socket;
    QVERIFY(connectTo(socket, m_server->port()));
    socket.write(putHead("/files/old.txt?jsonResponse=true", 5, m_tree->cookie() + "Expect: 100-continue\r\n"));
    // The interim reply is exactly 25 bytes. No body has been sent yet, so its arrival proves that
    // the handler doesn't wait for the body first.
    const QByteArray interim = readAtLeast(socket, 25);
    QCOMPARE(interim, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    socket.write("fresh");
    const Reply reply = splitReply(readResponse(socket));
    QCOMPARE(reply.body, kJsonSuccess);
    QCOMPARE(readFile(share("old.txt")), QByteArray("fresh"));
}

void TestHttpPut::writtenInStepsAsItArrives()
{
    const QByteArray body = patternBytes(5 * 1024 * 1024);
    QTcpSocket socket;
    // Sends 3 of 5 MiB and stops, which holds the upload in the middle for the checks below.
    QVERIFY(begin(socket, "/files/old.txt", body, 3 * 1024 * 1024));
    // One step of at least the chunk size is on disk, beside the target,
    // while the rest of the body is still to come; the target is as it was.
    QTRY_VERIFY_WITH_TIMEOUT(pendingBytesIn(m_tree->shareFolder()) >= qint64(kChunkSize), 20000);
    QVERIFY(pendingBytesIn(m_tree->shareFolder()) < 3 * 1024 * 1024);
    QCOMPARE(readFile(share("old.txt")), kOld);

    // The last 2 MiB complete the announced length, and only then may the target change. No
    // pending bytes afterwards means the replacement is no longer open.
    socket.write(body.mid(3 * 1024 * 1024));
    const Reply reply = splitReply(readToClose(socket));
    QCOMPARE(reply.parsed.status(), 201);
    QCOMPARE(readFile(share("old.txt")), body);
    QCOMPARE(pendingBytesIn(m_tree->shareFolder()), qint64(0));
}

void TestHttpPut::cutOffHalfWay()
{
    const ThreadLogCapture log;
    const QByteArray body = patternBytes(5 * 1024 * 1024);
    {
        QTcpSocket socket;
        // Half of 5242880 plus 4096 is 2625536 bytes, so the cut falls well inside the body.
        QVERIFY(begin(socket, "/files/old.txt", body, int(body.size() / 2) + 4096));
        // Waits until a replacement really exists; otherwise finding none at the end would prove
        // nothing.
        QTRY_VERIFY_WITH_TIMEOUT(pendingBytesIn(m_tree->shareFolder()) > 0, 20000);
        // abort() drops the connection at once instead of sending what is still buffered.
        socket.abort();
    }
    QVERIFY(handlerGone(log));
    QCOMPARE(readFile(share("old.txt")), kOld);
    QCOMPARE(pendingBytesIn(m_tree->shareFolder()), qint64(0));
    // The exact list of files shows that no partial upload was left under any name, hidden or not.
    QCOMPARE(QDir(m_tree->shareFolder()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"a b.txt", "data.bin", "empty.bin", "old.txt"}));
}

void TestHttpPut::stalled_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("plain") << QByteArray("/files/old.txt") << 500
                           << QByteArray("500 Server made a boo-boo :(\r\nRequest timeout\n");
    // The JSON form reports a timeout with status 200, so a client has to read "success" in the
    // body.
    QTest::newRow("JSON") << QByteArray("/files/old.txt?jsonResponse=true") << 200
                          << QByteArray("{\"error\":{\"message\":\"Request timeout\"},\"result\":{\"success\":false}}\n");
}

void TestHttpPut::stalled()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // Replaces the server from init() with one that times out soon. It must come before begin(),
    // which takes the port from the current server.
    serve(300);
    const QByteArray upload = patternBytes(1000);
    QTcpSocket socket;
    QVERIFY(begin(socket, target, upload, 500));
    // Reads one response and not up to the close, because the socket is used again for the late
    // half of the body.
    const Reply reply = splitReply(readResponse(socket));
    QCOMPARE(reply.parsed.status(), status);
    QCOMPARE(reply.body, body);
    // The rest of the body after the answer changes nothing.
    socket.write(upload.mid(500));
    QVERIFY(socket.waitForBytesWritten(60000) || socket.bytesToWrite() == 0);
    socket.disconnectFromHost();
    // Waits for the handler to end before looking at the folder, so that a late write could not
    // slip in after the checks.
    QVERIFY(handlersEnded(m_setup));
    QCOMPARE(readFile(share("old.txt")), kOld);
    QCOMPARE(pendingBytesIn(m_tree->shareFolder()), qint64(0));
}

void TestHttpPut::failedSaveIsNoSuccess_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("plain") << QByteArray() << 500 << QByteArray("500 Server made a boo-boo :(\r\nCan't save new.txt\n");
    QTest::newRow("JSON") << QByteArray("?jsonResponse=true") << 200
                          << QByteArray("{\"error\":{\"message\":\"Can't save new.txt\"},\"result\":{\"success\":false}}\n");
}

void TestHttpPut::failedSaveIsNoSuccess()
{
    QFETCH(QByteArray, query);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    const QByteArray body = patternBytes(3 * 1024 * 1024);
    QTcpSocket socket;
    // Sends 2097252 of 3145728 bytes. The rest is held back until the folder is gone.
    QVERIFY(begin(socket, "/files/sub/new.txt" + query, body, 2 * 1024 * 1024 + 100));
    // pendingBytesIn() doesn't look into subfolders, so the upload's own folder is passed.
    QTRY_VERIFY_WITH_TIMEOUT(pendingBytesIn(m_tree->shareFolder() + "/sub") > 0, 20000);
    // The folder goes while the upload runs: the new file has nowhere to go.
    QVERIFY(QDir(share("sub")).removeRecursively());
    socket.write(body.mid(2 * 1024 * 1024 + 100));
    const Reply answer = splitReply(readResponse(socket));
    QCOMPARE(answer.parsed.status(), status);
    QCOMPARE(answer.body, reply);
    // The failed save must not bring the removed folder back.
    QVERIFY(!QFileInfo::exists(share("sub")));
}

QTEST_GUILESS_MAIN(TestHttpPut)
#include "tst_httpput.moc"
