/*
 * Runs LinkSocket over real TLS on the loopback against a CloudRelay, which sends frames or queued
 * replies on command and reports what it saw. Sockets built with true hand incoming frames on
 * through newMessage, whose receiver deletes the message; those built with false mostly send a
 * request with sendMessage and get the reply as its result. init starts a fresh relay before each
 * test or data row, so a connection has to be reported by the relay before frames are sent to it
 * by name. The memory test runs in a child process, where the tests before it cannot blur the
 * figures.
 */
#include "childmain.h"
#include "link/cloudrelay.h"
#include "peakmemory.h"
#include "httpnode/logcapture.h"

#include "heaptrim.h"
#include "linkframe.h"
#include "linkframebudget.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "sslhelper.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <sys/ioctl.h>

namespace {

// The name the relay gives the first connection. The tests that open more call the later ones
// data1, data2 and so on.
const QString kCommand = QStringLiteral("command");

QByteArray lengthField(qint64 length)
{
    // Eight bytes, most significant first: 7 ends in 07 after seven zero bytes, and -8 becomes
    // seven FF bytes and F8.
    QByteArray field(8, '\0');
    qToBigEndian<qint64>(length, field.data());
    return field;
}

QByteArray frameOf(LinkMessage::LinkMessageType type, LinkMessage::LinkMessageResult result,
                   const LinkMessage::DataHash &data = {}, const QByteArray &payload = QByteArray())
{
    LinkMessage message;
    message.setMessageType(type);
    message.setResultCode(result);
    message.setData(data);
    message.setPayLoad(payload);
    return LinkFrame::encode(message);
}

// A frame whose only data value has a type the link does not carry.
QByteArray undecodableFrame()
{
    // The length is right, so only the value can be refused: 0x2D is 45, the 37 bytes that follow
    // plus the field's own eight. fromHex skips the spaces.
    return QByteArray::fromHex("000000000000002D 00000007 00000000 FFFFFFFF 00000001 00000002 0076"
                               " 00000007 00 0041 00000000 FFFFFFFF");
}

// Counts the messages the socket emits, releasing each.
void countMessages(LinkSocket *socket, QObject *context, int *count)
{
    QObject::connect(socket, &LinkSocket::newMessage, context, [count](LinkSocket *, LinkMessage *message) {
        ++*count;
        delete message;
    });
}

// Lengths a reader with this bound must refuse.
void addLengthRowsOutside(qint64 bound)
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("zero") << qint64(0);
    QTest::newRow("negative") << qint64(-8);
    // A length counts its own eight bytes, so 7 is the largest that is too small to be a frame.
    QTest::newRow("seven") << qint64(7);
    QTest::newRow("one past the bound") << bound + 1;
    QTest::newRow("largest") << std::numeric_limits<qint64>::max();
}

bool logged(const LogCapture &log, const QString &start)
{
    for (const QString &line : log.messages()) {
        if (line.startsWith(start))
            return true;
    }
    return false;
}

const char kWritersChild[] = "VANTREL_LINK_WRITERS_CHILD";

