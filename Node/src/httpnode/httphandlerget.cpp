// GET and HEAD: page routes, the tree lookup, conditional requests and the
// streamed body.
#include "httphandler.h"

#include "byteranges.h"
#include "contenttypes.h"
#include "filereader.h"
#include "templateparser.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "dbconnection.h"
#include "dbconnectionfactory.h"
#include "sessionauth.h"
#include "remoteresource.h"
#include "filesuffixes.h"
#include "httpdate.h"
#include "pathguard.h"
#include "queryoptions.h"
#include "rootresource.h"
#include "hostresource.h"
#include "localresource.h"
#include "requestgate.h"
#include "resourcedata.h"

#include <QDebug>
#include <QUrlQuery>

#include <algorithm>

namespace {

// Ties one fixed URL path to the page file that answers it, with a file for each value of
// m_serverMode. routePage walks the table below and takes the first match.
struct PageRoute
{
    const char *path;
    const char *clientPage; // null: the tree root
    const char *serverPage;
};

// Paths are compared whole and case-sensitively with the decoded URL path: "/login" matches, while
// "/login/" and "/Login" fall through to the tree lookup.
const PageRoute kPageRoutes[] = {
    {"/register", "register-client.html", "register.html"},
    {"/reset", nullptr, "reset.html"},
    {"/profile", "server.html", "server.html"},
    {"/confirm", "confirm.html", "confirm.html"},
    {"/jitsimeet", "jitsimeet.html", "jitsimeet.html"},
    {"/key", "login-key.html", "login-key.html"},
    {"/login", "login.html", "login.html"},
};

const QString kActivate = QStringLiteral("/activate");
const QString kActivated = QStringLiteral("activated.html");
// Must equal the whole user-agent header; a longer header that merely contains this text is not
// taken for the crawler.
const QByteArray kCrawler = QByteArrayLiteral("Nextcloud Server Crawler");
// Takes the place of the crawler's own query when the last name of its path is an image, so the
// lookup runs with these sizes whatever was asked for.
const QString kCrawlerQuery = QStringLiteral("resize=true&width=960&height=960");
const QString kBlankIcon = QStringLiteral("application-blank.png");
const QString kLinkPage = QStringLiteral("shared.html");
// The link page's session lives as long as a sign-in's, renewed by each visit.
constexpr quint64 kLinkSessionMs = 86400000;
// One of these keys in a query, with or without a value, makes handleGet look up the shared root
// instead of the URL's own path, unless the request already carries a path override.
const char *const kDerivedKeys[] = {"direct", "description", "cover", "preview", "title", "poster", "readme"};
// Public names at the top of the site for pictures the pages keep in img/.
const QString kImageFolder = QStringLiteral("img");
const char *const kTopLevelImages[] = {"home-back-b.jpg", "logo-white.svg"};

bool asksForDerivedContent(const QUrlQuery &query)
{
    return std::any_of(std::begin(kDerivedKeys), std::end(kDerivedKeys),
                       [&query](const char *key) { return query.hasQueryItem(QLatin1String(key)); });
}

// Just a path of one name counts: "/logo-white.svg" is looked up as img/logo-white.svg, while
// "/docs/logo-white.svg" stays an ordinary tree path.
bool isTopLevelImage(const QStringList &path)
{
    return path.size() == 1
           && std::any_of(std::begin(kTopLevelImages), std::end(kTopLevelImages),
                          [&path](const char *name) { return path.first() == QLatin1String(name); });
}

// A browser opening a link, or a crawler making its preview card, gets the
// link's page; other clients (curl, a media element, a viewer's fetch) get
// the item itself.
bool wantsLinkPage(const vhttp::THeaderHash &headers)
{
    return headers[QByteArrayLiteral("user-agent")] == kCrawler
           || headers[QByteArrayLiteral("accept")].contains("text/html");
}

} // namespace

// Hands the clone to m_collector before returning it, so callers use the result without deleting
// it. The result can be null and must be checked before use.
CloudResource *HttpHandler::lookUp(CloudResource *base, const QStringList &path, const QString &query)
{
    CloudResource *node = base->getChildClone(path, query, false);
    m_collector.watchFor(node);
    return node;
}

