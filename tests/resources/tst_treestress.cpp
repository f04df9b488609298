#include "resources/crcollector.h"
#include "resources/localresource.h"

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
    void concurrentWalksAndShareRemoval();
};

namespace {

constexpr int kFolders = 6;
constexpr int kFiles = 8;
constexpr int kWorkers = 4;

// Stands in for the tree root: its lock is held around every walk, and a
// share is replaced under it while requests still hold clones.
struct Tree
{
    std::mutex lock;
    LocalResource *share = nullptr;
    QString folder;
};

QStringList randomPath(QRandomGenerator &random)
{
    QStringList names{QStringLiteral("d%1").arg(random.bounded(kFolders))};
    if (random.bounded(3) != 0)
        names.append(QStringLiteral("f%1.txt").arg(random.bounded(kFiles)));
    return names;
}

void request(Tree &tree, QRandomGenerator &random)
{
    CRCollector collector;
    const QStringList names = randomPath(random);
    CloudResource *clone = nullptr;
    {
        std::lock_guard<std::mutex> locker(tree.lock);
        if (random.bounded(2) == 0)
            tree.share->getChild(names, true);
        clone = tree.share->getChildClone(names, QString(), random.bounded(2) == 0);
        collector.watchFor(clone);
        if (random.bounded(4) == 0)
            tree.share->getChild(names.mid(0, 1), true)->refresh();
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

void TestTreeStress::concurrentWalksAndShareRemoval()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Tree tree;
    tree.folder = dir.path();
    for (int d = 0; d < kFolders; ++d) {
        QVERIFY(QDir().mkpath(QStringLiteral("%1/d%2").arg(tree.folder).arg(d)));
        for (int f = 0; f < kFiles; f += 2) {
            QFile file(QStringLiteral("%1/d%2/f%3.txt").arg(tree.folder).arg(d).arg(f));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("some bytes");
        }
    }
    tree.share = new LocalResource(tree.folder, QStringLiteral("share"), QString(), false, nullptr);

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
            const QString name = QStringLiteral("%1/d%2/f%3.txt").arg(tree.folder).arg(random.bounded(kFolders)).arg(random.bounded(kFiles));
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
        std::lock_guard<std::mutex> locker(tree.lock);
        LocalResource::release(tree.share);
        tree.share = new LocalResource(tree.folder, QStringLiteral("share"), QString(), false, nullptr);
    }
    stop = true;
    for (auto &thread : threads)
        thread.join();
    QVERIFY(requests > 0);
    LocalResource::release(tree.share);
}

QTEST_GUILESS_MAIN(TestTreeStress)
#include "tst_treestress.moc"
