#ifndef DEEPPATHS_H
#define DEEPPATHS_H

#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

// Paths far deeper than any request sends, and a thread with a small stack:
// code that recursed once per path name would overflow it and crash the
// test. The walks themselves use a few tens of KiB of it under the
// sanitizers; a walk that recursed per name took a few hundred bytes a
// frame (336 for the leanest, the cached walk, under AddressSanitizer).
constexpr int kDeepPath = 20000;
constexpr uint kSmallStack = 128 * 1024;
// Folders on disk just deep enough for such a walk to overflow the small
// stack, with a quarter to spare; each level costs the walk a look at the
// disk, so no deeper.
constexpr int kDeepFolders = 5 * int(kSmallStack) / (4 * 336);

inline QStringList deepPath(const QStringList &start)
{
    QStringList names = start;
    while (names.size() < kDeepPath)
        names.append(QStringLiteral("n%1").arg(names.size()));
    return names;
}

inline bool runInSmallStack(const std::function<void()> &work)
{
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->setStackSize(kSmallStack);
    thread->start();
    // No time limit of its own: on a loaded machine a sanitizer build walks
    // slowly, and destroying a running thread aborts; ctest's limit is the net.
    return thread->wait();
}

#endif // DEEPPATHS_H
