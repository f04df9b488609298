/*
 * Drives a VantrelFileWorker over a real TLS connection on the loopback address and compares its
 * replies with the files on disk. initTestCase makes the certificates, points VantrelLinkClient's
 * statics at the listening relay and opens the link database; init then builds a fresh tree and
 * host and, save for three tests, connects a worker in its own thread. A test calls ask, which
 * writes a framed request to the relay's socket and runs the event loop until takeFrame has cut
 * one whole reply out of m_incoming. Replies are matched to requests by order alone, so a test
 * must take what it asked for. cleanup stops the worker before the host and the tree go, since the
 * worker was given a plain pointer to the host.
 */
#include "httpnode/logcapture.h"
#include "bigfile.h"
#include "link/testauthority.h"
#include "testfiles.h"

#include "hostresource.h"
#include "linkframe.h"
#include "linkmessagecommunicator.h"
#include "linksocket.h"
#include "linkmessage.h"
#include "localdb.h"
#include "plainlinkcreator.h"
#include "vantrelfileworker.h"
#include "vantrellinkclient.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QPointer>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <csignal>
#include <limits>
#include <memory>
#include <sys/resource.h>

namespace {

// Only ends a hung test.
constexpr int kWaitMs = 60000;
// Small enough that a read above it shows, large enough for the default read.
constexpr qint64 kChunk = 786432;
// 16777216 bytes. It is both the size of huge.bin and the read limit in the two tests with a
// stalled relay, so a single FileRead there can ask for the whole file in one reply.
constexpr qint64 kLargeChunk = 16 * 1024 * 1024;
// The first name of a device path: "box/music/a.txt" is path("music/a.txt") on disk. The requests
// below spell it out, and transfers() strips "box/" as four characters, so another name would have
// to be changed there too.
const QString kHost = QStringLiteral("box");

using Data = LinkMessage::DataHash;

// The relay's end of the data connections: a TLS server on 127.0.0.1 that
// keeps the connection it accepted last. With holdHandshake its TLS
// handshake waits until the test starts it.
class TestRelay : public QTcpServer
{
public:
    // Read at the moment a connection arrives, like holdHandshake, so a test that wants another
    // certificate or a held handshake sets it before the worker's thread starts.
    QSslConfiguration configuration;
    bool holdHandshake = false;
    // A QPointer because the socket can go in two ways, by the next connection or by cleanup; it
    // then reads as null, which send and takeFrame check before they use it.
    QPointer<QSslSocket> peer;
    // Counts accepted sockets over the whole program and is not set back between tests, so a test
    // compares it with a value taken beforehand, not with a fixed number.
    int connections = 0;

protected:
    // Runs from the event loop of the test's thread, where the relay lives. A test that blocks
    // without running events therefore accepts nothing in the meantime.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        // A descriptor that can't be taken over is neither counted nor stored, and the peer kept
        // so far stays in place.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        ++connections;
        // Ends the earlier connection, if there is one, so that helpers reading peer can't mix the
        // bytes of two connections.
        delete peer;
        peer = socket;
        // The certificate and key have to be in place before the handshake begins, as it uses the
        // configuration the socket has by then.
        socket->setSslConfiguration(configuration);
        // While the handshake is held, the device's first TLS bytes stay in the socket as ordinary
        // readable data, which lets a test see by bytesAvailable that the TCP connection is up.
        if (!holdHandshake)
            socket->startServerEncryption();
    }
};

// The content of big.bin, made once.
const QByteArray &bigContent()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid. A million bytes is more than kChunk: a read cut at 786432 bytes still leaves 213568,
    // so the cap can be told from the end of the file.
    static const QByteArray bytes = patternBytes(1000000);
    return bytes;
}

// Takes in hidden names and odd entries such as dangling links, so nothing that a request leaves
// behind goes unseen. The order by name lets two listings be compared as lists.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Names holding the mark of a temporary file. A truncating write shows one of them from its open
// until its close, and none may be left after a close, a drop or the thread's end.
QStringList temporariesIn(const QString &folder)
{
    return namesIn(folder).filter(QStringLiteral(".vantrel-"));
}

// Whether a descriptor of this process is open on the file.
bool processHolds(const QString &path)
{
    // The kernel's descriptor links name the real file, so a path through a symbolic link, as a
    // temporary folder may have, would not match as it stands. The file must exist, because
    // canonicalFilePath is empty for a missing one.
    const QString target = QFileInfo(path).canonicalFilePath();
    // The table belongs to the process, not to a thread, so files opened in the worker's thread
    // are seen from the test's thread.
    QDirIterator descriptors(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (descriptors.hasNext()) {
        if (QFile::symLinkTarget(descriptors.next()) == target)
            return true;
    }
    return false;
}

// Lowers the size a file of this process may grow to while it lives; a
// write beyond it fails as on a full disk.
class FileSizeLimit
{
public:
    // Saves the old limit and handler first, then ignores the signal, then lowers the limit. The
    // limit holds for the whole process, so it reaches the worker's thread though it is set from
    // the test's.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, the
        // write fails with an error instead, and that is what the test wants the worker to meet.
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        // The soft limit alone is lowered. The hard one keeps its value, so the destructor may
        // raise the soft limit again without special rights.
        lowered.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // The limit goes back before the handler does. The other way round, a write from another
    // thread in between could meet the low limit with the signal's default action and end the
    // process.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    // To be checked before the write under test: with the limit not in force the write would
    // succeed and the test would say nothing about failures.
    bool isSet() const { return m_set; }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
    bool m_set = false;
};

} // namespace

// The file worker of a data connection, run in its own thread as the link
// client runs it, against a relay of the test's own: requests go out as
// frames, replies and files on disk are looked at.
class TestFileWorker : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these four by name: the first two once per program, the other two around each
    // test function and each of its data rows. A row therefore starts from a fresh tree and
    // connection and can't lean on what the row before it changed.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void connectedOnlyOnceTheHandshakeIsDone();
    void relayThatDoesNotVerifyIsADrop();
    void stoppedBeforeItsThreadRanItConnectsNowhere();
    void stopTwiceEndsTheThreadOnce();

    void pingAnswers_data();
    void pingAnswers();
    void pingFloodIsAnsweredTenASecond();
    void unansweredTypes_data();
    void unansweredTypes();

    void fileInfo_data();
    void fileInfo();
    void mkDirMakesTheFolder();
    void remove_data();
    void remove();
    void transfers_data();
    void transfers();

    void readSizes_data();
    void readSizes();
    void positionCarriesOverBetweenRequests();
    void writesInPlace_data();
    void writesInPlace();
    void truncatingWriteReplacesTheFileAtClose_data();
    void truncatingWriteReplacesTheFileAtClose();
    void failedWriteAnswersMinusOne_data();
    void failedWriteAnswersMinusOne();
    void filesBeyond4GiB();

    void errorTexts_data();
    void errorTexts();
    void confinement_data();
    void confinement();

    void droppedConnectionEndsItsFiles();
    void replyCutOffByADropIsNotWritten();
    void replyToAPeerThatStopsReadingEndsTheConnection();
    void openFilesEndWithTheThread();
    void reopeningAnIdKeepsOnlyTheSecondFile();
    void openFilesAreCapped();

    void publicLinks();

private:
    // A name relative to this test's tree as an absolute path. The tree holds the shares music and
    // docs as well as the folders a request must not reach.
    QString path(const QString &relative) const { return m_dir->path() + QLatin1Char('/') + relative; }
    void makeWorker();
    void startWorker();
    // A file of one large chunk open under "r"; the relay reads no more
    // than a small buffer of what comes.
    void openHugeForAStalledRelay();
    bool connectWorker();
    bool stopWorker();
    void send(int type, const Data &data, const QByteArray &payload = QByteArray());
    LinkMessage nextReply();
    LinkMessage ask(int type, const Data &data, const QByteArray &payload = QByteArray());
    bool takeFrame(LinkMessage *message);
    QString peerId() const;
    int linkRows(const QString &itemPath) const;

    // Holds what lasts for the whole program: the two certificate authorities and the link
    // database. The shared tree is kept apart in m_dir, which is made anew for each test.
    QTemporaryDir m_base;
    std::unique_ptr<QTemporaryDir> m_dir;
    // The worker gets a plain pointer to this, so it may be reset only once the worker's thread
    // has ended.
    std::unique_ptr<HostResource> m_host;
    TestRelay m_relay;
    // Bytes taken from the relay's socket that don't yet make a whole frame, or that belong to
    // later frames. It has to outlive a single takeFrame call, since arrivals don't keep to the
    // borders of frames.
    QByteArray m_incoming;
    // Null when there is no worker to stop: stopWorker resets it, so a test may stop the worker
    // itself and cleanup can still call stopWorker again.
    std::unique_ptr<QThread> m_thread;
    // Turns null once the worker is deleted at its thread's end, which stopWorker takes as the
    // sign that it really went.
    QPointer<VantrelFileWorker> m_worker;
    // Both counts are raised in the test's thread by queued signals, so they need no lock. They
    // change only while this thread runs its events, and a check that a signal did not come is
    // worth something only after processEvents.
    int m_connected = 0;
    int m_dropped = 0;
    qint64 m_savedChunk = 0;
    PlainLinkCreator *m_linkCreator = nullptr;
};

Q_DECLARE_METATYPE(LinkMessage::LinkMessageType)

// Setup

