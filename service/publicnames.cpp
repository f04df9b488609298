/*
 * Holds the reserved first path names and tells why a new share name would collide with them. The
 * checks run from the link prefix to the links folder to the fixed list, and the first hit gives
 * the reason.
 */
#include "publicnames.h"

namespace PublicNames {

const QString kLinkPrefix = QStringLiteral("link-");
const QString kLinksFolder = QStringLiteral("shared");

const QStringList &firstNames()
{
    // Built on the first call and shared afterwards, so the returned reference stays valid.
    static const QStringList names{
        QStringLiteral("src"),          QStringLiteral("img"),
        QStringLiteral("link"),         QStringLiteral("apps"),
        QStringLiteral("fonts"),        QStringLiteral("theme"),
        QStringLiteral("qwebchannel"),  QStringLiteral("mimetypes"),
        QStringLiteral("jssocial"),     QStringLiteral("lightgallery"),
        QStringLiteral("node_modules"), QStringLiteral("dist"),
        QStringLiteral("rest"),         QStringLiteral("customtheme"),
        QStringLiteral("reset"),        QStringLiteral("key"),
        QStringLiteral("home-back-b.jpg"), QStringLiteral("logo-white.svg"),
        QStringLiteral("favicon.ico"),  QStringLiteral("login"),
        QStringLiteral("register"),     QStringLiteral("shared.html"),
    };
    return names;
}

QString shareNameConflict(const QString &name)
{
    // "link-" and "link-photos" are both refused; "Link-photos" passes, since case counts.
    if (name.startsWith(kLinkPrefix))
        return QStringLiteral("names starting with \"%1\" are public links").arg(kLinkPrefix);
    if (name == kLinksFolder)
        return QStringLiteral("the name of the public links folder");
    if (firstNames().contains(name))
        return QStringLiteral("a name the web pages use without signing in");
    return QString();
}

} // namespace PublicNames
