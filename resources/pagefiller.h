#ifndef PAGEFILLER_H
#define PAGEFILLER_H

#include <QByteArray>
#include <QString>

// Fills the placeholders of a page of the web application for the session
// that reads it. The tree serves those pages, but the filler belongs to the
// web service, which installs its own at start-up, before any request
// thread runs. Without one, pages go out as they are written.
class PageFiller
{
public:
    virtual ~PageFiller() = default;

    // The filled page as UTF-8. Called from many request threads at once.
    virtual QByteArray fillPage(const QString &sessionId, const QString &text, const QString &sourceName) const = 0;

    // The filler is not owned; it must outlive every reader of the tree.
    // Null takes it away again.
    static void install(const PageFiller *filler);
    // Fills through the installed filler, if there is one.
    static QByteArray fill(const QString &sessionId, const QString &text, const QString &sourceName);
};

#endif // PAGEFILLER_H