void TestFileWorker::initTestCase()
{
    // The order below matters. The certificates come first, then the relay listens, because its
    // port is not known sooner, and the statics are set before the first worker's thread starts.
    QVERIFY(m_base.isValid());
    QDir().mkpath(m_base.filePath("ca"));
    // A second authority with nothing in common with the first. The device's configuration comes
    // from "ca", so a relay showing a certificate from "stranger" must fail to verify.
    QDir().mkpath(m_base.filePath("stranger"));
    const QString failed = TestAuthority(m_base.filePath("ca")).make();
    // A text starting with "needs" means the machine lacks a tool, so the whole program is
    // skipped. Another non-empty text is a real failure and is reported as one by the next check.
    if (failed.startsWith(QLatin1String("needs")))
        QSKIP(qPrintable(failed));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QVERIFY(TestAuthority(m_base.filePath("stranger")).make().isEmpty());
    const TestAuthority authority(m_base.filePath("ca"));
    VantrelLinkClient::sslConfiguration.set(authority.deviceConfiguration());
    VantrelLinkClient::cloudHost.set(QStringLiteral("127.0.0.1"));
    // No port is given, so the system picks a free one and test programs can run side by side;
    // cloudPort is filled in from the result.
    QVERIFY(m_relay.listen(QHostAddress::LocalHost));
    VantrelLinkClient::cloudPort.set(m_relay.serverPort());
    m_savedChunk = CloudResource::m_maxFileSize;
    // 786432 lies between the default read of 524288 and the size of big.bin. A default read is
    // thus not touched by the limit, while a larger request is visibly cut by it.
    CloudResource::m_maxFileSize = kChunk;
    // linkRows opens share.db in this same folder by its path, so the two names have to agree.
    LocalDB::instance()->createDb(m_base.filePath("data"));
    QVERIFY(LocalDB::instance()->dbOpen);
    m_linkCreator = new PlainLinkCreator(QStringLiteral("c3RvcmFnZQ=="), 0x1234567890ABCDEFULL, this);
}

void TestFileWorker::cleanupTestCase()
{
    CloudResource::m_maxFileSize = m_savedChunk;
}

void TestFileWorker::init()
{
    // The tree has two shares, music and docs, with three folders beside them that are not shared:
    // outside, docroot and theme. confinement checks that those three come through each of its
    // requests unchanged.
    m_dir = std::make_unique<QTemporaryDir>();
    writeFile(path("music/a.txt"), "alpha");
    writeFile(path("music/b.txt"), "bravo");
    writeFile(path("music/rock/song.mp3"), "ID3");
    writeFile(path("music/big.bin"), bigContent());
    QVERIFY(QDir().mkpath(path("music/empty")));
    writeFile(path("docs/readme.txt"), "docs");
    writeFile(path("outside/secret.txt"), "secret");
    writeFile(path("docroot/index.html"), "<html></html>");
    writeFile(path("theme/logo.png"), "png");
    // Two ways out of the share for confinement to try: one link to a folder and one to a file,
    // both leading to outside.
    QVERIFY(QFile::link(path("outside"), path("music/out")));
    QVERIFY(QFile::link(path("outside/secret.txt"), path("music/secretlink")));
    // The host knows the document root and a theme item as well as the shares, so a request for
    // them over the link is refused though the host has them, not because they are absent.
    m_host = std::make_unique<HostResource>(kHost, path("docroot"), path("theme"));
    m_host->addCustomThemeItem(QStringLiteral("logo"), path("theme/logo.png"));
    m_host->addLocalResource(QStringLiteral("music"), path("music"));
    m_host->addLocalResource(QStringLiteral("docs"), path("docs"));
    // Set again for each test, since relayThatDoesNotVerifyIsADrop puts the stranger's certificate
    // here.
    m_relay.configuration = TestAuthority(m_base.filePath("ca")).relayConfiguration();
    m_relay.holdHandshake = false;
    m_incoming.clear();
    // connectWorker waits for a count of exactly one, so a count left over from the last test
    // would keep it from ever being met.
    m_connected = 0;
    m_dropped = 0;
    // A reply larger than the sockets' buffers, so its write is under way
    // when the cloud goes; set before the worker's thread reads it.
    if (QTest::currentTestFunction() == QByteArray("replyCutOffByADropIsNotWritten")
        || QTest::currentTestFunction() == QByteArray("replyToAPeerThatStopsReadingEndsTheConnection"))
        CloudResource::m_maxFileSize = kLargeChunk;
    // These make their own connection.
    static const QStringList kOwnConnection = {"connectedOnlyOnceTheHandshakeIsDone", "relayThatDoesNotVerifyIsADrop",
                                               "stoppedBeforeItsThreadRanItConnectsNowhere"};
    // Comes last, after the tree, the host, the relay's settings and the read limit, because the
    // worker's thread may use them as soon as it runs.
    if (!kOwnConnection.contains(QString::fromLatin1(QTest::currentTestFunction())))
        QVERIFY(connectWorker());
}

void TestFileWorker::cleanup()
{
    // The thread is ended first. Until then it may still be reading the host, the files and the
    // statics that the lines below change or delete.
    QVERIFY(stopWorker());
    CloudResource::m_maxFileSize = kChunk;
    // Only the test of a peer that stops reading shortens this time-out, but it is a static, so
    // the short value would otherwise carry over to the tests that follow.
    VantrelFileWorker::replyTimeoutMs.storeRelaxed(LinkMessageCommunicator::kWriteTimeoutMs);
    delete m_relay.peer;
    m_host.reset();
    m_dir.reset();
}

// Starts the thread and returns at once. The connection comes later, while the test runs its
// events, so what the relay should do with it can be settled up to this call.
void TestFileWorker::startWorker()
{
    makeWorker();
    m_thread->start();
}

// Builds and wires the worker without starting its thread, so that a test can queue a call ahead
// of the thread's first event.
void TestFileWorker::makeWorker()
{
    m_thread = std::make_unique<QThread>();
    // Made without a parent, because an object with a parent can't be moved to another thread. It
    // is deleted by the finished connection below.
    auto *worker = new VantrelFileWorker(m_host.get());
    m_worker = worker;
    worker->moveToThread(m_thread.get());
    // The worker emits from its own thread. The queued connection brings the call to this object's
    // thread, so the counts are touched from one thread alone.
    connect(worker, &LinkDataWorker::linkConnected, this, [this] { ++m_connected; }, Qt::QueuedConnection);
    connect(worker, &LinkDataWorker::linkDropped, this, [this] { ++m_dropped; }, Qt::QueuedConnection);
    // Queued, so threadStarted waits its turn in the worker's event queue; a stop that was queued
    // before the thread started is then handled first.
    connect(m_thread.get(), &QThread::started, worker, &LinkDataWorker::threadStarted, Qt::QueuedConnection);
    // The worker belongs to the thread that finishes, so this runs there as the thread ends. It is
    // connected ahead of deleteLater and so has its turn while the worker still exists.
    connect(m_thread.get(), &QThread::finished, worker, &LinkDataWorker::threadCompleted);
    connect(m_thread.get(), &QThread::finished, worker, &QObject::deleteLater);
}

bool TestFileWorker::connectWorker()
{
    startWorker();
    // Waits for both ends, as either may finish the handshake first: the worker has to report the
    // connection, and the relay's socket has to be encrypted before a request is written to it.
    return QTest::qWaitFor([this] { return m_connected == 1 && m_relay.peer && m_relay.peer->isEncrypted(); },
                           kWaitMs);
}

// Ends the worker's thread and tells whether the worker was deleted with it. With no thread it
// returns true at once, so it may be called twice in one test.
bool TestFileWorker::stopWorker()
{
    if (!m_thread)
        return true;
    if (m_worker)
        m_worker->stop();
    // Blocks without running events here, so signals sent by the ending worker stay queued. The
    // processEvents call after it delivers them, and a drop reported at the last moment is then
    // counted.
    const bool ended = m_thread->wait(kWaitMs);
    // The worker went with its thread's end.
    QCoreApplication::processEvents();
    // The thread object is kept if the wait ran out, because destroying a QThread that is still
    // running aborts the program.
    if (ended)
        m_thread.reset();
    return ended && !m_worker;
}

// The type is a plain int so that tests can send numbers such as 25 and -2 as well as the named
// types.
void TestFileWorker::send(int type, const Data &data, const QByteArray &payload)
{
    LinkMessage message;
    message.setMessageType(LinkMessage::LinkMessageType(type));
    message.setData(data);
    message.setPayLoad(payload);
    QVERIFY(m_relay.peer);
    // This puts the frame in the socket's buffer. It goes out once the test runs its event loop,
    // which nextReply does.
    m_relay.peer->write(LinkFrame::encode(message));
}

// Moves what has arrived into m_incoming and cuts at most one frame off its front. False means
// that no whole frame is there yet, or that the one taken could not be decoded.
bool TestFileWorker::takeFrame(LinkMessage *message)
{
    if (m_relay.peer)
        m_incoming += m_relay.peer->readAll();
    if (m_incoming.size() < LinkFrame::kLengthSize)
        return false;
    // The length counts the whole frame, its own length field included, as the same number is used
    // below to cut and to remove it. With 130 bytes waiting and a length of 100, 30 bytes stay for
    // the next call.
    const qint64 length = LinkFrame::lengthOf(m_incoming);
    if (m_incoming.size() < length)
        return false;
    const bool decoded = LinkFrame::decode(m_incoming.left(int(length)), message);
    // Removed even if decoding failed, so that the next call starts at the border of a frame and
    // not on the same bytes again.
    m_incoming.remove(0, int(length));
    return decoded;
}

// Runs events until one frame has come. After a time-out it warns and hands back a message as the
// constructor made it, which leaves it to the caller's checks to fail.
LinkMessage TestFileWorker::nextReply()
{
    LinkMessage reply;
    if (!QTest::qWaitFor([&] { return takeFrame(&reply); }, kWaitMs))
        qWarning("no reply");
    return reply;
}

// Takes the next frame to arrive as the answer. A reply left unread by an earlier send would be
// taken for this one, so a test that uses send directly has to account for its replies.
LinkMessage TestFileWorker::ask(int type, const Data &data, const QByteArray &payload)
{
    send(type, data, payload);
    return nextReply();
}

// The name the worker's log uses for the other end: the MD5 digest, in hex, of the relay's
// certificate as PEM text. It fits connections made with the certificate from "ca", which
// unansweredTypes uses.
QString TestFileWorker::peerId() const
{
    const QByteArray pem = TestAuthority(m_base.filePath("ca")).relayCertificate().toPem();
    return QString::fromLatin1(QCryptographicHash::hash(pem, QCryptographicHash::Md5).toHex());
}

