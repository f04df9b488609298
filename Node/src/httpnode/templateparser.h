#ifndef TEMPLATEPARSER_H
#define TEMPLATEPARSER_H

#include "template.h"

#include "pagefiller.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>

class SessionVariableSource;

// Fills the service's pages: the static variables set at start-up and, for
// a page shown within a session, the variables describing its shared item.
// Every value is HTML-escaped before it goes in, since the pages put them
// into element text and quoted attributes. The web node installs the
// process's parser as the tree's page filler.
class TemplateParser : public QObject, public PageFiller
{
    Q_OBJECT

public:
    // The process's parser.
    static TemplateParser *instance();

    // Separate parsers are for tests; the service uses instance().
    explicit TemplateParser(QObject *parent = nullptr);

    void setSessionAuth(SessionVariableSource *auth);

    // Start-up only: parse reads the static variables without a lock.
    void setStaticVar(const QString &name, QVariant value);
    // A variable that changes while pages are filled, from any thread; a
    // static one of the same name wins.
    void setLiveVar(const QString &name, const QString &value);

    // Safe from many threads at once once start-up is over.
    QByteArray parse(const QString &sessionId, tavori::Template page) const;
    QByteArray fillPage(const QString &sessionId, const QString &text, const QString &sourceName) const override;

    static QString htmlEscaped(const QString &text);

private:
    std::atomic<SessionVariableSource *> m_auth{nullptr};
    // Kept as the escaped text that goes into pages, so parse converts nothing.
    QHash<QString, QString> m_staticText;
    mutable QMutex m_liveLock;
    QHash<QString, QString> m_liveText;
};

#endif // TEMPLATEPARSER_H