// Returns true when the path belongs to a fixed page, with the names to look up left in path;
// false leaves path untouched and the caller works it out from the URL. True with an empty path
// stands for the tree root, as for "/reset" outside server mode.
bool HttpHandler::routePage(const QString &decodedPath, QStringList *path)
{
    for (const PageRoute &route : kPageRoutes) {
        if (decodedPath != QLatin1String(route.path))
            continue;
        const char *page = m_serverMode ? route.serverPage : route.clientPage;
        *path = page ? QStringList{QString::fromLatin1(page)} : QStringList();
        return true;
    }
    if (decodedPath != kActivate)
        return false;
    // Cleared first, so each early return below falls back to the tree root. Just an activation
    // that succeeds puts activated.html there.
    path->clear();
    // Outside server mode there is no account database to ask.
    if (!DBConnectionFactory::factory()->prototype())
        return true;
    m_db = DBConnectionFactory::factory()->dbConnection();
    if (!m_db->isConfigured())
        return true;
    const QHash<QString, QString> items = QueryOptions::parse(m_request->url().query(QUrl::PrettyDecoded));
    const auto activation = items.constFind(QStringLiteral("s"));
    // The code comes from the "s" item of the query, the same item that bridgeCreateProfile writes
    // into the link it emits. A missing item is not passed to the database.
    if (activation != items.constEnd() && m_db->activate(activation.value()))
        *path = QStringList{kActivated};
    return true;
}

void HttpHandler::addNoCacheHeaders()
{
    m_response->addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("max-age=0,no-cache,no-store,must-revalidate"));
    m_response->addHeader(QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache"));
    m_response->addHeader(QByteArrayLiteral("Expires"), QByteArrayLiteral("Tue, 01 Jan 1970 00:00:00 GMT"));
}

// Has to run before the request is handled: handleGet and the JSON actions look at m_linkVisit to
// decide whether paths are resolved through the link or from the tree.
void HttpHandler::setPublicLink(const PublicLinkPath &link)
{
    m_linkVisit = true;
    m_link = link;
}

// Answers a GET or HEAD that came through a public link. The bare link gives the link page or the
// file itself; anything with further names or a query is looked up at or beneath the published
// item.
void HttpHandler::handleLinkGet(bool head)
{
    // Without a live link the page is sent with no item, so sendLinkPage makes no session for it.
    if (!m_link.isLive()) {
        sendLinkPage(head, nullptr);
        return;
    }
    const QUrl url = m_request->url();
    const QStringList names = m_link.itemNames() + m_link.rest();
    if (!PathGuard::isSafePath(names)) {
        replyNotFound();
        return;
    }
    // True for the plain link address alone. "?preview" after it, or a name beneath the item,
    // makes it false, and the request then gets the item or its derived content, not the page.
    const bool linkItself = m_link.rest().isEmpty() && !url.hasQuery();
    QString query = url.query(QUrl::FullyDecoded);
    if (m_request->headers()[QByteArrayLiteral("user-agent")] == kCrawler && FileSuffixes::isImage(names.last()))
        query = kCrawlerQuery;
    // Asks the plain item, looked up without the query, whether the client's copy of the derived
    // picture still holds. A yes ends the request before the derived picture is looked up.
    if (!linkItself && isRenditionRevalidation(head, query)
        && replyRenditionNotModified(lookUpInLink(m_link.rest(), QString()), query))
        return;
    CloudResource *node = lookUpInLink(m_link.rest(), linkItself ? QString() : query);
    if (!node || !node->exists()) {
        replyNotFound();
        return;
    }
    // A folder gets the page whatever the client is, since it has no bytes of its own to send. For
    // a file the page depends on the request's headers.
    if (linkItself && (node->isDir() || wantsLinkPage(m_request->headers()))) {
        sendLinkPage(head, node);
        return;
    }
    // A folder beneath the link ends here too: a plain GET through a link gives no listing, and
    // visitors list folders through the JSON action.
    if (!node->isFile() || !node->isReadable()) {
        replyForbidden();
        return;
    }
    handleGetFile(node, head);
}

