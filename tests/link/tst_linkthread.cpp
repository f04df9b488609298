#include "link/cloudrelay.h"

#include "linkframe.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "linkthread.h"

#include <QAtomicInt>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

bool connectTo(LinkSocket *socket, CloudRelay *relay)
{
    socket->setSslConfiguration(relay->deviceConfiguration());
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay->port());
    return socket->waitForEncrypted(CloudRelay::kWaitMs);
}

} // namespace

class TestLinkThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void socketOnlyWhileAliveAndConnected();
    void destroyingARunningThreadStopsIt();
    void codeInTheThreadFindsItsSocket();
    void socketAskedFromAnotherThreadWhileItChanges();

private:
    std::unique_ptr<CloudRelay> m_relay;
};

void TestLinkThread::init()
{
    m_relay.reset(new CloudRelay);
    const QString failed = m_relay->start();
    if (failed.startsWith(QLatin1String("needs")))
        QSKIP(qPrintable(failed));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
}

void TestLinkThread::cleanup()
{
    m_relay.reset();
}

void TestLinkThread::socketOnlyWhileAliveAndConnected()
{
    LinkThread thread;
    QCOMPARE(thread.socket(), nullptr);
    auto *socket = new LinkSocket(false);
    thread.setSocket(socket);
    QCOMPARE(thread.socket(), nullptr);
    QVERIFY(connectTo(socket, m_relay.get()));
    QCOMPARE(thread.socket(), socket);
    socket->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, CloudRelay::kWaitMs);
    QCOMPARE(thread.socket(), nullptr);
    QVERIFY(connectTo(socket, m_relay.get()));
    QCOMPARE(thread.socket(), socket);
    delete socket;
    QCOMPARE(thread.socket(), nullptr);
}

void TestLinkThread::destroyingARunningThreadStopsIt()
{
    // Destroying a QThread whose run() still goes is fatal.
    auto *thread = new LinkThread;
    thread->start();
    QTRY_VERIFY(thread->isRunning());
    delete thread;
}

void TestLinkThread::codeInTheThreadFindsItsSocket()
{
    m_relay->reply(QStringLiteral("command"), [] {
        LinkMessage reply;
        reply.setMessageType(LinkMessage::PingReply);
        reply.setResultCode(LinkMessage::OK);
        return LinkFrame::encode(reply);
    }());
    LinkThread thread;
    thread.start();
    auto *anchor = new QObject;
    anchor->moveToThread(&thread);
    // What the thread reports, through atomics: the hand-over inside Qt is
    // not seen by the thread sanitizer.
    struct Outcome
    {
        std::atomic<bool> found{false};
        std::atomic<bool> forgotten{false};
        std::atomic<int> result{LinkMessage::NotYethandled};
        std::atomic<bool> done{false};
    };
    const auto outcome = std::make_shared<Outcome>();
    const QSslConfiguration configuration = m_relay->deviceConfiguration();
    const quint16 port = m_relay->port();
    QVERIFY(QMetaObject::invokeMethod(anchor, [configuration, port, outcome] {
        auto *self = qobject_cast<LinkThread *>(QThread::currentThread());
        if (!self) {
            outcome->done = true;
            return;
        }
        auto *socket = new LinkSocket(false);
        self->setSocket(socket);
        socket->setSslConfiguration(configuration);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (socket->waitForEncrypted(CloudRelay::kWaitMs)) {
            outcome->found = self->socket() == socket;
            LinkMessage ping;
            ping.setMessageType(LinkMessage::Ping);
            outcome->result = socket->sendMessage(ping, 30000).getResultCode();
        }
        delete socket;
        outcome->forgotten = self->socket() == nullptr;
        outcome->done = true;
    }, Qt::QueuedConnection));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 2 * CloudRelay::kWaitMs);
    thread.quit();
    QVERIFY(thread.wait(CloudRelay::kWaitMs));
    delete anchor;
    QVERIFY(outcome->found);
    QCOMPARE(outcome->result.load(), int(LinkMessage::OK));
    QVERIFY(outcome->forgotten);
}

void TestLinkThread::socketAskedFromAnotherThreadWhileItChanges()
{
    LinkThread thread;
    QAtomicInt stop(0);
    QAtomicInt seen(0);
    std::thread asker([&] {
        while (!stop.loadAcquire()) {
            if (thread.socket())
                seen.storeRelease(1);
        }
    });
    for (int round = 0; round < 3; ++round) {
        auto *socket = new LinkSocket(false);
        thread.setSocket(socket);
        if (connectTo(socket, m_relay.get()))
            QTRY_VERIFY_WITH_TIMEOUT(seen.loadAcquire() == 1, CloudRelay::kWaitMs);
        socket->disconnectFromHost();
        delete socket;
        seen.storeRelease(0);
    }
    stop.storeRelease(1);
    asker.join();
    QCOMPARE(thread.socket(), nullptr);
}

QTEST_GUILESS_MAIN(TestLinkThread)
#include "tst_linkthread.moc"