// The child: as many data connections as the variable says, each in a
// thread of its own on the data connections' budget, as the file workers
// hold them; the relay sends each one FileWrite of the given payload at
// once, and each is freed once served. It prints how far the peak grew
// while they came and what the process held more than before once all
// were served.
int writersInChild(int argc, char *argv[])
{
    // The allocator as the service sets it, before any thread runs.
    fixMappedBlockSize();
    QCoreApplication app(argc, argv);
    // Two numbers parted by a space, such as "32 16777216": connections, then payload bytes. A
    // missing or malformed one turns into 0 and ends the child with code 2.
    const QStringList job = qEnvironmentVariable(kWritersChild).split(QLatin1Char(' '));
    const int connections = job.value(0).toInt();
    const qint64 payload = job.value(1).toLongLong();
    if (connections < 1 || payload < 1)
        return 2;
    CloudRelay relay;
    if (!relay.start().isEmpty())
        return 3;
    // Atomic because the slots below run in the sockets' threads while the main thread reads the
    // counts.
    std::atomic<int> served{0};
    std::atomic<int> whole{0};
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<LinkSocket *> sockets;
    QStringList names;
    for (int i = 0; i < connections; ++i) {
        threads.push_back(std::make_unique<QThread>());
        threads.back()->start();
        auto *socket = new LinkSocket(true);
        socket->setFrameBudget(&LinkFrameBudget::dataConnections());
        socket->setSslConfiguration(relay.deviceConfiguration());
        // With the socket as context, the slot runs in the socket's own thread. It holds the
        // counters by reference, so they must outlive the threads, which the loop at the end
        // joins.
        QObject::connect(socket, &LinkSocket::newMessage, socket, [&](LinkSocket *, LinkMessage *message) {
            if (message->getMessageType() == LinkMessage::FileWrite && message->getPayLoad().size() == payload)
                ++whole;
            // The order matters: whole is counted and the message freed before served goes up.
            // Once the main thread sees the last served, whole is final and the payloads have been
            // released, so the memory held can be measured.
            delete message;
            ++served;
        });
        // From here on the socket belongs to its thread. The main thread reaches it only through
        // posted calls: the connect below is queued to that thread, and the port is copied because
        // the loop moves on meanwhile.
        socket->moveToThread(threads.back().get());
        const quint16 port = relay.port();
        QMetaObject::invokeMethod(socket, [socket, port] {
            socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        });
        names.append(i == 0 ? kCommand : QStringLiteral("data%1").arg(i));
        // Waiting for each connection before opening the next keeps the names in step with the
        // order of opening. The wait also makes sure that the relay knows a name before a frame is
        // sent to it.
        if (relay.waitFor("connected " + names.last()).isEmpty())
            return 4;
        sockets.push_back(socket);
    }
    // A first frame on each warms what every later one shares.
    for (const QString &name : qAsConst(names))
        relay.sendFrame(name, "FileWrite", 1);
    if (!QTest::qWaitFor([&] { return served.load() == connections; }, 120000))
        return 5;
    // Nothing can still be counting here: the wait above saw every warming frame served, and whole
    // is raised before served.
    served = 0;
    whole = 0;
    // Reset first, then read: the baseline must hold the warmed process but no earlier peak, since
    // the growth is taken as peak minus peakBefore.
    resetPeakResident();
    const qint64 before = residentNow();
    const qint64 peakBefore = peakResident();
    for (const QString &name : qAsConst(names))
        relay.sendFrame(name, "FileWrite", payload);
    if (!QTest::qWaitFor([&] { return served.load() == connections; }, 300000))
        return 6;
    const qint64 peak = peakResident();
    const qint64 held = residentNow();
    // Three words in the order in which budgetBoundsTheProcessUnderManyWriters reads them: whole
    // frames, peak growth, bytes still held. The temporary stream flushes at the end of the
    // statement.
    QTextStream(stdout) << whole.load() << ' ' << peak - peakBefore << ' ' << held - before << '\n';
    // deleteLater comes before quit, so the socket is destroyed by its own thread as that thread
    // ends. The wait is needed because destroying a QThread that still runs aborts the process.
    for (size_t i = 0; i < sockets.size(); ++i) {
        sockets[i]->deleteLater();
        threads[i]->quit();
        threads[i]->wait();
    }
    return 0;
}

} // namespace

// Test sockets other than the child's live in the test's own thread, so their slots can write to
// plain locals. They move only while an event loop or a blocking call of the socket runs.
class TestLinkSocket : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void peerIdIsTheDigestOfTheRelayCertificate();
    void writeMessageSendsOneFrame();
    void incomingFramesInAnyPieces_data();
    void incomingFramesInAnyPieces();
    void lengthOutOfRangeAbortsTheConnection_data();
    void lengthOutOfRangeAbortsTheConnection();
    void undecodableFrameAbortsTheConnection();
    void readerDoesNotReenterAndTakesBytesThatCameMeanwhile();
    void pingTimerRepeats();
    void connectionsOnABudgetHoldNoMoreThanIt();
    // Frames that have all arrived are served a few at a time, with the
    // thread's other events between.
    void floodOfFramesLetsOtherEventsIn();
    // The process, not only the budget's count: 32 data connections each
    // sent a 16 MiB FileWrite at once.
    void budgetBoundsTheProcessUnderManyWriters();

    void sendMessageGetsTheReply_data();
    void sendMessageGetsTheReply();
    void silentPeerEndsTheRequestAndItsConnection();
    void sendMessageWithoutConnectionIsAWriteError();
    void replyLengthOutOfRangeAbortsTheConnection_data();
    void replyLengthOutOfRangeAbortsTheConnection();
    void undecodableReplyAbortsTheConnection();

    void disconnectFromAnotherThreadRunsInTheSocketsThread();

    void deviceIdentityIsSignedAndShownToTheRelay();