CloudResource *HttpHandler::lookUpInLink(const QStringList &rest, const QString &query)
{
    const QStringList &itemNames = m_link.itemNames();
    if (!PathGuard::isSafePath(itemNames + rest))
        return nullptr;
    CloudResource *item = lookUp(m_host, itemNames, QString());
    if (!item || !item->exists() || !item->isDir()) {
        // A file is published alone; what it derives from stands beside it.
        if (!rest.isEmpty())
            return nullptr;
        // With an empty rest the file itself is meant. A query needs a second lookup, because the
        // first was made without one in order to learn what the item is.
        return query.isEmpty() ? item : lookUp(m_host, itemNames, query);
    }
    // Only a folder on this box's disk can hold a visitor beneath itself.
    auto *folder = dynamic_cast<LocalResource *>(item);
    CloudResource *node = folder ? folder->getCloneBeneath(rest, query) : nullptr;
    m_collector.watchFor(node);
    return node;
}

// Sends the page that presents a link. With an item, a session holding the page's values is made
// first, and its id is put into the request so that sendFile can pass it to the page node.
void HttpHandler::sendLinkPage(bool head, CloudResource *item)
{
    if (item && m_sessionAuth) {
        // The page's placeholders are filled from this session, the one
        // that the page's calls name by their "authorization" token. It is
        // made with its item and link in it: never a plain session.
        QVariantHash variables = item->getCustomAttributes();
        const QString title = variables.value(QLatin1String(CustomAttribute::Title)).toString();
        // Null when m_host is of another type; the owner's name is then left empty.
        const auto *device = dynamic_cast<const HostResource *>(m_host);
        QUrl linkUrl = m_request->url();
        // Reduces the request's address to the bare link, keeping scheme and host: the path is
        // replaced, and query and fragment are dropped.
        linkUrl.setPath(m_link.link());
        linkUrl.setQuery(QString());
        linkUrl.setFragment(QString());
        // Inserted after the item's own attributes were copied, so an attribute with one of these
        // names cannot take the place of the value set here.
        variables.insert(QStringLiteral("Item"), m_link.itemNames().join(QLatin1Char('/')));
        variables.insert(QStringLiteral("Link"), m_link.link());
        variables.insert(QStringLiteral("LinkUrl"), linkUrl.toString(QUrl::FullyEncoded));
        variables.insert(QStringLiteral("Owner"), device ? device->hostName : QString());
        variables.insert(QStringLiteral("title"), title.isEmpty() ? item->fileName() : title);
        m_request->sessionId =
            m_sessionAuth->addSessionFor(RequestGate::kAnonymousUser, kLinkSessionMs, m_link.sessionId(), variables);
    }
    CloudResource *page = lookUp(m_host, {kLinkPage}, QString());
    if (!page || !page->exists() || !page->isFile() || !page->isReadable()) {
        qWarning() << "Missing link page";
        replyNotFound();
        return;
    }
    handleGetFile(page, head);
}

