#include "crcollector.h"
#include "localresource.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Walks, refreshes, listings, clone deletion and share removal from several
// threads at once. It asserts little: the sanitizer builds (ASan, TSan) are
// what judge it, on every use after free, double free, leak or data race.
class TestTreeStress : public QObject
{
    Q_OBJECT

private slots:
    void concurrentWalksAndShareRemoval_data();
    void concurrentWalksAndShareRemoval();
};

namespace {

constexpr int kFiles = 8;
constexpr int kWorkers = 4;

// Stands in for the tree root: its lock is held around every walk, and a
// share is replaced under it while requests still hold clones.
struct Tree
{
    std::mutex lock;
    LocalResource *share = nullptr;
    QString folder;
    int folders = 0;
};

QStringList randomPath(const Tree &tree, QRandomGenerator &random)
{
    QStringList names{QStringLiteral("d%1").arg(random.bounded(tree.folders))};
    if (random.bounded(3) != 0)
        names.append(QStringLiteral("f%1.txt").arg(random.bounded(kFiles)));
    return names;
}

void request(Tree &tree, QRandomGenerator &random)
{
    CRCollector collector;
    const QStringList names = randomPath(tree, random);
    CloudResource *clone = nullptr;
    {
        std::lock_guard<std::mutex> locker(tree.lock);
        if (random.bounded(2) == 0)
            tree.share->getChild(names, true);
        clone = tree.share->getChildClone(names, QString(), random.bounded(2) == 0);
        collector.watchFor(clone);
        // A cached folder is refreshed through a clone: a node the walk
        // answers unpinned may be dropped by another walk at any time.
        if (random.bounded(4) == 0) {
            CloudResource *folder = tree.share->getChildClone(names.mid(0, 1), QString(), false);
            collector.watchFor(folder);
            folder->refresh();
        }
    }
    if (!clone)
        return;
    // Clones are used outside the tree's lock, as a request does.
    switch (random.bounded(5)) {
    case 0:
        if (clone->openResource(QIODevice::ReadOnly) >= 0) {
            clone->read(0, 16);
            clone->close();
        }
        break;
    case 1:
        clone->refresh();
        break;
    case 2:
        collector.watchFor(clone->getChildClone({}, QString(), true));
        break;
    case 3:
        clone->entryList();
        clone->getData();
        break;
    default:
        clone->SetParentOutdated();
        clone->getEntryData();
        break;
    }
}

} // namespace

void TestTreeStress::concurrentWalksAndShareRemoval_data()
{
    QTest::addColumn<int>("folders");
    QTest::addColumn<bool>("replaceShare");
    QTest::newRow("few folders, the share replaced") << 6 << true;
    // Every walk to a folder not cached makes room by dropping another.
    QTest::newRow("more folders than the cache holds") << LocalResource::kMaxCachedNodes + 1000 << false;
}

void TestTreeStress::concurrentWalksAndShareRemoval()
{
    QFETCH(int, folders);
    QFETCH(bool, replaceShare);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Tree tree;
    tree.folder = dir.path();
    tree.folders = folders;
    for (int d = 0; d < folders; ++d) {
        QVERIFY(QDir().mkpath(QStringLiteral("%1/d%2").arg(tree.folder).arg(d)));
        for (int f = 0; f < kFiles; f += 2) {
            QFile file(QStringLiteral("%1/d%2/f%3.txt").arg(tree.folder).arg(d).arg(f));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("some bytes");
        }
    }
    tree.share = new LocalResource(tree.folder, QStringLiteral("share"), QString(), false, nullptr);
    for (int d = 0; d < folders; ++d)
        tree.share->getChild({QStringLiteral("d%1").arg(d)}, true);

    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    // Standard threads: their start and join are hand-overs the thread
    // sanitizer understands.
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&tree, &stop, &requests, i] {
            QRandomGenerator random(quint32(1000 + i));
            while (!stop) {
                request(tree, random);
                ++requests;
            }
        });
    }
    // Files come and go on disk, so listings drop nodes that clones lean on.
    threads.emplace_back([&tree, &stop] {
        QRandomGenerator random(7);
        while (!stop) {
            const QString name = QStringLiteral("%1/d%2/f%3.txt").arg(tree.folder).arg(random.bounded(tree.folders)).arg(random.bounded(kFiles));
            if (QFile::exists(name)) {
                QFile::remove(name);
            } else {
                QFile file(name);
                if (file.open(QIODevice::WriteOnly))
                    file.write("new");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (!replaceShare)
            continue;
        std::lock_guard<std::mutex> locker(tree.lock);
        LocalResource::release(tree.share);
        tree.share = new LocalResource(tree.folder, QStringLiteral("share"), QString(), false, nullptr);
    }
    stop = true;
    for (auto &thread : threads)
        thread.join();
    QVERIFY(requests > 0);
    // With every request done, only cached nodes are left.
    QVERIFY(tree.share->childCount() <= LocalResource::kMaxCachedNodes);
    LocalResource::release(tree.share);
}

QTEST_GUILESS_MAIN(TestTreeStress)
#include "tst_treestress.moc"