// Counts the rows for an item through a database connection of its own, so it sees what has been
// stored in the file and not what the worker holds in memory. It returns -1 if the database can't
// be read, which is thus not taken for "no link".
int TestFileWorker::linkRows(const QString &itemPath) const
{
    int rows = -1;
    {
        // The inner block ends the life of db and query before removeDatabase is called. Qt
        // complains about a connection that is still in use if either of them outlives it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(m_base.filePath("data/share.db"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT count(*) FROM links WHERE itempath = :itempath"));
            query.bindValue(QStringLiteral(":itempath"), itemPath);
            if (query.exec() && query.next())
                rows = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return rows;
}

// The connection

void TestFileWorker::connectedOnlyOnceTheHandshakeIsDone()
{
    m_relay.holdHandshake = true;
    startWorker();
    // The device's first TLS bytes come only after its TCP connect.
    QVERIFY(QTest::qWaitFor([this] { return m_relay.peer && m_relay.peer->bytesAvailable() > 0; }, kWaitMs));
    // Gives a report that came too early the chance to arrive; without this the count would be
    // zero simply because no event had been handled.
    QCoreApplication::processEvents();
    QCOMPARE(m_connected, 0);
    // The handshake goes on from the bytes that have been waiting in the socket, and the worker
    // may now report the connection.
    m_relay.peer->startServerEncryption();
    QTRY_COMPARE_WITH_TIMEOUT(m_connected, 1, kWaitMs);
    QCOMPARE(m_dropped, 0);
    QCOMPARE(ask(LinkMessage::Ping, {{"ping", 1}}).getMessageType(), LinkMessage::PingReply);
}

void TestFileWorker::relayThatDoesNotVerifyIsADrop()
{
    // Replaces what init set, before the worker connects. The relay's certificate is well formed,
    // but the device's configuration doesn't know who signed it.
    m_relay.configuration = TestAuthority(m_base.filePath("stranger")).relayConfiguration();
    startWorker();
    QTRY_COMPARE_WITH_TIMEOUT(m_dropped, 1, kWaitMs);
    QCOMPARE(m_connected, 0);
    // Stopping after the drop must not report it a second time, which the count after this line
    // checks.
    QVERIFY(stopWorker());
    QCOMPARE(m_dropped, 1);
}

void TestFileWorker::stoppedBeforeItsThreadRanItConnectsNowhere()
{
    // The counter runs on from test to test, so what matters is that it doesn't move.
    const int before = m_relay.connections;
    makeWorker();
    // Queued ahead of threadStarted, so the loop ends before it runs.
    m_worker->stop();
    m_thread->start();
    QVERIFY(m_thread->wait(kWaitMs));
    // Would let the relay accept a connection that was waiting in its queue, so the unchanged
    // count below means that none was made.
    QCoreApplication::processEvents();
    QVERIFY(!m_worker);
    QCOMPARE(m_relay.connections, before);
}

void TestFileWorker::stopTwiceEndsTheThreadOnce()
{
    // Watches the thread from before the first stop, so an end that comes early is counted too.
    QSignalSpy finished(m_thread.get(), &QThread::finished);
    // The worker's thread is held until both calls are in its queue: the
    // first one ends the thread, and the worker goes with it, so a second
    // call from here that came late would meet no worker.
    QSemaphore held;
    // The worker is the context object, so the lambda runs in the worker's thread and blocks its
    // event loop until held is released.
    QMetaObject::invokeMethod(m_worker.data(), [&held] { held.acquire(); });
    // Taken once, while the thread is held and the worker can't be deleted, so the plain pointer
    // is good for both calls.
    VantrelFileWorker *worker = m_worker.data();
    worker->stop();
    worker->stop();
    held.release();
    QVERIFY(m_thread->wait(kWaitMs));
    QCOMPARE(finished.size(), 1);
    QVERIFY(QTest::qWaitFor([this] { return !m_worker; }, kWaitMs));
    // Ended on purpose: no drop to report.
    QCoreApplication::processEvents();
    QCOMPARE(m_dropped, 0);
}

// Ping and types that get no answer

void TestFileWorker::pingAnswers_data()
{
    // The answer is the number plus one, held at the largest 64-bit value, or zero where there is
    // no number. The rows fix the type of the answer too: small numbers come back as int, larger
    // ones as 64-bit.
    QTest::addColumn<Data>("request");
    QTest::addColumn<QVariant>("answer");
    QTest::newRow("41") << Data{{"ping", 41}} << QVariant(42);
    QTest::newRow("none") << Data{} << QVariant(0);
    QTest::newRow("text of a number") << Data{{"ping", "41"}} << QVariant(42);
    QTest::newRow("no number") << Data{{"ping", "forty"}} << QVariant(0);
    // 2147483647 has to give 2147483648, which an int can't hold, so the answer widens to 64 bits
    // and doesn't wrap round to a negative number.
    QTest::newRow("largest int") << Data{{"ping", std::numeric_limits<int>::max()}}
                                 << QVariant(qlonglong(std::numeric_limits<int>::max()) + 1);
    // One more than 9223372036854775807 would overflow, so the number comes back unchanged. The
    // two rows after this, an unsigned number and a real one beyond the range, end at the same
    // value.
    QTest::newRow("largest 64-bit") << Data{{"ping", std::numeric_limits<qlonglong>::max()}}
                                    << QVariant(std::numeric_limits<qlonglong>::max());
    QTest::newRow("beyond 64 bits") << Data{{"ping", std::numeric_limits<qulonglong>::max()}}
                                    << QVariant(std::numeric_limits<qlonglong>::max());
    QTest::newRow("huge real") << Data{{"ping", 1e300}} << QVariant(std::numeric_limits<qlonglong>::max());
}

void TestFileWorker::pingAnswers()
{
    QFETCH(Data, request);
    QFETCH(QVariant, answer);
    const LinkMessage reply = ask(LinkMessage::Ping, request);
    QCOMPARE(reply.getMessageType(), LinkMessage::PingReply);
    QCOMPARE(reply.getResultCode(), LinkMessage::OK);
    const QVariant ping = reply.getData().value("ping");
    // The types are compared first because QVariant calls numbers of different types equal: an int
    // 42 and a 64-bit 42 would pass the next line alike.
    QCOMPARE(ping.userType(), answer.userType());
    QCOMPARE(ping, answer);
}

void TestFileWorker::pingFloodIsAnsweredTenASecond()
{
    constexpr int kPings = 1000;
    LinkMessage ping;
    ping.setMessageType(LinkMessage::Ping);
    ping.setData({{"ping", 1}});
    LinkMessage sentinel;
    // A request of another type marks the end of the flood. The loop looks at the type of its
    // reply alone, so it serves as a marker whatever its result is.
    sentinel.setMessageType(LinkMessage::FileInfo);
    sentinel.setData({{"filePath", "box/music/a.txt"}});
    // All at once, and a request after them: what is answered before its
    // reply is all that is answered of them.
    m_relay.peer->write(LinkFrame::encode(ping).repeated(kPings) + LinkFrame::encode(sentinel));
    int answered = 0;
    for (;;) {
        const LinkMessage reply = nextReply();
        // Replies come in the order of the requests, so once the marker is answered no answer to
        // one of the pings before it is still to come.
        if (reply.getMessageType() != LinkMessage::PingReply) {
            QCOMPARE(reply.getMessageType(), LinkMessage::FileInfo);
            break;
        }
        ++answered;
    }
    // Ten at first, a few more only if serving them took seconds.
    QVERIFY2(answered >= LinkSocket::kPingsPerSecond && answered <= 100, qPrintable(QString::number(answered)));
}

void TestFileWorker::unansweredTypes_data()
{
    // Both kinds of row get no reply. They differ in the log: the last two leave a warning, the
    // first three don't.
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("warned");
    QTest::newRow("UpdateShare") << int(LinkMessage::UpdateShare) << false;
    QTest::newRow("25") << 25 << false;
    QTest::newRow("-2") << -2 << false;
    QTest::newRow("PingReply") << int(LinkMessage::PingReply) << true;
    QTest::newRow("ConnectDataSockets") << int(LinkMessage::ConnectDataSockets) << true;
}

void TestFileWorker::unansweredTypes()
{
    QFETCH(int, type);
    QFETCH(bool, warned);
    // Made before the request goes out, as the warning is written while the worker handles it,
    // from another thread.
    LogCapture log;
    send(type, {{"filePath", "box/music/a.txt"}});
    // The next reply answers the ping sent after it.
    const LinkMessage reply = ask(LinkMessage::Ping, {{"ping", 7}});
    // A reply to the message before would have arrived first and been taken for this one, so its
    // type and the value 7 + 1 = 8 show that there was none.
    QCOMPARE(reply.getMessageType(), LinkMessage::PingReply);
    QCOMPARE(reply.getData().value("ping").toInt(), 8);
    const QString warning = QStringLiteral("FileWorker: you sent it to wrong guy: ") + LinkMessage::typeName(type)
                            + QStringLiteral(" from ") + peerId();
    // The first check wants the exact text, with the type and the peer's name. The second counts
    // the warnings, so a repeated one, or one with other wording after "wrong guy", fails as well.
    QCOMPARE(log.messages().contains(warning), warned);
    QCOMPARE(log.messages().filter(QStringLiteral("wrong guy")).size(), warned ? 1 : 0);
}

// Describing and changing the tree

void TestFileWorker::fileInfo_data()
{
    QTest::addColumn<Data>("request");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("isDir");
    // The host lists its two shares and nothing else; the document root, the theme and the public
    // links don't show up among them.
    QTest::newRow("the host lists its shares") << Data{{"fullpath", "box"}, {"children", true}}
                                               << QStringList{"docs", "music"} << true;
    // Slashes that are doubled, or that stand at the start or end, don't count, so this path is
    // the same as box/music/rock.
    QTest::newRow("a folder its children, slashes aside")
        << Data{{"fullpath", "//box//music/rock/"}, {"children", true}} << QStringList{"song.mp3"} << true;
    QTest::newRow("no listing unless asked") << Data{{"fullpath", "box/music/rock"}} << QStringList() << true;
    QTest::newRow("a file") << Data{{"fullpath", "box/music/a.txt"}, {"children", true}} << QStringList() << false;
}

void TestFileWorker::fileInfo()
{
    QFETCH(Data, request);
    QFETCH(QStringList, entries);
    QFETCH(bool, isDir);
    const LinkMessage reply = ask(LinkMessage::FileInfo, request);
    QCOMPARE(reply.getMessageType(), LinkMessage::FileInfo);
    QCOMPARE(reply.getResultCode(), LinkMessage::OK);
    QCOMPARE(reply.getErrorMsg(), QString());
    QStringList names = reply.getEntryData().keys();
    // Sorted so that the comparison rests on the names and not on the order in which the reply
    // keeps them.
    names.sort();
    QCOMPARE(names, entries);
    QCOMPARE(reply.getData().value("isDir").toBool(), isDir);
    QVERIFY(reply.getData().value("exists").toBool());
}

void TestFileWorker::mkDirMakesTheFolder()
{
    const LinkMessage reply = ask(LinkMessage::MkDir, {{"filePath", "box/docs/new"}});
    QCOMPARE(reply.getResultCode(), LinkMessage::OK);
    // The reply describes the new folder, so a client needs no second request to show it; the
    // check on disk below makes sure that the description is true.
    QVERIFY(reply.getData().value("isDir").toBool());
    QVERIFY(reply.getEntryData().isEmpty());
    QVERIFY(QFileInfo(path("docs/new")).isDir());
}

void TestFileWorker::remove_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("onDisk");
    QTest::addColumn<bool>("remains");
    // onDisk names what is looked at afterwards and remains whether it must be there. For a
    // refused removal that is something the removal would have taken along, such as the song
    // inside the folder.
    QTest::newRow("file") << "box/music/a.txt" << int(LinkMessage::OK) << QString() << "music/a.txt" << false;
    QTest::newRow("empty folder") << "box/music/empty" << int(LinkMessage::OK) << QString() << "music/empty" << false;
    QTest::newRow("folder with an entry") << "box/music/rock" << int(LinkMessage::CantHandle)
                                          << "Not empty directory" << "music/rock/song.mp3" << true;
    QTest::newRow("the host") << "box" << int(LinkMessage::CantHandle) << "Not empty directory" << "music" << true;
    // There is no file to look at, so the row checks that the share around it is still there.
    QTest::newRow("missing") << "box/music/none.txt" << int(LinkMessage::CantHandle)
                             << "Unable to delete: box/music/none.txt" << "music" << true;
}