// Works out the path first (fixed page, override or URL), checks it, tries a cheap 304 for derived
// pictures, and then looks up the node and answers by its kind. Each branch that replies also
// returns, so a request gets a single answer.
void HttpHandler::handleGet(bool head)
{
    if (m_linkVisit) {
        handleLinkGet(head);
        return;
    }
    const QUrl url = m_request->url();
    const QString decodedPath = url.path(QUrl::FullyDecoded);
    const QString decodedQuery = url.query(QUrl::FullyDecoded);
    QStringList path;
    QString query;
    // For a fixed page the query stays empty, so what follows "?" on "/login" does not take part
    // in the page's lookup.
    if (!routePage(decodedPath, &path)) {
        query = decodedQuery;
        const QString lastName = decodedPath.section(QLatin1Char('/'), -1);
        if (m_request->headers()[QByteArrayLiteral("user-agent")] == kCrawler && FileSuffixes::isImage(lastName))
            query = kCrawlerQuery;
        QString pathOverride = m_request->pathOverride;
        const QUrlQuery items(url);
        if (items.hasQueryItem(QStringLiteral("reload")))
            addNoCacheHeaders();
        if (pathOverride.isEmpty() && asksForDerivedContent(items))
            pathOverride = m_host->sharedRootName();
        // Copies the shared root's attributes into the session of that root, so that pages filled
        // from the session can show them. This happens before any file is sent.
        if (m_host->sharedMode && m_host->sharedRoot && m_sessionAuth) {
            CloudResource *sharedRoot = m_host->sharedRoot;
            const QVariantHash attributes = sharedRoot->getCustomAttributes();
            for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it)
                m_sessionAuth->setSessionVariable(sharedRoot->sessionId(), it.key(), it.value());
        }
        path = pathOverride.isEmpty() ? m_request->urlPath()
                                      : pathOverride.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // An override is taken as it stands; the img folder is put in front just for names that
        // came from the URL.
        if (pathOverride.isEmpty() && isTopLevelImage(path))
            path.prepend(kImageFolder);
    }

    // No name of a request may climb out of its share.
    if (!PathGuard::isSafePath(path)) {
        replyNotFound();
        return;
    }
    // Left out for "/", which is answered by an index page below. For the rest the plain item is
    // asked about its derived picture before the lookup with the query is made.
    if (decodedPath != QLatin1String("/") && isRenditionRevalidation(head, query)
        && replyRenditionNotModified(lookUp(m_host, path, QString()), query))
        return;
    CloudResource *node = lookUp(m_host, path, query);
    if (!node) {
        replyNotFound();
        return;
    }

    if (decodedPath == QLatin1String("/")) {
        // Tried in the list's order, and the first page that exists and can be read wins. If none
        // does, the reply is 403, even when directory listing is on.
        for (const QString &name : qAsConst(m_indexPages)) {
            CloudResource *page = lookUp(m_host, {name}, decodedQuery);
            if (page && page->exists() && page->isFile() && page->isReadable()) {
                handleGetFile(page, head);
                return;
            }
        }
        qWarning() << "Missing index page";
        replyForbidden();
        return;
    }

    const QStringList &urlPath = m_request->urlPath();
    // The check for an empty path guards blank.last() below, which needs at least one name. The
    // test uses the URL's first name, since path may come from an override.
    if (!node->isDir() && !node->exists() && !path.isEmpty() && !urlPath.isEmpty()
        && urlPath.first() == iconDirName()) {
        // A missing type icon: the blank one of the same size.
        QStringList blank = path;
        // Replacing just the last name keeps the folders in front of it, which is how the icon
        // stays at the size asked for.
        blank.last() = kBlankIcon;
        node = lookUp(m_host, blank, decodedQuery);
        if (!node) {
            replyNotFound();
            return;
        }
    }

    if (!node->exists()) {
        replyNotFound();
        return;
    }
    if (node->isFile()) {
        if (node->isReadable()) {
            handleGetFile(node, head);
            return;
        }
        qWarning() << "Not readable" << loggedUrl();
        replyForbidden();
        return;
    }
    // Reached by folders and by nodes that are neither file nor folder. A folder is listed only
    // with m_dirListing on.
    if (!node->isDir() || !m_dirListing) {
        replyForbidden();
        return;
    }
    if (isNotExpired(node))
        replyNotModified(node->ETag(), node->lastModifiedString());
    else
        replyFakeIndex(node);
}

namespace {

// A picture that stands in for one the box was too busy to make: the
// next request tries again, so nothing may keep it.
bool answersBusyRefusal(const CloudResource *node)
{
    const auto *local = dynamic_cast<const LocalResource *>(node);
    return local && local->answersBusyRefusal();
}

} // namespace

// Sends a file node, or 304 when the client's copy still holds. HEAD goes on to sendFile in any
// case and gets the full set of headers without a body.
void HttpHandler::handleGetFile(CloudResource *node, bool head)
{
    if (!head && !answersBusyRefusal(node) && isNotExpired(node)) {
        replyNotModified(node->ETag(), node->lastModifiedString());
        return;
    }
    sendFile(node, head);
}

