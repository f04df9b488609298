#include "httpnode/handlertestsupport.h"
#include "remote/remotelink.h"
#include "testfiles.h"

#include "hostresource.h"
#include "httphandler.h"
#include "linkbackend.h"
#include "qhttpconnection.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr int kWaitMs = RemoteLink::kWaitMs;
constexpr int kSmallSize = 5 * 1000 * 1000;

// An HTTP server whose connections live in the link thread, so that their
// handlers walk remote nodes where the link socket is.
class LinkThreadHttp : public QTcpServer
{
public:
    LinkThreadHttp(RemoteLink *link, Handler handler)
        : m_link(link)
        , m_handler(std::move(handler))
    {
    }

    // In the link thread: drops the connections still open.
    void closeAll()
    {
        for (const auto &connection : qAsConst(m_connections))
            if (connection)
                connection->close();
        m_connections.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        m_link->postToLink([this, descriptor] {
            auto *connection = new QHttpConnection;
            if (!connection->setSocketDescriptor(descriptor, vhttp::TcpBackend, kChunkSize, QSslConfiguration())) {
                delete connection;
                return;
            }
            m_connections.append(connection);
            QObject::connect(connection, &QHttpConnection::newRequest, connection, m_handler);
            QObject::connect(connection, &QHttpConnection::disconnected, connection, &QObject::deleteLater);
        });
    }

private:
    RemoteLink *m_link;
    Handler m_handler;
    // Only in the link thread.
    QList<QPointer<QHttpConnection>> m_connections;
};

// One response read as it comes: its head, and its body counted, hashed and
// compared with the pattern of the file from its start.
class Download
{
public:
    explicit Download(QTcpSocket *socket)
        : m_socket(socket)
        , m_hash(QCryptographicHash::Md5)
    {
    }

    // Reads on until the body holds at least bytes, the response is whole,
    // or the server has closed.
    void readOn(qint64 bytes, int ms)
    {
        const bool ended = QTest::qWaitFor([&] {
            take();
            closed = m_socket->state() == QAbstractSocket::UnconnectedState;
            return closed || (m_inBody && (bodyBytes >= bytes || bodyBytes >= m_length));
        }, ms);
        Q_UNUSED(ended)
        take();
    }
    QByteArray md5() const { return m_hash.result(); }

    ParsedResponse head;
    qint64 bodyBytes = 0;
    bool matchesPattern = true;
    bool closed = false;

private:
    void take()
    {
        m_pending += m_socket->readAll();
        if (!m_inBody) {
            const int headEnd = m_pending.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<ParsedResponse> parsed = parseResponses(m_pending.left(headEnd + 4));
            if (!parsed.isEmpty())
                head = parsed.first();
            m_length = head.header("Content-Length").toLongLong();
            m_pending.remove(0, headEnd + 4);
            m_inBody = true;
        }
        m_hash.addData(m_pending);
        for (int i = 0; i < m_pending.size() && matchesPattern; ++i)
            matchesPattern = m_pending.at(i) == char((bodyBytes + i) % 251);
        bodyBytes += m_pending.size();
        m_pending.clear();
    }

    QTcpSocket *m_socket;
    QByteArray m_pending;
    bool m_inBody = false;
    qint64 m_length = -1;
    QCryptographicHash m_hash;
};

} // namespace

// The web handler serving another device's files: a remote folder in the
// web tree, reached over the link through a relay of the test's own to
// that device's file worker on a temporary share, and browsers' GETs of it.
class TestRemoteHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void getsWholeAndByRanges_data();
    void getsWholeAndByRanges();
    void hundredMebibytesThroughTheHandlersGet();
    void droppedRelayCutsTheResponse();

private:
    QString otherPath(const QString &relative) const { return m_other->path() + QLatin1Char('/') + relative; }
    QByteArray get(QTcpSocket &socket, const QByteArray &target, const QByteArray &headers = QByteArray());

    QTemporaryDir m_base;
    RemoteLink m_link;
    std::unique_ptr<QTemporaryDir> m_other;
    std::unique_ptr<HostResource> m_otherHost;
    std::unique_ptr<HandlerTree> m_tree;
    std::unique_ptr<LinkThreadHttp> m_http;
    QPointer<HttpHandler> m_lastHandler;
};

void TestRemoteHttp::initTestCase()
{
    QVERIFY(m_base.isValid());
    const QString failed = m_link.setUp(m_base.path());
    if (failed.startsWith(QLatin1String("needs")))
        QSKIP(qPrintable(failed));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    LinkBackend::install(LinkBackend::IconSource());
}

void TestRemoteHttp::init()
{
    // The other device: a share "music" with a folder of albums.
    m_other = std::make_unique<QTemporaryDir>();
    writeFile(otherPath("music/albums/small.bin"), patternBytes(kSmallSize));
    writeFile(otherPath("docroot/index.html"), "<html></html>");
    QDir().mkpath(otherPath("theme"));
    m_otherHost = std::make_unique<HostResource>(QStringLiteral("other"), otherPath("docroot"), otherPath("theme"));
    m_otherHost->addLocalResource(QStringLiteral("music"), otherPath("music"));

    m_link.startThread();
    QVERIFY(m_link.startWorker(m_otherHost.get()));
    QVERIFY(m_link.connectLink());
    m_link.pairWithWorker();

    // This device: its own tree with the other device's share hung in, its
    // folders among the top names.
    m_tree = std::make_unique<HandlerTree>();
    m_tree->host->sharedStorageId = QStringLiteral("other-storage");
    m_tree->host->sharedRootPath = QStringLiteral("/other/music");
    QVERIFY(m_link.inLink([this] { m_tree->host->updateSharedRoot(); }));
    HandlerSetup setup;
    // A stalled transfer is not what ends a response here.
    setup.opTimeout = 10 * 60 * 1000;
    setup.prepare = [this](HttpHandler *handler, QHttpRequest *, QHttpResponse *) { m_lastHandler = handler; };
    m_http = std::make_unique<LinkThreadHttp>(&m_link, gatedHandler(m_tree.get(), setup));
    QVERIFY(m_http->listen(QHostAddress::LocalHost));
}

