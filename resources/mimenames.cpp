#include "mimenames.h"

#include <QHash>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSet>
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
        QRegularExpression expression;
    };
    QVector<Pattern> others;

    GlobIndex()
    {
        static const QRegularExpression wildcards(QStringLiteral("[*?\\[]"));
        const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
        for (const QMimeType &type : types) {
            for (const QString &pattern : type.globPatterns()) {
                if (pattern.startsWith(QLatin1String("*.")) && !pattern.mid(1).contains(wildcards)) {
                    longestExtension = qMax(longestExtension, pattern.size() - 1);
                } else if (!pattern.contains(wildcards)) {
                    wholeNames.insert(pattern.toLower());
                } else {
                    const int first = pattern.indexOf(wildcards);
                    const int last = pattern.lastIndexOf(wildcards);
                    // The last wildcard may be a class: its text ends at "]".
                    const int tailStart = pattern.at(last) == QLatin1Char('[') ? pattern.indexOf(QLatin1Char(']'), last) + 1
                                                                               : last + 1;
                    others.append({pattern.left(first), tailStart > 0 ? pattern.mid(tailStart) : QString(),
                                   QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                                      QRegularExpression::CaseInsensitiveOption)});
                }
            }
        }
    }

    // The name's longest tail from a "." that an extension pattern could
    // be; empty when the name may match more than extension patterns.
    bool extensionOf(const QString &name, QString *extension) const
    {
        if (wholeNames.contains(name.toLower()))
            return false;
        for (const Pattern &pattern : others) {
            if (name.startsWith(pattern.head, Qt::CaseInsensitive) && name.endsWith(pattern.tail, Qt::CaseInsensitive)
                && pattern.expression.match(name).hasMatch())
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
    // Keys of the cache: an extension with a leading "*", or a whole name.
    static QHash<QString, QStringList> cache;
    QString extension;
    const bool byExtension = index.extensionOf(fileName, &extension);
    const QString key = byExtension ? QLatin1Char('*') + extension : fileName;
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
    if (cache.size() >= kCacheLimit)
        cache.clear();
    cache.insert(key, names);
    return names;
}

} // namespace MimeNames
