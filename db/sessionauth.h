#ifndef SESSIONAUTH_H
#define SESSIONAUTH_H

#include "boundedtable.h"
#include "iauthorization.h"
#include "sessionvariablesource.h"

#include <QByteArray>
#include <QHash>
#include <QVariant>
#include <mutex>

class ClientSession;
class DBConnection;

// The authority on browser sessions: creates them at sign-in, ends them at
// sign-out or after a time without use, and finds the session of each
// request (token header, query token, public-link page, cookie).
class SessionAuth : public IAuthorization, public SessionVariableSource
{
    Q_OBJECT

public:
    SessionAuth(DBConnection *db, QString realm);
    ~SessionAuth() override;

    QString methodName() override;
    QString headerString(vhttp::server::QHttpRequest *request) override;
    virtual int validate(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response, QString &user,
                         QString &owner, QString &link, QString &item);

    QString globalCookieID() const;
    QString loginPagePath() const;
    // The variables are in the session from its first moment (a link
    // page's session is never a plain one, not even briefly); an existing
    // session takes them over its own.
    QString addSessionFor(QString userName, quint64 timeout, QString id, QVariantHash variables = QVariantHash());
    void removeSession(QString id);
    void setSessionVariable(QString id, QString name, QVariant value);
    QVariant getSessionVariable(QString id, QString name, QVariant defaultValue) override;
    bool checkUserPass(QString userName, QString password);
    // A SignInAnswer; a browser the owner trusts has a cloud allowance of its own.
    int checkSignIn(QString userName, QString password, bool trustedBrowser);
    bool checkKey(QString key);
    bool createUserAccount(QString server, QString userName, QString password, QByteArray postData);
    // True for a signed-in user's session; a public link's session is not one.
    bool hasUserSession(const QString &id);
    // The session id a "Cookie" header's value carries; empty without one.
    QString sessionIdIn(const QByteArray &cookieHeader) const;
    // Does the request present a link page's session that ended because
    // its link went (withdrawn or expired), and lead through that link?
    // Only the latest kGoneLinkSessions such sessions are kept.
    bool presentsGoneLink(vhttp::server::QHttpRequest *request);
    static constexpr int kGoneLinkSessions = 256;
    // The value of the cookie of that name in a "Cookie" header's value.
    static QString cookieValue(const QByteArray &cookieHeader, const QString &name);

    // A new session id: a braced UUID whose bits come from the system's
    // random generator.
    static QString newSessionId();
    // A short, harmless prefix of a secret for the log.
    static QString logPrefix(const QString &secret);

signals:
    int authRequest(QString userName, QString password, bool trustedBrowser);
    bool createAccount(QString server, QString userName, QString password, QByteArray postData);
    bool keyAuthRequest(QString key);
    // At sign-out or expiry, in the thread that ended it.
    void sessionEnded(QString id);

private slots:
    void sessionTimeout();
    QString addSessionInThisThread(QString userName, quint64 timeout, QString id, QVariantHash variables);

private:
    // The four tests of validate; a session with an item and a link answers
    // LinkSession whichever test found it.
    int findSession(vhttp::server::QHttpRequest *request, QString &user, QString &owner, QString &link,
                    QString &item);
    // Lock held. Fills user, item, link, owner from the session and marks
    // the request as belonging to it.
    void fillFrom(ClientSession *session, const QString &id, vhttp::server::QHttpRequest *request, QString &user,
                  QString &owner, QString &link, QString &item);

    // Ends a link page's session whose link went, and keeps its link.
    void endGoneLinkSession(const QString &id, const QString &link);

    QString m_realm;
    QHash<QString, ClientSession *> m_sessions;
    // Session id to link, for presentsGoneLink; a lock of its own.
    BoundedTable<QString> m_goneLinks{kGoneLinkSessions};
    DBConnection *m_db;
    std::mutex m_mutex;
};

#endif // SESSIONAUTH_H
