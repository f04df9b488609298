/*
 * Sends GET and HEAD requests over loopback to a server built on a temporary HandlerTree and
 * checks what comes back, from page routes, conditions and ranges to pacing and time-outs. Simple
 * tests go through get(), which starts a server, sends one request with the session's cookie and
 * returns the split reply. Two calls in one test therefore share nothing but the tree in m_tree.
 * Tests about transfers hold the server and the socket themselves, because they set buffer sizes,
 * step sizes and time-outs and decide when the client reads.
 */
#include "handlertestsupport.h"

#include "httpdate.h"

#include <QElapsedTimer>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>

namespace {

// Whole bodies of the refusals, line feed included; refusedAndMissing also derives the
// Content-Length from them.
const QByteArray kForbidden = "403 Forbidden\n";
const QByteArray kNotFound = "404 Not found\n";
const QByteArray kOctets = "application/octet-stream";

// The body of a reply: dechunked when chunked, else as it came.
QByteArray payloadOf(const Reply &reply)
{
    // Lets a test compare content without fixing how the body was framed.
    if (reply.parsed.header("Transfer-Encoding") != "chunked")
        return reply.body;
    const Chunks chunks = dechunk(reply.body);
    // A body with broken framing becomes a text that matches no expected content, so the
    // comparison fails and shows why.
    return chunks.ok ? chunks.payload : QByteArray("<broken chunks>");
}

QByteArray statusOf(const Reply &reply)
{
    // "HTTP/1.1 " takes nine characters, so the code is the three from index 9. An empty head, as
    // get() returns when no server listens, gives an empty status.
    return reply.head.mid(9, 3);
}

// Keeps order and repeats, so a comparison with a list also notices an added, doubled or moved
// header.
QList<QByteArray> headerNames(const Reply &reply)
{
    QList<QByteArray> names;
    for (const auto &header : reply.parsed.headers)
        names.append(header.first);
    return names;
}

// What a reader that takes a little at a time received, and the longest
// it went without reading.
struct PacedRead
{
    QByteArray received;
    // In milliseconds, as is took. keptPace() holds it against the server's time-out.
    qint64 worstGap = 0;
    qint64 took = 0;

    // Goes into the failure messages, where it tells a transfer cut short from one that was merely
    // slow.
    QByteArray describe() const
    {
        return QByteArray::number(received.size()) + " bytes in " + QByteArray::number(took)
               + " ms, longest without reading " + QByteArray::number(worstGap) + " ms";
    }
};

// Takes at most `piece` bytes every `pause` ms for `slowPieces` pieces, then
// all as it comes, until the reply is whole or the server closes.
PacedRead readPaced(QTcpSocket &socket, int piece, int pause, int slowPieces)
{
    PacedRead read;
    // Restarted once per round, right after the wait, so a gap covers the wait together with all
    // the work of the round before.
    QElapsedTimer sinceRead;
    sinceRead.start();
    QElapsedTimer overall;
    overall.start();
    // Two minutes are the limit for a transfer that neither completes nor closes. The caller then
    // sees a short reply.
    for (int taken = 0; overall.elapsed() < 120000; ++taken) {
        // A negative slowPieces means the slow pace is kept to the end.
        const bool slow = slowPieces < 0 || taken < slowPieces;
        // qWait() runs the event loop, without which the socket would take in nothing; a plain
        // sleep would not do.
        QTest::qWait(slow ? pause : 1);
        read.worstGap = std::max(read.worstGap, sinceRead.restart());
        // Zero lifts the limit on the socket's buffer, so the rest comes in as fast as it is sent.
        if (!slow)
            socket.setReadBufferSize(0);
        read.received += slow ? socket.read(piece) : socket.readAll();
        // A negative result means the end is not known yet. Otherwise it is the position where the
        // reply ends, which may lie beyond what has arrived, hence the second comparison.
        if (responseEnd(read.received, false) >= 0 && responseEnd(read.received, false) <= read.received.size())
            break;
        // A closed connection alone is not the end: bytes may still wait in the socket's buffer
        // and are read first.
        if (socket.state() == QAbstractSocket::UnconnectedState && socket.bytesAvailable() == 0)
            break;
    }
    read.received += socket.readAll();
    read.took = overall.elapsed();
    return read;
}

// A reader held up by a busy machine for as long as the server's time-out
// has stalled, and the server may rightly end it: such an attempt proves
// nothing either way, and is made again.
constexpr int kPacedAttempts = 5;

bool keptPace(const PacedRead &read, int opTimeout)
{
    // Half the time-out leaves a margin between the gap seen here and the one the server measures.
    // With a time-out of 2000 ms a gap of 999 ms passes and one of 1000 ms means another attempt.
    if (read.worstGap < opTimeout / 2)
        return true;
    qInfo() << "The reader was held up for" << read.worstGap << "ms; trying again";
    return false;
}

} // namespace

// The slots run in the order they are declared, but none relies on another: init() and cleanup()
// surround each run of a slot, and every row of a table is a run.
class TestHttpGet : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pageRoutes_data();
    void pageRoutes();
    void missingIndexPage();
    void refusedAndMissing_data();
    void refusedAndMissing();
    void unreadableFile();
    void fileThatDoesNotOpen();
    void folderPage();
    void missingIcon_data();
    void missingIcon();
    void crawler_data();
    void crawler();
    void conditional_data();
    void conditional();
    void tagFollowsTheFile_data();
    void tagFollowsTheFile();
    void head_data();
    void head();
    void wholeFileReply();
    void ranges_data();
    void ranges();
    void rangesOfAFilledPage();
    void curlAgrees_data();
    void curlAgrees();
    void queryHeaders_data();
    void queryHeaders();
    void shareContentCannotRun_data();
    void shareContentCannotRun();
    void sharePagesGoOutAsStored_data();
    void sharePagesGoOutAsStored();
    void bodyIsFramedByItsLength_data();
    void bodyIsFramedByItsLength();
    void severalRangesAreFramedByTheirLength();
    void plainFileBypassesMemory();
    void flowControlKeepsThreeSteps();
    void shrinkingFileEndsTheConnection();
    void slowReaderIsNotCutOff();
    void steadySlowReaderRunsToTheEnd();
    void stalledTransferIsClosed();
    void finishedBodyGetsNothingMore();

