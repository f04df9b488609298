// Files beyond 4 GiB and dated after 2038 through the request handler and
// the HTTP engine: sizes, positions and dates are 64-bit on every target,
// 32-bit ARM too (the test command runs this under qemu for armhf).
#include "bigfile.h"
#include "handlertestsupport.h"

#include "localdb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using BigFile::kGiB;
using BigFile::kSize;

// Only ends a hung test; Qt Test's own limit for a function is longer.
constexpr int kWholeDownloadMs = 240000;

QJsonObject recordNamed(const QJsonArray &list, const QString &name)
{
    for (const QJsonValue &value : list) {
        if (value.toObject().value("name").toString() == name)
            return value.toObject();
    }
    return QJsonObject();
}

// A stretch of a download kept for checking.
struct Region
{
    qint64 start;
    qint64 length;
    QByteArray got;
};

// Keeps of data, which starts at offset in the body, what falls in a region.
void keep(QList<Region> *regions, const char *data, qint64 size, qint64 offset)
{
    for (Region &region : *regions) {
        const qint64 from = qMax(region.start, offset);
        const qint64 to = qMin(region.start + region.length, offset + size);
        if (from < to)
            region.got.append(data + (from - offset), int(to - from));
    }
}

// A whole GET on a plain socket, read until the announced length: the
// kernel does the copying, so that this is quick under emulation too.
// Gives the head and the body's length; keeps what falls in the regions.
qint64 download(quint16 port, const QByteArray &request, QByteArray *head, QList<Region> *regions)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Each read ends a hung test, not a slow one.
    const timeval cap{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    qint64 body = -1;
    qint64 length = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        std::vector<char> buffer(1 << 20);
        while (body < 0 || body < length) {
            // Between the regions the kernel drops the bytes it counts.
            qint64 want = qint64(buffer.size());
            bool inRegion = false;
            if (body >= 0) {
                want = qMin(want, length - body);
                for (const Region &region : *regions) {
                    if (body >= region.start && body < region.start + region.length) {
                        inRegion = true;
                        want = qMin(want, region.start + region.length - body);
                    } else if (region.start > body) {
                        want = qMin(want, region.start - body);
                    }
                }
            }
            const ssize_t got = ::recv(fd, buffer.data(), size_t(want), body >= 0 && !inRegion ? MSG_TRUNC : 0);
            if (got <= 0)
                break;
            if (body >= 0) {
                keep(regions, buffer.data(), got, body);
                body += got;
                continue;
            }
            head->append(buffer.data(), int(got));
            const int end = head->indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            const QByteArray rest = head->mid(end + 4);
            head->truncate(end + 4);
            const QList<ParsedResponse> parsed = parseResponses(*head);
            length = parsed.isEmpty() ? 0 : parsed.first().header("Content-Length").toLongLong();
            keep(regions, rest.constData(), rest.size(), 0);
            body = rest.size();
        }
    }
    ::close(fd);
    return body;
}

QString listingDate(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString("yyyy-MM-dd hh:mm:ss");
}

} // namespace

class TestBigFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void headGivesTheSize();
    void rangesAreByteExact_data();
    void rangesAreByteExact();
    void wholeDownloadIsByteExact();
    void listingAndAttributes();
    void datesAfter2038();

private:
    Reply get(const QByteArray &target, const QByteArray &headers = QByteArray(), const QByteArray &method = "GET");
    QJsonObject call(const QByteArray &json, int *status);

    QTemporaryDir m_dataDir;
    std::unique_ptr<HandlerTree> m_tree;
    std::unique_ptr<TestServer> m_server;
};

void TestBigFiles::initTestCase()
{
    QVERIFY(m_dataDir.isValid());
    LocalDB::instance()->createDb(m_dataDir.path());
    m_tree = std::make_unique<HandlerTree>();
    QVERIFY(QDir().mkpath(m_tree->shareFolder() + "/video"));
    QVERIFY(BigFile::write(m_tree->shareFolder() + "/video/big.img"));
    writeFile(m_tree->shareFolder() + "/video/later.txt", "from the future\n");
    QVERIFY(BigFile::dateInFuture(m_tree->shareFolder() + "/video/later.txt"));
    m_server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(m_server->isListening());
}

void TestBigFiles::cleanupTestCase()
{
    m_server.reset();
    m_tree.reset();
}

Reply TestBigFiles::get(const QByteArray &target, const QByteArray &headers, const QByteArray &method)
{
    return splitReply(request(m_server->port(), getRequest(target, m_tree->cookie() + headers, method), method == "HEAD"));
}

QJsonObject TestBigFiles::call(const QByteArray &json, int *status)
{
    const Reply reply = splitReply(request(m_server->port(), postRequest("/files/video", json, m_tree->cookie())));
    *status = reply.parsed.status();
    return QJsonDocument::fromJson(reply.body).object();
}

