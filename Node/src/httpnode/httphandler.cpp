/*
 * Drives one HTTP request from the dispatch on its method to a single finished reply, and guards
 * that reply against stalls and lost connections. serve() connects the signals before DoWork()
 * picks a handler, and the reply methods here go through claimReply(), which admits the first
 * reply and drops later ones. m_replyStarted and m_replyComplete record how far that reply has
 * come, and the op timer reads them to choose between sending an error and closing the connection.
 * Request and response are held as QPointers, so either turns null once its object is deleted.
 */
#include "httphandler.h"

#include "contenttypes.h"
#include "decodebudget.h"
#include "filereader.h"
#include "filereplacement.h"
#include "iconcache.h"
#include "jsonenvelope.h"

#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "dbconnection.h"
#include "sessionauth.h"
#include "rootresource.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <http_parser.h>

using vhttp::TStatusCode;
using vhttp::server::QHttpConnection;
using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;

namespace {

const QByteArray kAllowOrigin = QByteArrayLiteral("Access-Control-Allow-Origin");
const QByteArray kAllowCredentials = QByteArrayLiteral("Access-Control-Allow-Credentials");
const QByteArray kMethods = QByteArrayLiteral("OPTIONS,GET,HEAD,POST,PROPFIND,PROPPATCH,LOCK,UNLOCK");

} // namespace

HttpHandler::HttpHandler(QSettings *config, QHttpRequest *request, QHttpResponse *response, QList<QString> indexPages,
                         QString serverText, quint64 chunkSize, bool dirListing, QString user, QString owner,
                         SessionAuth *sessionAuth, RootResource *host, QObject *parent)
    : LinkThreadTask(parent)
    , m_serverText(std::move(serverText))
    , m_indexPages(std::move(indexPages))
    , m_request(request)
    , m_response(response)
    , m_host(host)
    , m_chunkSize(chunkSize)
    , m_dirListing(dirListing)
    , m_config(config)
    , m_user(std::move(user))
    , m_owner(std::move(owner))
    , m_sessionAuth(sessionAuth)
{
    init();
}

HttpHandler::~HttpHandler()
{
    // The old file stays: the replacement goes with the handler.
    if (m_upload)
        qWarning() << "Upload cut off after" << m_bytesReceived << "of" << m_bytesTotal << "bytes:" << m_putNames;
    m_upload.reset();
    m_request.clear();
    m_response.clear();
    if (m_fileReader) {
        // This has to happen in the destructor's body: members are destroyed after it, and the
        // collector among them owns the node the reader works on.
        m_fileReader->Close();
        delete m_fileReader;
    }
    // The timer was made without a parent, so nothing else deletes it. It is null when no transfer
    // was ever timed.
    delete m_opTimer;
    // m_collector then deletes the request's node clones, the reader's among them.
}

QString HttpHandler::iconDirName()
{
    // cleanPath() drops a trailing slash, after which fileName() would be empty: "/data/icons/"
    // gives "icons".
    return QFileInfo(QDir::cleanPath(IconCache::Instance()->iconDirPath())).fileName();
}

bool HttpHandler::contentLength(quint64 *length) const
{
    const auto &headers = m_request->headers();
    if (!headers.contains(QByteArrayLiteral("content-length"))) {
        *length = 0;
        return false;
    }
    // A value such as "12x", or one too large for 64 bits, still counts as announced: the result
    // is true and the length 0.
    bool ok = false;
    *length = headers[QByteArrayLiteral("content-length")].trimmed().toULongLong(&ok);
    if (!ok)
        *length = 0;
    return true;
}

void HttpHandler::init()
{
    m_fileReader = nullptr;
    m_running = false;
    m_bytesToReceive = m_bytesReceived = m_bytesTotal = 0;
    m_depth = 0;
    // Without the header the depth stays 0. Any value other than "0" and "1", such as "infinity",
    // ends as 2.
    if (!m_request || !m_request->headers().contains(QByteArrayLiteral("depth")))
        return;
    const QByteArray depth = m_request->headers()[QByteArrayLiteral("depth")];
    if (depth == "1")
        m_depth = 1;
    else if (depth != "0")
        m_depth = 2;
}

