#ifndef DEEPPATHS_H
#define DEEPPATHS_H

#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

// Paths far deeper than any request sends, and a thread with a small stack,
// as a connection thread has: code that recursed once per path name would
// overflow it and crash the test.
constexpr int kDeepPath = 20000;

inline QStringList deepPath(const QStringList &start)
{
    QStringList names = start;
    while (names.size() < kDeepPath)
        names.append(QStringLiteral("n%1").arg(names.size()));
    return names;
}

inline bool runInSmallStack(const std::function<void()> &work)
{
    constexpr uint kSmallStack = 512 * 1024;
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->setStackSize(kSmallStack);
    thread->start();
    // No time limit of its own: on a loaded machine a sanitizer build walks
    // slowly, and destroying a running thread aborts; ctest's limit is the net.
    return thread->wait();
}

#endif // DEEPPATHS_H
