/*
 * Drives RemoteResource and LinkBackend through a RemoteLink and checks what they return, what
 * they ask for and what ends up on disk. Before each test init() builds a small share and starts
 * the link thread; depending on the test's name it then pairs the link with a file worker, leaves
 * the peer to be answered by hand through scripted(), or makes no connection. Nodes and backends
 * for connected tests are created, used and destroyed inside lambdas run in the link thread, which
 * leave plain values in captured locals. The test thread compares those values once the lambda has
 * finished, so a new test must keep that order.
 */
#include "remote/remotelink.h"
#include "testfiles.h"

#include "crcollector.h"
#include "hostresource.h"
#include "linkbackend.h"
#include "linkframe.h"
#include "linkmessage.h"
#include "remoteresource.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

namespace {

constexpr int kWaitMs = RemoteLink::kWaitMs;
// First segment of the node paths: "/box/music/a.txt" is music/a.txt under this host.
const QString kHost = QStringLiteral("box");
const QByteArray kIconBytes("icon-png");

using Data = LinkMessage::DataHash;

// One scripted answer. It has no message type, because frameOf() is given the type of the request
// being answered.
struct Reply
{
    LinkMessage::LinkMessageResult result;
    Data data;
    QByteArray payload;
    LinkMessage::EntryHash entries;
};

// What the backend asked, as the test saw it.
struct Request
{
    LinkMessage::LinkMessageType type;
    Data data;
    QByteArray payload;
};

// Builds the reply frame with the same encoder the link uses, so a scripted answer differs from a
// worker's only in its content.
QByteArray frameOf(LinkMessage::LinkMessageType type, const Reply &reply)
{
    LinkMessage message;
    message.setMessageType(type);
    message.setResultCode(reply.result);
    message.setData(reply.data);
    message.setPayLoad(reply.payload);
    message.setEntryData(reply.entries);
    return LinkFrame::encode(message);
}

// Lets a large transfer be compared by digest, without collecting the received bytes in a second
// buffer.
QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

} // namespace

// Remote nodes run in a LinkThread whose socket reaches, through a relay of
// the test's own, this device's own file worker on a temporary share; or,
// for the replies no honest worker sends, the test answering itself.
class TestRemoteResource : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void queryItems_data();
    void queryItems();
    void withoutLinkThreadEveryRequestFails();

    void listsTheOtherDevicesFolder();
    void readsWholeAndByRanges_data();
    void readsWholeAndByRanges();
    void writesNewAndInPlace();
    void transfers_data();
    void transfers();
    void makesAndRemovesFolders();
    void cloneOutlivesTheNodeItWasMadeFrom_data();
    void cloneOutlivesTheNodeItWasMadeFrom();
    void hundredMebibytesThroughTheReadLoop();
    void droppedConnectionGivesAShortRead();
    void iconIsMadeLocally();

    void openSendsItsModeAndKeepsTheWholeHandle();
    void openWithoutHandleFailsAndClosesThere();
    void failureRepliesFail_data();
    void failureRepliesFail();
    void readNeverYieldsMoreThanAsked();
    void writeWithoutCountWritesNothing();
    void closeResetsTheHandleAndDestructionCloses();
    void oneIdPerBackend();
    void namesFromTheOtherSideAreChecked();
    void absurdListingIsRefused();

private:
    // Usable only between init() and cleanup(), since m_dir is empty outside a test.
    QString path(const QString &relative) const { return m_dir->path() + QLatin1Char('/') + relative; }
    // Runs work in the link thread while the test answers its requests in
    // order with replies; requests receives what was asked.
    bool scripted(const std::function<void()> &work, const QList<Reply> &replies, QList<Request> *requests);

    // Lives as long as the test object and serves setUp(), whereas m_dir is replaced for each test
    // so that no test sees files another one changed.
    QTemporaryDir m_base;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HostResource> m_host;
    RemoteLink m_link;
    // Bytes read from the peer but not yet decoded. One readAll() may bring part of a frame or
    // more than one, so the remainder has to survive between requests.
    QByteArray m_incoming;
};