void HttpHandler::serve()
{
    QHttpRequest *request = m_request.data();
    QHttpResponse *response = m_response.data();
    if (request && response) {
        connect(request, &QHttpRequest::end, this, [this] { requestReady(false); });
        // With a chunk size of 65536 the limit is 196608 bytes: the next part is read only when no
        // more than that is still waiting. The lambda may hold the plain response pointer, because
        // the connection ends with the response that emits the signal.
        const quint64 limit = kQueuedSteps * m_chunkSize;
        connect(response, &QHttpResponse::bytesWritten, this, [this, response, limit] {
            if (response->bytesToSend() <= limit)
                readNextDataPart();
        });
        if (QHttpConnection *connection = request->connection()) {
            // requestCompleted() goes first, so that taskCompleted is emitted while the handler
            // still exists. The delete must stay the last statement, since no member can be used
            // after it.
            connect(connection, &QHttpConnection::disconnected, this, [this] {
                requestCompleted();
                delete this;
            });
            DoWork();
            return;
        }
    }
    // Nothing will ever report this request's end.
    DoWork();
    // The deletion waits for the event loop, so whatever is still running on this object can
    // return first.
    deleteLater();
}

int HttpHandler::returnCode() const
{
    return 0;
}

void HttpHandler::stop()
{
    // end() hands the reply to the socket at once.
    replyNoContent();
}

void HttpHandler::setOpTimeout(int msecs)
{
    m_opTimeout = msecs;
}

int HttpHandler::depth() const
{
    return m_depth;
}

void HttpHandler::DoWork()
{
    // Set ahead of the early returns, so that requestCompleted() still emits taskCompleted for a
    // request that was given up without a reply.
    m_running = true;
    if (!m_request) {
        qDebug() << "Already deleted";
        return;
    }
    if (m_request->isDropped()) {
        qDebug() << "Request already dropped";
        return;
    }
    if (!m_response) {
        qDebug() << "Response deleted";
        return;
    }
    if (m_reinit && m_request->connection())
        m_request->connection()->reinit();
    if (m_host && m_host->sharedMode)
        m_host->updateSharedRoot();

    // A picture decoded for this request waits for the process's budget
    // only while its client is still connected.
    const QPointer<QHttpResponse> response = m_response;
    // The requester is a local object and so lives until the switch below is done. Its lambda
    // holds a QPointer copy: a response deleted in the meantime reads as null, which counts as a
    // client that has gone.
    const DecodeRequester requester([response] { return response && !response->peerHasGone(); });
    switch (m_request->method()) {
    case HTTP_GET:
        handleGet(false);
        break;
    case HTTP_HEAD:
        handleGet(true);
        break;
    case HTTP_POST:
        beginHandlePost();
        break;
    case HTTP_PUT:
        beginHandlePut();
        break;
    case HTTP_OPTIONS:
        handleOptions();
        break;
    default:
        replyNotImplemented();
        break;
    }
}

void HttpHandler::requestReady(bool reinit)
{
    // Nothing happens until the next DoWork(), which calls reinit() on the connection when the
    // flag is set.
    m_reinit = reinit;
}

void HttpHandler::requestCompleted()
{
    // A pending transfer holds completion back. The m_running test makes a repeated call do
    // nothing, so taskCompleted is emitted once for a run.
    if (m_transferPending || !m_running)
        return;
    if (m_fileReader) {
        // The signal is cut before the reader closes, so a late dataReady cannot start another
        // step once the response is cleared.
        disconnect(m_fileReader, &FileReader::dataReady, this, &HttpHandler::nextDataPartReady);
        m_fileReader->Close();
    }
    m_request.clear();
    m_response.clear();
    m_running = false;
    emit taskCompleted();
}

void HttpHandler::startOpTimer()
{
    // A second call only restarts the timer. Going on would create another one and connect
    // bytesWritten twice.
    if (m_opTimer) {
        restartOpTimer();
        return;
    }
    m_opTimer = new QTimer();
    // It fires once and then stays idle, so each sign of progress has to start it again for the
    // full time.
    m_opTimer->setSingleShot(true);
    connect(m_opTimer, &QTimer::timeout, this, &HttpHandler::opTimeout, Qt::DirectConnection);
    // Any progress on the wire counts, so a slow reader is not cut off
    // in the middle of a step.
    if (m_response)
        connect(m_response.data(), &QHttpResponse::bytesWritten, this, &HttpHandler::restartOpTimer);
    m_opTimer->start(m_opTimeout);
}