private:
    std::unique_ptr<LinkSocket> connectedSocket(bool handleIncoming);

    std::unique_ptr<CloudRelay> m_relay;
};

void TestLinkSocket::init()
{
    m_relay.reset(new CloudRelay);
    const QString failed = m_relay->start();
    // A failure text that starts with "needs" skips the test; other text fails it.
    if (failed.startsWith(QLatin1String("needs")))
        QSKIP(qPrintable(failed));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
}

void TestLinkSocket::cleanup()
{
    // Runs after the test function has returned, so sockets held in its locals are gone before the
    // relay is.
    m_relay.reset();
}

// Returns null on failure, since the QVERIFY macros return no value and cannot be used here.
// Callers therefore have to check the pointer before they use it.
std::unique_ptr<LinkSocket> TestLinkSocket::connectedSocket(bool handleIncoming)
{
    std::unique_ptr<LinkSocket> socket(new LinkSocket(handleIncoming));
    socket->setSslConfiguration(m_relay->deviceConfiguration());
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_relay->port());
    // Both ends are waited for: the handshake may be finished here before the relay has registered
    // the connection, and frames are sent by the relay's name for it.
    if (!socket->waitForEncrypted(CloudRelay::kWaitMs) || m_relay->waitFor("connected " + kCommand).isEmpty())
        return nullptr;
    return socket;
}

void TestLinkSocket::connectionsOnABudgetHoldNoMoreThanIt()
{
    // As the data connections: 32 of them, each sent a large FileWrite at
    // once; the budget a quarter of what they are sent.
    constexpr int kConnections = 32;
    constexpr qint64 kPayload = 2 * 1024 * 1024;
    // 32 frames of 2 MiB are 64 MiB, and an eighth of that is 8 MiB. With its header a frame is
    // more than 2 MiB, so not even four fit whole and the others must wait. Declared before the
    // sockets, the budget outlives them.
    LinkFrameBudget budget(kConnections * kPayload / 8);
    std::vector<std::unique_ptr<LinkSocket>> sockets;
    int served = 0;
    int whole = 0;
    // The test's own cap, for every wait together: well inside Qt Test's.
    const QDeadlineTimer cap(180000);
    // The time left of the shared cap, at least 1 ms: once the cap has passed, remainingTime is 0
    // and a wait still gets a short, valid timeout.
    const auto left = [&cap] { return int(std::max<qint64>(1, cap.remainingTime())); };
    for (int i = 0; i < kConnections; ++i) {
        auto socket = std::make_unique<LinkSocket>(true);
        socket->setFrameBudget(&budget);
        socket->setSslConfiguration(m_relay->deviceConfiguration());
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_relay->port());
        QVERIFY(socket->waitForEncrypted(left()));
        const QString name = i == 0 ? kCommand : QStringLiteral("data%1").arg(i);
        QVERIFY2(!m_relay->waitFor("connected " + name, left()).isEmpty(), qPrintable(name));
        connect(socket.get(), &LinkSocket::newMessage, this, [&](LinkSocket *, LinkMessage *message) {
            ++served;
            if (message->getMessageType() == LinkMessage::FileWrite && message->getPayLoad().size() == kPayload)
                ++whole;
            delete message;
        });
        sockets.push_back(std::move(socket));
    }

    for (int i = 0; i < kConnections; ++i)
        m_relay->sendFrame(i == 0 ? kCommand : QStringLiteral("data%1").arg(i), "FileWrite", kPayload);

    // Every frame comes through whole: waiting for room never locks them up.
    const int servedCap = left();
    QTRY_COMPARE_WITH_TIMEOUT(served, kConnections, servedCap);
    QCOMPARE(whole, kConnections);
    QVERIFY2(budget.peak() <= budget.capacity(), qPrintable(QString::number(budget.peak())));
    // The peak alone would not show room that was taken and not given back. With the frames served
    // and deleted, the count must return to zero.
    QCOMPARE(budget.held(), qint64(0));
}