private:
    // Extra headers follow the cookie unchanged, so each of them has to bring its own line end.
    Reply get(const QByteArray &target, const QByteArray &headers = QByteArray(), HandlerSetup setup = HandlerSetup(),
              const QByteArray &method = "GET");
    // A download of a 16 MiB file in small steps by a client that takes
    // little at a time, once its first bytes have come.
    std::unique_ptr<TestServer> startBigDownload(QTcpSocket &socket, HandlerSetup setup, int firstBytes,
                                                 QByteArray *received);

    // Servers are given this pointer, so they have to be gone before cleanup() releases the tree.
    // They are, being locals of the tests or of get().
    std::unique_ptr<HandlerTree> m_tree;
};

// A new tree for each row as well, so files written or replaced by one row are not there for the
// next.
void TestHttpGet::init()
{
    m_tree = std::make_unique<HandlerTree>();
}

void TestHttpGet::cleanup()
{
    m_tree.reset();
}

Reply TestHttpGet::get(const QByteArray &target, const QByteArray &headers, HandlerSetup setup,
                       const QByteArray &method)
{
    // Lives for this one call. What a second call finds out about a file must come from the file,
    // not from a server that remembers it.
    const auto server = handlerServer(m_tree.get(), setup);
    // QVERIFY cannot be used here, since it returns without a value. The empty reply fails the
    // caller's check of the status or body instead.
    if (!server->isListening())
        return Reply();
    // The last argument says that no body follows the head; the Content-Length of a HEAD reply
    // would otherwise make the client wait for one.
    return splitReply(request(server->port(), getRequest(target, m_tree->cookie() + headers, method), method == "HEAD"));
}

// The caller must keep the returned server for as long as the transfer is to run. A failed
// connection leaves received untouched, which the callers notice by looking for the status line.
std::unique_ptr<TestServer> TestHttpGet::startBigDownload(QTcpSocket &socket, HandlerSetup setup, int firstBytes,
                                                          QByteArray *received)
{
    writeFile(m_tree->shareFolder() + "/big.bin", patternBytes(16 * 1024 * 1024));
    setup.chunkSize = 65536;
    auto server = handlerServer(m_tree.get(), setup);
    // Set before connecting, so the client takes no more than 16 KiB ahead of the test. Once the
    // socket buffers between the two are full, the server has to wait.
    socket.setReadBufferSize(16 * 1024);
    if (connectTo(socket, server->port())) {
        socket.write(getRequest("/files/big.bin", m_tree->cookie()));
        *received = readAtLeast(socket, firstBytes);
    }
    return server;
}

void TestHttpGet::pageRoutes_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("body");

    // The title and the user's name are filled in for the session of the cookie that get() sends.
    QTest::newRow("index, filled for the session") << QByteArray("/") << QByteArray("200")
                                                   << QByteArray("<title>Vantrel</title><p>alice</p>\n");
    QTest::newRow("register") << QByteArray("/register") << QByteArray("200") << QByteArray("register here\n");
    QTest::newRow("login") << QByteArray("/login") << QByteArray("200") << QByteArray("sign in\n");
    QTest::newRow("key") << QByteArray("/key") << QByteArray("200") << QByteArray("sign in with a key\n");
    QTest::newRow("confirm") << QByteArray("/confirm") << QByteArray("200") << QByteArray("confirmed\n");
    QTest::newRow("profile") << QByteArray("/profile") << QByteArray("200") << QByteArray("profile\n");
    QTest::newRow("jitsimeet") << QByteArray("/jitsimeet") << QByteArray("200") << QByteArray("meeting\n");
    QTest::newRow("reset is the root") << QByteArray("/reset") << QByteArray("403") << kForbidden;
    QTest::newRow("activate without accounts") << QByteArray("/activate?s=abc") << QByteArray("403") << kForbidden;
    // Routes are compared exactly, in case and in length; the row below has a longer path that
    // begins like a known route.
    QTest::newRow("routes keep their case") << QByteArray("/Register") << QByteArray("404") << kNotFound;
    QTest::newRow("a route is not a prefix") << QByteArray("/login/x") << QByteArray("404") << kNotFound;
}

void TestHttpGet::pageRoutes()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, body);
    const Reply reply = get(target);
    QCOMPARE(statusOf(reply), status);
    // The body alone is compared, chunked or not; framing has tests of its own further down.
    QCOMPARE(payloadOf(reply), body);
}

void TestHttpGet::missingIndexPage()
{
    ThreadLogCapture log;
    HandlerSetup setup;
    // The first name does not exist and the second is the folder the icons are served from.
    // Neither can be an index page, so the root is refused and the reason goes to the log.
    setup.indexPages = {QStringLiteral("nothere.html"), QStringLiteral("mimetypes")};
    const Reply reply = get("/", QByteArray(), setup);
    QCOMPARE(statusOf(reply), QByteArray("403"));
    QCOMPARE(reply.body, kForbidden);
    QVERIFY(log.contains(QStringLiteral("Missing index page")));
}

// A folder that exists is refused, since listings are off unless a setup turns them on. What does
// not exist, or lies outside the tree, is not found.
void TestHttpGet::refusedAndMissing_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("share") << QByteArray("/files") << kForbidden;
    QTest::newRow("folder") << QByteArray("/files/sub/") << kForbidden;
    QTest::newRow("missing file") << QByteArray("/files/missing.txt") << kNotFound;
    QTest::newRow("missing share") << QByteArray("/nothing/x") << kNotFound;
    // %2e%2e decodes to "..". The answer is the one for a missing file, so it does not tell
    // whether there is something at that place.
    QTest::newRow("climbing out") << QByteArray("/files/%2e%2e/secret.txt") << kNotFound;
    // Here the slashes are encoded: decoded, the path is sub/../../secret.txt, which climbs one
    // level above the share.
    QTest::newRow("climbing out deeper") << QByteArray("/files/sub/..%2F..%2Fsecret.txt") << kNotFound;
    QTest::newRow("climbing out of the pages") << QByteArray("/%2e%2e/secret.txt") << kNotFound;
}

// The status is covered as well, because the refusals' bodies begin with it.
void TestHttpGet::refusedAndMissing()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    const Reply reply = get(target);
    QCOMPARE(reply.body, body);
    QCOMPARE(reply.parsed.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(reply.parsed.header("Server"), kServerText.toUtf8());
}

void TestHttpGet::unreadableFile()
{
    // Permission bits do not stop root from reading, so the refusal could not be provoked.
    if (::geteuid() == 0)
        QSKIP("root reads every file");
    writeFile(m_tree->shareFolder() + "/locked.txt", "locked");
    // Leaves the owner the right to write but not to read. The file can be seen, so the answer is
    // 403 and not 404.
    QVERIFY(QFile::setPermissions(m_tree->shareFolder() + "/locked.txt", QFileDevice::WriteOwner));
    ThreadLogCapture log;
    const Reply reply = get("/files/locked.txt");
    QCOMPARE(reply.body, kForbidden);
    QVERIFY(log.contains(QStringLiteral("Not readable")));
}