void TestRemoteResource::initTestCase()
{
    QVERIFY(m_base.isValid());
    const QString failed = m_link.setUp(m_base.path());
    // setUp() reports success with an empty string. A text beginning with "needs" skips the whole
    // run; any other text fails it.
    if (failed.startsWith(QLatin1String("needs")))
        QSKIP(qPrintable(failed));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // Answers for one combination only, text/plain at size 16, and gives an empty icon otherwise.
    // iconIsMadeLocally() depends on exactly this pair, so the two must change together.
    LinkBackend::install([](const QString &mimeType, bool, bool, int size) {
        return mimeType == QLatin1String("text/plain") && size == 16
            ? LinkBackend::Icon{kIconBytes, QStringLiteral("image/png")}
            : LinkBackend::Icon();
    });
}

void TestRemoteResource::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    writeFile(path("music/a.txt"), "alpha");
    writeFile(path("music/b.txt"), "bravo");
    writeFile(path("music/rock/song.mp3"), "ID3");
    // 5,000,000 bytes; the ranges and expected sizes in readsWholeAndByRanges and
    // droppedConnectionGivesAShortRead are computed from this length.
    writeFile(path("music/big.bin"), patternBytes(5 * 1000 * 1000));
    writeFile(path("docs/readme.txt"), "docs");
    writeFile(path("docroot/index.html"), "<html></html>");
    QDir().mkpath(path("theme"));
    m_host = std::make_unique<HostResource>(kHost, path("docroot"), path("theme"));
    m_host->addLocalResource(QStringLiteral("music"), path("music"));
    m_host->addLocalResource(QStringLiteral("docs"), path("docs"));
    m_incoming.clear();
    m_link.startThread();
    // These names must match the test functions exactly. A test that uses scripted() but is not
    // listed here would be paired with the worker instead of being left to answer for itself.
    static const QStringList kScripted = {"openSendsItsModeAndKeepsTheWholeHandle", "openWithoutHandleFailsAndClosesThere",
                                          "failureRepliesFail", "readNeverYieldsMoreThanAsked",
                                          "writeWithoutCountWritesNothing", "closeResetsTheHandleAndDestructionCloses",
                                          "oneIdPerBackend", "namesFromTheOtherSideAreChecked",
                                          "absurdListingIsRefused"};
    const QString test = QString::fromLatin1(QTest::currentTestFunction());
    // These tests return with the link thread started but nothing connected: one only parses
    // strings, the other makes its requests from the test's own thread.
    if (test.startsWith(QLatin1String("queryItems")) || test.startsWith(QLatin1String("withoutLink")))
        return;
    if (!kScripted.contains(test)) {
        QVERIFY(m_link.startWorker(m_host.get()));
        QVERIFY(m_link.connectLink());
        m_link.pairWithWorker();
    } else {
        // Connected but with no worker behind it, so a request stays unanswered until scripted()
        // replies to it.
        QVERIFY(m_link.connectLink());
    }
}

void TestRemoteResource::cleanup()
{
    // The link goes down first, because the worker was started with a raw pointer to m_host, and
    // m_host in turn serves folders inside m_dir.
    m_link.tearDown();
    m_host.reset();
    m_dir.reset();
}

// Returns true only if each reply was used up by a request. With too few requests the wait for the
// next one runs out and the result is false; a request beyond the last reply gets no answer. The
// replies must therefore include those for requests sent by destructors, such as the close of an
// open file.
bool TestRemoteResource::scripted(const std::function<void()> &work, const QList<Reply> &replies,
                                  QList<Request> *requests)
{
    // Shared by this function and the lambda, so the flag exists for as long as either of them may
    // touch it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_link.postToLink([work, done] {
        // The flag is set after the work: its atomic store makes everything the work wrote visible
        // to the test thread, which reads the captured variables only after seeing it.
        work();
        *done = true;
    });
    for (const Reply &reply : replies) {
        LinkMessage request;
        // qWaitFor() runs the event loop between checks, which lets the peer socket receive data
        // while the link thread is blocked on its request.
        const bool got = QTest::qWaitFor([&] {
            m_incoming += m_link.linkPeer()->readAll();
            // The order matters: the length can be read only once kLengthSize bytes are there, and
            // the frame is whole only when the buffer holds as many bytes as that length says.
            if (m_incoming.size() < LinkFrame::kLengthSize || m_incoming.size() < LinkFrame::lengthOf(m_incoming))
                return false;
            const int length = int(LinkFrame::lengthOf(m_incoming));
            LinkFrame::decode(m_incoming.left(length), &request);
            // Removes this frame alone; bytes of a following one stay for the next round.
            m_incoming.remove(0, length);
            return true;
        }, kWaitMs);
        if (!got)
            break;
        // Recorded before the reply goes out, so requests.at(i) is the one answered by
        // replies.at(i).
        requests->append({request.getMessageType(), request.getData(), request.getPayLoad()});
        m_link.linkPeer()->write(frameOf(request.getMessageType(), reply));
    }
    // The work may still be sitting in requests nobody answers, so it gets several request
    // timeouts to finish.
    if (QTest::qWaitFor([done] { return done->load(); }, 4 * LinkBackend::kRequestTimeoutMs))
        return requests->size() == replies.size();
    // Aborts instead of returning false: the work holds references to the caller's locals, and
    // returning would destroy them while the link thread still writes to them.
    qFatal("link thread still busy");
}