void TestLinkSocket::floodOfFramesLetsOtherEventsIn()
{
    // Within what the socket buffers of the loopback hold.
    constexpr int kFrames = 2000;
    const auto socket = connectedSocket(true);
    QVERIFY(socket);
    int served = 0;
    // Stays -1 if the queued call has not run by the time the flood is served, which fails the
    // lower bound at the end.
    int servedBeforeOther = -1;
    connect(socket.get(), &LinkSocket::newMessage, this, [&](LinkSocket *, LinkMessage *message) {
        delete message;
        // Another event of the thread, due as soon as the first frame is in.
        if (++served == 1)
            QMetaObject::invokeMethod(this, [&] { servedBeforeOther = served; }, Qt::QueuedConnection);
    });
    // With no data and no payload a frame is 32 bytes, so the 2000 make 64000.
    const QByteArray frame = frameOf(LinkMessage::MkDir, LinkMessage::NotYethandled);
    m_relay->burst(kCommand, kFrames, frame);
    // The whole flood waits at the socket before the event loop looks at it.
    const QDeadlineTimer cap(120000);
    int waiting = 0;
    // FIONREAD counts the bytes the kernel holds unread. They are still encrypted, and TLS adds to
    // their size, so reaching the plain size is only a lower mark. The loop yields instead of
    // running events, since an event loop would let the socket start reading.
    while (!cap.hasExpired() && ::ioctl(int(socket->socketDescriptor()), FIONREAD, &waiting) == 0
           && waiting < kFrames * frame.size())
        std::this_thread::yield();
    QVERIFY2(waiting >= kFrames * frame.size(), qPrintable(QString::number(waiting)));

    const int servedCap = int(std::max<qint64>(1, cap.remainingTime()));
    QTRY_COMPARE_WITH_TIMEOUT(served, kFrames, servedCap);
    // A few frames for each piece the TLS socket hands on, never the flood at once.
    QVERIFY2(servedBeforeOther >= LinkSocket::kFramesPerTurn && servedBeforeOther < kFrames,
             qPrintable(QString::number(servedBeforeOther)));
}

void TestLinkSocket::budgetBoundsTheProcessUnderManyWriters()
{
#ifdef __SANITIZE_THREAD__
    QSKIP("The thread sanitizer's shadow grows with every byte touched: the process's size says nothing of ours");
#endif
    constexpr int kConnections = 32;
    constexpr qint64 kPayload = 16 * 1024 * 1024;
    // Twice the budget at the peak: the frames it admits, and the
    // connections' own buffers; a quarter of it once all are served.
    constexpr qint64 kPeakBound = 2 * LinkFrameBudget::kDataConnectionBytes;
    // Half the budget, which is a quarter of the peak bound above.
    constexpr qint64 kHeldBound = LinkFrameBudget::kDataConnectionBytes / 2;
    // 32 payloads of 16 MiB, 512 MiB in all, passed as "32 16777216". Ten minutes leaves room for
    // the child's own two waits for frames, of two and five minutes.
    const ChildRun run = runAsChild(kWritersChild, QStringLiteral("%1 %2").arg(kConnections).arg(kPayload), 600000);
    QVERIFY(run.ended);
    const QList<QByteArray> &answer = run.words;
    // A child that gave up early returns a code and prints nothing, so it is caught here before
    // the words are read.
    QCOMPARE(answer.size(), 3);
    QCOMPARE(answer.at(0).toInt(), kConnections);
    const qint64 peak = answer.at(1).toLongLong();
    const qint64 held = answer.at(2).toLongLong();
    qInfo("peak grew by %lld MiB, %lld MiB held once served", peak >> 20, held >> 20);
    QVERIFY2(peak <= kPeakBound, qPrintable(QStringLiteral("peak grew by %1 MiB").arg(peak >> 20)));
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's allocator keeps freed small blocks for itself: what
    // its process holds says nothing of ours.
    QVERIFY2(held <= kHeldBound, qPrintable(QStringLiteral("%1 MiB held").arg(held >> 20)));
#endif
}

void TestLinkSocket::peerIdIsTheDigestOfTheRelayCertificate()
{
    LinkSocket unconnected(true);
    QVERIFY(unconnected.getPeerID().isNull());
    const auto socket = connectedSocket(true);
    QVERIFY(socket);
    // The digest is taken over the PEM text, not the DER bytes, which would give another ID. MD5
    // yields 16 bytes, hence 32 hex digits.
    const QByteArray digest = QCryptographicHash::hash(m_relay->certificate().toPem(), QCryptographicHash::Md5);
    QCOMPARE(socket->getPeerID(), QString::fromLatin1(digest.toHex()));
    QCOMPARE(socket->getPeerID().size(), 32);
}

