#ifndef REMOTELINK_H
#define REMOTELINK_H

#include "link/testauthority.h"

#include "hostresource.h"
#include "linkbackend.h"
#include "linkdataworker.h"
#include "linksocket.h"
#include "linkthread.h"
#include "vantrelfileworker.h"
#include "vantrellinkclient.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// The cloud between two devices: a TLS server on 127.0.0.1 that keeps every
// connection in arrival order and, once paired, passes the bytes of two of
// them to each other. Unpaired, the test reads and answers a connection itself.
class PairingRelay : public QTcpServer
{
public:
    QSslConfiguration configuration;
    QList<QPointer<QSslSocket>> peers;

    void pair(QSslSocket *a, QSslSocket *b)
    {
        const auto pass = [](QSslSocket *from, QSslSocket *to) {
            QObject::connect(from, &QIODevice::readyRead, to, [from, to] { to->write(from->readAll()); });
            QObject::connect(from, &QAbstractSocket::disconnected, to, [to] { to->disconnectFromHost(); });
            to->write(from->readAll());
        };
        pass(a, b);
        pass(b, a);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        peers.append(socket);
        socket->setSslConfiguration(configuration);
        socket->startServerEncryption();
    }
};

// Another device reached through the link: a LinkThread whose socket goes
// through the relay, either to a file worker serving a tree of the test's
// (the other device; pairWithWorker) or to the test answering itself
// (linkPeer). Remote nodes are used inside the link thread, through
// postToLink and inLink. The relay and the test run in the test's thread.
class RemoteLink
{
public:
    // Only ends a hung test: a request may take its own time-out, and a
    // whole read of a few mebibytes through the relay under the sanitizers,
    // on a busy box, takes longer than a few seconds.
    static constexpr int kWaitMs = 4 * LinkBackend::kRequestTimeoutMs;

    // Once per test program: an authority in folder, the relay listening,
    // and the link client's statics pointing at it. Empty on success, else
    // what failed; "needs ..." when the machine lacks a tool.
    QString setUp(const QString &folder)
    {
        m_folder = folder;
        const QString failed = TestAuthority(folder).make();
        if (!failed.isEmpty())
            return failed;
        const TestAuthority authority(folder);
        m_relay.configuration = authority.relayConfiguration();
        if (!m_relay.listen(QHostAddress::LocalHost))
            return QStringLiteral("relay does not listen");
        VantrelLinkClient::sslConfiguration.set(authority.deviceConfiguration());
        VantrelLinkClient::cloudHost.set(QStringLiteral("127.0.0.1"));
        VantrelLinkClient::cloudPort.set(m_relay.serverPort());
        return QString();
    }

    // The link thread, running, with no socket yet.
    void startThread()
    {
        m_relay.peers.clear();
        m_thread = std::make_unique<LinkThread>();
        m_context = new QObject;
        m_context->moveToThread(m_thread.get());
        m_thread->start();
    }

    // The other device: a file worker in a thread of its own, serving tree.
    bool startWorker(HostResource *tree)
    {
        m_workerThread = std::make_unique<QThread>();
        auto *worker = new VantrelFileWorker(tree);
        m_worker = worker;
        worker->moveToThread(m_workerThread.get());
        QObject::connect(m_workerThread.get(), &QThread::started, worker, &LinkDataWorker::threadStarted,
                         Qt::QueuedConnection);
        QObject::connect(m_workerThread.get(), &QThread::finished, worker, &LinkDataWorker::threadCompleted);
        QObject::connect(m_workerThread.get(), &QThread::finished, worker, &QObject::deleteLater);
        m_workerThread->start();
        return QTest::qWaitFor([this] { return m_relay.peers.size() == 1 && m_relay.peers.first()->isEncrypted(); },
                               kWaitMs);
    }

    // The link thread's socket, connected through the relay and given to
    // the thread once its handshake is done.
    bool connectLink()
    {
        const int before = m_relay.peers.size();
        const QSslConfiguration configuration = TestAuthority(m_folder).deviceConfiguration();
        const quint16 port = m_relay.serverPort();
        std::atomic<bool> encrypted{false};
        postToLink([&, configuration, port] {
            m_socket = new LinkSocket(false);
            m_socket->setSslConfiguration(configuration);
            QObject::connect(m_socket, &QSslSocket::encrypted, m_context, [&] {
                m_thread->setSocket(m_socket);
                encrypted = true;
            });
            m_socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        });
        return QTest::qWaitFor([&] {
            return encrypted && m_relay.peers.size() == before + 1 && m_relay.peers.last()->isEncrypted();
        }, kWaitMs);
    }

    // The worker and the link, connected in that order, talk to each other.
    void pairWithWorker() { m_relay.pair(m_relay.peers.first(), m_relay.peers.last()); }

    // The relay's end of the worker's connection and of the link's.
    QSslSocket *workerPeer() const { return m_relay.peers.isEmpty() ? nullptr : m_relay.peers.first().data(); }
    QSslSocket *linkPeer() const { return m_relay.peers.isEmpty() ? nullptr : m_relay.peers.last().data(); }
    LinkThread *thread() const { return m_thread.get(); }
    // A thread's object to queue work to; lives in the link thread.
    QObject *context() const { return m_context; }
    QThread *workerThread() const { return m_workerThread.get(); }

    // Runs job in the link thread, later.
    void postToLink(std::function<void()> job)
    {
        // Handed over under a lock of ours: the thread sanitizer cannot see
        // the one inside Qt's event queue.
        {
            std::lock_guard<std::mutex> locker(m_jobsLock);
            m_jobs.push_back(std::move(job));
        }
        QMetaObject::invokeMethod(m_context, [this] {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> locker(m_jobsLock);
                next = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            next();
        });
    }

    // Runs work in the link thread and waits for it, events going on here.
    bool inLink(const std::function<void()> &work, int ms = kWaitMs)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        postToLink([work, done] {
            work();
            *done = true;
        });
        if (QTest::qWaitFor([done] { return done->load(); }, ms))
            return true;
        qFatal("link thread still busy");
    }

    // Ends the link thread with its socket, then the worker, then the
    // relay's connections.
    void tearDown()
    {
        if (m_thread) {
            inLink([this] {
                m_thread->setSocket(nullptr);
                delete m_socket;
                m_socket = nullptr;
            });
            QMetaObject::invokeMethod(m_context, [this] { delete m_context; }, Qt::BlockingQueuedConnection);
            m_thread.reset();
        }
        if (m_workerThread) {
            if (m_worker)
                m_worker->stop();
            QVERIFY(m_workerThread->wait(kWaitMs));
            QCoreApplication::processEvents();
            m_workerThread.reset();
        }
        for (const auto &peer : qAsConst(m_relay.peers))
            delete peer.data();
        m_relay.peers.clear();
    }

private:
    QString m_folder;
    PairingRelay m_relay;
    std::unique_ptr<QThread> m_workerThread;
    QPointer<VantrelFileWorker> m_worker;
    std::unique_ptr<LinkThread> m_thread;
    QObject *m_context = nullptr;
    std::mutex m_jobsLock;
    std::deque<std::function<void()>> m_jobs;
    LinkSocket *m_socket = nullptr;
};

#endif // REMOTELINK_H