void TestBigFiles::headGivesTheSize()
{
    const Reply reply = get("/files/video/big.img", QByteArray(), "HEAD");
    QCOMPARE(reply.parsed.status(), 200);
    QCOMPARE(reply.parsed.header("Content-Length"), QByteArray::number(kSize));
    QCOMPARE(reply.parsed.header("Accept-Ranges"), QByteArray("bytes"));
}

void TestBigFiles::rangesAreByteExact_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("length");
    const QByteArray across2 = QByteArray::number(2 * kGiB - 100) + '-' + QByteArray::number(2 * kGiB + 99);
    const QByteArray across4 = QByteArray::number(4 * kGiB - 100) + '-' + QByteArray::number(4 * kGiB + 99);
    QTest::newRow("start") << QByteArray("0-199") << qint64(0) << qint64(200);
    QTest::newRow("across 2 GiB") << across2 << 2 * kGiB - 100 << qint64(200);
    QTest::newRow("across 4 GiB") << across4 << 4 * kGiB - 100 << qint64(200);
    QTest::newRow("beyond 4 GiB to the end") << QByteArray::number(kSize - 300) + '-' << kSize - 300 << qint64(300);
    QTest::newRow("the last bytes") << QByteArray("-16") << kSize - 16 << qint64(16);
}

void TestBigFiles::rangesAreByteExact()
{
    QFETCH(QByteArray, range);
    QFETCH(qint64, start);
    QFETCH(qint64, length);
    const Reply reply = get("/files/video/big.img", "Range: bytes=" + range + "\r\n");
    QCOMPARE(reply.parsed.status(), 206);
    QCOMPARE(reply.parsed.header("Content-Range"), "bytes " + QByteArray::number(start) + '-'
                                                       + QByteArray::number(start + length - 1) + '/'
                                                       + QByteArray::number(kSize));
    QCOMPARE(reply.parsed.header("Content-Length"), QByteArray::number(length));
    QCOMPARE(reply.body, BigFile::expected(start, length));
}

void TestBigFiles::wholeDownloadIsByteExact()
{
    // Around each mark, so that a position that wrapped shows a wrong one.
    QList<Region> regions;
    for (const qint64 pos : BigFile::markPositions())
        regions.append({qMax<qint64>(0, pos - 64), qMin<qint64>(kSize, pos + 64) - qMax<qint64>(0, pos - 64), {}});
    QByteArray head;
    std::atomic<qint64> body{-2};
    const QByteArray text = getRequest("/files/video/big.img", m_tree->cookie());
    const quint16 port = m_server->port();
    std::thread client([&] { body = download(port, text, &head, &regions); });
    // The client's reads end on their own when the server stops sending.
    (void)QTest::qWaitFor([&] { return body.load() != -2; }, kWholeDownloadMs);
    client.join();
    const QList<ParsedResponse> parsed = parseResponses(head);
    QVERIFY(!parsed.isEmpty());
    QCOMPARE(parsed.first().status(), 200);
    QCOMPARE(parsed.first().header("Content-Length"), QByteArray::number(kSize));
    QCOMPARE(body.load(), kSize);
    for (const Region &region : regions)
        QCOMPARE(region.got, BigFile::expected(region.start, region.length));
}

void TestBigFiles::listingAndAttributes()
{
    int status = 0;
    const QJsonObject listing = call(R"({"action":"list","path":"/files/video"})", &status);
    QCOMPARE(status, 200);
    const QJsonArray list = listing.value("list").toArray();
    QCOMPARE(list.size(), 2);
    const QJsonObject big = recordNamed(list, "big.img");
    QCOMPARE(big.value("type").toString(), QString("file"));
    QCOMPARE(qint64(big.value("size").toDouble()), kSize);

    const QJsonObject attributes = call(R"({"action":"getAttributes","item":"/files/video/big.img"})", &status);
    QCOMPARE(status, 200);
    QVERIFY2(!attributes.contains("error"), QJsonDocument(attributes).toJson().constData());
    QCOMPARE(attributes.value("result").toObject(), big.value("customAttributes").toObject());
}

void TestBigFiles::datesAfter2038()
{
    const Reply head = get("/files/video/later.txt", QByteArray(), "HEAD");
    QCOMPARE(head.parsed.status(), 200);
    QCOMPARE(head.parsed.header("Last-Modified"), QByteArray("Sat, 01 Jan 2050 00:00:00 GMT"));

    int status = 0;
    const QJsonObject listing = call(R"({"action":"list","path":"/files/video"})", &status);
    QCOMPARE(status, 200);
    const QJsonObject later = recordNamed(listing.value("list").toArray(), "later.txt");
    QCOMPARE(later.value("date").toString(), listingDate(BigFile::kFutureSeconds));
}

QTEST_GUILESS_MAIN(TestBigFiles)
#include "tst_bigfiles.moc"
