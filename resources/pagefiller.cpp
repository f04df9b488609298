/*
 * Keeps one process-wide filler pointer, swapped by install() and read by fill().
 */
#include "pagefiller.h"

#include <atomic>

namespace {

std::atomic<const PageFiller *> installedFiller{nullptr};

} // namespace

void PageFiller::install(const PageFiller *filler)
{
    installedFiller.store(filler);
}

QByteArray PageFiller::fill(const QString &sessionId, const QString &text, const QString &sourceName)
{
    // Loaded once, so a concurrent install() cannot null it between test and call.
    const PageFiller *filler = installedFiller.load();
    return filler ? filler->fillPage(sessionId, text, sourceName) : text.toUtf8();
}
