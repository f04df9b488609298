// The online editor's save callback through the handler and the HTTP
// engine, with a stand-in for the editor's document server on 127.0.0.1:
// which callbacks are taken, that a save replaces the document only with a
// whole download, and that it outlives the callback's connection.
#include "handlertestsupport.h"

#include <QTcpServer>

namespace {

// What init() writes into doc.txt before each test row; a test that finds it again knows that the
// save left the document alone.
const QByteArray kOld = "the document as it was\n";
// Whole reply bodies, compared byte for byte with the newline. This one says only that the
// callback was accepted: a status that starts no save gets it, and so does a save whose download
// fails later.
const QByteArray kTaken = "{\"error\":0}\n";
const QByteArray kRefused = "{\"error\":1}\n";
// Only ends a hung test: a save writes and syncs its file, which on a busy
// disk takes its time.
constexpr int kWaitMs = 120000;

// How the document server answers a download.
struct Offer
{
    int status = 200;
    // Content-Length announces the full size of this even when sent cuts it short.
    QByteArray body;
    // Bytes of the body sent before the server stops: -1 sends all; fewer
    // then either close the connection or keep it silent.
    int sent = -1;
    // Counts only when sent is 0 or more; a body sent whole is always followed by a close.
    bool closeEarly = true;
    int delayMs = 0;
    // Goes into the reply as it stands, so each header line must bring its own \r\n.
    QByteArray extraHeaders;
};

// The editor's document server: answers every GET with the offer.
class DocumentServer : public QObject
{
public:
    explicit DocumentServer(const Offer &offer)
        : m_offer(offer)
    {
        // One newConnection signal can stand for several waiting connections, hence the loop until
        // none is pending.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
        });
        // No port is named, so the system picks a free one, and urlOf() has to ask for it.
        m_server.listen(QHostAddress::LocalHost);
    }

    quint16 port() const { return m_server.serverPort(); }
    int requests() const { return m_requests; }

private:
    // Gathers a request until the blank line that ends its headers, counts it, then sends the
    // offer. The buffer is shared by all connections, so this relies on requests arriving one
    // after another.
    void answer(QTcpSocket *socket)
    {
        m_received += socket->readAll();
        if (!m_received.contains("\r\n\r\n"))
            return;
        m_received.clear();
        // Counted before the delay, so a download shows up in requests() even if its answer is
        // never sent.
        ++m_requests;
        // With the socket as context, the timer's call is dropped if the socket is destroyed
        // during the delay.
        QTimer::singleShot(m_offer.delayMs, socket, [this, socket] {
            const QByteArray body = m_offer.sent < 0 ? m_offer.body : m_offer.body.left(m_offer.sent);
            // With a body of 5000 bytes and sent at 1000, the header still promises 5000; that gap
            // is what lets the receiver tell a partial download from a whole one.
            socket->write("HTTP/1.1 " + QByteArray::number(m_offer.status) + " X\r\nContent-Length: "
                          + QByteArray::number(m_offer.body.size()) + "\r\n" + m_offer.extraHeaders
                          + "Connection: close\r\n\r\n" + body);
            // disconnectFromHost() lets the written bytes go out before it closes. When this is
            // skipped, the connection stays open and silent, which makes the stall.
            if (m_offer.sent < 0 || m_offer.closeEarly)
                socket->disconnectFromHost();
        });
    }

    Offer m_offer;
    QTcpServer m_server;
    QByteArray m_received;
    int m_requests = 0;
};

} // namespace

class TestDocumentSave : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void notASavedVersion_data();
    void notASavedVersion();
    void saves_data();
    void saves();
    void failedDownloads_data();
    void failedDownloads();
    void refused_data();
    void refused();
    void outlivesTheCallbackConnection();