void TestLinkSocket::writeMessageSendsOneFrame()
{
    LinkSocket unconnected(false);
    LogCapture log;
    // Without a connection writeMessage just returns false and logs nothing; the "Write error for"
    // line comes with sendMessage.
    QVERIFY(!unconnected.writeMessage(LinkMessage(), 1000));
    QVERIFY(log.messages().isEmpty());

    const auto socket = connectedSocket(false);
    QVERIFY(socket);
    QVERIFY(socket->writeMessage(LinkMessage(), 1000));
    // The frame of an untouched message, byte for byte. Its length 0x20 is 32, which is half of
    // these 64 hex digits and includes the length field itself.
    QCOMPARE(m_relay->nextFrame(kCommand).toHex(),
             QByteArray("0000000000000020ffffffffffffffffffffffff0000000000000000ffffffff"));
}

void TestLinkSocket::incomingFramesInAnyPieces_data()
{
    QTest::addColumn<QString>("split");
    QTest::newRow("glued") << "glued";
    QTest::newRow("one byte at a time") << "bytes";
    QTest::newRow("cut in a length field") << "length";
}

void TestLinkSocket::incomingFramesInAnyPieces()
{
    QFETCH(QString, split);
    // The frames differ in size, data and payload, so a reader that loses its place between two of
    // them cannot get all three right.
    const QList<QByteArray> frames = {
        frameOf(LinkMessage::Ping, LinkMessage::NotYethandled),
        frameOf(LinkMessage::ConnectDataSockets, LinkMessage::OK, {{"count", 3}}),
        frameOf(LinkMessage::SwitchPort, LinkMessage::OK, {{"fuseport", QString("9001")}}, "tail"),
    };
    const QByteArray stream = frames.join();
    const auto socket = connectedSocket(true);
    QVERIFY(socket);
    QList<LinkMessage *> received;
    connect(socket.get(), &LinkSocket::newMessage, this, [&](LinkSocket *from, LinkMessage *message) {
        QCOMPARE(from, socket.get());
        // The messages are kept, not deleted, so the test can look into them; the loop at the end
        // releases them.
        received.append(message);
    });
    // Each piece is sent once the socket has read the one before: pieces
    // never arrive together, however slow the machine.
    QSignalSpy reads(socket.get(), &QIODevice::readyRead);
    if (split == "glued") {
        m_relay->send(kCommand, stream);
    } else if (split == "bytes") {
        for (char byte : stream) {
            const int before = reads.count();
            m_relay->send(kCommand, QByteArray(1, byte));
            // The read may already have happened while send ran, and wait() looks only for a later
            // signal. Comparing with the count taken before the send keeps it from waiting for
            // nothing.
            QVERIFY(reads.count() > before || reads.wait(CloudRelay::kWaitMs));
        }
    } else {
        // Four bytes into the second frame, halfway through its length field. The first frame is
        // 32 bytes, so the cut is at 36.
        const int cut = frames.at(0).size() + 4;
        m_relay->send(kCommand, stream.left(cut));
        // The first frame must come out while the second has only half a length, and the reader
        // must keep those four bytes for the rest.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, CloudRelay::kWaitMs);
        m_relay->send(kCommand, stream.mid(cut));
    }
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, CloudRelay::kWaitMs);
    QCOMPARE(received.at(0)->getMessageType(), LinkMessage::Ping);
    QCOMPARE(received.at(1)->getData().value("count"), QVariant(3));
    QCOMPARE(received.at(2)->getPayLoad(), QByteArray("tail"));
    for (LinkMessage *message : received) {
        QCOMPARE(message->getSenderID(), socket->getPeerID());
        // Having no parent, the message belongs to the receiver, and deleting it here is the only
        // release.
        QCOMPARE(message->parent(), nullptr);
        delete message;
    }
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
}

void TestLinkSocket::lengthOutOfRangeAbortsTheConnection_data()
{
    // Frames that come unasked and replies have separate bounds; the reply test further down uses
    // maxReplyLength.
    addLengthRowsOutside(LinkFrame::maxIncomingLength());
}