// The link is found in the share but its target is not served, so the request fails at opening the
// file, after it was found.
void TestHttpGet::fileThatDoesNotOpen()
{
    // A link that leads out of its share is shown as a link and refused.
    QVERIFY(QFile::link(m_tree->dir.path() + "/secret.txt", m_tree->shareFolder() + "/away.txt"));
    const Reply reply = get("/files/away.txt");
    QCOMPARE(statusOf(reply), QByteArray("403"));
    QCOMPARE(reply.body, kForbidden);
    // The refusal must not carry headers meant for a file's body: no chunked framing and no tag
    // under which it could be cached.
    QCOMPARE(reply.parsed.headerCount("Transfer-Encoding"), 0);
    QCOMPARE(reply.parsed.headerCount("ETag"), 0);
}

// A file name may contain markup, which has to arrive in the listing as text.
void TestHttpGet::folderPage()
{
    writeFile(m_tree->shareFolder() + "/sub/<i>x&y.txt", "markup in a name");
    HandlerSetup setup;
    // Off by default; without it this request gets the 403 of the "folder" row in
    // refusedAndMissing_data.
    setup.dirListing = true;
    const Reply reply = get("/files/sub/", QByteArray(), setup);
    QCOMPARE(statusOf(reply), QByteArray("200"));
    QCOMPARE(reply.parsed.header("Content-Type"), QByteArray("text/html; charset=\"utf-8\""));
    QVERIFY(!reply.parsed.header("ETag").isEmpty());
    QVERIFY(reply.body.startsWith("INDEX of /files/sub/<pre>"));
    QVERIFY(reply.body.endsWith("</pre>\n"));
    QVERIFY2(reply.body.contains("<a href=\"http://box/files/sub/inner.txt\">inner.txt</a>\r\n"), reply.body.constData());
    // The visible text has <, > and & replaced. The check after it covers the whole page, so the
    // raw name may not stand in the link's address either.
    QVERIFY2(reply.body.contains(">&lt;i&gt;x&amp;y.txt</a>"), reply.body.constData());
    QVERIFY(!reply.body.contains("<i>"));
}

// A missing icon is replaced by the blank icon of the same size. There is none for size 96, so
// that request stays a 404, and outside the icon folder nothing is replaced.
void TestHttpGet::missingIcon_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("present") << QByteArray("/mimetypes/48/image-png.png") << QByteArray("png icon 48");
    QTest::newRow("missing type") << QByteArray("/mimetypes/48/x-foo.png") << QByteArray("blank icon 48");
    QTest::newRow("no blank of that size") << QByteArray("/mimetypes/96/x-foo.png") << kNotFound;
    QTest::newRow("only the icon folder") << QByteArray("/files/x-foo.png") << kNotFound;
}

void TestHttpGet::missingIcon()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QCOMPARE(payloadOf(get(target)), body);
}

void TestHttpGet::crawler_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("agent");
    QTest::addColumn<QSize>("size");

    // The picture is scaled by 0.48, which keeps its shape: 2000 x 1500 becomes 960 x 720. The
    // suffix is matched in either case.
    QTest::newRow("crawler, upper-case suffix") << "photo.JPG" << QByteArray("Nextcloud Server Crawler")
                                                << QSize(960, 720);
    // Another agent gets the picture in its stored size.
    QTest::newRow("browser") << "photo.JPG" << QByteArray("Mozilla/5.0") << QSize(2000, 1500);
    // The crawler rule and the tree name images alike: a picture under a gif
    // name is one, a name whose suffix is only the end of "jpg" is not.
    QTest::newRow("crawler, gif") << "photo.gif" << QByteArray("Nextcloud Server Crawler") << QSize(960, 720);
    QTest::newRow("crawler, piece of a suffix") << "photo.pg" << QByteArray("Nextcloud Server Crawler")
                                                << QSize(2000, 1500);
}

void TestHttpGet::crawler()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, agent);
    QFETCH(QSize, size);
    // The bytes are JPEG whatever the name says, so the rows differ in name and agent alone.
    // QImage recognises the format by content when the reply is decoded.
    writeFile(m_tree->shareFolder() + "/" + name, jpegBytes(2000, 1500));
    const Reply reply = get("/files/" + name.toUtf8(), "User-Agent: " + agent + "\r\n");
    QCOMPARE(statusOf(reply), QByteArray("200"));
    QCOMPARE(QImage::fromData(payloadOf(reply)).size(), size);
}

void TestHttpGet::conditional_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("same tag") << "etag" << QByteArray("304");
    QTest::newRow("other tag") << "other etag" << QByteArray("200");
    QTest::newRow("same date") << "date" << QByteArray("304");
    // A copy one second older than the file is out of date, so the whole file is sent.
    QTest::newRow("one second earlier") << "earlier date" << QByteArray("200");
    // A date that cannot be read counts as no condition at all.
    QTest::newRow("garbage date") << "garbage" << QByteArray("200");
    // When a tag is sent, the date is not considered: by itself the same date would give a 304.
    QTest::newRow("tag decides before date") << "other etag, same date" << QByteArray("200");
}

void TestHttpGet::conditional()
{
    QFETCH(QString, condition);
    QFETCH(QByteArray, status);

    // An unconditional request first, to learn the tag and date this file really has; the
    // conditions are built from them.
    const Reply first = get("/files/data.bin");
    const QByteArray etag = first.parsed.header("ETag");
    const QByteArray date = first.parsed.header("Last-Modified");
    QVERIFY(etag.startsWith('"') && etag.endsWith('"'));
    QVERIFY(date.endsWith(" GMT"));
    // Parsed so that one second can be taken off and the result written back in the same format.
    const QDateTime modified = HttpDate::fromText(QString::fromLatin1(date));
    QVERIFY(modified.isValid());

    QByteArray header;
    if (condition == "etag")
        header = "If-None-Match: " + etag + "\r\n";
    else if (condition == "other etag")
        header = "If-None-Match: \"nope\"\r\n";
    else if (condition == "date")
        header = "If-Modified-Since: " + date + "\r\n";
    else if (condition == "earlier date")
        header = "If-Modified-Since: " + HttpDate::toText(modified.addSecs(-1)).toLatin1() + "\r\n";
    else if (condition == "garbage")
        header = "If-Modified-Since: garbage\r\n";
    else
        header = "If-None-Match: \"nope\"\r\nIf-Modified-Since: " + date + "\r\n";

    const Reply reply = get("/files/data.bin", header);
    QCOMPARE(statusOf(reply), status);
    // The complete list of headers: a 304 repeats the tag and the date but has no Content-Type,
    // Content-Length or body.
    if (status == "304") {
        QCOMPARE(headerNames(reply),
                 (QList<QByteArray>{"ETag", "Last-Modified", "Server", "Connection", "Date"}));
        QCOMPARE(reply.parsed.header("ETag"), etag);
        QCOMPARE(reply.parsed.header("Last-Modified"), date);
        QVERIFY(reply.body.isEmpty());
    } else {
        QCOMPARE(payloadOf(reply), patternBytes(1000));
    }
}

