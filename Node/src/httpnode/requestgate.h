#ifndef REQUESTGATE_H
#define REQUESTGATE_H

#include "signinthrottle.h"

#include <QString>
#include <QStringList>

#include <memory>

class BoxNames;
class HttpHandler;
class PublicLinkPath;
class QSettings;
class RootResource;
class SessionAuth;
class TrustedDevices;

namespace vhttp {
namespace server {
class QHttpRequest;
class QHttpResponse;
} // namespace server
} // namespace vhttp

// The door every request passes before anything else is done with it:
// refuses requests for names not the box's, pages of other sites and
// throttled sign-ins, decides whether a
// session is needed and checks it, bounds what a request without one may
// send, answers whoever is turned away, and makes the handler of a request
// it lets in. Runs in every connection's thread at once; all it holds but
// the throttle is fixed at construction, so it takes no lock of its own.
// Its owner keeps it alive, with the session authority and the tree, for
// as long as any connection may still deliver a request or a sign-in.
class RequestGate
{
public:
    // The user and owner of a request that has no session.
    static const QString kAnonymousUser;

    // What the gate hands to each handler and shows those it turns away.
    struct Config
    {
        QSettings *settings = nullptr;
        QStringList indexPages;
        QStringList linkIndexPages;
        QString serverText;
        quint64 chunkSize = 0;
        bool dirListing = false;
        QString loginPagePath;
        // First path names that readers may open without a session.
        QStringList publicPaths;
        // The names requests may address; any name without them.
        std::shared_ptr<BoxNames> names;
        // The owner's browsers; without them no browser is told apart.
        std::shared_ptr<TrustedDevices> devices;
    };

    RequestGate(SessionAuth *auth, RootResource *root, Config config);

    // The whole gate for one request: a new handler, not yet started, that
    // the caller wires and serves; null when the request was dropped or has
    // been answered here.
    HttpHandler *admit(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response);

    int CheckAuth(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response, QString &user,
                  QString &owner, QString &url);
    void RequestAuth(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response);

    // For tests: the clock of sign-in throttling.
    SignInThrottle &signInThrottle() { return m_signInThrottle; }
    // Sign-ins of the owner's trusted browsers, each on its own record.
    SignInThrottle &browserThrottle() { return m_browserThrottle; }
    // Lookups of "/shared/..." that name no live link, by address.
    SignInThrottle &linkThrottle() { return m_linkThrottle; }
    static SignInThrottle::Limits linkLimits();
    static SignInThrottle::Limits browserLimits();
    // Of CheckAuth: a failure beyond the budget of guesses, answered 429.
    static constexpr int kGuessing = -1;

private:
    // Whose record a sign-in is judged on, once a request: its admission
    // and its count follow the same judgement.
    struct SignInClient
    {
        SignInThrottle *throttle = nullptr;
        QString key;
        bool trustedBrowser = false;
        // The owner's own session: neither counted nor refused.
        bool owner = false;
    };
    SignInClient signInClient(const vhttp::server::QHttpRequest &request);
    // A request of the owner's own session, which no table counts or refuses.
    bool hasOwnerSession(const vhttp::server::QHttpRequest &request) const;
    // CheckAuth, and into link the live link a PublicLink result resolved,
    // which the handler takes as it is: a link GET asks the database once.
    int checkAuth(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response, QString &user,
                  QString &owner, QString &url, PublicLinkPath *link);
    // CheckAuth below the folder of public links: kGuessing, or the result.
    int checkLinkLookup(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                        QString &user, QString &owner, QString &url, PublicLinkPath *link);
    // False, and the request answered, when it names another host, comes
    // from another site or is a sign-in from an address that failed too often.
    // A sign-in's client goes into signIn.
    bool admitRequest(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                      SignInClient *signIn);
    // False, and the request answered, unless its Host names the box: 400
    // for a missing or malformed one, 403 for a name not the box's (to a
    // browser a page that says which name and the setting that admits it).
    bool addressesTheBox(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response);
    // Answers 429: too many failures, of this client or of all without a place.
    void refuseAsGuessing(vhttp::server::QHttpResponse *response, const SignInThrottle &throttle);
    // A request without a session brings at most a small body: false, and
    // the request answered 413, when it announces more.
    bool limitAnonymousBody(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response);
    HttpHandler *makeHandler(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                             bool publicLink, const PublicLinkPath &link, const SignInClient &signIn,
                             const QString &user, const QString &owner);

    SessionAuth *const m_auth;
    RootResource *const m_root;
    const Config m_config;
    SignInThrottle m_signInThrottle;
    SignInThrottle m_browserThrottle;
    SignInThrottle m_linkThrottle;
};

#endif // REQUESTGATE_H