void TestLinkSocket::lengthOutOfRangeAbortsTheConnection()
{
    QFETCH(qint64, length);
    const auto socket = connectedSocket(true);
    QVERIFY(socket);
    int received = 0;
    countMessages(socket.get(), this, &received);
    // A good frame, the bad length and a good frame after it, in one piece.
    const QByteArray good = frameOf(LinkMessage::Ping, LinkMessage::OK);
    m_relay->send(kCommand, good + lengthField(length) + QByteArray(64, 'x') + good);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, CloudRelay::kWaitMs);
    // Only the frame ahead of the bad length counts. Past that length the reader cannot tell where
    // a frame starts, so the good one behind it must not be served.
    QCOMPARE(received, 1);
    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
}

void TestLinkSocket::undecodableFrameAbortsTheConnection()
{
    const auto socket = connectedSocket(true);
    QVERIFY(socket);
    int received = 0;
    countMessages(socket.get(), this, &received);
    // The length of the first frame is right, so the reader could find the Ping after it. The
    // connection must end all the same, with nothing delivered.
    m_relay->send(kCommand, undecodableFrame() + frameOf(LinkMessage::Ping, LinkMessage::OK));
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, CloudRelay::kWaitMs);
    QCOMPARE(received, 0);
}

void TestLinkSocket::readerDoesNotReenterAndTakesBytesThatCameMeanwhile()
{
    const auto socket = connectedSocket(true);
    QVERIFY(socket);
    QList<LinkMessage::LinkMessageType> received;
    bool inHandler = false;
    bool reentered = false;
    bool arrivedMeanwhile = false;
    bool wrote = false;
    connect(socket.get(), &LinkSocket::newMessage, this, [&](LinkSocket *, LinkMessage *message) {
        // inHandler is still true if the slot is entered a second time before it has returned, as
        // would happen if the reader served frames from a nested event loop.
        reentered = reentered || inHandler;
        inHandler = true;
        received.append(message->getMessageType());
        delete message;
        if (received.size() == 1) {
            // A receiver that answers and runs an event loop while the next
            // frame comes in: the socket's flush of the answer also hands
            // over the bytes that came meanwhile, signalling readyRead again.
            m_relay->send(kCommand, frameOf(LinkMessage::PingReply, LinkMessage::OK));
            QTest::qWait(300);
            LinkMessage answer;
            answer.setMessageType(LinkMessage::PingReply);
            wrote = socket->writeMessage(answer, 1000);
            // Shows that the second frame really lay unread while the handler was running. Without
            // this the test could pass with nothing to reenter for; the 50 ms after it give a
            // nested read time to happen.
            arrivedMeanwhile = QTest::qWaitFor([&] { return socket->bytesAvailable() > 0; }, CloudRelay::kWaitMs);
            QTest::qWait(50);
        }
        inHandler = false;
    });
    m_relay->send(kCommand, frameOf(LinkMessage::Ping, LinkMessage::OK));
    // The second frame's readyRead may have passed while the handler ran, so the reader has to
    // look for bytes again after the handler returns instead of waiting for another signal.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, CloudRelay::kWaitMs);
    QVERIFY(!reentered);
    QVERIFY(wrote);
    QVERIFY(arrivedMeanwhile);
    QCOMPARE(received.at(1), LinkMessage::PingReply);
}

void TestLinkSocket::pingTimerRepeats()
{
    LinkSocket socket(true);
    QSignalSpy pings(&socket, &LinkSocket::timeToPing);
    socket.startPingTimer(20);
    // Three signals rather than one tell a repeating timer from a single shot. The socket is not
    // connected, so the timer does not depend on a connection.
    QTRY_VERIFY_WITH_TIMEOUT(pings.count() >= 3, CloudRelay::kWaitMs);
}

void TestLinkSocket::sendMessageGetsTheReply_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("replyType");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<int>("stateAfter");
    QTest::newRow("its reply") << int(LinkMessage::FileInfo) << int(LinkMessage::FileInfo) << false
                               << int(LinkSocket::lsInactive);
    // A PingReply is accepted in place of the expected type without a warning.
    QTest::newRow("ping reply instead") << int(LinkMessage::FileInfo) << int(LinkMessage::PingReply) << false
                                        << int(LinkSocket::lsInactive);
    // A mismatch is only logged: the caller still gets the MkDir reply with its OK result and must
    // check the type itself.
    QTest::newRow("another type") << int(LinkMessage::FileInfo) << int(LinkMessage::MkDir) << true
                                  << int(LinkSocket::lsInactive);
    // After FileRead the link stays lsActive, where the other rows go back to lsInactive.
    QTest::newRow("read stays active") << int(LinkMessage::FileRead) << int(LinkMessage::FileRead) << false
                                       << int(LinkSocket::lsActive);
}