void TestRemoteHttp::cleanup()
{
    if (m_http) {
        m_http->close();
        m_link.inLink([this] {
            m_http->closeAll();
            // The remote nodes go in the thread that made them.
            if (m_tree)
                m_tree->host.reset();
        });
    }
    m_link.tearDown();
    m_http.reset();
    m_tree.reset();
    m_otherHost.reset();
    m_other.reset();
}

QByteArray TestRemoteHttp::get(QTcpSocket &socket, const QByteArray &target, const QByteArray &headers)
{
    if (!connectTo(socket, m_http->serverPort()))
        return QByteArray("<no connection>");
    socket.write(getRequest(target, m_tree->cookie() + headers));
    return readResponse(socket);
}

void TestRemoteHttp::getsWholeAndByRanges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("count");
    QTest::newRow("whole") << QByteArray() << 200 << qint64(0) << qint64(kSmallSize);
    QTest::newRow("first byte") << QByteArray("bytes=0-0") << 206 << qint64(0) << qint64(1);
    QTest::newRow("across chunks") << QByteArray("bytes=2097000-2099999") << 206 << qint64(2097000) << qint64(3000);
    QTest::newRow("suffix") << QByteArray("bytes=-10") << 206 << qint64(kSmallSize - 10) << qint64(10);
    QTest::newRow("open end") << QByteArray("bytes=4194300-") << 206 << qint64(4194300)
                              << qint64(kSmallSize - 4194300);
    QTest::newRow("beyond the end") << QByteArray("bytes=6000000-") << 416 << qint64(0) << qint64(0);
}

void TestRemoteHttp::getsWholeAndByRanges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, count);
    QTcpSocket socket;
    const Reply reply = splitReply(get(socket, "/albums/small.bin", range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n"));
    QCOMPARE(reply.parsed.status(), status);
    QCOMPARE(reply.parsed.header("Content-Length").toLongLong(), count);
    QCOMPARE(reply.body.size(), int(count));
    QVERIFY(reply.body == patternBytes(kSmallSize).mid(int(first), int(count)));
    if (status == 206) {
        QCOMPARE(reply.parsed.header("Content-Range"),
                 "bytes " + QByteArray::number(first) + '-' + QByteArray::number(first + count - 1) + '/'
                     + QByteArray::number(kSmallSize));
    }
}

void TestRemoteHttp::hundredMebibytesThroughTheHandlersGet()
{
    constexpr int kSize = 100 * 1024 * 1024;
    QByteArray expected;
    {
        const QByteArray content = patternBytes(kSize);
        writeFile(otherPath("music/albums/huge.bin"), content);
        expected = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    }
    QTcpSocket socket;
    QVERIFY(connectTo(socket, m_http->serverPort()));
    socket.write(getRequest("/albums/huge.bin", m_tree->cookie()));
    Download got(&socket);
    got.readOn(kSize, 900000);
    QCOMPARE(got.head.status(), 200);
    QCOMPARE(got.head.header("Content-Length").toLongLong(), qint64(kSize));
    QCOMPARE(got.bodyBytes, qint64(kSize));
    QVERIFY(got.matchesPattern);
    QVERIFY(got.md5() == expected);
}

void TestRemoteHttp::droppedRelayCutsTheResponse()
{
    // Far more than the handler and the sockets hold ahead of the client.
    constexpr int kSize = 40 * 1024 * 1024;
    writeFile(otherPath("music/albums/long.bin"), patternBytes(kSize));
    constexpr qint64 kBeforeTheDrop = 4 * 1024 * 1024;
    QTcpSocket socket;
    QVERIFY(connectTo(socket, m_http->serverPort()));
    socket.write(getRequest("/albums/long.bin", m_tree->cookie()));
    Download got(&socket);
    got.readOn(kBeforeTheDrop, kWaitMs);
    QCOMPARE(got.head.status(), 200);
    QCOMPARE(got.head.header("Content-Length").toLongLong(), qint64(kSize));
    QVERIFY(got.bodyBytes >= kBeforeTheDrop);

    // The cloud goes away in the middle of the body; the relay, in this
    // thread, has passed nothing on since.
    m_link.linkPeer()->abort();
    got.readOn(kSize, 2 * LinkBackend::kRequestTimeoutMs);
    // Cut off at once, never complete-looking: the connection ends short of
    // the length the head promised, and what came is the file's own bytes.
    QVERIFY(got.closed);
    QVERIFY2(got.bodyBytes < kSize, qPrintable(QString::number(got.bodyBytes)));
    QVERIFY(got.matchesPattern);

    // Nothing waits: the request's handler is gone, and the link thread
    // answers the next request at once, without a link.
    bool handlerGone = false;
    QVERIFY(m_link.inLink([&] { handlerGone = m_lastHandler.isNull(); }));
    QVERIFY(handlerGone);
    QTcpSocket next;
    const Reply reply = splitReply(get(next, "/albums/small.bin"));
    QCOMPARE(reply.parsed.status(), 404);
}

QTEST_GUILESS_MAIN(TestRemoteHttp)
#include "tst_remotehttp.moc"