void TestHttpGet::tagFollowsTheFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("newSize"); // of the file after the change
    QTest::addColumn<QByteArray>("status");

    // The control: a file nobody touched must keep its tag, or the other rows would prove nothing.
    QTest::newRow("untouched") << "none" << 1000 << QByteArray("304");
    QTest::newRow("rewritten within the second, same size") << "rewrite" << 1000 << QByteArray("200");
    // 1000 is 0x3e8 and 1256 is 0x4e8: both end in the byte e8, so a tag made from the size's low
    // byte would not change.
    QTest::newRow("rewritten within the second, 256 bytes longer") << "rewrite" << 1256 << QByteArray("200");
    // Time and size agree to the last digit. What is left to tell the two apart is that another
    // file now stands behind the name.
    QTest::newRow("replaced by a file of the same time and size") << "replace" << 1000 << QByteArray("200");
}

// A browser revalidates with the tag it holds: any change of the file
// gives a new one, even where the seconds and the size's low byte agree.
void TestHttpGet::tagFollowsTheFile()
{
    QFETCH(QString, change);
    QFETCH(int, newSize);
    QFETCH(QByteArray, status);
    const QString path = m_tree->shareFolder() + "/rewritten.bin";
    // Sets access and modification time to one fixed second and varies the nanoseconds, so the
    // test does not depend on when it runs or how long it takes.
    const auto setTime = [](const QString &file, long nanoseconds) {
        const timespec times[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0) == 0;
    };
    writeFile(path, patternBytes(1000));
    QVERIFY(setTime(path, 100000000));
    const Reply first = get("/files/rewritten.bin");
    const QByteArray etag = first.parsed.header("ETag");
    QVERIFY(!etag.isEmpty());

    // One repeated letter, so it differs from the pattern even at the same length.
    const QByteArray content = QByteArray(newSize, 'r');
    if (change == "rewrite") {
        writeFile(path, content);
        // The time moves from 0.1 s to 0.2 s within the same second; Last-Modified, which counts
        // in seconds, cannot show that.
        QVERIFY(setTime(path, 200000000));
    } else if (change == "replace") {
        // Written beside the old file, so both exist at once and cannot share an inode. The rename
        // then puts the new one in place and keeps the time set on it.
        writeFile(path + ".new", content);
        QVERIFY(setTime(path + ".new", 100000000));
        QVERIFY(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) == 0);
    }
    const Reply again = get("/files/rewritten.bin", "If-None-Match: " + etag + "\r\n");
    QCOMPARE(statusOf(again), status);
    // A 304 has no body and repeats the tag, so the checks below do not apply.
    if (status == "304")
        return;
    QVERIFY(again.parsed.header("ETag") != etag);
    QCOMPARE(payloadOf(again), content);
}

void TestHttpGet::head_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("length");

    QTest::newRow("whole") << QByteArray() << QByteArray("200") << QByteArray() << QByteArray("1000");
    QTest::newRow("range") << QByteArray("Range: bytes=10-19\r\n") << QByteArray("206") << QByteArray("bytes 10-19/1000")
                           << QByteArray("10");
    // No file here is newer than the year 2100, so a GET with this condition would get a 304. HEAD
    // is answered in full.
    QTest::newRow("never 304") << QByteArray("If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n") << QByteArray("200")
                               << QByteArray() << QByteArray("1000");
}

void TestHttpGet::head()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, length);

    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    // exchange() reports through this whether the server closed the connection, which it has to do
    // after a HEAD too.
    bool closed = false;
    const Reply reply = splitReply(
        exchange(server->port(), getRequest("/files/data.bin", m_tree->cookie() + headers, "HEAD"), &closed));
    QVERIFY(closed);
    QCOMPARE(statusOf(reply), status);
    // The head a GET would get, length included.
    QCOMPARE(reply.parsed.header("Transfer-Encoding"), QByteArray());
    QCOMPARE(reply.parsed.header("Content-Length"), length);
    QCOMPARE(reply.parsed.header("Content-Range"), contentRange);
    QCOMPARE(reply.parsed.header("Accept-Ranges"), QByteArray("bytes"));
    QVERIFY(!reply.parsed.header("ETag").isEmpty());
    // A length is announced but no body follows it.
    QVERIFY(reply.body.isEmpty());
}

void TestHttpGet::wholeFileReply()
{
    const Reply reply = get("/files/data.bin");
    QCOMPARE(reply.parsed.statusLine, QByteArray("HTTP/1.1 200 OK\r\n"));
    // Names and order are fixed, so a header added to file replies has to be added here. There is
    // no Transfer-Encoding: a file goes out under its length.
    QCOMPARE(headerNames(reply), (QList<QByteArray>{"Accept-Ranges", "Server", "ETag", "Last-Modified",
                                                     "X-Content-Type-Options", "Content-Length", "Content-Type",
                                                     "Connection", "Date"}));
    QCOMPARE(reply.parsed.header("Server"), kServerText.toUtf8());
    QCOMPARE(reply.parsed.header("Content-Type"), kOctets);
    QCOMPARE(reply.parsed.header("Content-Length"), QByteArray("1000"));
    QCOMPARE(reply.body, patternBytes(1000));
}