// Without the link

void TestRemoteResource::queryItems_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QVariantHash>("items");
    // Only a piece with one name and one value keeps its value. a=1 gives "1"; b, c=d=e and =x
    // give "true" under b, c and x; the empty piece between the two ampersands gives nothing.
    QTest::newRow("mixed") << "a=1&b&c=d=e&&=x"
                           << QVariantHash{{"a", "1"}, {"b", "true"}, {"c", "true"}, {"x", "true"}};
    QTest::newRow("later wins") << "getIcon=16&getIcon=32" << QVariantHash{{"getIcon", "32"}};
    QTest::newRow("key alone") << "=" << QVariantHash();
    QTest::newRow("empty") << "" << QVariantHash();
}

void TestRemoteResource::queryItems()
{
    QFETCH(QString, query);
    QFETCH(QVariantHash, items);
    const QHash<QString, QString> parsed = LinkBackend::parseQuery(query);
    // Copied into the column's type, as QCOMPARE needs both sides to have the same one.
    QVariantHash got;
    for (auto it = parsed.constBegin(); it != parsed.constEnd(); ++it)
        got.insert(it.key(), it.value());
    QCOMPARE(got, items);
}

void TestRemoteResource::withoutLinkThreadEveryRequestFails()
{
    // The test's own thread is no LinkThread.
    LinkBackend backend(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 7);
    QVERIFY(!backend.remove());
    QVERIFY(backend.getPublicLink(QVariantHash()).isEmpty());
    QVERIFY(!backend.RefreshInfo(nullptr));
    QVERIFY(!backend.open(QIODevice::ReadOnly));
    // A failed open leaves -1 while close() sets 0, so a caller can tell the two states apart.
    QCOMPARE(backend.remoteHandle(), qint64(-1));
    backend.close();
    QCOMPARE(backend.remoteHandle(), qint64(0));
    // The size passed to the constructor is kept through the failed calls.
    QCOMPARE(backend.size(), qint64(7));

    // The node turns the same failure into its own empty, false or -1 results.
    RemoteResource node(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
    QVERIFY(node.entryList().isEmpty());
    QVERIFY(!node.exists());
    QCOMPARE(node.openResource(QIODevice::ReadOnly), qint64(-1));
    QVERIFY(!node.copy(QStringLiteral("/box/docs/a.txt")));
    QVERIFY(node.read(0, 10).isEmpty());
}

// Through this device's own file worker

void TestRemoteResource::listsTheOtherDevicesFolder()
{
    QStringList names;
    bool isDir = false;
    qint64 songSize = -1;
    // Nodes are built inside the lambda because their requests succeed only from a link thread;
    // withoutLinkThreadEveryRequestFails shows what happens elsewhere.
    m_link.inLink([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music"), QString(), true, nullptr);
        names = root.entryList();
        isDir = root.isDir();
        // A child from getChild() is not released here, in contrast to the clones of the other
        // tests, each of which is handed to releaseClone() or a collector.
        if (auto *song = root.getChild({"rock", "song.mp3"}, true))
            songSize = song->size();
    });
    QVERIFY(isDir);
    // Sorted so that the check does not depend on the order of the listing.
    names.sort();
    QCOMPARE(names, QStringList({"a.txt", "b.txt", "big.bin", "rock"}));
    QCOMPARE(songSize, qint64(3));
}

void TestRemoteResource::readsWholeAndByRanges_data()
{
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("len");
    QTest::newRow("whole") << qint64(0) << qint64(5 * 1000 * 1000);
    QTest::newRow("first byte") << qint64(0) << qint64(1);
    // Covers offsets 2097000 to 2099999 and so crosses 2 MiB, which is 2097152.
    QTest::newRow("across chunks") << qint64(2097000) << qint64(3000);
    // Only 10 of the 100 bytes exist: 5000000 - 4999990.
    QTest::newRow("past the end") << qint64(4999990) << qint64(100);
    // Starts after the last byte, so an empty result is expected and not an error.
    QTest::newRow("beyond the end") << qint64(6000000) << qint64(10);
}

void TestRemoteResource::readsWholeAndByRanges()
{
    QFETCH(qint64, pos);
    QFETCH(qint64, len);
    QByteArray got;
    QByteArray stepped;
    qint64 handle = -1;
    m_link.inLink([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        CloudResource *file = root.getChildClone({"big.bin"}, QString(), false);
        handle = file->openResource(QIODevice::ReadOnly);
        // The same range is read twice, first with an explicit position and then through seek(),
        // and both results must agree with the file.
        got = file->read(pos, len);
        // A read at the position goes on where the last one ended.
        if (file->seek(pos))
            stepped = file->read(len);
        file->close();
        CloudResource::releaseClone(file);
    });
    QVERIFY(handle > 0);
    // Mirrors the short read at the end of the file: position 4999990 leaves 10 bytes, and 6000000
    // is held at 5000000, from where mid() yields none.
    const QByteArray expected = patternBytes(5 * 1000 * 1000).mid(int(qMin<qint64>(pos, 5000000)), int(len));
    // Sizes are compared first, since QCOMPARE reports both numbers while the QVERIFY on the
    // content can only say that it differs.
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QCOMPARE(stepped.size(), expected.size());
    QVERIFY(stepped == expected);
}

void TestRemoteResource::writesNewAndInPlace()
{
    qint64 newWritten = 0;
    qint64 inPlace = 0;
    m_link.inLink([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        CloudResource *fresh = root.getChildClone({"new.txt"}, QString(), false);
        if (fresh->openResource(QIODevice::WriteOnly | QIODevice::Truncate) >= 0)
            newWritten = fresh->write("hello, other device");
        fresh->close();
        CloudResource::releaseClone(fresh);
        CloudResource *existing = root.getChildClone({"b.txt"}, QString(), false);
        // Opened without Truncate, so the bytes around the written ones must survive: "bravo" with
        // XY at offset 2 becomes "brXYo".
        if (existing->openResource(QIODevice::ReadWrite) >= 0 && existing->seek(2))
            inPlace = existing->write("XY");
        existing->close();
        CloudResource::releaseClone(existing);
    });
    QCOMPARE(newWritten, qint64(19));
    QCOMPARE(readFile(path("music/new.txt")), QByteArray("hello, other device"));
    QCOMPARE(inPlace, qint64(2));
    QCOMPARE(readFile(path("music/b.txt")), QByteArray("brXYo"));
}

void TestRemoteResource::transfers_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("landed");
    QTest::addColumn<bool>("sourceStays");
    // target is the path sent to the other device, landed the same place relative to the share's
    // folder on this disk.
    QTest::newRow("copy") << "copy" << "/box/docs/a-copy.txt" << "docs/a-copy.txt" << true;
    QTest::newRow("move") << "move" << "/box/docs/a.txt" << "docs/a.txt" << false;
    QTest::newRow("rename") << "rename" << "/box/music/a2.txt" << "music/a2.txt" << false;
}

