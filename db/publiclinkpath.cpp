/*
 * Matches a path, already split into names, against the published links and keeps the link, the
 * names of its item and the names left over. resolve searches by path, while resolveLink confirms
 * a link and item the caller already holds; both clear the object first and fill it only on a
 * match, which restNames then builds on. The static checks compare names alone and never ask the
 * database.
 */
#include "publiclinkpath.h"

#include "localdb.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace {

const QString kLinkPrefix = QStringLiteral("/shared/");

// Whole names are compared, so "/shared/ab" does not match a path below "/shared/abc". An empty
// head matches nothing; otherwise it would match every path.
bool beginsWith(const QStringList &names, const QStringList &head)
{
    if (head.isEmpty() || names.size() < head.size())
        return false;
    for (int i = 0; i < head.size(); ++i) {
        if (names.at(i) != head.at(i))
            return false;
    }
    return true;
}

} // namespace

bool PublicLinkPath::resolve(const QStringList &names)
{
    *this = PublicLinkPath();
    LocalDB *db = LocalDB::instance();
    if (names.size() < 2 || !db->dbOpen)
        return false;
    // A token may hold "/": the longest link that the path begins with wins.
    // Every such link begins with the path's first name below the folder.
    const QMap<QString, QString> links = db->liveLinksUnder(kLinkPrefix + names.at(1));
    // With links "/shared/a" and "/shared/a/b", the path shared, a, b, c matches both; the second
    // wins with three names against two, and m_rest becomes c. The strict size comparison makes
    // the result independent of the map's order.
    for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
        if (!it.key().startsWith(kLinkPrefix))
            continue;
        const QStringList linkNames = it.key().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QStringList itemNames = it.value().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (itemNames.isEmpty() || linkNames.size() <= m_linkNames.size() || !beginsWith(names, linkNames))
            continue;
        m_link = it.key();
        m_linkNames = linkNames;
        m_itemNames = itemNames;
    }
    if (!isLive())
        return false;
    m_rest = names.mid(m_linkNames.size());
    return true;
}

bool PublicLinkPath::resolveLink(const QString &link, const QString &item)
{
    *this = PublicLinkPath();
    LocalDB *db = LocalDB::instance();
    const QStringList linkNames = link.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList itemNames = item.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!db->dbOpen || !link.startsWith(kLinkPrefix) || linkNames.size() < 2 || itemNames.isEmpty())
        return false;
    // The session knows its link as stored: its one row, not every link.
    QString itemPath;
    QString filePath;
    // Items are compared as names, so doubled or trailing slashes make no difference. liveLink
    // vouches for the expiry only, hence the separate look at the file.
    if (!db->liveLink(link, &itemPath, &filePath)
        || itemPath.split(QLatin1Char('/'), Qt::SkipEmptyParts) != itemNames || !QFileInfo::exists(filePath))
        return false;
    m_link = link;
    m_linkNames = linkNames;
    m_itemNames = itemNames;
    return true;
}

// rest is written only on success; a path equal to the link gives an empty list.
bool PublicLinkPath::restNames(const QStringList &names, QStringList *rest) const
{
    if (!isLive() || !beginsWith(names, m_linkNames))
        return false;
    *rest = names.mid(m_linkNames.size());
    return true;
}

bool PublicLinkPath::leadsThrough(const QStringList &names, const QString &link)
{
    return beginsWith(names, link.split(QLatin1Char('/'), Qt::SkipEmptyParts));
}

bool PublicLinkPath::isBelow(const QStringList &names, const QString &link)
{
    const QStringList linkNames = link.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "/shared/" alone passes the prefix test but has just one name, and without the size check it
    // would match everything in that folder.
    return link.startsWith(kLinkPrefix) && linkNames.size() >= 2 && beginsWith(names, linkNames);
}

QString PublicLinkPath::sessionId() const
{
    // The prefix is cut off before hashing, so "/shared/abc" gives the 32 hex digits for "abc".
    // The link is hashed as stored, so the same link yields the same id each time.
    return QString::fromLatin1(
        QCryptographicHash::hash(m_link.mid(kLinkPrefix.size()).toUtf8(), QCryptographicHash::Md5).toHex());
}