void TestFileWorker::remove()
{
    QFETCH(QString, item);
    QFETCH(int, result);
    QFETCH(QString, error);
    QFETCH(QString, onDisk);
    QFETCH(bool, remains);
    const LinkMessage reply = ask(LinkMessage::Remove, {{"filePath", item}});
    QCOMPARE(reply.getMessageType(), LinkMessage::Remove);
    QCOMPARE(int(reply.getResultCode()), result);
    QCOMPARE(reply.getErrorMsg(), error);
    QVERIFY(reply.getData().isEmpty());
    QCOMPARE(QFileInfo::exists(path(onDisk)), remains);
}

void TestFileWorker::transfers_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const int copy = LinkMessage::Copy;
    const int move = LinkMessage::Move;
    const int rename = LinkMessage::Rename;
    // present and absent are names in the test's tree that must or must not exist afterwards. An
    // empty error stands for a transfer that must succeed.
    QTest::newRow("copy in a share") << copy << "box/music/a.txt" << "box/music/c.txt" << QString()
                                     << QStringList{"music/a.txt", "music/c.txt"} << QStringList();
    QTest::newRow("copy to another share") << copy << "box/music/a.txt" << "box/docs/a.txt" << QString()
                                           << QStringList{"music/a.txt", "docs/a.txt"} << QStringList();
    QTest::newRow("copy a folder to another share") << copy << "box/music/rock" << "box/docs/rock" << QString()
                                                    << QStringList{"docs/rock/song.mp3"} << QStringList();
    QTest::newRow("move to another share") << move << "box/music/a.txt" << "box/docs/moved.txt" << QString()
                                           << QStringList{"docs/moved.txt"} << QStringList{"music/a.txt"};
    QTest::newRow("move in a share") << move << "box/music/a.txt" << "box/music/rock/a.txt" << QString()
                                     << QStringList{"music/rock/a.txt"} << QStringList{"music/a.txt"};
    QTest::newRow("rename") << rename << "box/music/a.txt" << "box/music/renamed.txt" << QString()
                            << QStringList{"music/renamed.txt"} << QStringList{"music/a.txt"};
    // The target exists, so the request is refused and both files have to be there afterwards; a
    // rename can't be used to overwrite.
    QTest::newRow("rename never replaces") << rename << "box/music/a.txt" << "box/music/b.txt"
                                           << "Unable to rename 'box/music/a.txt' to 'box/music/b.txt'"
                                           << QStringList{"music/a.txt", "music/b.txt"} << QStringList();
    QTest::newRow("copy onto the host") << copy << "box/music/a.txt" << "box"
                                        << "Unable to copy 'box/music/a.txt' to 'box'" << QStringList{"music/a.txt"}
                                        << QStringList();
    QTest::newRow("copy onto a share's own folder") << copy << "box/music/a.txt" << "box/docs"
                                                    << "Unable to copy 'box/music/a.txt' to 'box/docs'"
                                                    << QStringList{"docs/readme.txt"} << QStringList();
    // The target lies inside the source, so a copy that went ahead would meet its own output. The
    // row checks that not even the inner folder was started.
    QTest::newRow("copy a folder into itself") << copy << "box/music/rock" << "box/music/rock/inner"
                                               << "Unable to copy 'box/music/rock' to 'box/music/rock/inner'"
                                               << QStringList() << QStringList{"music/rock/inner"};
    // A share's own folder is what the host hands out, so it stays where it is, although the files
    // inside it may be moved.
    QTest::newRow("move a share's own folder") << move << "box/docs" << "box/music/docs"
                                               << "Unable to move 'box/docs' to 'box/music/docs'"
                                               << QStringList{"docs/readme.txt"} << QStringList{"music/docs"};
    QTest::newRow("move what is not there") << move << "box/music/none.txt" << "box/music/some.txt"
                                            << "Unable to move 'box/music/none.txt' to 'box/music/some.txt'"
                                            << QStringList() << QStringList{"music/some.txt"};
}

void TestFileWorker::transfers()
{
    QFETCH(int, type);
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, error);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    // Rename takes its target under another key than Copy and Move do, though in each case the
    // value is a full device path.
    const QString targetKey = type == LinkMessage::Rename ? QStringLiteral("newName") : QStringLiteral("destPath");
    const LinkMessage reply = ask(type, {{"filePath", source}, {targetKey, target}});
    QCOMPARE(int(reply.getMessageType()), type);
    QCOMPARE(reply.getResultCode(), error.isEmpty() ? LinkMessage::OK : LinkMessage::CantHandle);
    QCOMPARE(reply.getErrorMsg(), error);
    for (const QString &item : qAsConst(present))
        QVERIFY2(QFileInfo::exists(path(item)), qPrintable(item));
    for (const QString &item : qAsConst(absent))
        QVERIFY2(!QFileInfo::exists(path(item)), qPrintable(item));
    // Device paths below "box/" are the test folder's own.
    const QString copied = path(target.mid(4));
    // Contents are compared for a copied file alone: after a move or a rename the source is gone,
    // and a folder has no content to read. "box/docs/a.txt" without its first four characters is
    // "docs/a.txt".
    if (type == LinkMessage::Copy && error.isEmpty() && QFileInfo(copied).isFile())
        QCOMPARE(readFile(copied), readFile(path(source.mid(4))));
}

// Open files

void TestFileWorker::readSizes_data()
{
    QTest::addColumn<qlonglong>("from");
    QTest::addColumn<QVariant>("maxReadSize");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("atEnd");
    const QVariant absent;
    // With no size asked for, a read gives 524288 bytes, half a mebibyte. The next row expects the
    // same for a value that can't be read as a number.
    QTest::newRow("default") << 0LL << absent << 524288 << false;
    QTest::newRow("a text that is no number") << 0LL << QVariant("many") << 524288 << false;
    QTest::newRow("as asked") << 10LL << QVariant(qlonglong(1000)) << 1000 << false;
    // A negative size reads nothing and is not an error: the reply is empty and the position stays
    // at 10.
    QTest::newRow("negative") << 10LL << QVariant(qlonglong(-5)) << 0 << false;
    // 64 MiB is cut to the 786432 bytes of kChunk. The row after it asks for the largest 64-bit
    // number, which would go wrong if the size were narrowed before it was cut.
    QTest::newRow("above the chunk") << 0LL << QVariant(qlonglong(64) * 1024 * 1024) << int(kChunk) << false;
    QTest::newRow("the largest number") << 0LL << QVariant(std::numeric_limits<qlonglong>::max()) << int(kChunk)
                                        << false;
    // From 900000 a default read would run to 1424288, past the million bytes of the file, so it
    // gives the 100000 that are left and reports the end.
    QTest::newRow("to the end") << 900000LL << absent << 100000 << true;
    QTest::newRow("at the end") << 1000000LL << absent << 0 << true;
}

void TestFileWorker::readSizes()
{
    QFETCH(qlonglong, from);
    QFETCH(QVariant, maxReadSize);
    QFETCH(int, length);
    QFETCH(bool, atEnd);
    const LinkMessage opened = ask(LinkMessage::FileOpen, {{"filePath", "box/music/big.bin"}, {"ID", "f"}, {"read", true}});
    QCOMPARE(opened.getResultCode(), LinkMessage::OK);
    QCOMPARE(opened.getData().value("size").toLongLong(), 1000000LL);
    QVERIFY(opened.getData().value("fh").toLongLong() > 0);
    Data request{{"ID", "f"}, {"pos", from}};
    // An invalid variant stands for a request without the key, which is not the same as a request
    // with an empty value.
    if (maxReadSize.isValid())
        request.insert("maxReadSize", maxReadSize);
    const LinkMessage reply = ask(LinkMessage::FileRead, request);
    QCOMPARE(reply.getMessageType(), LinkMessage::FileRead);
    QCOMPARE(reply.getResultCode(), LinkMessage::OK);
    QCOMPARE(reply.getPayLoad(), bigContent().mid(int(from), length));
    QCOMPARE(reply.getData().value("pos").toLongLong(), from + length);
    // The key is there at the end of the file and left out elsewhere, so a client can go by its
    // presence; it isn't sent as false.
    QCOMPARE(reply.getData().contains("atEnd"), atEnd);
    if (atEnd)
        QCOMPARE(reply.getData().value("atEnd"), QVariant(true));
}