// True when a GET asks for a derived picture and the client names a copy it already has. Callers
// test this first, to spare other requests the extra lookup of the plain item.
bool HttpHandler::isRenditionRevalidation(bool head, const QString &query) const
{
    if (head || !m_request || !LocalResource::derivesPicture(query))
        return false;
    const vhttp::THeaderHash &headers = m_request->headers();
    return headers.contains(QByteArrayLiteral("if-none-match")) || headers.contains(QByteArrayLiteral("if-modified-since"));
}

// Returns true once the 304 has been sent, and the caller must then stop. A null or non-local
// item, an unknown rendition or a changed one gives false, and the request goes on as usual.
bool HttpHandler::replyRenditionNotModified(CloudResource *plain, const QString &query)
{
    const auto *local = dynamic_cast<const LocalResource *>(plain);
    QString etag;
    QDateTime lastModified;
    if (!local || !local->knownRendition(query, &etag, &lastModified) || !isNotExpired(etag, lastModified))
        return false;
    replyNotModified(etag, HttpDate::toText(lastModified));
    return true;
}

bool HttpHandler::isNotExpired(CloudResource *node)
{
    return node && isNotExpired(node->ETag(), node->lastModified());
}

bool HttpHandler::isNotExpired(const QString &etag, const QDateTime &lastModified)
{
    if (!m_request)
        return false;
    const vhttp::THeaderHash &headers = m_request->headers();
    // When If-None-Match is present it decides alone and the date is not looked at, as HTTP asks.
    // The header is compared as one whole string with the current tag.
    if (headers.contains(QByteArrayLiteral("if-none-match")))
        return QString::fromLatin1(headers[QByteArrayLiteral("if-none-match")]) == etag;
    if (!headers.contains(QByteArrayLiteral("if-modified-since")))
        return false;
    const QDateTime since = HttpDate::fromText(QString::fromLatin1(headers[QByteArrayLiteral("if-modified-since")]));
    if (!since.isValid())
        return false;
    // HTTP dates carry whole seconds, so both sides are cut to seconds. A file changed at
    // 12:00:00.700 was announced as 12:00:00; compared in milliseconds it would look newer than
    // the client's copy each time.
    return lastModified.toSecsSinceEpoch() <= since.toSecsSinceEpoch();
}

