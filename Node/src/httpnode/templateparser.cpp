/*
 * Turns page texts into UTF-8 bytes with their placeholders filled. Values come, in falling rank,
 * from the static table, the live table and, given a session id and a session source, the
 * variables of that session. parse gathers them in a local table and fills the page in one pass.
 * Static and live values are escaped when they are stored, session values when they are read.
 */
#include "templateparser.h"

#include "sessionvariablesource.h"

namespace {

struct SessionPlaceholder
{
    const char *placeholder;
    const char *variable;
};

// On the left the name used in pages, on the right the session variable that fills it: {ITEMPATH}
// gets the escaped text of "Item".
const SessionPlaceholder kSessionPlaceholders[] = {
    {"USER", "Owner"},
    {"LINK", "Link"},
    {"ITEMPATH", "Item"},
    {"LINKURL", "LinkUrl"},
    {"TITLE", "title"},
    {"DESCRIPTION", "description"},
};

// Inserts unless a static variable of that name already fills it.
void addValue(QHash<QString, QString> &values, const QString &name, const QString &text)
{
    if (!values.contains(name))
        values.insert(name, text);
}

} // namespace

TemplateParser *TemplateParser::instance()
{
    // Built at the first call; C++11 makes other threads calling at that moment wait until it is
    // complete.
    static TemplateParser parser;
    return &parser;
}

TemplateParser::TemplateParser(QObject *parent)
    : QObject(parent)
{
}

void TemplateParser::setSessionAuth(SessionVariableSource *auth)
{
    m_auth.store(auth);
}

void TemplateParser::setStaticVar(const QString &name, QVariant value)
{
    m_staticText.insert(name, htmlEscaped(value.toString()));
}

void TemplateParser::setLiveVar(const QString &name, const QString &value)
{
    // Escaping comes before the lock, which is then held just for the insert.
    const QString text = htmlEscaped(value);
    QMutexLocker locker(&m_liveLock);
    m_liveText.insert(name, text);
}

QByteArray TemplateParser::parse(const QString &sessionId, tavori::Template page) const
{
    // A copy of the shared table: only this thread's copy is written.
    QHash<QString, QString> values = m_staticText;
    {
        // The lock covers the copying alone and is released before the session source is called.
        QMutexLocker locker(&m_liveLock);
        for (auto it = m_liveText.cbegin(); it != m_liveText.cend(); ++it)
            addValue(values, it.key(), it.value());
    }
    // Loaded once, so the null test and the calls below use the same pointer even if
    // setSessionAuth runs meanwhile.
    SessionVariableSource *auth = m_auth.load();
    if (sessionId.isEmpty() || !auth) {
        // Session placeholders that neither table fills stay in the page as written.
        page.setVariables(values);
        return page.toUtf8();
    }

    const bool preview = auth->getSessionVariable(sessionId, QStringLiteral("preview"), false).toBool();
    for (const SessionPlaceholder &entry : kSessionPlaceholders) {
        const QVariant value = auth->getSessionVariable(sessionId, QLatin1String(entry.variable), QString());
        addValue(values, QLatin1String(entry.placeholder), htmlEscaped(value.toString()));
    }
    // Constants: nothing in them to escape.
    addValue(values, QStringLiteral("IMG_WIDTH"), preview ? QStringLiteral("1200") : QStringLiteral("240"));
    addValue(values, QStringLiteral("IMG_HEIGHT"), preview ? QStringLiteral("628") : QStringLiteral("240"));
    addValue(values, QStringLiteral("CARD"),
             preview ? QStringLiteral("summary_large_image") : QStringLiteral("summary"));
    page.setVariables(values);
    return page.toUtf8();
}

QByteArray TemplateParser::fillPage(const QString &sessionId, const QString &text, const QString &sourceName) const
{
    return parse(sessionId, tavori::Template(text, sourceName));
}

QString TemplateParser::htmlEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        // Each character is looked at once, so the ampersand an entity brings in is not escaped
        // again.
        case '&':
            escaped += QLatin1String("&amp;");
            break;
        case '<':
            escaped += QLatin1String("&lt;");
            break;
        case '>':
            escaped += QLatin1String("&gt;");
            break;
        case '"':
            escaped += QLatin1String("&quot;");
            break;
        case '\'':
            escaped += QLatin1String("&#39;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}