private:
    // Posts the callback for the document as the editor does, with the
    // session in the query, and answers the reply body.
    QByteArray callback(const QByteArray &document, const QByteArray &json, bool withSession = true);
    QString document() const { return m_tree->shareFolder() + "/doc.txt"; }
    // The host is spelled exactly as DocServerHost in init(); the same server addressed as
    // localhost is refused.
    QByteArray urlOf(const DocumentServer &server) const
    {
        return "http://127.0.0.1:" + QByteArray::number(server.port()) + "/cache/doc.txt?key=k1";
    }
    // Waits until a save has ended, saved or not; false if none did.
    bool saveEnded() const
    {
        // Waiting this way keeps the event loop of the test's thread running, which DocumentServer
        // needs to answer the download. The two messages can't be confused, as neither contains
        // the other.
        return QTest::qWaitFor([this] { return m_log->contains("Document saved") || m_log->contains("Document not saved"); },
                               kWaitMs);
    }
    // A save taken after a callback that must start none, from the same
    // server into another file: saves start in the order of their callbacks,
    // so once it is done a download the callback had started would have
    // reached the server first.
    bool laterSaveIsTheOnlyRequest(const DocumentServer &server);

    std::unique_ptr<QTemporaryDir> m_configDir;
    std::unique_ptr<QSettings> m_config;
    std::unique_ptr<HandlerTree> m_tree;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<ThreadLogCapture> m_log;
};

// Runs before every data row, so each one starts with a fresh tree, server and log.
void TestDocumentSave::init()
{
    m_configDir = std::make_unique<QTemporaryDir>();
    m_config = std::make_unique<QSettings>(m_configDir->filePath("vantrel.conf"), QSettings::IniFormat);
    m_config->setValue("Server", "cloud.example.org");
    m_config->setValue("DocServerHost", "127.0.0.1");
    m_config->sync();
    m_tree = std::make_unique<HandlerTree>();
    writeFile(document(), kOld);
    HandlerSetup setup;
    // Only a raw pointer is handed over; m_config keeps the ownership and has to outlive the
    // server.
    setup.config = m_config.get();
    // Also the time a download may go without bytes: short only where the
    // test waits for a stalled one to be given up.
    if (QTest::currentDataTag() == QByteArray("stalls"))
        setup.opTimeout = 1000;
    m_server = handlerServer(m_tree.get(), setup);
    QVERIFY(m_server->isListening());
    // A new capture for each row keeps a "Document saved" from an earlier row from ending the wait
    // in saveEnded().
    m_log = std::make_unique<ThreadLogCapture>();
}

// Takes things down in the reverse order of init(), so the server is gone before the tree and the
// settings it was given pointers to.
void TestDocumentSave::cleanup()
{
    m_log.reset();
    m_server.reset();
    m_tree.reset();
    m_config.reset();
    m_configDir.reset();
}

QByteArray TestDocumentSave::callback(const QByteArray &documentPath, const QByteArray &json, bool withSession)
{
    const QByteArray target = documentPath + (withSession ? "?token=" + m_tree->sessionId.toUtf8() : QByteArray());
    return splitReply(request(m_server->port(), postRequest(target, json))).body;
}

bool TestDocumentSave::laterSaveIsTheOnlyRequest(const DocumentServer &server)
{
    if (callback("/files/data.bin", "{\"status\":2,\"url\":\"" + urlOf(server) + "\"}") != kTaken)
        return false;
    const auto saved = [this] {
        // Both filters must match the same message, so a save of doc.txt is not mistaken for this
        // one.
        return !m_log->messages().filter("Document saved").filter("data.bin").isEmpty();
    };
    if (!QTest::qWaitFor(saved, kWaitMs)) {
        qWarning().noquote() << m_log->messages().join('\n');
        return false;
    }
    // The one request is the save of data.bin; a download started by the earlier callback would
    // make it two.
    return server.requests() == 1;
}

void TestDocumentSave::notASavedVersion_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("being edited") << 1;
    QTest::newRow("closed unchanged") << 4;
    QTest::newRow("save error") << 3;
}