void TestRemoteResource::transfers()
{
    QFETCH(QString, operation);
    QFETCH(QString, target);
    QFETCH(QString, landed);
    QFETCH(bool, sourceStays);
    // done starts false, so work that never ran fails the test even though refused already holds
    // the value hoped for.
    bool done = false;
    bool refused = true;
    m_link.inLink([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        CloudResource *file = root.getChildClone({"a.txt"}, QString(), true);
        done = operation == "copy" ? file->copy(target) : operation == "move" ? file->move(target) : file->rename(target);
        CloudResource::releaseClone(file);
        // The other device's refusal is a failure here too.
        CloudResource *missing = root.getChildClone({"none.txt"}, QString(), true);
        refused = !(operation == "copy" ? missing->copy(target) : operation == "move" ? missing->move(target)
                                                                                     : missing->rename(target));
        CloudResource::releaseClone(missing);
    });
    QVERIFY(done);
    QVERIFY(refused);
    QCOMPARE(readFile(path(landed)), QByteArray("alpha"));
    // Separates copy from the other two: only copy may leave the source behind.
    QCOMPARE(QFile::exists(path("music/a.txt")), sourceStays);
}

void TestRemoteResource::makesAndRemovesFolders()
{
    bool made = false;
    bool removedFile = false;
    bool removedFolder = false;
    m_link.inLink([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        CloudResource *folder = root.getChildClone({"fresh"}, QString(), true);
        // mkcol() has to come first. isDir() and exists() then ask the same clone, which was made
        // before the folder existed and must know about it afterwards.
        made = folder->mkcol() && folder->isDir() && folder->exists();
        CloudResource::releaseClone(folder);
        CloudResource *file = root.getChildClone({"a.txt"}, QString(), true);
        removedFile = file->remove();
        CloudResource::releaseClone(file);
        // A second clone removes the folder, so the removal does not rest on state held by the one
        // that created it.
        CloudResource *again = root.getChildClone({"fresh"}, QString(), true);
        removedFolder = again->remove();
        CloudResource::releaseClone(again);
    });
    QVERIFY(made);
    QVERIFY(removedFile);
    QVERIFY(removedFolder);
    QVERIFY(!QFile::exists(path("music/a.txt")));
    QVERIFY(!QFile::exists(path("music/fresh")));
}

