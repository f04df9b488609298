#ifndef HTTPHANDLER_H
#define HTTPHANDLER_H

#include "linkthreadtask.h"
#include "vhttptypes.h"
#include "crcollector.h"
#include "publiclinkpath.h"

#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class CloudResource;
class DBConnection;
class FileReader;
class FileReplacement;
class JsonRequest;
class QSettings;
class QJsonObject;
class QTimer;
class RootResource;
class SessionAuth;
class TrustedDevices;

namespace vhttp {
namespace server {
class QHttpRequest;
class QHttpResponse;
} // namespace server
} // namespace vhttp

// Carries one HTTP request through the web service, in its connection's
// thread: dispatches on the method, streams GET bodies with ranges and flow
// control, and writes every kind of reply. A request gets exactly one reply;
// the node clones it asks for belong to it and go with it when its
// connection closes.
class HttpHandler : public LinkThreadTask
{
    Q_OBJECT

public:
    // A transfer that makes no progress for this long is given up.
    static constexpr int kOpTimeout = 10000;
    // Body steps that may wait in the socket before the next is read.
    static constexpr quint64 kQueuedSteps = 3;

    HttpHandler(QSettings *config, vhttp::server::QHttpRequest *request, vhttp::server::QHttpResponse *response,
                QList<QString> indexPages, QString serverText, quint64 chunkSize, bool dirListing, QString user,
                QString owner, SessionAuth *sessionAuth, RootResource *host, QObject *parent = nullptr);
    ~HttpHandler() override;

    // What the request gate does with each handler it makes: wires it to
    // its request, response and connection, then runs DoWork. The
    // connection's close deletes the handler.
    void serve();

    int returnCode() const override;
    void stop() override;

    // For tests: the time without progress after which a transfer is given up.
    void setOpTimeout(int msecs);
    // WebDAV depth: 0, 1, or 2 for anything deeper.
    int depth() const;

    void startOpTimer();
    void setServerString();
    // The headers that keep an HTML reply out of other sites' frames.
    void addFrameHeaders();

    void endReply(QByteArray body, vhttp::TStatusCode status);
    // Headers in leading go out ahead of the content headers.
    void endHtmlReply(QByteArray body, vhttp::TStatusCode status,
                      const QList<QPair<QByteArray, QByteArray>> &leading = {});
    void endJsonReply(QByteArray body, vhttp::TStatusCode status);
    // The head of a JSON reply framed by framing (its length, or chunks;
    // none for a body the closing connection ends).
    void addJsonHead(const QByteArray &framing, const QByteArray &value, vhttp::TStatusCode status);

    void replyJsonSuccess();
    // Success for a rename or move that is done, with what the disk did not
    // confirm: {"result": {"message", "success": true, "synced": false}}.
    void replyJsonUnconfirmed(const QStringList &names);
    void replyJsonError(QString message);
    void replyJsonBadRequest(QString message);
    void replyJsonInternalServerError(QString message);
    void replyJsonNotFound();
    void replyJsonBasic(int error);

    void replyBadRequest(QString message = QString());
    void replyForbidden();
    void replyNotFound();
    void replyRequestEntityTooLarge(QString message = QString());
    void replyTooManyRequests(int retryAfterSeconds, QString message = QString());
    void replyInternalServerError(QString message = QString());
    void replyNotImplemented();
    void replySeeOther(QUrl url);

    void replyNoContent();
    void replyNotModified(QString etag, QString lastModified);
    void handleOptions();
    void endSession();
    // A visit below "/shared" without a session: only the link's item is
    // read, and nothing changed. A link that is not live shows its page.
    void setPublicLink(const PublicLinkPath &link);
    // A sign-in: the owner's browsers, and whether this one presented a
    // cookie of theirs. Not owned; they outlive every request.
    void setTrustedDevices(TrustedDevices *devices, bool trustedBrowser);

public slots:
    void receivePostData(const QByteArray &data);
    bool parsePostData(QHash<QByteArray, QByteArray> *parsedPostData);

public:
    // The largest POST body taken in.
    static constexpr quint64 kMaxPostSize = 2097152;
    // The largest file whose text getContent answers.
    static constexpr qint64 kMaxContentSize = 2097152;

public slots:
    void DoWork() override;
    void requestReady(bool reinit);
    void requestCompleted();
    void readNextDataPart();

signals:
    void progress(float progress);
    // An account was made in server mode; its owner is to be mailed the address.
    void ActivateUser(QString activationString, QString email);
    // A sign-in form's credentials were checked; emitted in the connection's
    // thread. The receiver answers true when a failure is one guess too many.
    bool signInChecked(bool accepted);

private slots:
    void nextDataPartReady();
    void opTimeout();
    void receivePutData(const QByteArray &data);
    void endHandlePut();

private:
    void init();