void HttpHandler::restartOpTimer()
{
    if (m_opTimer)
        m_opTimer->start(m_opTimeout);
}

void HttpHandler::opTimeout()
{
    // A reader too slow for the socket to signal room may still be taking
    // bytes: what reached it counts, not what the socket last said.
    if (m_replyStarted && !m_replyComplete && m_request && m_request->connection()) {
        // If 50000 bytes had been delivered at the last check and 70000 have been now, the
        // transfer is alive and gets another full period. An unchanged count falls through to the
        // timeout. The first check compares with 0.
        const quint64 delivered = m_request->connection()->bytesDelivered();
        if (delivered > m_deliveredAtCheck) {
            m_deliveredAtCheck = delivered;
            restartOpTimer();
            return;
        }
    }
    qDebug() << "Request timeout. Bytes to receive:" << m_bytesToReceive << "of" << m_bytesTotal
             << "received:" << m_bytesReceived;
    // Left set, this flag would make requestCompleted() return early when the connection closes.
    m_transferPending = false;
    // A stalled upload never replaces its target.
    if (m_upload)
        stopUpload();
    if (m_request) {
        m_request->stopCollectData();
        qDebug() << "Request:" << m_request->methodString() << loggedUrl();
    }
    // A reply already handed over in full is left alone, even if the timer fires after it.
    if (m_response && !m_replyComplete) {
        // Part of a reply may be out: a second one would only corrupt it.
        if (m_replyStarted)
            abortTransfer();
        else if (m_jsonResponse)
            replyJsonError(QStringLiteral("Request timeout"));
        else
            replyInternalServerError(QStringLiteral("Request timeout"));
    }
    emit progress(1.0f);
}

void HttpHandler::abortTransfer()
{
    if (m_fileReader)
        m_fileReader->Close();
    if (m_request && m_request->connection())
        m_request->connection()->close();
}

QString HttpHandler::loggedUrl() const
{
    return m_request ? m_request->url().adjusted(QUrl::RemoveQuery).toString() : QString();
}

bool HttpHandler::claimReply()
{
    if (!m_response)
        return false;
    if (m_replyStarted) {
        qDebug() << "Reply dropped: the request has one already" << loggedUrl();
        return false;
    }
    // A true result commits the caller: until m_replyComplete is set, a timeout closes the
    // connection instead of sending an error reply.
    m_replyStarted = true;
    return true;
}

void HttpHandler::addFrameHeaders()
{
    for (const auto &header : ContentType::kFrameHeaders)
        m_response->addHeader(header.first, header.second);
}

void HttpHandler::setServerString()
{
    if (m_response)
        m_response->addHeader(QByteArrayLiteral("Server"), m_serverText.toUtf8());
}

void HttpHandler::endPlainReply(const QByteArray &contentType, QByteArray body, TStatusCode status,
                                const QList<QPair<QByteArray, QByteArray>> &leading)
{
    if (!claimReply())
        return;
    // The newline is added before the length is taken, so Content-Length covers it: "403
    // Forbidden" has 13 bytes and is sent as 14.
    body.append('\n');
    for (const auto &header : leading)
        m_response->addHeader(header.first, header.second);
    m_response->addHeader(QByteArrayLiteral("Content-Type"), contentType);
    m_response->addHeader(QByteArrayLiteral("Content-Length"), QByteArray::number(body.size()));
    if (ContentType::isHtml(contentType))
        addFrameHeaders();
    setServerString();
    m_response->setStatusCode(status);
    // Set before end(), so that a slot run from inside that call already sees the reply as
    // complete and leaves it alone.
    m_replyComplete = true;
    m_response->end(body);
}

void HttpHandler::endReply(QByteArray body, TStatusCode status)
{
    endPlainReply(ContentType::kPlainText, std::move(body), status);
}

void HttpHandler::endHtmlReply(QByteArray body, TStatusCode status, const QList<QPair<QByteArray, QByteArray>> &leading)
{
    endPlainReply(ContentType::kHtml, std::move(body), status, leading);
}