void HttpHandler::addShareContentHeaders(const QString &contentType)
{
    // A stored page or picture with script must not run with the owner's
    // session: no guessing of types, and markup in an opaque origin.
    m_response->addHeader(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
    // Parameters and case are stripped before comparing: "Text/HTML; charset=utf-8" becomes
    // "text/html". An SVG, "image/svg+xml", ends in "xml" and is put in the sandbox as well.
    const QString type = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (type == QLatin1String("text/html") || type.endsWith(QLatin1String("xml")) || type.contains(QLatin1String("+xml")))
        m_response->addHeader(QByteArrayLiteral("Content-Security-Policy"), QByteArrayLiteral("sandbox"));
}

// Opens the file, gets its first data or its stretch ready, claims the reply, writes the headers
// and starts the body. The order matters: an error status can be sent only while no header of this
// reply has gone out.
void HttpHandler::sendFile(CloudResource *node, bool head)
{
    // A page filled from a template shows the reading session's values.
    node->setSessionId(m_request->sessionId);
    const QString range = QString::fromLatin1(m_request->headers()[QByteArrayLiteral("range")]);
    const bool saveAs = m_request->url().query(QUrl::FullyDecoded).contains(QLatin1String("saveAs"));
    // Framed by its length, known before the head goes out.
    auto *reader = new FileReader(node, range, saveAs, false);
    if (!reader->Open()) {
        // Not yet kept in m_fileReader, so it has to be deleted here. After a successful open the
        // member holds it.
        delete reader;
        qDebug() << "Can not open" << loggedUrl();
        replyInternalServerError();
        return;
    }
    m_fileReader = reader;

    // No body for HEAD, for a range outside the file, or for an empty file. Those replies end
    // right after the headers.
    const bool body = !head && reader->getRequestGetType() != ByteRanges::Unsatisfiable && reader->bodyLength() > 0;
    // A stretch of a plain file goes from the file to the socket; anything
    // else is read a step at a time. Either way the first step is checked
    // before the head goes out, so a file that cannot be read still gets
    // an error.
    m_zeroCopy = body && m_response->canSendFile()
                 && reader->fileStretch(&m_stretchDescriptor, &m_stretchOffset, &m_stretchLeft);
    if (body && !m_zeroCopy) {
        // Queued, so data that becomes ready during requestData below is handled after this method
        // has returned, when the headers are in place.
        connect(reader, &FileReader::dataReady, this, &HttpHandler::nextDataPartReady, Qt::QueuedConnection);
        reader->requestData(qlonglong(m_chunkSize));
        if (reader->hasFailed()) {
            reader->Close();
            qDebug() << "Can not read" << loggedUrl();
            replyInternalServerError();
            return;
        }
    }
    if (!claimReply()) {
        reader->Close();
        return;
    }

    m_response->addHeader(QByteArrayLiteral("Accept-Ranges"), QByteArrayLiteral("bytes"));
    setServerString();
    if (answersBusyRefusal(node)) {
        addNoCacheHeaders();
    } else {
        m_response->addHeader(QByteArrayLiteral("ETag"), node->ETag().toUtf8());
        m_response->addHeader(QByteArrayLiteral("Last-Modified"), node->lastModifiedString().toUtf8());
        if (node->fileName() == kLinkPage)
            addNoCacheHeaders();
    }
    // Nodes that fill pages are left out, as the sandbox would keep the site's own pages from
    // using their session.
    if (!node->fillsPages())
        addShareContentHeaders(node->getContentType());
    if (ContentType::isHtml(node->getContentType().toUtf8()))
        addFrameHeaders();
    m_response->setStatusCode(reader->GetStatusCode());
    for (const auto &header : reader->GetHeaders())
        m_response->addHeader(header.first, header.second);

    if (!body) {
        reader->Close();
        m_replyComplete = true;
        m_response->end();
        return;
    }
    m_bytesToReceive = m_bytesTotal = reader->bodyLength();
    startOpTimer();
    // The other way needs no start here: its first data was requested above, and the queued signal
    // brings it to nextDataPartReady.
    if (m_zeroCopy)
        sendFileStep();
}

// Sends at most one chunk from the file to the socket and moves the stretch on by what was taken.
// With a chunk of 1000 and 2500 bytes left, full steps send 1000, 1000 and 500. Taking one step
// per turn of the event loop lets other events run in between.
void HttpHandler::sendFileStep()
{
    // The socket's signals may call back in while a step runs (its flush of
    // the head); the running step goes on by itself.
    if (!m_response || !m_fileReader || !m_fileReader->isOpen() || m_replyComplete || m_inSendStep)
        return;
    const qint64 step = std::min(m_stretchLeft, qint64(m_chunkSize));
    m_inSendStep = true;
    const qint64 sent = m_response->sendFile(m_stretchDescriptor, m_stretchOffset, step);
    m_inSendStep = false;
    if (sent < 0) {
        qWarning() << "Send failed, transfer ended" << loggedUrl();
        abortTransfer();
        return;
    }
    m_stretchOffset += sent;
    m_stretchLeft -= sent;
    // The count is unsigned: the smaller of the two is subtracted, so it stops at zero instead of
    // wrapping round.
    m_bytesToReceive -= std::min<quint64>(m_bytesToReceive, quint64(sent));
    // A step that moved nothing leaves the timer running, so a stalled client is not given new
    // time.
    if (sent > 0)
        restartOpTimer();
    if (m_stretchLeft == 0) {
        m_fileReader->Close();
        // Set before end(), so that a socket signal during end() finds the reply complete and
        // starts no further step.
        m_replyComplete = true;
        m_response->end();
        return;
    }
    // The socket took the whole step and may take more: go on after the
    // events waiting now. A short step waits for the socket's room.
    if (sent == step)
        QMetaObject::invokeMethod(this, &HttpHandler::sendFileStep, Qt::QueuedConnection);
}

// Passes one piece from the reader to the socket and asks for the next. It runs from the reader's
// dataReady signal, and from readNextDataPart when bytes are already waiting.
void HttpHandler::nextDataPartReady()
{
    if (!m_request || !m_response || m_request->isDropped())
        return;
    restartOpTimer();
    if (!m_fileReader || !m_fileReader->isOpen())
        return;
    if (m_fileReader->hasFailed()) {
        qWarning() << "Read failed, transfer ended" << loggedUrl();
        abortTransfer();
        return;
    }

    m_dataPart = m_fileReader->getData(0);
    m_bytesToReceive -= std::min<quint64>(m_bytesToReceive, quint64(m_dataPart.size()));
    // Progress is reported just for bodies longer than one chunk. The 0.01 taken off keeps it
    // below 1 until the end: with 100 of 400 bytes left it reads 0.74.
    if (m_bytesTotal > m_chunkSize)
        emit progress(1.0f - float(m_bytesToReceive) / float(m_bytesTotal) - 0.01f);
    if (m_fileReader->atEnd()) {
        m_fileReader->Close();
        m_replyComplete = true;
        if (m_bytesTotal > m_chunkSize)
            emit progress(1.0f);
        // The last piece ends the response; the connection closes once it
        // is out, as the head says.
        if (m_running)
            m_response->end(m_dataPart);
        m_dataPart = QByteArray();
        return;
    }
    if (m_running && !m_dataPart.isEmpty()) {
        const bool written = m_response->write(m_dataPart);
        // The socket holds its own copy.
        m_dataPart = QByteArray();
        if (!written) {
            qDebug() << "Write failed" << loggedUrl();
            m_fileReader->Close();
            return;
        }
    }
    // Reads on only while little is queued on the socket, so a slow client does not make the file
    // pile up in memory. Above the limit reading pauses until readNextDataPart is called.
    if (m_response->bytesToSend() <= kQueuedSteps * m_chunkSize)
        m_fileReader->requestData(qlonglong(m_chunkSize));
}

// Takes up a body that had paused, in whichever way sendFile chose. It may be called at any time:
// a missing, closed or finished reader is left alone.
void HttpHandler::readNextDataPart()
{
    if (m_zeroCopy) {
        sendFileStep();
        return;
    }
    m_dataPart = QByteArray();
    if (!m_fileReader || !m_fileReader->isOpen() || m_fileReader->atEnd())
        return;
    if (m_fileReader->bytesAvailable() > 0)
        nextDataPartReady();
    else
        m_fileReader->requestData(qlonglong(m_chunkSize));
}

// Builds a plain HTML list of a folder's entries, in the order entryList gives them, with a slash
// after folder names. Entries that can no longer be looked up are skipped.
void HttpHandler::replyFakeIndex(CloudResource *folder)
{
    const QUrl base = m_request->url();
    QString body = QStringLiteral("INDEX of ") + TemplateParser::htmlEscaped(base.path(QUrl::PrettyDecoded))
                   + QStringLiteral("<pre>");
    for (const QString &name : folder->entryList()) {
        CloudResource *child = lookUp(folder, {name}, QString());
        if (!child)
            continue;
        // Names come from the disk: escaped, so no file can put markup in the page.
        body += QStringLiteral("<a href=\"%1\">%2%3</a>\r\n")
                    .arg(TemplateParser::htmlEscaped(child->url(base).toString(QUrl::PrettyDecoded)),
                         TemplateParser::htmlEscaped(name), child->isDir() ? QStringLiteral("/") : QString());
    }
    body += QStringLiteral("</pre>");
    // These are the two values that handleGet compares on the next visit, which is what lets an
    // unchanged folder be answered with 304.
    endHtmlReply(body.toUtf8(), 200,
                  {{QByteArrayLiteral("ETag"), folder->ETag().toUtf8()},
                   {QByteArrayLiteral("Last-Modified"), folder->lastModifiedString().toUtf8()}});
}