void TestFileWorker::positionCarriesOverBetweenRequests()
{
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/big.bin"}, {"ID", "f"}, {"read", true}})
                 .getResultCode(),
             LinkMessage::OK);
    // Without "pos" the read starts where the file stands, here at 0, and leaves it at 10 for the
    // next request.
    QCOMPARE(ask(LinkMessage::FileRead, {{"ID", "f"}, {"maxReadSize", 10}}).getPayLoad(), bigContent().left(10));
    // A "pos" that is no number reads on where the last request left off.
    const LinkMessage next = ask(LinkMessage::FileRead, {{"ID", "f"}, {"maxReadSize", 10}, {"pos", "here"}});
    QCOMPARE(next.getPayLoad(), bigContent().mid(10, 10));
    // Two reads of ten bytes make 20. The later FilePos after the seek shows that asking doesn't
    // move the position, as the read of three bytes still starts at 42.
    QCOMPARE(ask(LinkMessage::FilePos, {{"ID", "f"}}).getData().value("pos").toLongLong(), 20LL);
    const LinkMessage seek = ask(LinkMessage::FileSeek, {{"ID", "f"}, {"pos", 42}});
    QCOMPARE(seek.getResultCode(), LinkMessage::OK);
    QCOMPARE(seek.getData().value("pos").toLongLong(), 42LL);
    QCOMPARE(ask(LinkMessage::FilePos, {{"ID", "f"}}).getData().value("pos").toLongLong(), 42LL);
    QCOMPARE(ask(LinkMessage::FileRead, {{"ID", "f"}, {"maxReadSize", 3}}).getPayLoad(), bigContent().mid(42, 3));
    QCOMPARE(ask(LinkMessage::FileClose, {{"ID", "f"}}).getResultCode(), LinkMessage::OK);
    // The descriptor must be gone by the time the reply to the close arrives, so there is no
    // waiting here.
    QVERIFY(!processHolds(path("music/big.bin")));
    // A second close of the same ID is no fault.
    QCOMPARE(ask(LinkMessage::FileClose, {{"ID", "f"}}).getResultCode(), LinkMessage::OK);
    QCOMPARE(ask(LinkMessage::FileRead, {{"ID", "f"}}).getErrorMsg(), QString("Unknown fileHandle f"));
}

void TestFileWorker::writesInPlace_data()
{
    // The cases in which the worker writes straight into the existing file. "truncate" makes no
    // difference beside "append": the old text has to stay.
    QTest::addColumn<QStringList>("modes");
    QTest::addColumn<QVariant>("firstPos");
    QTest::addColumn<QByteArray>("content");
    // a.txt holds "alpha": "XY", then "Z" where that left off.
    QTest::newRow("read and write") << QStringList{"read", "write"} << QVariant(1) << QByteArray("aXYZa");
    // An invalid first position leaves "pos" out of the request, so the writing starts at the end
    // of the five bytes already there.
    QTest::newRow("append") << QStringList{"append"} << QVariant() << QByteArray("alphaXYZ");
    QTest::newRow("append with truncate") << QStringList{"append", "truncate"} << QVariant() << QByteArray("alphaXYZ");
}

void TestFileWorker::writesInPlace()
{
    QFETCH(QStringList, modes);
    QFETCH(QVariant, firstPos);
    QFETCH(QByteArray, content);
    Data open{{"filePath", "box/music/a.txt"}, {"ID", "w"}};
    for (const QString &mode : qAsConst(modes))
        open.insert(mode, false); // only the key counts
    const LinkMessage opened = ask(LinkMessage::FileOpen, open);
    QCOMPARE(opened.getResultCode(), LinkMessage::OK);
    // Five is the length of "alpha", so the open itself has cut nothing off.
    QCOMPARE(opened.getData().value("size").toLongLong(), 5LL);
    Data first{{"ID", "w"}};
    if (firstPos.isValid())
        first.insert("pos", firstPos);
    const LinkMessage written = ask(LinkMessage::FileWrite, first, "XY");
    QCOMPARE(written.getResultCode(), LinkMessage::OK);
    QCOMPARE(written.getData().value("bytesWritten").toLongLong(), 2LL);
    const LinkMessage second = ask(LinkMessage::FileWrite, {{"ID", "w"}}, "Z");
    QCOMPARE(second.getData().value("bytesWritten").toLongLong(), 1LL);
    // The position after the last write is one past the Z: 4 in "aXYZa" and 8 in "alphaXYZ".
    QCOMPARE(second.getData().value("pos").toLongLong(), qlonglong(content.indexOf('Z') + 1));
    // In place: on disk before the close.
    QCOMPARE(readFile(path("music/a.txt")), content);
    QCOMPARE(ask(LinkMessage::FileClose, {{"ID", "w"}}).getResultCode(), LinkMessage::OK);
    QCOMPARE(readFile(path("music/a.txt")), content);
}

void TestFileWorker::truncatingWriteReplacesTheFileAtClose_data()
{
    QTest::addColumn<QStringList>("modes");
    QTest::addColumn<QString>("item");
    // "write" without "read" or "append" is enough to start from an empty file. With "read" beside
    // it the file is changed in place unless "truncate" is given as well.
    QTest::newRow("write alone") << QStringList{"write"} << "a.txt";
    QTest::newRow("truncate") << QStringList{"truncate"} << "a.txt";
    QTest::newRow("read, write and truncate") << QStringList{"read", "write", "truncate"} << "a.txt";
    QTest::newRow("a new file") << QStringList{"write"} << "new.txt";
}

void TestFileWorker::truncatingWriteReplacesTheFileAtClose()
{
    QFETCH(QStringList, modes);
    QFETCH(QString, item);
    const QString local = path("music/" + item);
    const QByteArray before = readFile(local);
    Data open{{"filePath", "box/music/" + item}, {"ID", "w"}};
    for (const QString &mode : qAsConst(modes))
        open.insert(mode, true);
    const LinkMessage opened = ask(LinkMessage::FileOpen, open);
    QCOMPARE(opened.getResultCode(), LinkMessage::OK);
    // The open answers with the size of the new, still empty content and not with that of the file
    // it will replace.
    QCOMPARE(opened.getData().value("size").toLongLong(), 0LL);
    QCOMPARE(ask(LinkMessage::FileWrite, {{"ID", "w"}}, "new ").getData().value("bytesWritten").toLongLong(), 4LL);
    QCOMPARE(ask(LinkMessage::FileWrite, {{"ID", "w"}}, "content").getData().value("pos").toLongLong(), 11LL);
    // The first two writes give "new content", 4 + 7 = 11 bytes. This one goes back to the start
    // and puts a capital N over the first letter, which leaves the position at 1.
    QCOMPARE(ask(LinkMessage::FileWrite, {{"ID", "w"}, {"pos", 0}}, "N").getData().value("pos").toLongLong(), 1LL);
    // Until the close, readers see the whole old file.
    QCOMPARE(readFile(local), before);
    // The new content lies in a temporary file in the same folder until the close puts it in place
    // of the old one.
    QCOMPARE(temporariesIn(path("music")).size(), 1);
    // Reads the new content back from position 4, which gives "content". Without "read" among the
    // modes the same request has to be refused, though the file is open for writing.
    const LinkMessage readBack = ask(LinkMessage::FileRead, {{"ID", "w"}, {"pos", 4}});
    if (modes.contains("read"))
        QCOMPARE(readBack.getPayLoad(), QByteArray("content"));
    else
        QCOMPARE(readBack.getErrorMsg(), QString("File is not readble"));
    QCOMPARE(ask(LinkMessage::FileClose, {{"ID", "w"}}).getResultCode(), LinkMessage::OK);
    QCOMPARE(readFile(local), QByteArray("New content"));
    QCOMPARE(temporariesIn(path("music")), QStringList());
}

void TestFileWorker::failedWriteAnswersMinusOne_data()
{
    QTest::addColumn<QStringList>("modes");
    QTest::newRow("append") << QStringList{"append"};
    QTest::newRow("truncating") << QStringList{"write"};
}

void TestFileWorker::failedWriteAnswersMinusOne()
{
    QFETCH(QStringList, modes);
    Data open{{"filePath", "box/music/a.txt"}, {"ID", "w"}};
    for (const QString &mode : qAsConst(modes))
        open.insert(mode, true);
    QCOMPARE(ask(LinkMessage::FileOpen, open).getResultCode(), LinkMessage::OK);
    // No file of this process may grow past a.txt's five bytes.
    auto limit = std::make_unique<FileSizeLimit>(5);
    QVERIFY(limit->isSet());
    // Appending starts at byte 5 and has no room at all, while a truncating write has room for
    // five of its 64 bytes. Both have to answer -1, so a write that goes in partly is not passed
    // off as a short success.
    const LinkMessage reply = ask(LinkMessage::FileWrite, {{"ID", "w"}}, QByteArray(64, 'x'));
    // The limit covers the whole process, so it is lifted before the test goes on to anything else
    // that may write.
    limit.reset();
    QCOMPARE(reply.getResultCode(), LinkMessage::OK);
    QCOMPARE(reply.getData().value("bytesWritten").toLongLong(), -1LL);
    const LinkMessage closed = ask(LinkMessage::FileClose, {{"ID", "w"}});
    // A truncating write puts its content in place at the close, so the close has to report that
    // it couldn't. An append has nothing left to put in place, and its close succeeds.
    if (modes.contains("write")) {
        QCOMPARE(closed.getResultCode(), LinkMessage::CantHandle);
        QVERIFY2(closed.getErrorMsg().startsWith("Can't save: a.txt ("), qPrintable(closed.getErrorMsg()));
    } else {
        QCOMPARE(closed.getResultCode(), LinkMessage::OK);
    }
    // After either failure the old text is whole: nothing was appended to it, and a half-written
    // replacement did not take its place.
    QCOMPARE(readFile(path("music/a.txt")), QByteArray("alpha"));
    QCOMPARE(temporariesIn(path("music")), QStringList());
}