void TestRemoteResource::cloneOutlivesTheNodeItWasMadeFrom_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("content");
    // The expected content follows the disk, not the tree: dropping nodes leaves song.mp3
    // readable, while the listing row deletes the file and so expects nothing.
    QTest::newRow("its folder is removed") << "remove" << QByteArray("ID3");
    QTest::newRow("its folder leaves the listing") << "listing" << QByteArray();
    QTest::newRow("the root goes") << "root" << QByteArray("ID3");
}

// A request still serving a clone when the tree drops the clone's folder
// keeps a node it may use and free.
void TestRemoteResource::cloneOutlivesTheNodeItWasMadeFrom()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, content);
    // Differs from both expected contents, so a read that never took place cannot pass for an
    // empty one.
    QByteArray got("<not read>");
    bool isClone = false;
    m_link.inLink([&] {
        // Held by pointer so that the "root" row can destroy it while the clone is still in use.
        auto root = std::make_unique<RemoteResource>(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(),
                                                     true, nullptr);
        // Takes the place of releaseClone() in this test: it is told of the clone before the tree
        // changes, and its cleanup() comes after the clone's last use.
        CRCollector collector;
        CloudResource *song = root->getChildClone({"rock", "song.mp3"}, QString(), false);
        collector.watchFor(song);
        isClone = song->isCopy();
        if (how == QLatin1String("remove")) {
            root->removeAllChildren();
        } else if (how == QLatin1String("listing")) {
            // Deletes the folder directly on disk, so the tree learns of it only through the
            // listing that entryList() fetches next.
            QDir(path("music/rock")).removeRecursively();
            root->entryList();
        } else {
            root.reset();
        }
        // From here on the clone is used after its folder or root was dropped, so none of these
        // calls may depend on the node it was made from.
        song->refresh();
        song->SetParentOutdated();
        got = song->openResource(QIODevice::ReadOnly) >= 0 ? song->read(0, 100) : QByteArray();
        song->close();
        collector.cleanup();
    });
    QVERIFY(isClone);
    QCOMPARE(got, content);
}

void TestRemoteResource::hundredMebibytesThroughTheReadLoop()
{
    constexpr int kSize = 100 * 1024 * 1024;
    const QByteArray content = patternBytes(kSize);
    writeFile(path("music/huge.bin"), content);
    // Computed before the transfer; the received chunks are hashed one by one and never held
    // together.
    const QByteArray expected = md5(content);
    QByteArray digest;
    qint64 total = 0;
    // As the GET handler's range reader: positioned reads of one chunk.
    m_link.inLink([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        CloudResource *file = root.getChildClone({"huge.bin"}, QString(), false);
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (file->size() == kSize && file->openResource(QIODevice::ReadOnly) >= 0) {
            // Each read starts at the number of bytes received so far, so a short chunk leaves no
            // gap. An empty one ends the loop, which would otherwise spin forever, and total then
            // stays below kSize and fails the check.
            while (total < file->size()) {
                const QByteArray step = file->read(total, CloudResource::m_maxFileSize);
                if (step.isEmpty())
                    break;
                hash.addData(step);
                total += step.size();
            }
        }
        file->close();
        CloudResource::releaseClone(file);
        digest = hash.result();
    }, 900000);
    QCOMPARE(total, qint64(kSize));
    QVERIFY(digest == expected);
}

