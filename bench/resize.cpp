// Resizes one photo to 960 px through the tree, as a request with
// "resize&width=960&height=1" does, and writes the rendition out. Run it
// under /usr/bin/time for the peak memory (bench/resize.sh does). The
// allocator is set as the service sets it, unless --glibc-default leaves
// it as glibc starts.
#include "heaptrim.h"
#include "localresource.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <memory>

int main(int argc, char *argv[])
{
    const bool glibcDefault = argc > 1 && qstrcmp(argv[1], "--glibc-default") == 0;
    if (glibcDefault) {
        --argc;
        ++argv;
    } else {
        fixMappedBlockSize();
    }
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        QTextStream(stderr) << "usage: bench_resize [--glibc-default] <photo.jpg> <out.jpg>\n";
        return 2;
    }
    const QFileInfo photo(QString::fromLocal8Bit(argv[1]));
    LocalResource folder(photo.absolutePath(), QStringLiteral("share"), QString(), false, nullptr);
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<CloudResource> node(
        folder.getChildClone({photo.fileName()}, QStringLiteral("resize&width=960&height=1"), false));
    if (static_cast<LocalResource *>(node.get())->getCurrentBackendType() != Memory
        || node->openResource(QIODevice::ReadOnly) < 0) {
        QTextStream(stderr) << "no rendition made\n";
        return 1;
    }
    const QByteArray bytes = node->read(node->size());
    node->close();
    const qint64 ms = timer.elapsed();
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return 1;
    QTextStream(stdout) << ms << "\n";
    return 0;
}