void TestDocumentSave::notASavedVersion()
{
    QFETCH(int, status);
    Offer offer;
    offer.body = "must not be saved";
    DocumentServer server(offer);
    // The url is one that a save would accept, so the status alone decides that nothing is
    // fetched.
    const QByteArray json = "{\"status\":" + QByteArray::number(status) + ",\"url\":\"" + urlOf(server) + "\"}";
    QCOMPARE(callback("/files/doc.txt", json), kTaken);
    QVERIFY(laterSaveIsTheOnlyRequest(server));
    QCOMPARE(readFile(document()), kOld);
}

void TestDocumentSave::saves_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("saved version") << 2 << QByteArray("the edited document\n");
    QTest::newRow("forced save") << 6 << QByteArray("saved while still open\n");
    // A complete download of zero bytes counts as a save and must leave the file empty, not
    // untouched.
    QTest::newRow("empty document") << 2 << QByteArray();
    // Two full chunks and 17 bytes more, so the body neither fits in one chunk nor ends on a
    // chunk's edge.
    QTest::newRow("larger than a chunk") << 2 << patternBytes(int(kChunkSize) * 2 + 17);
}

void TestDocumentSave::saves()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    Offer offer;
    offer.body = body;
    DocumentServer server(offer);
    const QByteArray json = "{\"status\":" + QByteArray::number(status) + ",\"url\":\"" + urlOf(server) + "\"}";
    QCOMPARE(callback("/files/doc.txt", json), kTaken);
    QVERIFY(saveEnded());
    QVERIFY2(m_log->contains("Document saved"), qPrintable(m_log->messages().join('\n')));
    QCOMPARE(readFile(document()), body);
    QCOMPARE(server.requests(), 1);
}

void TestDocumentSave::failedDownloads_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("closeEarly");
    QTest::addColumn<QByteArray>("extraHeaders");
    QTest::addColumn<QString>("logged");

    QTest::newRow("not found") << 404 << -1 << true << QByteArray() << QString("Response code: 404");
    QTest::newRow("server error") << 500 << -1 << true << QByteArray() << QString("External request error:");
    QTest::newRow("cut off") << 200 << 1000 << true << QByteArray() << QString("Document not saved");
    // init() looks for this row by its name to shorten the timeout to 1000; renaming it here alone
    // would leave the stall waiting for the default one.
    QTest::newRow("stalls") << 200 << 1000 << false << QByteArray() << QString("External request stalled");
    // The log has to name the 302 itself, which shows that the redirect was taken as the final
    // answer.
    QTest::newRow("redirect is not followed")
        << 302 << -1 << true << QByteArray("Location: http://127.0.0.1:1/elsewhere\r\n")
        << QString("Response code: 302");
}

void TestDocumentSave::failedDownloads()
{
    QFETCH(int, status);
    QFETCH(int, sent);
    QFETCH(bool, closeEarly);
    QFETCH(QByteArray, extraHeaders);
    QFETCH(QString, logged);
    Offer offer;
    offer.status = status;
    offer.body = patternBytes(5000);
    offer.sent = sent;
    offer.closeEarly = closeEarly;
    offer.extraHeaders = extraHeaders;
    DocumentServer server(offer);
    // The reply is the same as for a good save, so the failure can be seen only in the log and on
    // disk.
    QCOMPARE(callback("/files/doc.txt", "{\"status\":2,\"url\":\"" + urlOf(server) + "\"}"), kTaken);
    QVERIFY(saveEnded());
    QVERIFY2(m_log->contains("Document not saved"), qPrintable(m_log->messages().join('\n')));
    QVERIFY2(m_log->contains(logged), qPrintable(m_log->messages().join('\n')));
    QCOMPARE(readFile(document()), kOld);
    // Hidden files are listed too, so a partial download left beside the document would fail the
    // comparison.
    QCOMPARE(QDir(m_tree->shareFolder()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"a b.txt", "data.bin", "doc.txt", "empty.bin"}));
}

