/*
 * Fills named placeholders in a page text that is held as the QString itself. One route replaces a
 * single name in place; the other walks the text once, gathers the stretches between known
 * placeholders and their values in a new string, and puts that in place of the old text at the
 * end. Both leave unknown placeholders as they stand, count the replacements and, with warnings
 * on, log the names the text lacks.
 */
#include "template.h"

#include <QSet>
#include <QtGlobal>
#include <utility>

namespace tavori {

namespace {

const QChar kOpen = QLatin1Char('{');
const QChar kClose = QLatin1Char('}');

QString tagOf(const QString &name)
{
    return kOpen + name + kClose;
}

} // namespace

Template::Template(QString text, QString sourceName)
    : QString(std::move(text)), m_sourceName(std::move(sourceName))
{
}

int Template::setVariable(QString name, QString value)
{
    const QString tag = tagOf(name);
    int at = indexOf(tag, 0, Qt::CaseSensitive);
    if (at < 0) {
        warnMissing(name);
        return 0;
    }
    int count = 0;
    while (at >= 0) {
        replace(at, tag.size(), value);
        ++count;
        // Going on behind the inserted value keeps a value such as "{a}" for the name "a" from
        // being found again without end.
        at = indexOf(tag, at + value.size(), Qt::CaseSensitive);
    }
    return count;
}

int Template::setVariables(const QHash<QString, QString> &values)
{
    int longest = 0;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        longest = qMax(longest, it.key().size());

    const QString &text = *this;
    QString filled;
    QSet<QString> found;
    int count = 0;
    int copied = 0;
    int from = 0;
    for (;;) {
        const int open = text.indexOf(kOpen, from);
        if (open < 0)
            break;
        // Only the brace is stepped over, so "{x{USER}" still works: the name "x{USER" is unknown,
        // and the next round finds "USER".
        from = open + 1;
        // Only as far as the longest name reaches, so that pages full of
        // braces (scripts, styles) stay linear to scan.
        const int end = qMin(text.size(), open + 2 + longest);
        int close = -1;
        // A name of n characters has its closing brace at open + 1 + n. With open 10 and longest
        // 4, indexes 11 to 15 are looked at.
        for (int i = open + 1; i < end; ++i) {
            if (text.at(i) == kClose) {
                close = i;
                break;
            }
        }
        if (close < 0)
            continue;
        const QString name = text.mid(open + 1, close - open - 1);
        const auto value = values.constFind(name);
        if (value == values.cend())
            continue;
        if (count == 0)
            filled.reserve(text.size());
        filled.append(text.midRef(copied, open - copied));
        filled.append(*value);
        ++count;
        // copied moves only on a hit, so skipped braces stay in the stretch that is appended next.
        copied = from = close + 1;
        if (m_warnings)
            found.insert(name);
    }

    if (m_warnings) {
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (!found.contains(it.key()))
                warnMissing(it.key());
        }
    }
    if (count > 0) {
        filled.append(text.midRef(copied));
        // text refers to this very object, so it may change only after its last stretch is copied.
        QString::operator=(std::move(filled));
    }
    return count;
}

QString Template::sourceName() const
{
    return m_sourceName;
}

bool Template::warningsEnabled() const
{
    return m_warnings;
}

void Template::setWarningsEnabled(bool enabled)
{
    m_warnings = enabled;
}

void Template::warnMissing(const QString &name) const
{
    if (m_warnings)
        qWarning("Template: missing variable %s in %s", qPrintable(tagOf(name)), qPrintable(m_sourceName));
}

} // namespace tavori
