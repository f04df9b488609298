#ifndef WITHDRAWNLINKS_H
#define WITHDRAWNLINKS_H

#include "expiringnames.h"

#include <mutex>

// Links withdrawn within the last day: a visitor who comes with one is
// told it is gone, and no guess of a token is counted against him. At most
// kMostLinks for the whole process, the oldest going first. Any thread.
class WithdrawnLinks
{
public:
    static constexpr int kMostLinks = 4096;
    static constexpr qint64 kKeptMs = 24 * 3600 * 1000;

    // The link as stored, "/shared/" and its token.
    void note(const QString &link);
    bool contains(const QString &link);

private:
    static qint64 now();

    std::mutex m_mutex;
    // On a clock that never goes back.
    ExpiringNames m_links{kMostLinks};
};

#endif // WITHDRAWNLINKS_H