// The two threads take turns through two flags. The link thread reads 1000 bytes, sets firstRead
// and waits; the test thread cuts the connection and sets dropped; the link thread then asks for
// the rest. It uses postToLink() because the test thread has to act in the middle of the work.
void TestRemoteResource::droppedConnectionGivesAShortRead()
{
    QByteArray first;
    QByteArray rest;
    std::atomic<bool> firstRead{false};
    std::atomic<bool> dropped{false};
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_link.postToLink([&, done] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        CloudResource *file = root.getChildClone({"big.bin"}, QString(), false);
        if (file->openResource(QIODevice::ReadOnly) >= 0) {
            first = file->read(0, 1000);
            firstRead = true;
            // Holds the link thread until the connection has been cut, so the second read cannot
            // complete beforehand.
            while (!dropped)
                QThread::msleep(5);
            rest = file->read(1000, file->size() - 1000);
        }
        file->close();
        CloudResource::releaseClone(file);
        *done = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return firstRead.load(); }, kWaitMs));
    // The worker's end goes away while the device asks for the rest.
    m_link.workerPeer()->abort();
    // Set after abort(), as it is what lets the second read begin.
    dropped = true;
    QVERIFY(QTest::qWaitFor([done] { return done->load(); }, 3 * LinkBackend::kRequestTimeoutMs));
    QCOMPARE(first, patternBytes(1000));
    QVERIFY(rest.size() < 5 * 1000 * 1000 - 1000);
    // However much arrived, it must be the right bytes from offset 1000 on. An empty result passes
    // too.
    QVERIFY(rest == patternBytes(5 * 1000 * 1000).mid(1000, rest.size()));
}

void TestRemoteResource::iconIsMadeLocally()
{
    QByteArray icon;
    QString type;
    m_link.inLink([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        // The query turns the clone into the icon of a.txt: its type becomes image/png, and
        // reading yields the bytes from the function installed in initTestCase() instead of
        // "alpha".
        CloudResource *file = root.getChildClone({"a.txt"}, QStringLiteral("getIcon=16"), false);
        type = file->getContentType();
        if (file->openResource(QIODevice::ReadOnly) >= 0)
            icon = file->read(100);
        CloudResource::releaseClone(file);
    });
    QCOMPARE(type, QStringLiteral("image/png"));
    QCOMPARE(icon, kIconBytes);
}

// Against the test's own answers

void TestRemoteResource::openSendsItsModeAndKeepsTheWholeHandle()
{
    // 1099511627781, too wide for 32 bits: a handle cut to an int anywhere on the way would come
    // back as 5.
    const qint64 wide = (qint64(1) << 40) + 5;
    qint64 handle = 0;
    LinkBackend *backend = nullptr;
    QList<Request> requests;
    QVERIFY(scripted([&] {
        backend = new LinkBackend(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 0);
        // -2 marks a failed open, so it cannot be mistaken for the -1 or 0 that remoteHandle()
        // itself can give.
        handle = backend->open(QIODevice::ReadWrite) ? backend->remoteHandle() : -2;
        // Deleted inside the work, since the close it sends needs the link thread and uses up the
        // second reply.
        delete backend;
    }, {{LinkMessage::OK, {{"fh", wide}, {"size", qint64(5)}}, {}, {}}, {LinkMessage::OK, {}, {}, {}}}, &requests));
    QCOMPARE(handle, wide);
    const Data open = requests.at(0).data;
    QCOMPARE(requests.at(0).type, LinkMessage::FileOpen);
    QCOMPARE(open.value("read"), QVariant(true));
    QCOMPARE(open.value("write"), QVariant(true));
    // Modes that were not asked for are absent from the request, not sent as false.
    QVERIFY(!open.contains("append") && !open.contains("truncate"));
    QCOMPARE(open.value("filePath").toString(), QStringLiteral("/box/music/a.txt"));
    // Destroyed while open: the other device is told.
    QCOMPARE(requests.at(1).type, LinkMessage::FileClose);
    QCOMPARE(requests.at(1).data.value("fh").toLongLong(), wide);
}

