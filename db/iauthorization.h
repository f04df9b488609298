#ifndef IAUTHORIZATION_H
#define IAUTHORIZATION_H

#include <QObject>
#include <QString>

namespace vhttp {
namespace server {
class QHttpRequest;
class QHttpResponse;
} // namespace server
} // namespace vhttp

// The result of deciding which session a request belongs to.
namespace AuthResult {
enum : int {
    Allowed = 0,
    PublicLink = 1,
    LinkSession = 2,
    MethodNotAllowed = 3,
    Denied = 4
};
} // namespace AuthResult

// The answer to a password sign-in.
namespace SignInAnswer {
enum : int {
    Refused = 0,
    Accepted = 1,
    // Not checked: the cloud has been asked as often as it will be for now.
    AskLater = 2
};
} // namespace SignInAnswer

// An authorizer of requests.
class IAuthorization : public QObject
{
public:
    explicit IAuthorization(QObject *parent = nullptr) : QObject(parent) {}

    virtual QString methodName() = 0;
    virtual QString headerString(vhttp::server::QHttpRequest *request) = 0;
    virtual int validate(vhttp::server::QHttpRequest *, vhttp::server::QHttpResponse *, QString &, QString &, QString &)
    {
        return AuthResult::Denied;
    }
};

#endif // IAUTHORIZATION_H