// In the url column a lone "@" stands for the server's proper address and "@PORT@" for its port,
// since neither is known until the test has started its server.
void TestDocumentSave::refused_data()
{
    QTest::addColumn<QByteArray>("documentPath");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("answer");

    // Turned away at the gate, before any handler sees it.
    QTest::newRow("no session") << QByteArray("/files/doc.txt") << QByteArray("@") << false
                                << QByteArray("401 Unauthorized\n");
    // Differs from an accepted url in the spelling of the host, with the port of the running
    // server.
    QTest::newRow("another host") << QByteArray("/files/doc.txt") << QByteArray("http://localhost:@PORT@/doc.txt")
                                  << true << kRefused;
    QTest::newRow("a local file") << QByteArray("/files/doc.txt") << QByteArray("file:///etc/passwd") << true << kRefused;
    QTest::newRow("another scheme") << QByteArray("/files/doc.txt") << QByteArray("ftp://127.0.0.1:@PORT@/doc.txt")
                                    << true << kRefused;
    QTest::newRow("no url") << QByteArray("/files/doc.txt") << QByteArray("") << true << kRefused;
    QTest::newRow("missing document") << QByteArray("/files/none.txt") << QByteArray("@") << true << kRefused;
    QTest::newRow("a folder") << QByteArray("/files/sub") << QByteArray("@") << true << kRefused;
    QTest::newRow("a web page") << QByteArray("/router.html") << QByteArray("@") << true << kRefused;
    // %2e%2e is ".." percent-encoded; refused() checks afterwards that secret.txt still has its
    // content.
    QTest::newRow("climbing") << QByteArray("/files/%2e%2e/secret.txt") << QByteArray("@") << true << kRefused;
}

void TestDocumentSave::refused()
{
    QFETCH(QByteArray, documentPath);
    QFETCH(QByteArray, url);
    QFETCH(bool, withSession);
    QFETCH(QByteArray, answer);
    Offer offer;
    offer.body = "must not be saved";
    DocumentServer server(offer);
    // A url without either mark, such as the file one or the empty one, passes through unchanged.
    url = url == "@" ? urlOf(server) : url.replace("@PORT@", QByteArray::number(server.port()));
    QCOMPARE(callback(documentPath, "{\"status\":2,\"url\":\"" + url + "\"}", withSession), answer);
    QVERIFY(laterSaveIsTheOnlyRequest(server));
    QCOMPARE(readFile(document()), kOld);
    // The placeholders are still in the text because this reads the page from disk, not through
    // the server.
    QCOMPARE(readFile(m_tree->docRoot() + "/router.html"), QByteArray("<title>{APPTITLE}</title><p>{USER}</p>\n"));
    QCOMPARE(readFile(m_tree->dir.path() + "/secret.txt"), QByteArray("outside every share\n"));
}

void TestDocumentSave::outlivesTheCallbackConnection()
{
    Offer offer;
    offer.body = "saved after the editor hung up\n";
    // Holds the download's answer back, so that the callback's connection can be dropped while the
    // save is still under way.
    offer.delayMs = 500;
    DocumentServer server(offer);
    {
        QTcpSocket socket;
        QVERIFY(connectTo(socket, m_server->port()));
        socket.write(postRequest("/files/doc.txt?token=" + m_tree->sessionId.toUtf8(),
                                 "{\"status\":2,\"url\":\"" + urlOf(server) + "\"}"));
        // Reading the reply first makes sure the callback was taken before its connection goes
        // away.
        QCOMPARE(splitReply(readResponse(socket)).body, kTaken);
        // abort() drops the connection at once instead of closing it in an orderly way.
        socket.abort();
    }
    QVERIFY(saveEnded());
    QVERIFY2(m_log->contains("Document saved"), qPrintable(m_log->messages().join('\n')));
    QCOMPARE(readFile(document()), offer.body);
}

// No GUI is needed, but the sockets and timers here do need the core application's event loop.
QTEST_GUILESS_MAIN(TestDocumentSave)
#include "tst_documentsave.moc"