    // The one reply of the request may begin: false, and nothing may be
    // written, when the response is gone or a reply has begun already.
    bool claimReply();
    void endPlainReply(const QByteArray &contentType, QByteArray body, vhttp::TStatusCode status,
                       const QList<QPair<QByteArray, QByteArray>> &leading = {});
    void replyText(vhttp::TStatusCode status, const QString &text, const QString &message);
    void replyJsonErrorObject(const QString &message);
    void addNoCacheHeaders();
    void restartOpTimer();
    // Ends a body that can no longer be completed: the client must see the
    // message broken rather than wait for its end.
    void abortTransfer();
    // The URL for the log, without a query that may carry a session token.
    QString loggedUrl() const;

    // POST: the body is taken in whole (it is bounded), then routed to
    // sign-in, account creation or the JSON entry.
    void beginHandlePost();
    void endHandlePost();
    void handleLogin();
    void handleCreateAccount();
    QByteArray sessionCookie(const QString &sessionId) const;
    // "name=value", then the attributes, and Secure over TLS.
    QByteArray cookie(const QString &name, const QString &value, const QByteArray &attributes) const;
    // Where a failed sign-in goes back to.
    QUrl signInPage() const;
    // The announced body length (0 when it cannot be read); false when the
    // request announces none.
    bool contentLength(quint64 *length) const;
    // The folder name under which the web application asks for type icons.
    static QString iconDirName();

    // The JSON entry: the file API, the profile actions, sign-out and the
    // document editor's save callback. Paths come from the body only.
    void handleJsonRequest(const JsonRequest &request);
    void replyJson(const QJsonObject &object);
    // A clone of the body's path, registered; null when the path is refused
    // or leads nowhere. withQuery passes the request's query on.
    CloudResource *lookUpJsonPath(const QString &path, bool withQuery, QStringList *names = nullptr);
    CloudResource *lookUpNames(const QStringList &names, bool withQuery);
    // Strictly below a share's folder, on disk: the only places that
    // requests may change.
    bool isInsideShare(const QStringList &names);
    QJsonObject itemRecord(CloudResource *node, const QString &name) const;
    void bridgeList(const JsonRequest &request);
    // The list reply of a folder on disk written as the walk goes; false
    // when the node is not walked so.
    bool streamList(CloudResource *node, const QString &path);
    void bridgeGetContent(const JsonRequest &request);
    void bridgeGetAttributes(const JsonRequest &request);
    void bridgeRename(const JsonRequest &request);
    void bridgeMove(const JsonRequest &request);
    void bridgeCopy(const JsonRequest &request);
    void bridgeRemove(const JsonRequest &request);
    void bridgeEdit(const JsonRequest &request);
    void bridgeMkCol(const JsonRequest &request);
    void bridgeShareByLink(const JsonRequest &request);
    void bridgeUnshareByLink(const JsonRequest &request);
    // Move and copy of several items into one folder.
    void transferItems(const JsonRequest &request, bool copy);
    // A rename on disk, only between places inside the shares: a folder
    // goes with everything it holds, and nothing is copied.
    void moveNode(CloudResource *source, const QStringList &sourceNames, CloudResource *destination,
                  const QStringList &destinationNames, QHash<QString, QString> *errors);

    // Server-mode profile actions; outside server mode they answer without
    // any account database.
    bool takeAccountDb();
    void bridgeConnectDevice(const JsonRequest &request);
    void bridgeGetProfileData(const JsonRequest &request);
    void bridgeUpdateProfileData(const JsonRequest &request);
    void bridgeCreateProfile(const JsonRequest &request);