// An OK without "fh" counts as a failed open. The other device may nevertheless hold the file
// open, so a FileClose must still go out; the second reply is for that.
void TestRemoteResource::openWithoutHandleFailsAndClosesThere()
{
    bool opened = true;
    qint64 handle = 0;
    QList<Request> requests;
    QVERIFY(scripted([&] {
        LinkBackend backend(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 0);
        opened = backend.open(QIODevice::ReadOnly);
        handle = backend.remoteHandle();
    }, {{LinkMessage::OK, {{"size", qint64(5)}}, {}, {}}, {LinkMessage::OK, {}, {}, {}}}, &requests));
    QVERIFY(!opened);
    QCOMPARE(handle, qint64(-1));
    QCOMPARE(requests.at(1).type, LinkMessage::FileClose);
}

void TestRemoteResource::failureRepliesFail_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("result");
    for (const char *operation : {"open", "rename", "move", "copy", "mkcol", "remove"}) {
        // The result travels through the table as an int and is cast back to the enum when the
        // reply is built.
        QTest::newRow(qPrintable(QString("%1 BadData").arg(operation))) << operation << int(LinkMessage::BadData);
        QTest::newRow(qPrintable(QString("%1 CantHandle").arg(operation))) << operation << int(LinkMessage::CantHandle);
    }
}

void TestRemoteResource::failureRepliesFail()
{
    QFETCH(QString, operation);
    QFETCH(int, result);
    bool succeeded = true;
    QList<Request> requests;
    // The single reply also proves that the operation asked the other side: a call that failed
    // without sending anything would make scripted() return false.
    QVERIFY(scripted([&] {
        LinkBackend backend(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 0);
        const QString target = QStringLiteral("/box/docs/a.txt");
        if (operation == "open")
            succeeded = backend.open(QIODevice::ReadOnly);
        else if (operation == "rename")
            succeeded = backend.rename(target);
        else if (operation == "move")
            succeeded = backend.move(target);
        else if (operation == "copy")
            succeeded = backend.copy(target);
        else if (operation == "mkcol")
            succeeded = backend.mkcol();
        else
            succeeded = backend.remove();
    }, {{LinkMessage::LinkMessageResult(result), {}, {}, {}}}, &requests));
    QVERIFY(!succeeded);
}

void TestRemoteResource::readNeverYieldsMoreThanAsked()
{
    QByteArray positioned;
    qint64 copied = 0;
    // Exactly as long as the read, so copying all ten bytes of the reply would run past its end.
    QByteArray buffer(4, '\0');
    QList<Request> requests;
    // Ten bytes where four are asked for, with a position to match the ten.
    const Reply tooMuch{LinkMessage::OK, {{"pos", qint64(10)}}, QByteArray("0123456789"), {}};
    QVERIFY(scripted([&] {
        LinkBackend backend(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 10);
        if (!backend.open(QIODevice::ReadOnly))
            return;
        positioned = backend.readFromPosition(0, 4);
        copied = backend.read(buffer.data(), 4);
    }, {{LinkMessage::OK, {{"fh", qint64(101)}}, {}, {}}, tooMuch, tooMuch, {LinkMessage::OK, {}, {}, {}}},
                     &requests));
    QCOMPARE(positioned, QByteArray("0123"));
    QCOMPARE(copied, qint64(4));
    QCOMPARE(buffer, QByteArray("0123"));
    QCOMPARE(requests.at(1).data.value("maxReadSize").toLongLong(), qint64(4));
    // The second read starts at 0 + 4, the bytes actually handed out, and not at the 10 the reply
    // claimed.
    QCOMPARE(requests.at(2).data.value("pos").toLongLong(), qint64(4));
}

