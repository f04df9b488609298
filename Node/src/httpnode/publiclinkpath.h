#ifndef PUBLICLINKPATH_H
#define PUBLICLINKPATH_H

#include <QString>
#include <QStringList>

// What a path below a public link ("/shared/<token>/...") stands for. A
// visitor of a link has no session: the link itself is the key, and only
// the published item and what lies beneath it can be reached through it.
// Links are read from the public-link database on every resolve, so an
// expired or withdrawn link resolves no more.
class PublicLinkPath
{
public:
    // Names of the request path; false when they begin with no live link.
    bool resolve(const QStringList &names);

    bool isLive() const { return !m_link.isEmpty(); }
    // The link as stored, "/shared/" and the token.
    const QString &link() const { return m_link; }
    const QStringList &itemNames() const { return m_itemNames; }
    // Names after the link's own: empty for the published item itself.
    const QStringList &rest() const { return m_rest; }
    // The tree path of names that begin with this link's names; false for
    // names that lead anywhere else.
    bool treeNames(const QStringList &names, QStringList *tree) const;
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