void TestLinkSocket::sendMessageGetsTheReply()
{
    QFETCH(int, requestType);
    QFETCH(int, replyType);
    QFETCH(bool, warned);
    QFETCH(int, stateAfter);
    const auto socket = connectedSocket(false);
    QVERIFY(socket);
    // Queued before the request, because sendMessage blocks this thread until the reply is in.
    m_relay->reply(kCommand, frameOf(LinkMessage::LinkMessageType(replyType), LinkMessage::OK,
                                     {{"size", qint64(5)}}, "bytes"));
    LinkMessage request;
    request.setMessageType(LinkMessage::LinkMessageType(requestType));
    request.insertDataValue("path", "/box/a");
    LogCapture log;
    const LinkMessage reply = socket->sendMessage(request, 30000);
    QCOMPARE(int(reply.getMessageType()), replyType);
    QCOMPARE(reply.getResultCode(), LinkMessage::OK);
    QCOMPARE(reply.getData().value("size"), QVariant(qint64(5)));
    QCOMPARE(reply.getPayLoad(), QByteArray("bytes"));
    QCOMPARE(reply.getSenderID(), socket->getPeerID());
    QCOMPARE(int(socket->linkState()), stateAfter);
    // The fixed text is enough, since the one row that warns asks for FileInfo and is given MkDir.
    QCOMPARE(logged(log, "Expected FileInfo got MkDir"), warned);
    QCOMPARE(m_relay->nextFrame(kCommand), LinkFrame::encode(request));
}

void TestLinkSocket::silentPeerEndsTheRequestAndItsConnection()
{
    const auto socket = connectedSocket(false);
    QVERIFY(socket);
    LinkMessage request;
    request.setMessageType(LinkMessage::FileInfo);
    // No reply was queued at the relay, so this runs into its 2 second timeout.
    const LinkMessage failed = socket->sendMessage(request, 2000);
    QCOMPARE(failed.getResultCode(), LinkMessage::LinkError);
    // The failure is told by the result code alone: type, data and error text are those of a new
    // message.
    QCOMPARE(failed.getMessageType(), LinkMessage::Null);
    QVERIFY(failed.getData().isEmpty());
    QVERIFY(failed.getErrorMsg().isNull());
    QCOMPARE(socket->linkState(), LinkSocket::lsError);

    // Its answer could still come, after the next request went out, and be
    // taken for that one's: the connection ends with the abandoned request.
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
    request.setMessageType(LinkMessage::MkDir);
    LogCapture log;
    // Fails at the write, as the connection is already closed, and the log line below tells this
    // from a second timeout.
    const LinkMessage next = socket->sendMessage(request, 30000);
    QCOMPARE(next.getResultCode(), LinkMessage::LinkError);
    QVERIFY(logged(log, "Write error for"));
}

void TestLinkSocket::sendMessageWithoutConnectionIsAWriteError()
{
    LinkSocket socket(false);
    LinkMessage request;
    request.setMessageType(LinkMessage::Ping);
    LogCapture log;
    const LinkMessage reply = socket.sendMessage(request, 30000);
    QCOMPARE(reply.getResultCode(), LinkMessage::LinkError);
    QCOMPARE(reply.getMessageType(), LinkMessage::Null);
    QVERIFY(logged(log, "Write error for"));
    // A failed write leaves the same state as a reply that did not come.
    QCOMPARE(socket.linkState(), LinkSocket::lsError);
}

void TestLinkSocket::replyLengthOutOfRangeAbortsTheConnection_data()
{
    addLengthRowsOutside(LinkFrame::maxReplyLength());
}