// Sizes, positions and dates of the link are 64-bit on every target.
void TestFileWorker::filesBeyond4GiB()
{
    using BigFile::kGiB;
    using BigFile::kSize;
    QVERIFY(BigFile::write(path("music/huge.img")));
    QVERIFY(BigFile::dateInFuture(path("music/a.txt")));

    const LinkMessage info = ask(LinkMessage::FileInfo, {{"fullpath", "box/music/huge.img"}});
    QCOMPARE(info.getResultCode(), LinkMessage::OK);
    QCOMPARE(info.getData().value("size").toLongLong(), kSize);
    const LinkMessage folder = ask(LinkMessage::FileInfo, {{"fullpath", "box/music"}, {"children", true}});
    QCOMPARE(folder.getResultCode(), LinkMessage::OK);
    QCOMPARE(folder.getEntryData().value("huge.img").value("size").toLongLong(), kSize);
    QCOMPARE(folder.getEntryData().value("a.txt").value("lastModDate").toDateTime().toSecsSinceEpoch(),
             BigFile::kFutureSeconds);

    // "read" and "write" together change the file in place, so the small write below doesn't need
    // a second copy of a file this large.
    const LinkMessage opened = ask(LinkMessage::FileOpen, {{"filePath", "box/music/huge.img"}, {"ID", "h"},
                                                            {"read", true}, {"write", true}});
    QCOMPARE(opened.getResultCode(), LinkMessage::OK);
    QCOMPARE(opened.getData().value("size").toLongLong(), kSize);
    // The first two reads begin 100 bytes before the marks of 2 and 4 GiB and end 100 bytes after
    // them, where a signed or an unsigned 32-bit position would go wrong. The third ends exactly
    // at the end of the file.
    for (const qint64 pos : {2 * kGiB - 100, 4 * kGiB - 100, kSize - 200}) {
        const LinkMessage read = ask(LinkMessage::FileRead, {{"ID", "h"}, {"pos", pos}, {"maxReadSize", 200}});
        QCOMPARE(read.getResultCode(), LinkMessage::OK);
        QCOMPARE(read.getPayLoad(), BigFile::expected(pos, 200));
        QCOMPARE(read.getData().value("pos").toLongLong(), pos + 200);
    }
    // If the position were cut to 32 bits, 4 GiB + 1000 would become 1000 and the text would land
    // near the start of the file.
    const qint64 at = 4 * kGiB + 1000;
    const LinkMessage written = ask(LinkMessage::FileWrite, {{"ID", "h"}, {"pos", at}}, "HERE");
    QCOMPARE(written.getResultCode(), LinkMessage::OK);
    QCOMPARE(written.getData().value("bytesWritten").toLongLong(), 4LL);
    QCOMPARE(written.getData().value("pos").toLongLong(), at + 4);
    QCOMPARE(ask(LinkMessage::FileClose, {{"ID", "h"}}).getResultCode(), LinkMessage::OK);
    QFile file(path("music/huge.img"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.size(), kSize);
    QVERIFY(file.seek(at - 2));
    // The read starts two bytes early and ends two bytes late, so it also shows that the bytes on
    // both sides were left alone. The length is given because the text holds NULs, at which it
    // would otherwise end.
    QCOMPARE(file.read(8), QByteArray("\0\0HERE\0\0", 8));
}

void TestFileWorker::errorTexts_data()
{
    // A row with something in opened first opens that file and then sends the request. BadData is
    // expected where a parameter is missing or is no number, CantHandle where the request is well
    // formed but can't be carried out.
    QTest::addColumn<Data>("opened");
    QTest::addColumn<int>("type");
    QTest::addColumn<Data>("request");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("error");
    const int bad = LinkMessage::BadData;
    const int cant = LinkMessage::CantHandle;
    const Data none;
    const Data readA{{"filePath", "box/music/a.txt"}, {"ID", "f"}, {"read", true}};
    const Data readWriteA{{"filePath", "box/music/a.txt"}, {"ID", "f"}, {"read", true}, {"write", true}};
    const Data appendA{{"filePath", "box/music/a.txt"}, {"ID", "f"}, {"append", true}};
    // Opening the host to read succeeds although there is no file behind it, so the ID is known
    // but the file is not open. That is the way to reach "File is closed" below.
    const Data theHost{{"filePath", "box"}, {"ID", "f"}, {"read", true}};
    // Hands back the row by reference, so that the columns can be chained on behind it as with
    // newRow.
    const auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };

    row("MkDir without filePath") << none << int(LinkMessage::MkDir) << none << bad << "Param 'filePath' needed";
    row("MkDir of a folder there") << none << int(LinkMessage::MkDir) << Data{{"filePath", "box/music/rock"}} << cant
                                   << "Can't create: rock";
    // box/shared is the folder of the public links, where a client may read but not create.
    row("MkDir in the public links") << none << int(LinkMessage::MkDir) << Data{{"filePath", "box/shared/x"}} << cant
                                     << "Not found: box/shared/x";
    row("Remove without filePath") << none << int(LinkMessage::Remove) << none << bad << "Param 'filePath' needed";
    row("FileInfo without fullpath") << none << int(LinkMessage::FileInfo) << none << bad
                                     << "Missing 'fullpath' attribute";
    row("FileInfo of nothing") << none << int(LinkMessage::FileInfo) << Data{{"fullpath", "box/music/none.txt"}} << cant
                               << "Not found: box/music/none.txt";
    row("FileInfo of an unknown first name") << none << int(LinkMessage::FileInfo) << Data{{"fullpath", "box/nothing"}}
                                             << cant << "Not found: box/nothing";
    row("empty path") << none << int(LinkMessage::FileInfo) << Data{{"fullpath", "/"}} << cant << "Empty path";
    row("empty text") << none << int(LinkMessage::FileInfo) << Data{{"fullpath", ""}} << cant << "Empty path";
    row("another host") << none << int(LinkMessage::FileInfo) << Data{{"fullpath", "other/music"}} << cant
                        << "Invalid node: other/music";
    row("FileOpen without filePath") << none << int(LinkMessage::FileOpen) << Data{{"ID", "f"}} << bad
                                     << "Missing 'filePath' attribute";
    row("FileOpen without ID") << none << int(LinkMessage::FileOpen) << Data{{"filePath", "box/music/a.txt"}} << bad
                               << "Missing 'ID' attribute";
    row("FileOpen of nothing") << none << int(LinkMessage::FileOpen)
                               << Data{{"filePath", "box/music/none.txt"}, {"ID", "f"}, {"read", true}} << cant
                               << "File doesn't exist none.txt";
    row("FileOpen of a folder") << none << int(LinkMessage::FileOpen)
                                << Data{{"filePath", "box/music/rock"}, {"ID", "f"}, {"read", true}} << cant
                                << "Can't open: rock";
    row("FileOpen of a folder to write") << none << int(LinkMessage::FileOpen)
                                         << Data{{"filePath", "box/music/rock"}, {"ID", "f"}, {"write", true}} << cant
                                         << "Can't open: rock";
    row("FileOpen to write outside a share") << none << int(LinkMessage::FileOpen)
                                             << Data{{"filePath", "box"}, {"ID", "f"}, {"write", true}} << cant
                                             << "Can't open: /";
    row("FileClose without ID") << none << int(LinkMessage::FileClose) << none << bad
                                << "Missing 'ID' or 'fh' attribute";
    row("FilePos without ID") << none << int(LinkMessage::FilePos) << none << bad << "Missing 'ID' attribute";
    row("FilePos unknown") << none << int(LinkMessage::FilePos) << Data{{"ID", "x"}} << cant << "Unknown fileHandle x";
    row("FilePos of what is not open") << theHost << int(LinkMessage::FilePos) << Data{{"ID", "f"}} << cant
                                       << "File is closed";
    row("FileSeek without ID") << none << int(LinkMessage::FileSeek) << none << bad << "Missing 'ID' attribute";
    row("FileSeek unknown") << none << int(LinkMessage::FileSeek) << Data{{"ID", "x"}, {"pos", 1}} << cant
                            << "Unknown fileHandle x";
    row("FileSeek without pos") << readA << int(LinkMessage::FileSeek) << Data{{"ID", "f"}} << bad << "Bad pos value";
    row("FileSeek to no number") << readA << int(LinkMessage::FileSeek) << Data{{"ID", "f"}, {"pos", "x"}} << bad
                                 << "Bad pos value";
    // -1 is a number, so it gets past the check of the parameter and fails at the seek itself,
    // with the other result code.
    row("FileSeek that fails") << readA << int(LinkMessage::FileSeek) << Data{{"ID", "f"}, {"pos", -1}} << cant
                               << "Seek failed";
    row("FileRead without ID") << none << int(LinkMessage::FileRead) << none << bad << "Missing 'ID' attribute";
    row("FileRead unknown") << none << int(LinkMessage::FileRead) << Data{{"ID", "x"}} << cant << "Unknown fileHandle x";
    row("FileRead of a file opened to append") << appendA << int(LinkMessage::FileRead) << Data{{"ID", "f"}} << cant
                                               << "File is not readble";
    row("FileRead from before the start") << readA << int(LinkMessage::FileRead) << Data{{"ID", "f"}, {"pos", -1}}
                                          << cant << "Can't seek before read.";
    row("FileWrite without ID") << none << int(LinkMessage::FileWrite) << none << bad << "Missing 'ID' attribute";
    row("FileWrite unknown") << none << int(LinkMessage::FileWrite) << Data{{"ID", "x"}} << cant
                             << "Unknown fileHandle x";
    row("FileWrite to a file opened to read") << readA << int(LinkMessage::FileWrite) << Data{{"ID", "f"}} << cant
                                              << "File is not writable";
    row("FileWrite before the start") << readWriteA << int(LinkMessage::FileWrite) << Data{{"ID", "f"}, {"pos", -1}}
                                      << cant << "Can't seek before write.";
    row("GetPublicLink without filePath") << none << int(LinkMessage::GetPublicLink) << none << bad
                                          << "Missing 'filePath' attribute";
    row("RemovePublicLink without filePath") << none << int(LinkMessage::RemovePublicLink) << none << bad
                                             << "Missing 'filePath' attribute";
    row("Copy without filePath") << none << int(LinkMessage::Copy) << Data{{"destPath", "box/docs/a"}} << bad
                                 << "Param 'filePath' needed";
    row("Copy without destPath") << none << int(LinkMessage::Copy) << Data{{"filePath", "box/music/a.txt"}} << bad
                                 << "Param 'destPath' needed";
    row("Copy to an empty path") << none << int(LinkMessage::Copy)
                                 << Data{{"filePath", "box/music/a.txt"}, {"destPath", "/"}} << cant << "Empty path";
    row("Copy of nothing") << none << int(LinkMessage::Copy)
                           << Data{{"filePath", "box/nothing/a"}, {"destPath", "box/docs/a"}} << cant
                           << "Not found: box/nothing/a";
    row("Move without filePath") << none << int(LinkMessage::Move) << Data{{"destPath", "box/docs/a"}} << bad
                                 << "Param 'filePath' needed";
    row("Move without destPath") << none << int(LinkMessage::Move) << Data{{"filePath", "box/music/a.txt"}} << bad
                                 << "Param 'destPath' needed";
    row("Move to another host") << none << int(LinkMessage::Move)
                                << Data{{"filePath", "box/music/a.txt"}, {"destPath", "other/docs/a"}} << cant
                                << "Invalid node: other/docs/a";
    row("Rename without filePath") << none << int(LinkMessage::Rename) << Data{{"newName", "box/music/z"}} << bad
                                   << "Param 'filePath' is missing";
    row("Rename without newName") << none << int(LinkMessage::Rename) << Data{{"filePath", "box/music/a.txt"}} << bad
                                  << "Param 'newName' is missing";
    row("Rename from another host") << none << int(LinkMessage::Rename)
                                    << Data{{"filePath", "other/music/a.txt"}, {"newName", "box/music/z"}} << cant
                                    << "Invalid node: other/music/a.txt";
}