// A selection of the cases tst_filereader.cpp covers for the reader, sent here as a Range header
// through the whole server.
void TestHttpGet::ranges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");

    QTest::newRow("first half") << QByteArray("bytes=0-499") << QByteArray("206") << QByteArray("bytes 0-499/1000") << 0 << 500;
    QTest::newRow("suffix") << QByteArray("bytes=-200") << QByteArray("206") << QByteArray("bytes 800-999/1000") << 800 << 200;
    QTest::newRow("suffix longer than file") << QByteArray("bytes=-2000") << QByteArray("206")
                                             << QByteArray("bytes 0-999/1000") << 0 << 1000;
    QTest::newRow("unit in any case") << QByteArray("Bytes=0-1") << QByteArray("206") << QByteArray("bytes 0-1/1000") << 0 << 2;
    QTest::newRow("unsatisfiable") << QByteArray("bytes=1000-") << QByteArray("416") << QByteArray("bytes */1000") << 0 << 0;
    QTest::newRow("other unit") << QByteArray("items=0-1") << QByteArray("416") << QByteArray("bytes */1000") << 0 << 0;
    // The pieces add up to 2000 bytes of a 1000 byte file, so the file is sent once with a plain
    // 200 and no Content-Range.
    QTest::newRow("overlapping pieces") << QByteArray("bytes=0-999,0-999") << QByteArray("200") << QByteArray() << 0 << 1000;
}

void TestHttpGet::ranges()
{
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(int, start);
    QFETCH(int, length);

    const Reply reply = get("/files/data.bin", "Range: " + range + "\r\n");
    QCOMPARE(statusOf(reply), status);
    QCOMPARE(reply.parsed.header("Content-Range"), contentRange);
    // A refused range is a complete, empty reply, and its Content-Range gives the size so the
    // client can ask again.
    if (status == "416") {
        QCOMPARE(reply.parsed.header("Content-Length"), QByteArray("0"));
        QCOMPARE(reply.parsed.headerCount("Transfer-Encoding"), 0);
        QVERIFY(reply.body.isEmpty());
        return;
    }
    QCOMPARE(payloadOf(reply), patternBytes(1000).mid(start, length));
}

void TestHttpGet::rangesOfAFilledPage()
{
    // The page on disk is shorter than the page sent: ranges count the latter.
    const QByteArray filled = "<title>Vantrel</title><p>alice</p>\n";
    // The filled page has 35 bytes, so the last five are "bytes 30-34/35": the closing tag of the
    // paragraph and the line feed.
    const Reply reply = get("/router.html", "Range: bytes=-5\r\n");
    QCOMPARE(statusOf(reply), QByteArray("206"));
    QCOMPARE(reply.parsed.header("Content-Range"),
             "bytes " + QByteArray::number(filled.size() - 5) + '-' + QByteArray::number(filled.size() - 1) + '/'
                 + QByteArray::number(filled.size()));
    QCOMPARE(payloadOf(reply), filled.right(5));
}

void TestHttpGet::curlAgrees_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");

    QTest::newRow("whole") << QString() << 0 << 1000;
    QTest::newRow("0-499") << "0-499" << 0 << 500;
    QTest::newRow("900-") << "900-" << 900 << 100;
    QTest::newRow("-200") << "-200" << 800 << 200;
    // A start of -1 marks the row whose body is multipart and cannot be compared with one slice of
    // the file.
    QTest::newRow("0-0,-1") << "0-0,-1" << -1 << 0;
}

// Asks the same server with an independent client, so a mistake shared by the server and the
// test's own reply parser would show.
void TestHttpGet::curlAgrees()
{
    QFETCH(QString, range);
    QFETCH(int, start);
    QFETCH(int, length);

    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("needs the curl command");
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    // -f turns an HTTP error into a failing exit code, and -sS hides the progress but not errors.
    // The session's cookie is passed by hand, as curl knows nothing of the tree.
    QStringList arguments{"-sS", "-f", "-H", "Cookie: VTR_CLIENT_ID=" + m_tree->sessionId};
    if (!range.isEmpty())
        arguments << "-r" << range;
    arguments << QStringLiteral("http://127.0.0.1:%1/files/data.bin").arg(server->port());
    const Run run = runTool(curl, arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    if (start >= 0) {
        QCOMPARE(run.out, patternBytes(1000).mid(start, length));
        return;
    }
    // Several ranges: curl hands on the multipart body as it came.
    const Reply reply = get("/files/data.bin", "Range: bytes=" + range.toLatin1() + "\r\n");
    const QByteArray type = reply.parsed.header("Content-Type");
    QVERIFY2(type.startsWith("multipart/byteranges; boundary=\"vantrel:"), type.constData());
    QVERIFY(run.out.startsWith("\r\n--vantrel:"));
    // The one byte of the first part must be followed directly by the next delimiter, and likewise
    // for the second part below.
    QVERIFY(run.out.contains("Content-Range: bytes 0-0/1000\r\n\r\n" + patternBytes(1).left(1) + "\r\n--vantrel:"));
    QVERIFY(run.out.contains("Content-Range: bytes 999-999/1000\r\n\r\n" + patternBytes(1000).right(1) + "\r\n--vantrel:"));
    QVERIFY(run.out.endsWith("--\r\n"));
    // The second reply comes from another server, so its boundary is not assumed to be the same
    // text; sizes are compared instead of bytes.
    QCOMPARE(run.out.size(), payloadOf(reply).size());
}

void TestHttpGet::queryHeaders_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("disposition");
    QTest::addColumn<int>("noCache");

    QTest::newRow("saveAs") << QByteArray("/files/a%20b.txt?saveAs") << QByteArray("attachment; filename=\"a b.txt\"") << 0;
    // The word is looked for anywhere in the query, so it works inside another one as well.
    QTest::newRow("saveAs inside another word") << QByteArray("/files/a%20b.txt?x=dosaveAsy")
                                                << QByteArray("attachment; filename=\"a b.txt\"") << 0;
    QTest::newRow("reload") << QByteArray("/files/a%20b.txt?reload") << QByteArray() << 1;
    QTest::newRow("link page") << QByteArray("/shared.html") << QByteArray() << 1;
    // The page and the query each add their set of headers, so they appear twice.
    QTest::newRow("link page with reload") << QByteArray("/shared.html?reload") << QByteArray() << 2;
    QTest::newRow("plain") << QByteArray("/files/a%20b.txt") << QByteArray() << 0;
}

