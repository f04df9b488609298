#ifndef PUBLICLINKPATH_H
#define PUBLICLINKPATH_H

#include <QString>
#include <QStringList>

// What a public link reaches, for every way a visitor comes in: a path
// below it ("/shared/<token>/..."), read by the gate and the handler, and
// the link page's session, which SessionAuth checks here on each use. Only
// the published item and what lies beneath it can be reached through a
// link. Links are read from the public-link database on every resolve, so
// an expired or withdrawn link resolves no more.
class PublicLinkPath
{
public:
    // Names of the request path; false when they begin with no live link.
    bool resolve(const QStringList &names);
    // A link session's link and item: false unless that link is live and
    // still publishes that item.
    bool resolveLink(const QString &link, const QString &item);

    bool isLive() const { return !m_link.isEmpty(); }
    // The link as stored, "/shared/" and the token.
    const QString &link() const { return m_link; }
    const QStringList &itemNames() const { return m_itemNames; }
    // Names after the link's own: empty for the published item itself.
    const QStringList &rest() const { return m_rest; }
    // The names below the item, for names that begin with this link's;
    // false for names that lead anywhere else.
    bool restNames(const QStringList &names, QStringList *rest) const;
    // Do the names of a request path begin with those of the link?
    static bool leadsThrough(const QStringList &names, const QString &link);
    // Do the names begin with those of the link, "/shared/" and a token?
    static bool isBelow(const QStringList &names, const QString &link);
    // Id of the link page's session: the MD5 of the token, which the page
    // sends back as its "authorization" token.
    QString sessionId() const;

private:
    QString m_link;
    QStringList m_linkNames;
    QStringList m_itemNames;
    QStringList m_rest;
};

#endif // PUBLICLINKPATH_H