void HttpHandler::endJsonReply(QByteArray body, TStatusCode status)
{
    if (!claimReply())
        return;
    body.append('\n');
    addJsonHead(QByteArrayLiteral("Content-Length"), QByteArray::number(body.size()), status);
    m_replyComplete = true;
    m_response->end(body);
}

void HttpHandler::addJsonHead(const QByteArray &framing, const QByteArray &value, TStatusCode status)
{
    // Credentials are never allowed together with any origin.
    vhttp::THeaderHash &headers = m_response->headers();
    // Names are compared through sameName() and removed in the form they were stored in, so an
    // entry added earlier under another spelling is meant to be found as well.
    for (const QByteArray &name : headers.uniqueKeys()) {
        if (vhttp::THeaderHash::sameName(name, kAllowCredentials))
            headers.remove(name);
    }
    m_response->addHeader(QByteArrayLiteral("Content-Type"), ContentType::kJson);
    if (!framing.isEmpty())
        m_response->addHeader(framing, value);
    m_response->addHeader(kAllowOrigin, QByteArrayLiteral("*"));
    setServerString();
    m_response->setStatusCode(status);
}

void HttpHandler::replyJson(const QJsonObject &object)
{
    // Compact, and QJsonObject keeps its keys in alphabetical order.
    endJsonReply(JsonEnvelope::compact(object), 200);
}

void HttpHandler::replyJsonSuccess()
{
    replyJson(JsonEnvelope::result(true));
}

void HttpHandler::replyJsonUnconfirmed(const QStringList &names)
{
    QJsonObject reply = JsonEnvelope::result(
        true, QStringLiteral("Done, but the disk did not confirm it: ") + names.join(QStringLiteral(", ")));
    // toObject() returns a copy, so the extended object has to be put back into the reply, or
    // "synced" would be lost.
    QJsonObject result = reply.value(QStringLiteral("result")).toObject();
    result.insert(QStringLiteral("synced"), false);
    reply.insert(QStringLiteral("result"), result);
    replyJson(reply);
}

void HttpHandler::replyJsonErrorObject(const QString &message)
{
    // Errors leave with HTTP status 200 as well, because replyJson() fixes it. A client has to
    // look into the body to tell them from success.
    replyJson(JsonEnvelope::error(message));
}

void HttpHandler::replyJsonError(QString message)
{
    replyJsonErrorObject(message);
}

void HttpHandler::replyJsonBadRequest(QString message)
{
    replyJsonErrorObject(QStringLiteral("Bad request [") + message + QLatin1Char(']'));
}

void HttpHandler::replyJsonInternalServerError(QString message)
{
    replyJsonErrorObject(QStringLiteral("Server made a boo-boo :( [") + message + QLatin1Char(']'));
}

void HttpHandler::replyJsonNotFound()
{
    replyJsonErrorObject(QStringLiteral("Not found"));
}

void HttpHandler::replyJsonBasic(int error)
{
    // The number stands alone at the top level, as in {"error":5}, without the envelope that the
    // other JSON replies are built with.
    replyJson(QJsonObject{{QStringLiteral("error"), error}});
}

void HttpHandler::replyText(TStatusCode status, const QString &text, const QString &message)
{
    // The status line is repeated as the body's first line, and a message goes on a line of its
    // own: 413 with "too big" reads "413 Request Entity Too Large", a line break, then "too big".
    QString body = text;
    if (!message.isEmpty())
        body += QStringLiteral("\r\n") + message;
    endReply(body.toUtf8(), status);
}

void HttpHandler::replyBadRequest(QString message)
{
    replyText(400, QStringLiteral("400 Bad Request"), message);
}

void HttpHandler::replyForbidden()
{
    replyText(403, QStringLiteral("403 Forbidden"), QString());
}

void HttpHandler::replyNotFound()
{
    replyText(404, QStringLiteral("404 Not found"), QString());
}

void HttpHandler::replyRequestEntityTooLarge(QString message)
{
    replyText(413, QStringLiteral("413 Request Entity Too Large"), message);
}