// Files of a share are not the application's own, so formats that can carry script are sent with a
// sandbox policy. Plain text gets nosniff alone, which keeps a browser from treating it as HTML.
// The application's own pages, which need their scripts, have neither.
void TestHttpGet::shareContentCannotRun_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("nosniff");
    QTest::addColumn<QByteArray>("policy");
    QTest::newRow("a share's page") << "page.html" << QByteArray("/files/page.html") << QByteArray("nosniff")
                                    << QByteArray("sandbox");
    QTest::newRow("a share's picture with script") << "pic.svg" << QByteArray("/files/pic.svg") << QByteArray("nosniff")
                                                   << QByteArray("sandbox");
    QTest::newRow("a share's XML") << "data.xml" << QByteArray("/files/data.xml") << QByteArray("nosniff")
                                   << QByteArray("sandbox");
    QTest::newRow("a share's text") << "notes.txt" << QByteArray("/files/notes.txt") << QByteArray("nosniff")
                                    << QByteArray();
    QTest::newRow("the application's page") << QString() << QByteArray("/register") << QByteArray() << QByteArray();
    QTest::newRow("the application's index") << QString() << QByteArray("/") << QByteArray() << QByteArray();
}

void TestHttpGet::shareContentCannotRun()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, nosniff);
    QFETCH(QByteArray, policy);
    // The same script in each file: the headers have to follow from the kind of file. An empty
    // name means the target is a page of the application and nothing is written.
    if (!name.isEmpty())
        writeFile(m_tree->shareFolder() + "/" + name, "<svg><script>alert(document.cookie)</script></svg>");
    const Reply reply = get(target);
    QCOMPARE(statusOf(reply), QByteArray("200"));
    QCOMPARE(reply.parsed.header("X-Content-Type-Options"), nosniff);
    // HTML of every kind also keeps out of other sites' frames, by a policy of its own.
    QList<QByteArray> policies;
    // Looks at all headers of that name, since a reply may carry several policies, and leaves the
    // framing policy aside. A lookup of one value could miss a sandbox standing next to it.
    for (const auto &header : reply.parsed.headers) {
        if (header.first.toLower() == "content-security-policy" && header.second != "frame-ancestors 'self'")
            policies.append(header.second);
    }
    QCOMPARE(policies, policy.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{policy});
}

void TestHttpGet::sharePagesGoOutAsStored_data()
{
    QTest::addColumn<QString>("file"); // in the share; empty: the application's page
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("filled");

    QTest::newRow("a share's page") << "page.html" << QByteArray("/files/page.html") << QByteArray() << false;
    QTest::newRow("upper-case suffix") << "PAGE.HTM" << QByteArray("/files/PAGE.HTM") << QByteArray() << false;
    QTest::newRow("in a folder") << "sub/deeper/page.htm" << QByteArray("/files/sub/deeper/page.htm") << QByteArray()
                                 << false;
    QTest::newRow("with a query") << "page.html" << QByteArray("/files/page.html?reload") << QByteArray() << false;
    // A range over the entire page is a 206 with the same bytes, which is why the test accepts
    // either status.
    QTest::newRow("a range of it") << "page.html" << QByteArray("/files/page.html") << QByteArray("Range: bytes=0-\r\n")
                                   << false;
    QTest::newRow("the application's page") << QString() << QByteArray("/router.html") << QByteArray() << true;
}

// The same placeholders that fill the application's page stay as they are in
// a share's page, read through the tree as the service builds it.
void TestHttpGet::sharePagesGoOutAsStored()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(bool, filled);

    // Written to a share this must come back byte for byte. The row without a file asks for the
    // application's page and expects the filled text.
    const QByteArray page = "<title>{APPTITLE}</title><p>{USER}</p>\n";
    if (!file.isEmpty())
        writeFile(m_tree->shareFolder() + "/" + file, page);
    const Reply reply = get(target, headers);
    QVERIFY2(statusOf(reply) == "200" || statusOf(reply) == "206", reply.head.constData());
    const QByteArray expected = filled ? QByteArray("<title>Vantrel</title><p>alice</p>\n") : page;
    QCOMPARE(payloadOf(reply), expected);
    // Filling changes the size, so where a length is given it must be that of the text sent.
    if (reply.parsed.header("Transfer-Encoding").isEmpty())
        QCOMPARE(reply.parsed.header("Content-Length"), QByteArray::number(expected.size()));
}

void TestHttpGet::queryHeaders()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, disposition);
    QFETCH(int, noCache);

    const Reply reply = get(target);
    QCOMPARE(statusOf(reply), QByteArray("200"));
    // A header that is absent reads as empty, which is what the rows without an attachment expect.
    QCOMPARE(reply.parsed.header("Content-Disposition"), disposition);
    QCOMPARE(reply.parsed.headerCount("Pragma"), noCache);
    QCOMPARE(reply.parsed.headerCount("Expires"), noCache);
    if (noCache > 0) {
        QCOMPARE(reply.parsed.header("Pragma"), QByteArray("no-cache"));
        QCOMPARE(reply.parsed.header("Expires"), QByteArray("Tue, 01 Jan 1970 00:00:00 GMT"));
        // One expected value for both causes, the query and the link page. A download has the
        // Cache-Control below instead.
        QCOMPARE(reply.parsed.header("Cache-Control"), QByteArray("max-age=0,no-cache,no-store,must-revalidate"));
    } else if (!disposition.isEmpty()) {
        QCOMPARE(reply.parsed.header("Cache-Control"), QByteArray("must-revalidate, post-check=0, pre-check=0"));
    }
}

// Both ways a body goes out: straight from the file for a plain file over
// TCP, read a step at a time for several ranges; framed by the length in
// the head, and the connection closed by the server after the last byte.
void TestHttpGet::bodyIsFramedByItsLength_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("count");
    QTest::newRow("whole") << QByteArray() << qint64(0) << qint64(5000000);
    // 4200999 - 1000 + 1 = 4200000 bytes. The test makes the file first + count = 4201000 bytes
    // long, so the range ends at its last byte.
    QTest::newRow("one range") << QByteArray("Range: bytes=1000-4200999\r\n") << qint64(1000) << qint64(4200000);
    // A length of 0 has to be announced and the connection closed, although there is no byte whose
    // sending could trigger it.
    QTest::newRow("empty file") << QByteArray() << qint64(0) << qint64(0);
}

void TestHttpGet::bodyIsFramedByItsLength()
{
    QFETCH(QByteArray, range);
    QFETCH(qint64, first);
    QFETCH(qint64, count);
    const QByteArray bytes = patternBytes(int(first + count));
    writeFile(m_tree->shareFolder() + "/big.bin", bytes);
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    bool closed = false;
    const Reply reply = splitReply(exchange(server->port(), getRequest("/files/big.bin", m_tree->cookie() + range), &closed));
    // The close is expected in addition to the length; a client may rely on either.
    QVERIFY(closed);
    QCOMPARE(reply.parsed.header("Transfer-Encoding"), QByteArray());
    QCOMPARE(reply.parsed.header("Content-Length"), QByteArray::number(count));
    QVERIFY(reply.body == bytes.mid(int(first)));
}

