#include "logscrubber.h"

#include "devicekeylog.h"
#include "sessionauth.h"

#include <QRegularExpression>

namespace {

// Link-session keys and hashes used as keys are at least this long.
constexpr int kKeyHexDigits = 32;

const QString kElided = QStringLiteral("...");

bool isHexDigit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// What one pass over the line found, so that only the patterns that can
// match are run: most lines have none.
struct Triggers
{
    bool brace = false;
    bool question = false;
    bool equals = false;
    bool keyRun = false;

    bool any() const { return brace || question || equals || keyRun; }
};

Triggers scan(const QString &line)
{
    Triggers found;
    int hexRun = 0;
    for (const QChar c : line) {
        if (isHexDigit(c)) {
            if (++hexRun >= kKeyHexDigits)
                found.keyRun = true;
            continue;
        }
        hexRun = 0;
        if (c == QLatin1Char('{'))
            found.brace = true;
        else if (c == QLatin1Char('?'))
            found.question = true;
        else if (c == QLatin1Char('='))
            found.equals = true;
    }
    return found;
}

// Compiled at once, so that the first line of a busy thread does not pay for it.
QRegularExpression compiled(const QString &pattern,
                            QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption)
{
    QRegularExpression expression(pattern, options);
    expression.optimize();
    return expression;
}

// The name stays, so the line still says what was there; the value ends
// where a header word, a query pair or a cookie ends. A bare "token " is
// prose ("session token from query") unless an authorization header says it.
// The header's word "token" is followed by any one separator (a blank, a
// tab, ":"), as the session authority reads it.
const QRegularExpression &namedSecret()
{
    static const QRegularExpression expression = compiled(
        QStringLiteral("(authorization[\"':\\s]*token[^\"'<>]|token=|VTR_CLIENT_ID=|VTR_SESSION_ID=)\\s*[^\\s&;,\"'<>]+"),
        QRegularExpression::CaseInsensitiveOption);
    return expression;
}

// A public link's token stands in its path, and may itself hold "/": all
// that follows the links folder, up to a query or the end of the path.
const QString kLinksPath = QStringLiteral("/shared/");

const QRegularExpression &linkPath()
{
    static const QRegularExpression expression = compiled(QStringLiteral("/shared/([^\\s?#\"'<>]+)"));
    return expression;
}

const QRegularExpression &sessionId()
{
    static const QRegularExpression expression =
        compiled(QStringLiteral("\\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\\}"));
    return expression;
}

const QRegularExpression &keyRun()
{
    static const QRegularExpression expression =
        compiled(QStringLiteral("[0-9A-Fa-f]{%1,}").arg(kKeyHexDigits));
    return expression;
}

// A "?" counts as a query only right after a path or URL and before
// something: a question mark ending a sentence stays.
const QRegularExpression &queryString()
{
    static const QRegularExpression expression = compiled(QStringLiteral("(/[^\\s?]*)\\?[^\\s\"'<>]+"));
    return expression;
}

template<typename Replacement>
QString replaceEach(const QString &line, const QRegularExpression &expression, Replacement replacement)
{
    QRegularExpressionMatchIterator matches = expression.globalMatch(line);
    if (!matches.hasNext())
        return line;
    QString scrubbed;
    scrubbed.reserve(line.size());
    int from = 0;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        scrubbed += line.midRef(from, match.capturedStart() - from);
        scrubbed += replacement(match);
        from = match.capturedEnd();
    }
    scrubbed += line.midRef(from);
    return scrubbed;
}

QString shortPrefix(const QRegularExpressionMatch &match)
{
    return SessionAuth::logPrefix(match.captured());
}

// Wherever it stands: a user name, a form's field, a path.
QString withoutDeviceKey(const QString &line)
{
    const QString key = DeviceKeyLog::key();
    if (key.isEmpty() || !line.contains(key))
        return line;
    return QString(line).replace(key, DeviceKeyLog::shortForm(key));
}

} // namespace

QString scrubLogLine(const QString &rawLine)
{
    const QString line = withoutDeviceKey(rawLine);
    const Triggers found = scan(line);
    const bool tokenWord = line.contains(QLatin1String("token"), Qt::CaseInsensitive);
    const bool linkPaths = line.contains(kLinksPath);
    if (!found.any() && !tokenWord && !linkPaths)
        return line;

    QString scrubbed = line;
    // Named values go first: a session id given as a cookie disappears whole
    // instead of leaving its prefix.
    if (found.equals || tokenWord) {
        scrubbed = replaceEach(scrubbed, namedSecret(), [](const QRegularExpressionMatch &match) {
            return match.captured(1) + kElided;
        });
    }
    if (linkPaths) {
        scrubbed = replaceEach(scrubbed, linkPath(), [](const QRegularExpressionMatch &match) {
            return kLinksPath + SessionAuth::logPrefix(match.captured(1));
        });
    }
    if (found.brace)
        scrubbed = replaceEach(scrubbed, sessionId(), shortPrefix);
    if (found.keyRun)
        scrubbed = replaceEach(scrubbed, keyRun(), shortPrefix);
    if (found.question) {
        scrubbed = replaceEach(scrubbed, queryString(),
                               [](const QRegularExpressionMatch &match) { return match.captured(1); });
    }
    return scrubbed;
}
