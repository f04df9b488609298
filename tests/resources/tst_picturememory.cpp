#include "childmain.h"
#include "decodebudget.h"
#include "heaptrim.h"
#include "localresource.h"
#include "peakmemory.h"
#include "testfiles.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

const char kPicturesChild[] = "VANTREL_PICTURES_CHILD";
constexpr int kThreads = 8;
// Eight pictures made at once take tens of MiB; once their nodes are gone
// the process is back within a few MiB of where it was. Left to itself
// glibc would keep the tops of the threads' arenas (about 40 MiB here),
// which no trim reaches.
constexpr qint64 kHeldBound = 8LL * 1024 * 1024;

// A picture whose rendition is large too: noise does not compress.
QByteArray noisyPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = random.generate() | 0xFF000000u;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 100);
    return bytes;
}

// Makes the rendition of query on every picture in the folder, one thread
// each, all at once, each waiting for its share of the decode budget as a
// web request does; true when every one was made. The nodes go in their
// threads.
bool renderAtOnce(LocalResource *share, const QStringList &names, const QString &query)
{
    std::atomic<int> made{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (const QString &name : names) {
        threads.emplace_back([&, name] {
            ++ready;
            while (ready.load() < int(names.size()))
                std::this_thread::yield();
            const DecodeRequester waiting([] { return true; });
            std::unique_ptr<CloudResource> node(share->getChildClone({name}, query, false));
            auto *local = dynamic_cast<LocalResource *>(node.get());
            if (local && local->getCurrentBackendType() == Memory && node->size() > 0)
                ++made;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return made.load() == int(names.size());
}

// The child: renders the pictures of the folder named in the environment
// once to load what every later one shares, then all at once, and prints
// what its resident set grew by once their nodes were gone.
int picturesInChild(int argc, char *argv[])
{
    // The allocator as the service sets it, before any thread runs.
    fixMappedBlockSize();
    QCoreApplication app(argc, argv);
    const QString folder = qEnvironmentVariable(kPicturesChild);
    LocalResource share(folder, QStringLiteral("share"), QString(), false, nullptr);
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    const QString query = QStringLiteral("resize&width=1200&height=1");
    if (names.size() != kThreads || !renderAtOnce(&share, names.mid(0, 1), query))
        return 2;
    const qint64 before = residentNow();
    if (!renderAtOnce(&share, names, query))
        return 3;
    const qint64 held = residentNow();
    QTextStream(stdout) << (before < 0 || held < 0 ? -1 : held - before) << '\n';
    return 0;
}

} // namespace

class TestPictureMemory : public QObject
{
    Q_OBJECT

private slots:
    void picturesGiveTheirMemoryBack();
};

void TestPictureMemory::picturesGiveTheirMemoryBack()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("A sanitizer's allocator stands in for glibc's: what its process holds says nothing of ours");
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray png = noisyPng(2400, 1800);
    for (int i = 0; i < kThreads; ++i)
        writeFile(dir.filePath(QStringLiteral("p%1.png").arg(i)), png);
    const ChildRun run = runAsChild(kPicturesChild, dir.path(), 300000);
    QVERIFY(run.ended);
    QCOMPARE(run.words.size(), 1);
    const qint64 held = run.words.at(0).toLongLong();
    qInfo("%lld MiB held once the pictures were made and gone", held >> 20);
    QVERIFY(held >= 0);
    QVERIFY2(held <= kHeldBound, qPrintable(QStringLiteral("%1 MiB held").arg(held >> 20)));
}

VANTREL_TEST_MAIN_WITH_CHILD(TestPictureMemory, kPicturesChild, picturesInChild)
#include "tst_picturememory.moc"
