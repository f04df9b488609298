#include "mimenames.h"

#include <QFile>
#include <QHash>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QVector>

#include <climits>
#include <mutex>

namespace {

constexpr int kCacheLimit = 20000;

// The glob patterns of every type, sorted by what a name must be looked at
// for: "*.ext" patterns hang on the name's last characters only.
struct GlobIndex
{
    // The longest text after the "*" of an extension pattern.
    int longestExtension = 0;
    QSet<QString> wholeNames;
    // Any other pattern, with the plain text it begins and ends with: few
    // names get as far as the expression.
    struct Pattern
    {
        QString head;
        QString tail;
        // Plain runs between the wildcards, each of which a matching name
        // holds, and the class a pattern may end in ("*.[1-9]"): most names
        // are ruled out without the expression.
        QStringList runs;
        QString lastClass;
        QRegularExpression expression;

        // The cheapest tests first: most names fail the first they meet.
        bool mayMatch(const QString &name) const
        {
            if (!lastClass.isEmpty() && (name.isEmpty() || !inClass(name.back())))
                return false;
            if (!name.endsWith(tail, Qt::CaseInsensitive) || !name.startsWith(head, Qt::CaseInsensitive))
                return false;
            for (const QString &run : runs) {
                if (!name.contains(run, Qt::CaseInsensitive))
                    return false;
            }
            return true;
        }

        bool inClass(QChar c) const
        {
            for (const QChar candidate : {c.toLower(), c.toUpper()}) {
                for (int i = 0; i < lastClass.size(); ++i) {
                    if (i + 2 < lastClass.size() && lastClass.at(i + 1) == QLatin1Char('-')) {
                        if (candidate >= lastClass.at(i) && candidate <= lastClass.at(i + 2))
                            return true;
                        i += 2;
                    } else if (candidate == lastClass.at(i)) {
                        return true;
                    }
                }
            }
            return false;
        }
    };
    QVector<Pattern> others;

    GlobIndex()
    {
        // The system's list of patterns is a small text; asking the database
        // for every type's patterns would parse every type's description,
        // tens of MB held for the life of the process.
        const QStringList lists =
            QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("mime/globs2"));
        for (const QString &path : lists)
            readGlobs(path);
        if (!lists.isEmpty())
            return;
        const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
        for (const QMimeType &type : types) {
            for (const QString &pattern : type.globPatterns())
                add(pattern);
        }
    }

    // Lines "weight:type:pattern", with ":cs" after a pattern that minds case.
    void readGlobs(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            QList<QByteArray> fields = line.split(':');
            if (fields.size() < 3)
                continue;
            if (fields.size() > 3 && fields.last() == "cs")
                fields.removeLast();
            add(QString::fromUtf8(fields.mid(2).join(':')));
        }
    }

    void add(const QString &pattern)
    {
        static const QRegularExpression wildcards(QStringLiteral("[*?\\[]"));
        if (pattern.startsWith(QLatin1String("*.")) && !pattern.mid(1).contains(wildcards)) {
            longestExtension = qMax(longestExtension, pattern.size() - 1);
        } else if (!pattern.contains(wildcards)) {
            wholeNames.insert(pattern.toLower());
        } else {
            const int first = pattern.indexOf(wildcards);
            const int last = pattern.lastIndexOf(wildcards);
            // The last wildcard may be a class: its text ends at "]".
            const int tailStart =
                pattern.at(last) == QLatin1Char('[') ? pattern.indexOf(QLatin1Char(']'), last) + 1 : last + 1;
            Pattern entry{pattern.left(first), tailStart > 0 ? pattern.mid(tailStart) : QString(), {}, {},
                          QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                             QRegularExpression::CaseInsensitiveOption)};
            splitRuns(pattern, &entry);
            others.append(entry);
        }
    }

    // Only for patterns of plain text, "*", "?" and simple classes; any
    // other leaves the pattern to its head, its tail and the expression.
    static void splitRuns(const QString &pattern, Pattern *entry)
    {
        static const QRegularExpression unusual(QStringLiteral("[\\\\{}]|\\[[!^\\]]"));
        if (pattern.contains(unusual))
            return;
        QStringList runs;
        QString run;
        QString lastClass;
        for (int i = 0; i < pattern.size(); ++i) {
            const QChar c = pattern.at(i);
            lastClass.clear();
            if (c != QLatin1Char('*') && c != QLatin1Char('?') && c != QLatin1Char('[')) {
                run.append(c);
                continue;
            }
            if (!run.isEmpty())
                runs.append(run);
            run.clear();
            if (c != QLatin1Char('['))
                continue;
            const int end = pattern.indexOf(QLatin1Char(']'), i + 1);
            if (end < 0)
                return;
            lastClass = pattern.mid(i + 1, end - i - 1);
            i = end;
        }
        if (!run.isEmpty())
            runs.append(run);
        entry->runs = runs;
        entry->lastClass = lastClass;
    }

    // The name's longest tail from a "." that an extension pattern could
    // be; empty when the name may match more than extension patterns.
    bool extensionOf(const QString &name, QString *extension) const
    {
        if (wholeNames.contains(name.toLower()))
            return false;
        for (const Pattern &pattern : others) {
            if (pattern.mayMatch(name) && pattern.expression.match(name).hasMatch())
                return false;
        }
        extension->clear();
        for (int at = name.indexOf(QLatin1Char('.')); at >= 0; at = name.indexOf(QLatin1Char('.'), at + 1)) {
            if (name.size() - at <= longestExtension) {
                *extension = name.mid(at);
                break;
            }
        }
        return true;
    }
};

QStringList lookUp(const QString &fileName)
{
    static const QMimeDatabase db;
    QStringList names;
    const QList<QMimeType> types = db.mimeTypesForFileName(fileName);
    for (const QMimeType &type : types)
        names.append(type.name());
    return names;
}

} // namespace

namespace MimeNames {

QStringList typesForName(const QString &fileName)
{
    static const GlobIndex index;
    static std::mutex mutex;
    // By the extension a name's types hang on, or by the whole name.
    static QHash<QString, QStringList> byExtension;
    static QHash<QString, QStringList> byName;
    QString extension;
    const bool extensionOnly = index.extensionOf(fileName, &extension);
    QHash<QString, QStringList> &cache = extensionOnly ? byExtension : byName;
    const QString &key = extensionOnly ? extension : fileName;
    {
        std::lock_guard<std::mutex> locker(mutex);
        const auto it = cache.constFind(key);
        if (it != cache.constEnd())
            return it.value();
    }
    const QStringList names = lookUp(fileName);
    // A name longer than the system allows is never on disk: asking for such
    // names must not fill the cache with them.
    if (fileName.size() > NAME_MAX)
        return names;
    std::lock_guard<std::mutex> locker(mutex);
    if (byExtension.size() + byName.size() >= kCacheLimit) {
        byExtension.clear();
        byName.clear();
    }
    cache.insert(key, names);
    return names;
}

} // namespace MimeNames