void TestFileWorker::errorTexts()
{
    QFETCH(Data, opened);
    QFETCH(int, type);
    QFETCH(Data, request);
    QFETCH(int, result);
    QFETCH(QString, error);
    // The opening has to succeed, or the error compared below could come from an unknown ID and
    // not from the case that the row is about.
    if (!opened.isEmpty())
        QCOMPARE(ask(LinkMessage::FileOpen, opened).getResultCode(), LinkMessage::OK);
    const LinkMessage reply = ask(type, request);
    QCOMPARE(int(reply.getMessageType()), type);
    QCOMPARE(int(reply.getResultCode()), result);
    QCOMPARE(reply.getErrorMsg(), error);
    // An error reply carries its text and nothing else, so a refused request gives away no details
    // of the item it named.
    QVERIFY(reply.getData().isEmpty());
    QVERIFY(reply.getEntryData().isEmpty());
    QVERIFY(reply.getPayLoad().isEmpty());
}

void TestFileWorker::confinement_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<Data>("request");
    // Empty for a link described as a link, none of its target's record.
    QTest::addColumn<QString>("error");
    // Three groups of rows: paths that are refused for how they are written, places the host has
    // but doesn't give out over the link, and symbolic links that lead out of a share.
    const int info = LinkMessage::FileInfo;
    const int open = LinkMessage::FileOpen;
    const int copy = LinkMessage::Copy;
    // Put together from pieces because a NUL inside the literal would be easy to miss and could
    // end the text early. The whole path has to come back in the error, not just the part before
    // the NUL.
    const QString nul = QStringLiteral("box/music/a") + QChar(0) + QStringLiteral(".txt");
    const auto invalid = [](const QString &path) { return QStringLiteral("Invalid node: ") + path; };

    QTest::newRow("climbing") << info << Data{{"fullpath", "box/music/../../outside/secret.txt"}}
                              << invalid("box/music/../../outside/secret.txt");
    QTest::newRow("dot") << info << Data{{"fullpath", "box/./music"}} << invalid("box/./music");
    QTest::newRow("NUL") << info << Data{{"fullpath", nul}} << invalid(nul);
    // The host's name has to match in its letters' case too.
    QTest::newRow("host in other letters") << info << Data{{"fullpath", "BOX/music"}} << invalid("BOX/music");
    QTest::newRow("climbing to write") << open << Data{{"filePath", "box/music/../../outside/x"}, {"ID", "f"},
                                                       {"write", true}}
                                       << invalid("box/music/../../outside/x");
    QTest::newRow("climbing target") << copy << Data{{"filePath", "box/music/a.txt"}, {"destPath", "box/music/../../outside/a"}}
                                     << invalid("box/music/../../outside/a");
    QTest::newRow("the theme") << info << Data{{"fullpath", "box/customtheme/logo"}} << "Not found: box/customtheme/logo";
    QTest::newRow("the document root") << info << Data{{"fullpath", "box/index.html"}} << "Not found: box/index.html";
    QTest::newRow("copy from the document root")
        << copy << Data{{"filePath", "box/index.html"}, {"destPath", "box/music/index.html"}}
        << "Not found: box/index.html";
    // music/out leads to the folder outside. The file is there on disk, but the answer has to be
    // the same as for one that doesn't exist.
    QTest::newRow("read through a folder link") << open << Data{{"filePath", "box/music/out/secret.txt"}, {"ID", "f"},
                                                                {"read", true}}
                                                << "File doesn't exist secret.txt";
    QTest::newRow("read a file link") << open << Data{{"filePath", "box/music/secretlink"}, {"ID", "f"}, {"read", true}}
                                      << "Can't open: secretlink";
    // This request succeeds, as the link itself may be described. The checks in confinement then
    // want no entries, no folder and a size of zero, so nothing of the target shows.
    QTest::newRow("list a folder link") << info << Data{{"fullpath", "box/music/out"}, {"children", true}} << QString();
    QTest::newRow("write through a folder link") << open << Data{{"filePath", "box/music/out/new.txt"}, {"ID", "f"},
                                                                 {"write", true}}
                                                 << "Can't open: new.txt";
    QTest::newRow("write over a file link") << open << Data{{"filePath", "box/music/secretlink"}, {"ID", "f"},
                                                            {"write", true}}
                                            << "Can't open: secretlink";
    QTest::newRow("append to a file link") << open << Data{{"filePath", "box/music/secretlink"}, {"ID", "f"},
                                                           {"append", true}}
                                           << "Can't open: secretlink";
    // Copying the link would carry the secret's content into the share under another name, where
    // it could be read like an ordinary file.
    QTest::newRow("copy a file link") << copy << Data{{"filePath", "box/music/secretlink"}, {"destPath", "box/music/stolen"}}
                                      << "Unable to copy 'box/music/secretlink' to 'box/music/stolen'";
    QTest::newRow("copy into a folder link") << copy << Data{{"filePath", "box/music/a.txt"}, {"destPath", "box/music/out/a"}}
                                             << "Unable to copy 'box/music/a.txt' to 'box/music/out/a'";
    QTest::newRow("move into a folder link") << int(LinkMessage::Move)
                                             << Data{{"filePath", "box/music/a.txt"}, {"destPath", "box/music/out/a"}}
                                             << "Unable to move 'box/music/a.txt' to 'box/music/out/a'";
    QTest::newRow("rename into a folder link") << int(LinkMessage::Rename)
                                               << Data{{"filePath", "box/music/a.txt"}, {"newName", "box/music/out/a"}}
                                               << "Unable to rename 'box/music/a.txt' to 'box/music/out/a'";
    QTest::newRow("rename through a folder link") << int(LinkMessage::Rename)
                                                  << Data{{"filePath", "box/music/out/secret.txt"}, {"newName", "box/music/s"}}
                                                  << "Unable to rename 'box/music/out/secret.txt' to 'box/music/s'";
    QTest::newRow("folder through a folder link") << int(LinkMessage::MkDir) << Data{{"filePath", "box/music/out/dir"}}
                                                  << "Can't create: dir";
    QTest::newRow("remove through a folder link") << int(LinkMessage::Remove)
                                                  << Data{{"filePath", "box/music/out/secret.txt"}}
                                                  << "Unable to delete: box/music/out/secret.txt";
    // The public links and the theme are reached by name through the host but are no place to put
    // files, so both have to refuse a copy.
    QTest::newRow("copy to the public links") << copy << Data{{"filePath", "box/music/a.txt"}, {"destPath", "box/shared/a"}}
                                              << "Unable to copy 'box/music/a.txt' to 'box/shared/a'";
    QTest::newRow("copy to the theme") << copy << Data{{"filePath", "box/music/a.txt"}, {"destPath", "box/customtheme/a"}}
                                       << "Unable to copy 'box/music/a.txt' to 'box/customtheme/a'";
}

void TestFileWorker::confinement()
{
    QFETCH(int, type);
    QFETCH(Data, request);
    QFETCH(QString, error);
    // Taken before the request, so the listing afterwards shows whether it left, renamed or
    // removed something in the share.
    const QStringList music = namesIn(path("music"));
    const LinkMessage reply = ask(type, request);
    QCOMPARE(int(reply.getMessageType()), type);
    QCOMPARE(reply.getResultCode(), error.isEmpty() ? LinkMessage::OK : LinkMessage::CantHandle);
    QCOMPARE(reply.getErrorMsg(), error);
    // These three hold for refused requests and for the described link alike, so one set of checks
    // covers both.
    QVERIFY(reply.getEntryData().isEmpty());
    QVERIFY(!reply.getData().value("isDir").toBool());
    QCOMPARE(reply.getData().value("size").toLongLong(), 0LL);
    // Names and content are both checked: a new file would show in the listing, a changed one in
    // the text.
    QCOMPARE(namesIn(path("outside")), QStringList{"secret.txt"});
    QCOMPARE(readFile(path("outside/secret.txt")), QByteArray("secret"));
    QCOMPARE(namesIn(path("music")), music);
    QCOMPARE(namesIn(path("theme")), QStringList{"logo.png"});
    QCOMPARE(namesIn(path("docroot")), QStringList{"index.html"});
}

// Open files end