// The ranges add up to 4000000 of 5000000 bytes, under the limit beyond which the whole file would
// be sent instead.
void TestHttpGet::severalRangesAreFramedByTheirLength()
{
    const QByteArray bytes = patternBytes(5000000);
    writeFile(m_tree->shareFolder() + "/big.bin", bytes);
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    bool closed = false;
    const Reply reply = splitReply(exchange(
        server->port(), getRequest("/files/big.bin", m_tree->cookie() + "Range: bytes=0-2999999,4000000-4999999\r\n"),
        &closed));
    QVERIFY(closed);
    QCOMPARE(reply.parsed.status(), 206);
    // The announced length covers delimiters and part headers too, so it is compared with the body
    // and not with the sum of the ranges.
    QCOMPARE(reply.parsed.header("Content-Length"), QByteArray::number(reply.body.size()));
    const QList<BodyPart> parts = byteRangeParts(reply);
    QCOMPARE(parts.size(), 2);
    QVERIFY(parts[0].head.contains("Content-Range: bytes 0-2999999/5000000"));
    QVERIFY(parts[0].data == bytes.left(3000000));
    QVERIFY(parts[1].head.contains("Content-Range: bytes 4000000-4999999/5000000"));
    QVERIFY(parts[1].data == bytes.mid(4000000));
}

// A plain file goes from the disk to the socket without passing through
// the response as pieces of memory.
void TestHttpGet::plainFileBypassesMemory()
{
    const QByteArray bytes = patternBytes(8 * 1024 * 1024);
    writeFile(m_tree->shareFolder() + "/big.bin", bytes);
    // Shared, because the hook below keeps its own reference for as long as the server holds the
    // setup, and atomic so that it may be counted and read in different threads.
    auto copied = std::make_shared<std::atomic<qint64>>(0);
    HandlerSetup setup;
    setup.prepare = [copied](HttpHandler *, QHttpRequest *, QHttpResponse *response) {
        // bytesAdded reports the pieces handed to the response. With the response as context the
        // connection ends together with it.
        QObject::connect(response, &QHttpResponse::bytesAdded, response,
                         [copied](const QByteArray &data) { copied->fetch_add(data.size()); });
    };
    const auto server = handlerServer(m_tree.get(), setup);
    const Reply reply = splitReply(request(server->port(), getRequest("/files/big.bin", m_tree->cookie())));
    QVERIFY(reply.body == bytes);
    QCOMPARE(copied->load(), qint64(0));
}

// Reading has to pause while enough steps wait to be sent, or a slow client would make the server
// hold the entire file in memory.
void TestHttpGet::flowControlKeepsThreeSteps()
{
    constexpr quint64 step = 65536;
    const QByteArray bytes = patternBytes(8 * 1024 * 1024);
    writeFile(m_tree->shareFolder() + "/big.bin", bytes);
    auto mostQueued = std::make_shared<std::atomic<quint64>>(0);
    HandlerSetup setup;
    setup.chunkSize = step;
    setup.prepare = [mostQueued](HttpHandler *, QHttpRequest *, QHttpResponse *response) {
        QObject::connect(response, &QHttpResponse::bytesAdded, response, [mostQueued, response](const QByteArray &data) {
            // The new piece is added to what already waits, so the figure is the queue's size with
            // the piece in it.
            const quint64 queued = response->bytesToSend() + quint64(data.size());
            if (queued > mostQueued->load())
                mostQueued->store(queued);
        });
    };
    const auto server = handlerServer(m_tree.get(), setup);
    QTcpSocket socket;
    // The client takes little at a time, so the server has to wait for it.
    socket.setReadBufferSize(64 * 1024);
    QVERIFY(connectTo(socket, server->port()));
    // Two ranges: the body is read and written a step at a time.
    socket.write(getRequest("/files/big.bin", m_tree->cookie() + "Range: bytes=0-4194303,4194304-8388607\r\n"));
    // Until the client holds the server up: its steps wait in the queue.
    QVERIFY(QTest::qWaitFor([&] { return mostQueued->load() > HttpHandler::kQueuedSteps * step; }, 60000));
    const Reply reply = splitReply(readResponse(socket));
    // The client has stopped holding back by now; however often the server paused, the body must
    // be whole.
    QCOMPARE(reply.parsed.header("Content-Length"), QByteArray::number(reply.body.size()));
    const QList<BodyPart> parts = byteRangeParts(reply);
    QCOMPARE(parts.size(), 2);
    QVERIFY(parts[0].data == bytes.left(4194304));
    QVERIFY(parts[1].data == bytes.mid(4194304));
    // Three steps may wait when the next is read, which then joins them.
    QVERIFY2(mostQueued->load() <= (HttpHandler::kQueuedSteps + 1) * (step + 16) + 1024,
             qPrintable(QString::number(mostQueued->load())));
}

// The length is already announced when the file becomes shorter, so the server cannot answer with
// an error any more. Closing the connection early is the one sign it can give.
void TestHttpGet::shrinkingFileEndsTheConnection()
{
    ThreadLogCapture log;
    QTcpSocket socket;
    QByteArray received;
    // 100000 bytes prove that the body is under way, while the client's small buffer keeps the
    // server from being done with the 16 MiB.
    const auto server = startBigDownload(socket, HandlerSetup(), 100000, &received);
    QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
    const QString path = m_tree->shareFolder() + "/big.bin";
    QVERIFY(QFile::resize(path, 1024 * 1024));
    // From here the client takes whatever comes, so a close by the server is reached and not
    // hidden behind unread bytes.
    socket.setReadBufferSize(0);
    bool closed = false;
    received += readToClose(socket, &closed);
    QVERIFY(closed);
    // Fewer bytes than the head announced: the client sees the body broken.
    QVERIFY(splitReply(received).body.size() < 16 * 1024 * 1024);
    // Two texts, because the cut may be noticed while sending from the file or while reading it.
    QVERIFY(log.contains(QStringLiteral("Send failed, transfer ended"))
            || log.contains(QStringLiteral("Read failed, transfer ended")));
}