void HttpHandler::replyTooManyRequests(int retryAfterSeconds, QString message)
{
    // This has to come before replyText(), which ends the response and leaves no room for further
    // headers.
    if (m_response)
        m_response->addHeader(QByteArrayLiteral("Retry-After"), QByteArray::number(retryAfterSeconds));
    replyText(429, QStringLiteral("429 Too Many Requests"), message);
}

void HttpHandler::replyInternalServerError(QString message)
{
    replyText(500, QStringLiteral("500 Server made a boo-boo :("), message);
}

void HttpHandler::replyNotImplemented()
{
    replyText(501, QStringLiteral("501 Not Implemented"), QString());
}

void HttpHandler::replySeeOther(QUrl url)
{
    const QString text = QStringLiteral("303 See Other\r\nThe document has been moved <a href=\"%1\">here</a>.")
                             .arg(url.toString());
    // The header takes the percent-encoded URL, since it has to be plain ASCII. The more readable
    // form is used only in the text.
    endPlainReply(ContentType::kPlainText, text.toUtf8(), 303, {{QByteArrayLiteral("Location"), url.toEncoded()}});
}

void HttpHandler::replyNoContent()
{
    if (!claimReply())
        return;
    // A 204 has no body by definition, so no Content-Type or Content-Length is added, unlike in
    // the plain replies.
    setServerString();
    m_response->setStatusCode(204);
    m_replyComplete = true;
    m_response->end();
}

void HttpHandler::replyNotModified(QString etag, QString lastModified)
{
    if (!claimReply())
        return;
    // Both validators are repeated so that the client can match the reply to the copy it holds,
    // which it goes on using as no body follows.
    m_response->addHeader(QByteArrayLiteral("ETag"), etag.toUtf8());
    m_response->addHeader(QByteArrayLiteral("Last-Modified"), lastModified.toUtf8());
    setServerString();
    m_response->setStatusCode(304);
    m_replyComplete = true;
    m_response->end();
}

void HttpHandler::handleOptions()
{
    if (!claimReply())
        return;
    setServerString();
    m_response->addHeader(QByteArrayLiteral("DAV"), QByteArrayLiteral("1,2"));
    m_response->addHeader(QByteArrayLiteral("DAV"), QByteArrayLiteral("<http://apache.org/dav/propset/fs/1>"));
    m_response->addHeader(QByteArrayLiteral("MS-Author-Via"), QByteArrayLiteral("DAV"));
    // An explicit zero tells the client that the reply ends with its head, so it need not wait for
    // a body on a connection that stays open.
    m_response->addHeader(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0"));
    m_response->addHeader(kAllowOrigin, QByteArrayLiteral("*"));
    m_response->addHeader(kAllowCredentials, QByteArrayLiteral("true"));
    m_response->addHeader(QByteArrayLiteral("Access-Control-Expose-Headers"), QByteArrayLiteral("Content-Length,Content-Range"));
    m_response->addHeader(QByteArrayLiteral("Access-Control-Allow-Methods"), kMethods);
    m_response->addHeader(QByteArrayLiteral("Access-Control-Allow-Headers"),
                          QByteArrayLiteral("Access-Control-Allow-Headers,Origin,Accept,X-Requested-With,Content-Type,"
                                            "Access-Control-Request-Method,Access-Control-Request-Headers,"
                                            "Authorization,If-Modified-Since,Range"));
    m_response->addHeader(QByteArrayLiteral("Allow"), kMethods);
    m_response->setStatusCode(200);
    m_replyComplete = true;
    m_response->end();
}

void HttpHandler::endSession()
{
    // This only adds a header and writes no reply, so it has to run before the reply is sent.
    // Without a request, a session store or a session id there is nothing to end.
    if (!m_request || !m_sessionAuth)
        return;
    const QString id = m_request->sessionId;
    if (id.isEmpty())
        return;
    // The session is removed on the server first, so it ends even when the response is gone and
    // the browser cannot be told.
    m_sessionAuth->removeSession(id);
    if (m_response) {
        // An expiry in the past makes the browser discard its cookie. Browsers match cookies by
        // name and path, so both must agree with the cookie that was set.
        m_response->addHeader(QByteArrayLiteral("Set-Cookie"),
                              m_sessionAuth->globalCookieID().toUtf8()
                                  + QByteArrayLiteral("=deleted; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT"));
    }
}