// The write is answered with OK and a position but no count of bytes. The result must be 0, not a
// 3 inferred from the position or from the length of the data.
void TestRemoteResource::writeWithoutCountWritesNothing()
{
    // Neither a count nor an error value, so a write that was never reached shows up.
    qint64 written = -2;
    QList<Request> requests;
    QVERIFY(scripted([&] {
        LinkBackend backend(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 0);
        if (backend.open(QIODevice::WriteOnly))
            written = backend.write("abc");
    }, {{LinkMessage::OK, {{"fh", qint64(101)}}, {}, {}}, {LinkMessage::OK, {{"pos", qint64(3)}}, {}, {}},
        {LinkMessage::OK, {}, {}, {}}}, &requests));
    QCOMPARE(written, qint64(0));
    QCOMPARE(requests.at(1).payload, QByteArray("abc"));
}

// The close is answered with CantHandle, and the handle must go back to 0 all the same.
void TestRemoteResource::closeResetsTheHandleAndDestructionCloses()
{
    qint64 afterClose = -2;
    QList<Request> requests;
    QVERIFY(scripted([&] {
        LinkBackend backend(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 0);
        if (backend.open(QIODevice::ReadOnly))
            backend.close();
        afterClose = backend.remoteHandle();
    }, {{LinkMessage::OK, {{"fh", qint64(101)}}, {}, {}}, {LinkMessage::CantHandle, {}, {}, {}}}, &requests));
    QCOMPARE(afterClose, qint64(0));
    // Closed already: the destructor sends nothing more.
    QCOMPARE(requests.size(), 2);
    // Looks both in the socket and in the bytes already read from it, since a further request
    // could be waiting in either.
    QCOMPARE(m_link.linkPeer()->bytesAvailable() + m_incoming.size(), qint64(0));
}

// Both backends share the same sid and path, so only the ID can tell their requests apart: it
// stays the same across one backend's calls and differs between the two.
void TestRemoteResource::oneIdPerBackend()
{
    QList<Request> requests;
    QVERIFY(scripted([&] {
        LinkBackend one(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 0);
        LinkBackend two(QStringLiteral("sid"), QStringLiteral("/box/music/a.txt"), QString(), 0);
        one.mkcol();
        one.remove();
        two.mkcol();
    }, {{LinkMessage::OK, {}, {}, {}}, {LinkMessage::OK, {}, {}, {}}, {LinkMessage::OK, {}, {}, {}}}, &requests));
    const QString first = requests.at(0).data.value("ID").toString();
    QCOMPARE(first.size(), 38);
    QCOMPARE(requests.at(1).data.value("ID").toString(), first);
    QVERIFY(requests.at(2).data.value("ID").toString() != first);
}

void TestRemoteResource::namesFromTheOtherSideAreChecked()
{
    // Valid data for each entry, so that the name alone decides whether it is accepted.
    const ResourceData file{{"isFile", true}, {"exists", true}, {"size", qint64(1)}};
    LinkMessage::EntryHash entries;
    for (const char *name : {"", ".", "..", "a/b", "ok.txt"})
        entries.insert(QString::fromLatin1(name), file);
    // The explicit length 5 keeps the embedded NUL; without it the name would end there and become
    // the acceptable "nul".
    entries.insert(QString::fromLatin1("nul\0x", 5), file);
    QStringList names;
    QList<Request> requests;
    QVERIFY(scripted([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        names = root.entryList();
    }, {{LinkMessage::OK, {{"isDir", true}, {"exists", true}}, {}, entries}}, &requests));
    QCOMPARE(names, QStringList{"ok.txt"});
}

void TestRemoteResource::absurdListingIsRefused()
{
    LinkMessage::EntryHash entries;
    // The <= makes kMaxListing + 1 entries, one over the limit.
    for (int i = 0; i <= RemoteResource::kMaxListing; ++i)
        entries.insert(QString::number(i), ResourceData());
    int children = -1;
    QList<Request> requests;
    QVERIFY(scripted([&] {
        RemoteResource root(QStringLiteral("sid"), QStringLiteral("/box/music/"), QString(), true, nullptr);
        children = root.entryList().size();
    }, {{LinkMessage::OK, {{"isDir", true}, {"exists", true}}, {}, entries}}, &requests));
    // The listing is refused as a whole, not cut down to the limit.
    QCOMPARE(children, 0);
}

// A QCoreApplication is enough: the waits need an event loop, but nothing here needs a display.
QTEST_GUILESS_MAIN(TestRemoteResource)
#include "tst_remoteresource.moc"