void TestHttpGet::slowReaderIsNotCutOff()
{
    // Small socket buffers on both ends, so the steps wait in the server
    // and one step takes longer than the time-out to drain, while the
    // client keeps reading a little at a time. Two ranges, so the body
    // goes out as steps read into memory, not straight from the file.
    constexpr int kStep = 1024 * 1024;
    const QByteArray bytes = patternBytes(5 * kStep);
    writeFile(m_tree->shareFolder() + "/big.bin", bytes);
    HandlerSetup setup;
    setup.chunkSize = kStep;
    // The slow phase takes 40 pieces at 2000 / 20 = 100 ms each, 4 seconds in all. They come to
    // 640 KiB, less than one step of 1 MiB, so a timer restarted only by finished steps would run
    // out.
    setup.opTimeout = 2000;
    setup.prepare = [](HttpHandler *, QHttpRequest *request, QHttpResponse *) {
        // The server's end of the connection can be reached only through a request that has
        // arrived, so its buffer is set in the hook.
        request->connection()->tcpSocket()->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);
    };
    const auto server = handlerServer(m_tree.get(), setup);
    for (int attempt = 0; attempt < kPacedAttempts; ++attempt) {
        QTcpSocket socket;
        QVERIFY(connectTo(socket, server->port()));
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
        socket.setReadBufferSize(16 * 1024);
        // 2621440 bytes are half of the 5 MiB. The two halves add up to exactly the file's size,
        // which is still answered as two parts.
        socket.write(getRequest("/files/big.bin", m_tree->cookie() + "Range: bytes=0-2621439,2621440-\r\n"));
        // 40 pieces of 16 KiB over twice the time-out: less than a step.
        const PacedRead read = readPaced(socket, 16 * 1024, setup.opTimeout / 20, 40);
        if (!keptPace(read, setup.opTimeout))
            continue;
        const QList<BodyPart> parts = byteRangeParts(splitReply(read.received));
        QVERIFY2(parts.size() == 2, read.describe());
        // Put together, the parts must give the file: nothing lost, repeated or cut at the change
        // from the slow to the fast pace.
        QVERIFY(parts[0].data + parts[1].data == bytes);
        return;
    }
    // Reached when every attempt was disturbed. That proves nothing about the server, but it must
    // not count as a pass.
    QFAIL("The machine never let the reader keep its pace");
}

// A reader so slow that the socket does not say it has room again within
// the time-out, yet takes bytes all the time: what reaches the client
// counts as progress, so the download runs to its end.
void TestHttpGet::steadySlowReaderRunsToTheEnd()
{
    const QByteArray bytes = patternBytes(1024 * 1024);
    writeFile(m_tree->shareFolder() + "/big.bin", bytes);
    HandlerSetup setup;
    setup.opTimeout = 300;
    setup.prepare = [](HttpHandler *, QHttpRequest *request, QHttpResponse *) {
        // Large on purpose, unlike in slowReaderIsNotCutOff: the more the kernel holds, the longer
        // it takes until the socket reports room again.
        request->connection()->tcpSocket()->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 256 * 1024);
    };
    const auto server = handlerServer(m_tree.get(), setup);
    for (int attempt = 0; attempt < kPacedAttempts; ++attempt) {
        // Segments of an Ethernet's size, so the client acknowledges as it
        // reads, as over a real network (loopback's are 64 KiB).
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The segment size is agreed on while connecting and the receive buffer shapes the window
        // offered then. Both have to be set before connect(), hence the plain socket call.
        const int segment = 1400;
        const int buffer = 16 * 1024;
        QVERIFY(::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) == 0);
        QVERIFY(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) == 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        QTcpSocket socket;
        // From here the QTcpSocket owns the descriptor and closes it, also when the attempt is
        // given up.
        QVERIFY(socket.setSocketDescriptor(fd));
        socket.setReadBufferSize(4096);
        socket.write(getRequest("/files/big.bin", m_tree->cookie()));
        // About 200 kB/s: a third of the send buffer drains in more than the
        // time-out, so the socket signals no room for longer than that.
        const PacedRead read = readPaced(socket, 4096, 20, -1);
        // 4096 bytes every 20 ms are 204800 a second. A third of 256 KiB, about 87000 bytes, takes
        // some 430 ms at that pace, well over the time-out of 300 ms. The whole file takes about
        // five seconds.
        if (!keptPace(read, setup.opTimeout))
            continue;
        QVERIFY2(splitReply(read.received).body == bytes, read.describe());
        return;
    }
    QFAIL("The machine never let the reader keep its pace");
}

// The counterpart of the two tests above: here the client takes nothing at all, and the time-out
// has to end the transfer.
void TestHttpGet::stalledTransferIsClosed()
{
    ThreadLogCapture log;
    HandlerSetup setup;
    setup.opTimeout = 300;
    QTcpSocket socket;
    QByteArray received;
    // 1000 bytes are enough to have the head and the start of the body, so the time-out strikes in
    // the middle of a reply.
    const auto server = startBigDownload(socket, setup, 1000, &received);
    QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
    // The client reads no more; the server gives the transfer up.
    QVERIFY(QTest::qWaitFor([&log] { return log.contains(QStringLiteral("Request timeout. Bytes to receive:")); }, 60000));
    // The log shows that the server gave up; now the client drains what was sent before and looks
    // for the close.
    socket.setReadBufferSize(0);
    bool closed = false;
    received += readToClose(socket, &closed);
    QVERIFY(closed);
    // The head has promised bytes of a file, so an error text written now would end up inside the
    // download. Neither the time-out's text nor the server error's may appear.
    QVERIFY(!received.contains("Request timeout"));
    QVERIFY(!received.contains("500 Server made a boo-boo"));
}

void TestHttpGet::finishedBodyGetsNothingMore()
{
    ThreadLogCapture log;
    HandlerSetup setup;
    // Longer than a busy machine takes to send the reply, which a timer
    // firing before its end would cut.
    setup.opTimeout = 5000;
    // handlersEnded() waits on this counter, which tells when the request's handler has been
    // destroyed.
    setup.handlersGone = std::make_shared<std::atomic<int>>(0);
    const auto server = handlerServer(m_tree.get(), setup);
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server->port()));
    socket.write(getRequest("/files/data.bin", m_tree->cookie()));
    bool closed = false;
    QByteArray received = readToClose(socket, &closed);
    QVERIFY(closed);
    // Its handler gone, with its timer: nothing came after the body.
    QVERIFY(handlersEnded(setup));
    // Looked at after the handler has ended, since a timer still running could otherwise write its
    // message after the check.
    QVERIFY(!log.contains(QStringLiteral("Request timeout. Bytes to receive:")));
    // The file's bytes are the very last thing received.
    QVERIFY(received.endsWith(patternBytes(1000)));
    QVERIFY(!received.contains("Request timeout"));
}

QTEST_GUILESS_MAIN(TestHttpGet)
#include "tst_httpget.moc"
