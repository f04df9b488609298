/*
 * Keeps a table of sessions by id and finds the one a request belongs to. Sessions are made in
 * this object's thread, where their timers run; a request that finds its session restarts the
 * timer, and sign-out or expiry takes the session out and then emits sessionEnded. validate first
 * runs findSession, then has a link session confirmed against the public-link database; one whose
 * link is gone moves to m_goneLinks, where presentsGoneLink looks it up. m_mutex guards the table
 * and is not recursive, so signals and database calls are made without it.
 */
#include "sessionauth.h"

#include "qhttprequest.h"
#include "clientsession.h"
#include "dbconnection.h"
#include "devicekeylog.h"
#include "publiclinkpath.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QRandomGenerator>
#include <QThread>
#include <QUrlQuery>
#include <QUuid>

#include <future>
#include <memory>

namespace {

using Locker = std::lock_guard<std::mutex>;

// Session variables that decide what a session is: with both Item and Link non-empty it is a link
// page's session. Owner, when set, replaces the owner the caller passed in.
const QString kItem = QStringLiteral("Item");
const QString kLink = QStringLiteral("Link");
const QString kOwner = QStringLiteral("Owner");
const QString kSharedPrefix = QStringLiteral("/shared/");
constexpr int kLogPrefix = 8;

// "a=1; b; c=3" into names and values; a piece of one part, or of more than
// two, is a name with the value "true"; a later name replaces an earlier one.
QHash<QString, QString> parseCookies(const QString &header)
{
    QHash<QString, QString> cookies;
    const QStringList pieces = header.split(QStringLiteral("; "), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QStringList parts = piece.split(QLatin1Char('='), Qt::SkipEmptyParts);
        // A piece made of "=" alone leaves no parts, and first() must not be called on an empty
        // list.
        if (parts.isEmpty())
            continue;
        // Empty parts are skipped, so "id=" has one part and reads as "true", not as an empty
        // value.
        cookies.insert(parts.first(), parts.size() == 2 ? parts.at(1) : QStringLiteral("true"));
    }
    return cookies;
}

// Lock held. A public link's page session: it reaches what its link does,
// never what a signed-in user's session does.
bool isLinkSession(const ClientSession *session)
{
    return !session->getVar(kItem, QVariant()).toString().isEmpty()
           && !session->getVar(kLink, QVariant()).toString().isEmpty();
}

// The session of the link page at this path: the digest of its token.
QString linkPageSessionId(const QString &pagePath)
{
    // Everything after "/shared/" is hashed, further names included: "/shared/abc" gives the
    // digest of "abc", but "/shared/abc/x" that of "abc/x", which is another id. Callers check the
    // prefix first.
    return QString::fromLatin1(
        QCryptographicHash::hash(pagePath.mid(kSharedPrefix.size()).toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace

SessionAuth::SessionAuth(DBConnection *db, QString realm)
    : m_realm(std::move(realm))
    , m_db(db)
{
}

SessionAuth::~SessionAuth()
{
    Locker locker(m_mutex);
    for (ClientSession *session : qAsConst(m_sessions))
        session->deleteLater();
    m_sessions.clear();
}

QString SessionAuth::methodName()
{
    return QStringLiteral("Session");
}

QString SessionAuth::headerString(vhttp::server::QHttpRequest *)
{
    return QStringLiteral("Session realm=\"%1\"").arg(m_realm);
}

QString SessionAuth::globalCookieID() const
{
    // The name depends on whether there is a database, so cookies must be set and read through
    // this method.
    return m_db ? QStringLiteral("VTR_SESSION_ID") : QStringLiteral("VTR_CLIENT_ID");
}

QString SessionAuth::loginPagePath() const
{
    return QString();
}

QString SessionAuth::newSessionId()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 4);
    // Keeps the low four bits and puts 4 in the high ones: 0xAB becomes 0x4B. With the two bits
    // fixed in the next line, 122 of the 128 bits stay random.
    bytes[6] = char((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = char((bytes[8] & 0x3F) | 0x80); // variant 1
    return QUuid::fromRfc4122(bytes).toString();
}

QString SessionAuth::logPrefix(const QString &secret)
{
    return secret.left(kLogPrefix) + QStringLiteral("...");
}

QString SessionAuth::addSessionFor(QString userName, quint64 timeout, QString id, QVariantHash variables)
{
    // In the object's own thread the call must be direct: a queued one would wait for an event
    // loop that is itself blocked in get().
    if (QThread::currentThread() == thread())
        return addSessionInThisThread(userName, timeout, id, variables);
    // Sessions and their timers live in this object's thread; the caller
    // waits for the id (a standard promise, so the hand-over is visible to
    // the thread sanitizer as well).
    auto made = std::make_shared<std::promise<QString>>();
    std::future<QString> answer = made->get_future();
    QMetaObject::invokeMethod(
        this,
        [this, made, userName, timeout, id, variables] {
            made->set_value(addSessionInThisThread(userName, timeout, id, variables));
        },
        Qt::QueuedConnection);
    // Blocks until this object's thread has run the queued call, so that thread needs a running
    // event loop and the caller must not hold m_mutex.
    return answer.get();
}

QString SessionAuth::addSessionInThisThread(QString userName, quint64 timeout, QString id, QVariantHash variables)
{
    Locker locker(m_mutex);
    // Only an empty id asks for a new one. A given id is used as it is, so a link page, whose id
    // is derived from its token, comes back to the same session.
    if (id.isEmpty()) {
        do {
            id = newSessionId();
        } while (m_sessions.contains(id));
    }
    ClientSession *session = m_sessions.value(id);
    // An existing session keeps the timeout it was made with, the argument being ignored, and also
    // keeps variables that the new set does not name.
    if (session) {
        session->setUserName(userName);
        for (auto it = variables.constBegin(); it != variables.constEnd(); ++it)
            session->addVar(it.key(), it.value());
        session->restartTimer();
        return id;
    }
    // It has no parent: the table owns it, and whoever takes it out of the table must delete it.
    session = new ClientSession(userName, timeout, nullptr);
    session->setSessionID(id);
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it)
        session->addVar(it.key(), it.value());
    connect(session, &ClientSession::timeout, this, &SessionAuth::sessionTimeout);
    m_sessions.insert(id, session);
    return id;
}

void SessionAuth::removeSession(QString id)
{
    {
        Locker locker(m_mutex);
        // Taking the session out and testing it under one lock lets only one caller end it, so a
        // second removal of the same id emits nothing.
        ClientSession *session = m_sessions.take(id);
        if (!session)
            return;
        // Session ids are credentials, and so is a user that is the device
        // key: only a prefix of either reaches the log.
        qDebug() << "End session" << logPrefix(id) << "for user" << DeviceKeyLog::shortForm(session->userName());
        // Any thread may end a session, so its deletion is left to the thread it lives in, where
        // its timer runs.
        session->deleteLater();
    }
    // Emitted after the lock is released: a slot called directly may use this object again, which
    // would otherwise deadlock.
    emit sessionEnded(id);
}

void SessionAuth::sessionTimeout()
{
    auto *session = qobject_cast<ClientSession *>(sender());
    if (!session)
        return;
    const QString id = session->sessionID();
    bool ended = false;
    {
        Locker locker(m_mutex);
        // By now the id may have been removed, or belong to a newer session. The pointers are
        // compared so that a late timeout never ends that newer one; the old object is still
        // deleted, and a repeated deleteLater does no harm.
        if (m_sessions.value(id) == session) {
            m_sessions.remove(id);
            ended = true;
        }
        session->deleteLater();
    }
    if (ended)
        emit sessionEnded(id);
}

bool SessionAuth::hasUserSession(const QString &id)
{
    Locker locker(m_mutex);
    const ClientSession *session = m_sessions.value(id);
    // Stricter than isLinkSession: either variable rules a session out merely by being set, even
    // to an empty string.
    return session && !session->getVar(kLink, QVariant()).isValid() && !session->getVar(kItem, QVariant()).isValid();
}

QString SessionAuth::sessionIdIn(const QByteArray &cookieHeader) const
{
    return cookieValue(cookieHeader, globalCookieID());
}

QString SessionAuth::cookieValue(const QByteArray &cookieHeader, const QString &name)
{
    return parseCookies(QString::fromUtf8(cookieHeader)).value(name);
}

void SessionAuth::setSessionVariable(QString id, QString name, QVariant value)
{
    Locker locker(m_mutex);
    // An unknown id is ignored, and the caller is not told.
    if (ClientSession *session = m_sessions.value(id))
        session->addVar(name, value);
}

QVariant SessionAuth::getSessionVariable(QString id, QString name, QVariant defaultValue)
{
    Locker locker(m_mutex);
    ClientSession *session = m_sessions.value(id);
    return session ? session->getVar(name, defaultValue) : defaultValue;
}

bool SessionAuth::checkUserPass(QString userName, QString password)
{
    // Asks as an untrusted browser, and any answer other than Accepted counts as false.
    return checkSignIn(userName, password, false) == SignInAnswer::Accepted;
}

int SessionAuth::checkSignIn(QString userName, QString password, bool trustedBrowser)
{
    if (m_db)
        return m_db->checkUserPass(userName, password) ? SignInAnswer::Accepted : SignInAnswer::Refused;
    // Without a database the slot connected to authRequest decides. It must be connected directly,
    // because a queued slot cannot return its answer through emit.
    return emit authRequest(userName, password, trustedBrowser);
}

bool SessionAuth::checkKey(QString key)
{
    if (m_db)
        return m_db->deviceExists(key);
    return emit keyAuthRequest(key);
}

bool SessionAuth::createUserAccount(QString server, QString userName, QString password, QByteArray postData)
{
    return emit createAccount(server, userName, password, postData);
}

void SessionAuth::fillFrom(ClientSession *session, const QString &id, vhttp::server::QHttpRequest *request,
                           QString &user, QString &owner, QString &link, QString &item)
{
    user = session->userName();
    session->restartTimer();
    item = session->getVar(kItem, QVariant()).toString();
    link = session->getVar(kLink, QVariant()).toString();
    // The caller's owner is the default, so it survives when the session has none; item and link
    // are overwritten, with empty strings for a plain user session.
    owner = session->getVar(kOwner, owner).toString();
    request->sessionId = id;
}

int SessionAuth::validate(vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *, QString &user,
                          QString &owner, QString &link, QString &item)
{
    const int result = findSession(request, user, owner, link, item);
    if (result != AuthResult::LinkSession)
        return result;
    // Asked outside the lock: the database takes its own. A withdrawn or
    // expired link ends the sessions of its page at their next use.
    if (PublicLinkPath().resolveLink(link, item))
        return result;
    endGoneLinkSession(request->sessionId, link);
    // findSession has already marked the request with this id, and a denied request must not keep
    // an ended session. Cleared only now because endGoneLinkSession takes the id by reference.
    request->sessionId.clear();
    return AuthResult::Denied;
}

void SessionAuth::endGoneLinkSession(const QString &id, const QString &link)
{
    removeSession(id);
    m_goneLinks.insert(id.toUtf8(), link);
}

bool SessionAuth::presentsGoneLink(vhttp::server::QHttpRequest *request)
{
    const auto &headers = request->headers();
    // Gathers the ids from the same four places as findSession, but from all of them, since an
    // earlier one may be unknown while a later one is a gone link's.
    QStringList ids;
    const QString authorization = QString::fromUtf8(headers.value("authorization"));
    if (authorization.startsWith(QLatin1String("token")))
        ids << authorization.mid(6).trimmed();
    const QUrlQuery query(request->url().query(QUrl::FullyDecoded));
    if (query.hasQueryItem(QStringLiteral("token")))
        ids << query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    const QString refererPath =
        QUrl(QString::fromUtf8(headers.value("referer")), QUrl::TolerantMode).path(QUrl::FullyDecoded);
    if (refererPath.startsWith(kSharedPrefix))
        ids << linkPageSessionId(refererPath);
    ids << sessionIdIn(headers.value("cookie"));
    for (const QString &id : qAsConst(ids)) {
        QString link;
        // The first id found decides, even when the answer is false: a gone link counts only for a
        // request that leads through it.
        if (m_goneLinks.find(id.toUtf8(), &link))
            return PublicLinkPath::leadsThrough(request->urlPath(), link);
    }
    return false;
}

int SessionAuth::findSession(vhttp::server::QHttpRequest *request, QString &user, QString &owner, QString &link,
                             QString &item)
{
    const auto &headers = request->headers();
    // Captures item and link by reference, so it gives the right answer only after fillFrom has
    // set them.
    auto linkResult = [&item, &link] {
        return !item.isEmpty() && !link.isEmpty() ? AuthResult::LinkSession : AuthResult::Allowed;
    };

    // 1. "authorization: token <id>"
    if (headers.contains("authorization")) {
        const QString value = QString::fromUtf8(headers["authorization"]);
        if (value.startsWith(QLatin1String("token"))) {
            // Skips "token" and one separator: "token abc" gives "abc".
            const QString id = value.mid(6).trimmed();
            // Held for as long as the pointer is used: a session is taken out and deleted only
            // under this lock.
            Locker locker(m_mutex);
            ClientSession *session = m_sessions.value(id);
            if (!session)
                return AuthResult::Denied;
            // A token in this header settles the matter: an unknown one was denied above without
            // trying the other places, whereas an unknown query token falls through to them.
            fillFrom(session, id, request, user, owner, link, item);
            return linkResult();
        }
    }

    // 2. "?token=<id>"
    const QUrlQuery query(request->url().query(QUrl::FullyDecoded));
    if (query.hasQueryItem(QStringLiteral("token"))) {
        const QString id = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        Locker locker(m_mutex);
        if (ClientSession *session = m_sessions.value(id)) {
            fillFrom(session, id, request, user, owner, link, item);
            return linkResult();
        }
        qDebug() << "Not Found session token from query" << logPrefix(id);
    }

    // 3. The page of a public link the request comes from.
    if (headers.contains("referer") && item != QLatin1String("/")) {
        // item still holds what the caller passed, as no session has filled it yet; "/" there
        // turns this test off.
        const QString refererPath = QUrl(QString::fromUtf8(headers["referer"]), QUrl::TolerantMode)
                                        .path(QUrl::FullyDecoded);
        if (refererPath.startsWith(kSharedPrefix)) {
            const QString id = linkPageSessionId(refererPath);
            Locker locker(m_mutex);
            // Without a link session the request may still carry a signed-in
            // user's cookie: that test follows.
            if (ClientSession *session = m_sessions.value(id)) {
                fillFrom(session, id, request, user, owner, link, item);
                if (linkResult() == AuthResult::LinkSession)
                    return AuthResult::LinkSession;
            }
        }
    }

    // 4. The session cookie.
    if (!headers.contains("cookie"))
        return AuthResult::Denied;
    const QHash<QString, QString> cookies = parseCookies(QString::fromUtf8(headers["cookie"]));
    const auto cookie = cookies.constFind(globalCookieID());
    if (cookie == cookies.constEnd())
        return AuthResult::Denied;
    Locker locker(m_mutex);
    ClientSession *session = m_sessions.value(cookie.value());
    if (!session)
        return AuthResult::Denied;
    // Its id is the digest of a token any visitor holds: as a cookie it is
    // still the link's session, held to the link's item.
    if (isLinkSession(session)) {
        fillFrom(session, cookie.value(), request, user, owner, link, item);
        return AuthResult::LinkSession;
    }
    // Unlike fillFrom, this leaves the caller's item as it was.
    user = session->userName();
    owner = session->getVar(kOwner, owner).toString();
    link = session->getVar(kLink, QVariant()).toString();
    session->restartTimer();
    request->sessionId = cookie.value();
    return AuthResult::Allowed;
}