void TestLinkSocket::replyLengthOutOfRangeAbortsTheConnection()
{
    QFETCH(qint64, length);
    const auto socket = connectedSocket(false);
    QVERIFY(socket);
    // The 64 filler bytes arrive with the bad length, so there is something left over for the last
    // check to find.
    m_relay->reply(kCommand, lengthField(length) + QByteArray(64, 'x'));
    LinkMessage request;
    request.setMessageType(LinkMessage::FileRead);
    const LinkMessage reply = socket->sendMessage(request, 30000);
    QCOMPARE(reply.getResultCode(), LinkMessage::LinkError);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    // The filler must be dropped with the connection, not left to be read as the start of a later
    // reply.
    QCOMPARE(socket->bytesAvailable(), qint64(0));
}

void TestLinkSocket::undecodableReplyAbortsTheConnection()
{
    const auto socket = connectedSocket(false);
    QVERIFY(socket);
    m_relay->reply(kCommand, undecodableFrame());
    LinkMessage request;
    request.setMessageType(LinkMessage::FileInfo);
    const LinkMessage reply = socket->sendMessage(request, 30000);
    QCOMPARE(reply.getResultCode(), LinkMessage::LinkError);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
}

void TestLinkSocket::disconnectFromAnotherThreadRunsInTheSocketsThread()
{
    const auto socket = connectedSocket(true);
    QVERIFY(socket);
    QThread *disconnectedIn = nullptr;
    // A direct connection runs the lambda in whichever thread emits the signal, so it records
    // where the disconnect really took place.
    connect(socket.get(), &QAbstractSocket::disconnected, this,
            [&] { disconnectedIn = QThread::currentThread(); }, Qt::DirectConnection);
    std::thread caller([&] { socket->DisconnectFromCloud(); });
    // Joined before this thread runs any events: DisconnectFromCloud must hand the work over and
    // return. If it waited for the socket's thread, which is this one, neither would go on.
    caller.join();
    QTRY_VERIFY_WITH_TIMEOUT(disconnectedIn != nullptr, CloudRelay::kWaitMs);
    QCOMPARE(disconnectedIn, QThread::currentThread());
    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
}


// The device's own key and request (SslHelper), signed by the relay's
// authority as enrolment would have it signed: the link socket shows that
// certificate, and the relay sees the request's name.
void TestLinkSocket::deviceIdentityIsSignedAndShownToTheRelay()
{
    const QString user = QStringLiteral("device-owner");
    const QByteArray pass("link test pass");
    const QString keyPath = m_relay->path(QStringLiteral("own.key"));
    SslHelper helper;
    QVERIFY(helper.genPrivateKeyToFile(2048, keyPath, pass.constData()));
    bool ok = false;
    const QByteArray request = helper.genCSRToBytes(ok, keyPath, pass.constData(), user);
    QVERIFY(ok);
    QFile csr(m_relay->path(QStringLiteral("own.csr")));
    QVERIFY(csr.open(QIODevice::WriteOnly) && csr.write(request) == request.size());
    // Closed so that the buffered request is on disk before openssl opens the file.
    csr.close();
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"x509", "-req", "-in", csr.fileName(), "-CA", m_relay->path("ca.crt"), "-CAkey",
                   m_relay->path("ca.key"), "-CAcreateserial", "-days", "2", "-out", m_relay->path("own.crt")});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);

    QFile keyFile(keyPath);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    // The key file is encrypted, so it needs the passphrase it was made with; a key that cannot be
    // decrypted comes out null, which the next check catches.
    const QSslKey key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, pass);
    QVERIFY(!key.isNull());
    // Starts from the relay's usual device configuration, so the trust settings stay and only the
    // certificate and key are replaced. The two must belong together: the certificate was issued
    // for the request made from this key.
    QSslConfiguration configuration = m_relay->deviceConfiguration();
    configuration.setLocalCertificate(QSslCertificate::fromPath(m_relay->path("own.crt")).value(0));
    configuration.setPrivateKey(key);

    LinkSocket socket(true);
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_relay->port());
    QVERIFY(socket.waitForEncrypted(CloudRelay::kWaitMs));
    // The third word is the name the relay read from the certificate shown to it. It equals the
    // name given to genCSRToBytes, so it came through the signing unchanged.
    QCOMPARE(m_relay->waitFor("connected " + kCommand), QStringList({"connected", kCommand, user}));
}

// Takes the child's variable and function along with the test class, so that this same program can
// be started again as the child process.
VANTREL_TEST_MAIN_WITH_CHILD(TestLinkSocket, kWritersChild, writersInChild)
#include "tst_linksocket.moc"