    // The document editor's callback: the save goes on in an object of its
    // own, so it outlives this request's connection.
    void handleEditorCallback(const JsonRequest &request);
    // The only host the editor's downloads may come from: the setting
    // "DocServerHost", else the cloud host of "Server", which also makes
    // the pages' "DOCSERVERURL".
    QString editorHost() const;

    // PUT: the body is written as it arrives, to a replacement of the
    // target that takes its place only once complete.
    void beginHandlePut();
    void stopUpload();
    void failUpload(const QString &message);
    void replyCreated();
    // 507, saying the disk is full.
    void replyInsufficientStorage();

    // GET and HEAD.
    void handleGet(bool head);
    // Page routes and "/activate": the page's path; false for other paths.
    bool routePage(const QString &decodedPath, QStringList *path);
    void handleGetFile(CloudResource *node, bool head);
    bool isNotExpired(CloudResource *node);
    bool isNotExpired(const QString &etag, const QDateTime &lastModified);
    // A conditional GET of a picture derived from a file: answered with 304
    // from the tag the picture had when last made from the file as it is
    // now (plain, the node without the query), before anything is decoded.
    // False when that does not settle it.
    bool isRenditionRevalidation(bool head, const QString &query) const;
    bool replyRenditionNotModified(CloudResource *plain, const QString &query);
    void sendFile(CloudResource *node, bool head);
    // Headers that keep a share's file from acting as the application.
    void addShareContentHeaders(const QString &contentType);
    // One step of a body sent from the file to the socket without a copy.
    void sendFileStep();
    void replyFakeIndex(CloudResource *folder);
    CloudResource *lookUp(CloudResource *base, const QStringList &path, const QString &query);
    // GET of a link: its page, or the item and what is beneath it.
    void handleLinkGet(bool head);
    // A clone of the link's item or of the names below it, registered. A
    // folder's content is resolved beneath the folder itself: links inside
    // it lead nowhere else.
    CloudResource *lookUpInLink(const QStringList &rest, const QString &query);
    // The link page, filled from the link's session when the link is live.
    void sendLinkPage(bool head, CloudResource *item);

    QString m_serverText;
    QList<QString> m_indexPages;
    QPointer<vhttp::server::QHttpRequest> m_request;
    QPointer<vhttp::server::QHttpResponse> m_response;
    RootResource *m_host;
    FileReader *m_fileReader = nullptr;
    quint64 m_chunkSize;
    quint64 m_bytesToReceive = 0;
    quint64 m_bytesReceived = 0;
    quint64 m_bytesTotal = 0;
    bool m_dirListing;
    int m_depth = 0;
    QSettings *m_config;
    QString m_user;
    QString m_owner;
    QSharedPointer<DBConnection> m_db;
    SessionAuth *m_sessionAuth;
    TrustedDevices *m_devices = nullptr;
    bool m_trustedBrowser = false;
    CRCollector m_collector;
    QByteArray m_dataPart;
    QByteArray m_postData;
    QBuffer m_postBuffer;
    QByteArray m_postBody;
    CloudResource *m_putTarget = nullptr;
    QStringList m_putNames;
    QByteArray m_putData;
    std::unique_ptr<FileReplacement> m_upload;
    bool m_jsonResponse = false;
    bool m_serverMode = false;
    bool m_reinit = false;
    bool m_running = false;
    bool m_transferPending = false;
    // A reply has begun (its head may be out); it is complete once all of
    // it has been handed to the response.
    bool m_replyStarted = false;
    bool m_replyComplete = false;
    QTimer *m_opTimer = nullptr;
    int m_opTimeout = kOpTimeout;
    // What the connection had delivered when the op timer last looked.
    quint64 m_deliveredAtCheck = 0;
    // The body is a stretch of a file sent without a copy: where it stands.
    bool m_zeroCopy = false;
    int m_stretchDescriptor = -1;
    qint64 m_stretchOffset = 0;
    qint64 m_stretchLeft = 0;
    bool m_inSendStep = false;
    bool m_linkVisit = false;
    PublicLinkPath m_link;
};

#endif // HTTPHANDLER_H
