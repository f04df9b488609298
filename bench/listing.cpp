// Lists a folder of 10,000 files through the tree, as a request does: a
// clone of the folder reads its listing and every entry's record.
#include "localdb.h"
#include "localresource.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>

namespace {

constexpr int kFiles = 10000;
constexpr int kRounds = 5;

double listOnce(LocalResource *share)
{
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<CloudResource> clone(share->getChildClone({QStringLiteral("big")}, QString(), false));
    const int entries = clone->entryList().size();
    const EntryData data = clone->getEntryData();
    const qint64 ns = timer.nsecsElapsed();
    if (entries != kFiles || data.size() != kFiles)
        qFatal("listed %d entries and %d records, expected %d", entries, int(data.size()), kFiles);
    return double(entries) * 1e9 / double(ns);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // With the link database open, as in the service: one lookup per entry.
    LocalDB::instance()->createDb(dir.path() + QStringLiteral("/data"));
    QDir().mkpath(dir.path() + QStringLiteral("/big"));
    for (int i = 0; i < kFiles; ++i) {
        QFile file(QStringLiteral("%1/big/track-%2.mp3").arg(dir.path()).arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(file.fileName()));
        file.write("ID3");
    }
    QTextStream out(stdout);
    for (int round = 0; round < kRounds; ++round) {
        LocalResource share(dir.path(), QStringLiteral("share"), QString(), false, nullptr);
        const double cold = listOnce(&share);
        const double warm = listOnce(&share);
        out << QStringLiteral("round %1: %2 entries/s on a fresh share, %3 entries/s listed again\n")
                   .arg(round + 1)
                   .arg(cold, 0, 'f', 0)
                   .arg(warm, 0, 'f', 0);
    }
    return 0;
}
