/*
 * Keeps noted links for 86,400,000 ms on the steady clock, so that setting the system time moves
 * no expiry; the table is in memory only and starts empty.
 */
#include "withdrawnlinks.h"

#include <chrono>

namespace {

using Locker = std::lock_guard<std::mutex>;

} // namespace

qint64 WithdrawnLinks::now()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void WithdrawnLinks::note(const QString &link)
{
    if (link.isEmpty())
        return;
    Locker locker(m_mutex);
    const qint64 at = now();
    m_links.insert(link, at + kKeptMs, at);
}

bool WithdrawnLinks::contains(const QString &link)
{
    Locker locker(m_mutex);
    return m_links.contains(link, now());
}