void TestFileWorker::droppedConnectionEndsItsFiles()
{
    // One file is left half written and one open to read, since they end differently: the first
    // has a temporary file to remove, the second just a descriptor to close.
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/a.txt"}, {"ID", "w"}, {"write", true}})
                 .getResultCode(),
             LinkMessage::OK);
    QCOMPARE(ask(LinkMessage::FileWrite, {{"ID", "w"}}, "half of it").getResultCode(), LinkMessage::OK);
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/b.txt"}, {"ID", "r"}, {"read", true}})
                 .getResultCode(),
             LinkMessage::OK);
    QVERIFY(processHolds(path("music/b.txt")));
    // Cuts the connection at once, without the orderly close that would let the worker finish what
    // it has open.
    m_relay.peer->abort();
    // The files are looked at right after this without more waiting, so the worker must have ended
    // them by the time it reports the drop.
    QTRY_COMPARE_WITH_TIMEOUT(m_dropped, 1, kWaitMs);
    QCOMPARE(readFile(path("music/a.txt")), QByteArray("alpha"));
    QCOMPARE(temporariesIn(path("music")), QStringList());
    QVERIFY(!processHolds(path("music/b.txt")));
    // Reported once, also as the thread ends.
    QVERIFY(stopWorker());
    QCOMPARE(m_dropped, 1);
}

void TestFileWorker::openHugeForAStalledRelay()
{
    // Works with the limit of kLargeChunk that init sets for the two tests named there; with the
    // usual limit a reply would be cut to 786432 bytes.
    writeFile(path("music/huge.bin"), patternBytes(int(kLargeChunk)));
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/huge.bin"}, {"ID", "r"}, {"read", true}})
                 .getResultCode(),
             LinkMessage::OK);
    // Done after the reply to the open has been read. From here on the socket takes in no more
    // than 64 KiB until someone reads it, so the network's buffers fill and the worker's write
    // can't go on.
    m_relay.peer->setReadBufferSize(64 * 1024);
}

void TestFileWorker::replyCutOffByADropIsNotWritten()
{
    // The relay stops reading once the reply has begun, then goes.
    openHugeForAStalledRelay();
    LogCapture log;
    // Sent without ask, because the reply must not be read: nextReply would empty the buffer and
    // the write would run through.
    send(LinkMessage::FileRead, {{"ID", "r"}, {"pos", 0}, {"maxReadSize", kLargeChunk}});
    // Once the first bytes are here, the worker is in the middle of writing the reply, which is
    // the moment the test needs for cutting it off.
    QVERIFY(QTest::qWaitFor([this] { return m_relay.peer->bytesAvailable() > 0; }, kWaitMs));
    m_relay.peer->abort();
    QTRY_COMPARE_WITH_TIMEOUT(m_dropped, 1, kWaitMs);
    // The log line comes from the worker's thread and may be written a little after the drop is
    // reported, so it is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains("Reply not written: FileRead"), kWaitMs);
    // The rest of the frame is not written to the closed connection.
    QCOMPARE(log.messages().filter("not allowed in UnconnectedState"), QStringList());
}

void TestFileWorker::replyToAPeerThatStopsReadingEndsTheConnection()
{
    // Shortened so that the test needn't wait out the normal time. It is stored atomically because
    // the worker's thread is already running; cleanup puts the normal value back.
    VantrelFileWorker::replyTimeoutMs.storeRelaxed(2000);
    // The relay stops reading, and asks for more than the network between
    // them holds.
    openHugeForAStalledRelay();
    LogCapture log;
    // Four replies of 16 MiB make 64 MiB, far beyond the 64 KiB that the relay takes in, so the
    // writing has to come to a stop somewhere whatever the system's own buffers hold.
    for (int i = 0; i < 4; ++i)
        send(LinkMessage::FileRead, {{"ID", "r"}, {"pos", 0}, {"maxReadSize", kLargeChunk}});

    // The reply that does not go out in time fails and ends the connection,
    // its bytes not left in the socket to report success.
    QTRY_COMPARE_WITH_TIMEOUT(m_dropped, 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!log.messages().filter("Link write timed out:").isEmpty(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains("Reply not written: FileRead"), kWaitMs);
}

void TestFileWorker::openFilesEndWithTheThread()
{
    // "truncate" alone opens the file for writing by way of a temporary file, just as "write"
    // alone does.
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/a.txt"}, {"ID", "w"}, {"truncate", true}})
                 .getResultCode(),
             LinkMessage::OK);
    QCOMPARE(ask(LinkMessage::FileWrite, {{"ID", "w"}}, "never closed").getResultCode(), LinkMessage::OK);
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/b.txt"}, {"ID", "r"}, {"read", true}})
                 .getResultCode(),
             LinkMessage::OK);
    QCOMPARE(temporariesIn(path("music")).size(), 1);
    QVERIFY(processHolds(path("music/b.txt")));
    // The thread ends with both files still open. The one being written must be given up and not
    // put in place, as its client never closed it.
    QVERIFY(stopWorker());
    QVERIFY(!processHolds(path("music/b.txt")));
    QCOMPARE(temporariesIn(path("music")), QStringList());
    QCOMPARE(readFile(path("music/a.txt")), QByteArray("alpha"));
}

void TestFileWorker::reopeningAnIdKeepsOnlyTheSecondFile()
{
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/a.txt"}, {"ID", "f"}, {"read", true}})
                 .getResultCode(),
             LinkMessage::OK);
    // The second open takes over the ID, so the first file has to be closed, or nothing could
    // reach it to close it later.
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/docs/readme.txt"}, {"ID", "f"}, {"read", true}})
                 .getResultCode(),
             LinkMessage::OK);
    QVERIFY(!processHolds(path("music/a.txt")));
    QCOMPARE(ask(LinkMessage::FileRead, {{"ID", "f"}}).getPayLoad(), QByteArray("docs"));
    // A failed open under the ID leaves the file it names open...
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/rock"}, {"ID", "f"}, {"read", true}}).getErrorMsg(),
             QString("Can't open: rock"));
    // The folder exists but can't be opened, and the earlier file stays under the ID. With a name
    // that doesn't exist, the next request, the earlier file is closed and the ID forgotten.
    QVERIFY(processHolds(path("docs/readme.txt")));
    // ...unless the file it asked for is not there.
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/music/none"}, {"ID", "f"}, {"read", true}}).getErrorMsg(),
             QString("File doesn't exist none"));
    QVERIFY(!processHolds(path("docs/readme.txt")));
    QCOMPARE(ask(LinkMessage::FilePos, {{"ID", "f"}}).getErrorMsg(), QString("Unknown fileHandle f"));
}

void TestFileWorker::openFilesAreCapped()
{
    const Data open{{"filePath", "box/music/a.txt"}, {"read", true}};
    // Copies the common request and adds the ID, so the opens differ in nothing else. They all
    // name the same file, as it is the IDs that are counted.
    const auto openAs = [&](const QString &id) {
        Data request = open;
        request.insert("ID", id);
        return ask(LinkMessage::FileOpen, request);
    };
    // Takes up the full number of places with the IDs "0", "1" and so on; the next new ID is then
    // the first one over the limit.
    for (int i = 0; i < VantrelFileWorker::kMaxOpenFiles; ++i)
        QCOMPARE(openAs(QString::number(i)).getResultCode(), LinkMessage::OK);
    const LinkMessage refused = openAs(QStringLiteral("one more"));
    QCOMPARE(refused.getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(refused.getErrorMsg(), QString("Too many open files"));
    // Reopening an ID takes no new place; a close frees one.
    QCOMPARE(openAs(QStringLiteral("0")).getResultCode(), LinkMessage::OK);
    QCOMPARE(ask(LinkMessage::FileClose, {{"ID", "0"}}).getResultCode(), LinkMessage::OK);
    QCOMPARE(openAs(QStringLiteral("one more")).getResultCode(), LinkMessage::OK);
    // Ends the thread with the table full again. All of the descriptors are on a.txt, so a single
    // one left open would show in the next check.
    QVERIFY(stopWorker());
    QVERIFY(!processHolds(path("music/a.txt")));
}

// Public links

void TestFileWorker::publicLinks()
{
    // "linkData" goes with the link and comes back in the reply, which is how a client learns what
    // was stored for it.
    const LinkMessage published = ask(LinkMessage::GetPublicLink,
                                      {{"filePath", "box/music/a.txt"}, {"linkData", QVariantHash{{"writable", true}}}});
    QCOMPARE(published.getResultCode(), LinkMessage::OK);
    const QString link = published.getData().value("link").toString();
    QVERIFY2(link.startsWith("/shared/"), qPrintable(link));
    QCOMPARE(published.getData().value("linkData").toHash().value("writable"), QVariant(true));
    // The database keeps the path below the host, so the name "box" is not part of it.
    QCOMPARE(linkRows("/music/a.txt"), 1);

    // The link shows up in box/shared under the file's own name, and it can be opened by that path
    // without knowing the link's address.
    const LinkMessage listing = ask(LinkMessage::FileInfo, {{"fullpath", "box/shared"}, {"children", true}});
    QCOMPARE(listing.getResultCode(), LinkMessage::OK);
    QVERIFY(listing.getEntryData().contains("a.txt"));
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/shared/a.txt"}, {"ID", "f"}, {"read", true}}).getResultCode(),
             LinkMessage::OK);
    QCOMPARE(ask(LinkMessage::FileRead, {{"ID", "f"}}).getPayLoad(), QByteArray("alpha"));
    // Published items are read there, never changed there.
    QCOMPARE(ask(LinkMessage::FileOpen, {{"filePath", "box/shared/a.txt"}, {"ID", "w"}, {"write", true}}).getErrorMsg(),
             QString("Can't open: a.txt"));
    // The refused open must not have emptied the file, which an open for writing alone would
    // otherwise do at its close.
    QCOMPARE(readFile(path("music/a.txt")), QByteArray("alpha"));

    QCOMPARE(ask(LinkMessage::RemovePublicLink, {{"filePath", "box/music/a.txt"}}).getResultCode(), LinkMessage::OK);
    QCOMPARE(linkRows("/music/a.txt"), 0);

    // The host has no link of its own to give.
    const LinkMessage root = ask(LinkMessage::GetPublicLink, {{"filePath", "box"}});
    // Asking for the host's link is no error: the reply is OK with an empty link and no data.
    QCOMPARE(root.getResultCode(), LinkMessage::OK);
    QCOMPARE(root.getData().value("link").toString(), QString());
    QCOMPARE(root.getData().value("linkData").toHash(), QVariantHash());
}

// Gives the tests an application object with an event loop, which the sockets and queued signals
// need, but no display. The include after it brings in the moc code, as the class with Q_OBJECT is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestFileWorker)
#include "tst_fileworker.moc"
