// The JSON entry of POST: the web file manager's actions, the profile
// actions of the server mode, sign-out and the document editor's callback.
// Every path comes from the body and passes the same checks as URL paths;
// whatever changes files stays inside a share.
#include "httphandler.h"

#include "documentsave.h"
#include "filereplacement.h"
#include "jsonenvelope.h"
#include "jsonrequest.h"
#include "listingjson.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "dbconnection.h"
#include "dbconnectionfactory.h"
#include "localdb.h"
#include "vantrellinkclient.h"
#include "cloudresource.h"
#include "heaptrim.h"
#include "pathguard.h"
#include "resourcedata.h"
#include "localresource.h"
#include "rootresource.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

namespace {

const QString kDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// Stands in for the password in both kinds of profile reply. bridgeGetProfileData writes it over
// whatever the database put under that key.
const QString kHiddenPassword = QStringLiteral("*******");
const QString kDocServerHost = QStringLiteral("DocServerHost");
const QString kCloudServer = QStringLiteral("Server");
// What the editor is told: 0 the callback was taken, anything else not.
constexpr int kEditorTaken = 0;
// Given for a callback whose source or document fails the checks. A callback that offers no saved
// version is still answered as taken.
constexpr int kEditorRefused = 1;
// A listing goes out in pieces of about this size, and the next piece is
// made only once the socket holds less than this: a folder of any size
// costs a few of them. A reply that fits in one piece keeps its length.
constexpr int kListPiece = 256 * 1024;

// Gives the last name for an error message when there is no node to ask. Empty parts are skipped:
// "/docs/new/" gives "new", and "/" gives an empty string.
QString lastName(const QString &path)
{
    const QStringList names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return names.isEmpty() ? QString() : names.last();
}

// The actions open to a link's visitor. An action added to JsonRequest is refused to visitors
// until it is listed here.
bool isReadAction(JsonRequest::Action action)
{
    return action == JsonRequest::List || action == JsonRequest::GetContent || action == JsonRequest::GetAttributes;
}

} // namespace

// Sends a parsed body to its action. The checks come in a fixed order: the visitor's limits first,
// so they hold for the editor's callback too, then the callback, then malformed members, and last
// the action itself.
void HttpHandler::handleJsonRequest(const JsonRequest &request)
{
    // A link's visitor only looks.
    if (m_linkVisit && (request.isEditorCallback() || !m_link.isLive() || !isReadAction(request.action()))) {
        replyJsonError(QStringLiteral("Not allowed through a public link"));
        return;
    }
    if (request.isEditorCallback()) {
        handleEditorCallback(request);
        return;
    }
    // Read as empty, a member of another kind would stand for the tree root
    // or for no content at all.
    if (!request.invalidMember().isEmpty()) {
        replyJsonError(QStringLiteral("Invalid member: ") + request.invalidMember());
        return;
    }
    switch (request.action()) {
    case JsonRequest::List:
        bridgeList(request);
        return;
    case JsonRequest::GetContent:
        bridgeGetContent(request);
        return;
    case JsonRequest::GetAttributes:
        bridgeGetAttributes(request);
        return;
    case JsonRequest::Rename:
        bridgeRename(request);
        return;
    case JsonRequest::Move:
        bridgeMove(request);
        return;
    case JsonRequest::Copy:
        bridgeCopy(request);
        return;
    case JsonRequest::Remove:
        bridgeRemove(request);
        return;
    case JsonRequest::Edit:
        bridgeEdit(request);
        return;
    case JsonRequest::CreateFolder:
        bridgeMkCol(request);
        return;
    case JsonRequest::ShareByLink:
        bridgeShareByLink(request);
        return;
    case JsonRequest::UnshareByLink:
        bridgeUnshareByLink(request);
        return;
    case JsonRequest::ConnectDevice:
        bridgeConnectDevice(request);
        return;
    case JsonRequest::GetProfileData:
        bridgeGetProfileData(request);
        return;
    case JsonRequest::UpdateProfileData:
        bridgeUpdateProfileData(request);
        return;
    case JsonRequest::CreateProfile:
        bridgeCreateProfile(request);
        return;
    case JsonRequest::SignOut:
        // The session is ended before the reply goes out, so a client that has read the success no
        // longer has it.
        endSession();
        replyJsonSuccess();
        return;
    // There is no default label, so a compiler can warn when an action is added without a case.
    // This one leaves the switch for the refusal below.
    case JsonRequest::Unknown:
        break;
    }
    // The refusal takes the form the client accepts: JSON if its Accept header mentions it,
    // otherwise the plain reply.
    if (m_request && m_request->headers()[QByteArrayLiteral("accept")].contains("json"))
        replyJsonBadRequest(QStringLiteral("Wrong path"));
    else
        replyBadRequest(QStringLiteral("Wrong request"));
}

// Turns a path from the body into a node, or null if the path is refused or nothing is found.
// names is filled once the path has been accepted, even if the lookup then gives null; callers
// pass these names to isInsideShare before changing anything.
CloudResource *HttpHandler::lookUpJsonPath(const QString &path, bool withQuery, QStringList *names)
{
    QStringList treeNames;
    if (!JsonRequest::treeNames(path, &treeNames)) {
        qWarning() << "Refused path" << path;
        return nullptr;
    }
    if (names)
        *names = treeNames;
    return lookUpNames(treeNames, withQuery);
}

// The common way from names to a node for the JSON actions. withQuery passes the URL's query on to
// the lookup; destinations are looked up without it, because the query belongs to the item being
// asked for.
CloudResource *HttpHandler::lookUpNames(const QStringList &names, bool withQuery)
{
    const QString query = withQuery && m_request ? m_request->url().query(QUrl::FullyDecoded) : QString();
    // Through a link, paths name the link and what is beneath its item.
    if (m_linkVisit) {
        QStringList rest;
        // Names that do not start with the link give null. lookUpInLink makes the same path check
        // as the one below, so neither way skips it.
        return m_link.restNames(names, &rest) ? lookUpInLink(rest, query) : nullptr;
    }
    if (!PathGuard::isSafePath(names))
        return nullptr;
    return lookUp(m_host, names, query);
}

// True for names that lie beneath a share and have a place on disk. {"docs"} is the share's folder
// and fails on size; {"docs", "a.txt"} passes if getLocalPath finds a path for it.
bool HttpHandler::isInsideShare(const QStringList &names)
{
    // A share's own folder is the tree's, never a request's to change.
    return names.size() >= 2 && !m_host->getLocalPath(names).isEmpty();
}

// Makes the JSON record of one item, used for the folder itself and, in the list built in memory,
// for its entries. Entries of a streamed list are written by ListingJson::appendRecord, so a field
// added here has to be added there as well.
QJsonObject HttpHandler::itemRecord(CloudResource *node, const QString &name) const
{
    // A link's visitor sees no other links and may change nothing.
    const bool visitor = m_linkVisit;
    QVariantHash attributes = node->getCustomAttributes();
    // Left in, this attribute would go out to the visitor with the others under customAttributes.
    if (visitor)
        attributes.remove(QLatin1String(CustomAttribute::ItemPath));
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("type"), node->getResourceTypeString()},
        {QStringLiteral("date"), node->lastModified().toString(kDateFormat)},
        {QStringLiteral("size"), QJsonValue(qint64(node->size()))},
        {QStringLiteral("link"), visitor ? QString() : node->getPublicLink()},
        {QStringLiteral("childCount"), node->nLink()},
        {QStringLiteral("mimetype"), node->getContentType().replace(QLatin1Char('/'), QLatin1Char('-'))},
        {QStringLiteral("owner"), m_owner},
        {QStringLiteral("token"), m_request ? m_request->sessionId : QString()},
        {QStringLiteral("rights"),
         QJsonObject{{QStringLiteral("readable"), node->isReadable()},
                     {QStringLiteral("writable"), !visitor && node->isWritable()}}},
        {QStringLiteral("customAttributes"), QJsonObject::fromVariantHash(attributes)},
        {QStringLiteral("linkData"),
         QJsonObject::fromVariantHash(visitor ? ListingJson::visitorLinkData(node->getLinkData())
                                              : node->getLinkData())},
    };
}

// Lists a folder. streamList is tried first, and the list is built in memory here only when that
// returns false. A missing folder gives an empty record and an empty list, not an error.
void HttpHandler::bridgeList(const JsonRequest &request)
{
    QString path = request.text(QStringLiteral("path"));
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // The leading slash was removed above because the same path is sent back in the reply.
    CloudResource *node = lookUpJsonPath(path, true);
    // The lookup may take time, and a handler that was stopped meanwhile has nobody to answer.
    if (!m_running)
        return;

    if (node && node->exists() && streamList(node, path))
        return;
    QJsonObject folder;
    QJsonArray list;
    if (node && node->exists()) {
        const QStringList names = node->entryList();
        for (const QString &name : names) {
            CloudResource *child = node->getChild(QStringList{name}, false);
            if (!child)
                continue;
            // A large folder takes a while; nobody may be waiting any more.
            if (!m_running || !m_response) {
                qWarning() << "Request dropped" << path;
                return;
            }
            list.append(itemRecord(child, name));
        }
        folder = itemRecord(node, node->fileName());
    }
    replyJson(QJsonObject{{QStringLiteral("folder"), folder}, {QStringLiteral("list"), list},
                          {QStringLiteral("path"), path}});
}

// Writes the listing as text while the folder is walked, instead of holding all the records at
// once. False means that nothing was begun and the caller must answer; true means the request is
// dealt with, also when it was dropped half-way.
bool HttpHandler::streamList(CloudResource *node, const QString &path)
{
    auto *local = dynamic_cast<LocalResource *>(node);
    if (!local)
        return false;
    const ListingJson::Context context{m_owner, m_request ? m_request->sessionId : QString(), m_linkVisit};
    QByteArray piece;
    // Set as soon as the walk calls back for the first time. From then on the caller must not try
    // again, or the client could get two answers.
    bool begun = false;
    bool first = true;
    // Tells whether a head without a length has gone out. While it is false, the whole reply can
    // still be sent with its length by endJsonReply.
    bool chunked = false;
    // HTTP/1.0 knows no chunks: the body there ends when the connection
    // closes, which every answer's "Connection: close" already asks for.
    const bool framed = !m_request || m_request->httpVersion() != QLatin1String("1.0");
    // Hands the piece over as one chunk, and waits for the socket's room.
    const auto send = [this, &piece, &chunked, framed] {
        // The head waits for the first full piece. If the reply cannot be claimed, chunked stays
        // false, and the end of this method neither writes nor aborts.
        if (!chunked) {
            if (!claimReply())
                return false;
            if (framed)
                addJsonHead(QByteArrayLiteral("Transfer-Encoding"), QByteArrayLiteral("chunked"), 200);
            else
                addJsonHead(QByteArray(), QByteArray(), 200);
            chunked = true;
        }
        if (framed) {
            // A chunk is its length in hexadecimal, a line break, the data and another line break:
            // 262144 bytes go out under "40000". The size must be taken before the line breaks are
            // added, as they do not count.
            const QByteArray size = QByteArray::number(piece.size(), 16) + "\r\n";
            piece.prepend(size).append("\r\n");
        }
        const bool written = m_response->write(piece);
        piece.clear();
        // Blocks the walk until the client has taken enough, so the socket's queue stays near one
        // piece. A client that takes nothing within m_opTimeout ends the walk.
        while (written && m_response->bytesToSend() > quint64(kListPiece)) {
            if (!m_response->waitForBytesWritten(m_opTimeout))
                return false;
        }
        return written;
    };
    // The first function opens the reply with the folder's record, the second adds one entry at a
    // time. Either stops the walk by returning false.
    const bool walked = local->walkEntries(
        [&] {
            begun = true;
            if (!m_running || !m_response)
                return false;
            piece = "{\"folder\":" + JsonEnvelope::compact(itemRecord(node, node->fileName())) + ",\"list\":[";
            // Room for a full piece and some more, since a piece is sent only after the record
            // that takes it past the limit has been added.
            piece.reserve(kListPiece + 4096);
            return true;
        },
        [&](const QString &name, ListedItem &&item) {
            // A large folder takes a while; nobody may be waiting any more.
            if (!m_running || !m_response) {
                qWarning() << "Request dropped" << path;
                return false;
            }
            // The comma goes before each record but the first, so none is left hanging at the end
            // of the list.
            if (!first)
                piece.append(',');
            first = false;
            ListingJson::appendRecord(piece, name, item, context);
            // Below the limit the walk goes on at once; above it, the result of sending decides.
            return piece.size() < kListPiece || send();
        });
    if (!begun)
        return false;
    // The path comes last because it closes the object opened at the start of the walk. Without
    // these closing characters the text is not valid JSON.
    if (walked) {
        piece.append("],\"path\":");
        ListingJson::appendString(piece, path);
        piece.append('}');
        // Everything fitted in one piece and no head was written, so this goes out as an ordinary
        // reply.
        if (!chunked) {
            endJsonReply(piece, 200);
        } else if (m_response) {
            piece.append('\n');
            m_replyComplete = true;
            // The last data chunk and the empty chunk "0" that ends the body go out together.
            // Without framing the piece is sent bare, and the closing connection marks the end.
            m_response->end(framed ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n0\r\n\r\n" : piece);
        }
    } else if (chunked) {
        // Half a reply: the connection cannot carry another.
        abortTransfer();
    }
    // Lets go of the buffer before the heap is trimmed, so that its memory can be given back too.
    piece = QByteArray();
    // The pieces and records of a big folder leave free memory behind that
    // the allocator would keep.
    if (chunked)
        trimHeap();
    return true;
}

// Sends a file's text as one JSON string. The size limit is checked before the file is opened.
void HttpHandler::bridgeGetContent(const JsonRequest &request)
{
    CloudResource *node = lookUpJsonPath(request.text(QStringLiteral("item")), true);
    if (!node || !node->exists()) {
        replyJsonNotFound();
        return;
    }
    // The text goes out in one reply: a large file is not read into memory.
    const qint64 size = node->size();
    if (size > kMaxContentSize) {
        replyJsonError(QStringLiteral("File is too large to show: %1. Limit is %2 bytes")
                           .arg(node->fileName())
                           .arg(kMaxContentSize));
        return;
    }
    if (node->openResource(QIODevice::ReadOnly) == -1) {
        replyJsonInternalServerError(QStringLiteral("Can not open file ") + node->fileName());
        return;
    }
    QByteArray bytes;
    // A read may give less than was asked for, so it is repeated until the size is reached. An
    // empty read ends the loop, which covers a file that became shorter after its size was taken.
    while (bytes.size() < size) {
        const QByteArray piece = node->read(size - bytes.size());
        if (piece.isEmpty())
            break;
        bytes.append(piece);
    }
    node->close();
    // The text is cut at the first zero byte: "ab", a zero and "cd" gives "ab".
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    replyJson(QJsonObject{{QStringLiteral("result"), QString::fromUtf8(bytes)}});
}

void HttpHandler::bridgeGetAttributes(const JsonRequest &request)
{
    CloudResource *node = lookUpJsonPath(request.text(QStringLiteral("item")), true);
    if (!node || !node->exists()) {
        replyJsonNotFound();
        return;
    }
    replyJson(QJsonObject{{QStringLiteral("result"), QJsonObject::fromVariantHash(node->getCustomAttributes())}});
}

// Moves a node only if both ends lie inside a share, so a share's own folder can neither be moved
// nor be the target. A refusal is put into errors like a failed move, and the caller handles both
// alike.
void HttpHandler::moveNode(CloudResource *source, const QStringList &sourceNames, CloudResource *destination,
                           const QStringList &destinationNames, QHash<QString, QString> *errors)
{
    if (!isInsideShare(sourceNames) || !isInsideShare(destinationNames)) {
        errors->insert(destination->fileName(), CloudResource::kCopyError);
        return;
    }
    source->moveTo(destination, errors);
}

// Gives one item a new path. Both paths come from the body, and both must lie inside a share
// before renameTo is called.
void HttpHandler::bridgeRename(const JsonRequest &request)
{
    QStringList sourceNames;
    CloudResource *source = lookUpJsonPath(request.text(QStringLiteral("item")), true, &sourceNames);
    if (!source || !source->exists()) {
        replyJsonNotFound();
        return;
    }
    QStringList destinationNames;
    CloudResource *destination = lookUpJsonPath(request.text(QStringLiteral("newItemPath")), false, &destinationNames);
    if (!destination) {
        replyJsonNotFound();
        return;
    }
    QHash<QString, QString> errors;
    // A rename never replaces what has the new name.
    if (!isInsideShare(sourceNames) || !isInsideShare(destinationNames))
        errors.insert(destination->fileName(), CloudResource::kCopyError);
    else
        source->renameTo(destination, &errors);
    if (!errors.isEmpty()) {
        replyJsonError(errors.constBegin().value());
        return;
    }
    // Both parents are marked, since the new path may lie in another folder than the old one. This
    // is done for an unconfirmed rename too, because the files have changed.
    source->SetParentOutdated();
    destination->SetParentOutdated();
    // The rename is done either way: the caller is told, not asked to retry.
    if (source->transferUnconfirmed())
        replyJsonUnconfirmed({source->fileName()});
    else
        replyJsonSuccess();
}

void HttpHandler::bridgeMove(const JsonRequest &request)
{
    transferItems(request, false);
}

void HttpHandler::bridgeCopy(const JsonRequest &request)
{
    transferItems(request, true);
}

// Copies or moves a list of items into one folder. An item that fails to transfer is noted and the
// rest go on, but a source or target that cannot be found ends the request at once, and items
// handled before it stay where they were put.
void HttpHandler::transferItems(const JsonRequest &request, bool copy)
{
    QStringList paths;
    QStringList folderNames;
    if (!request.items(&paths) || !JsonRequest::treeNames(request.text(QStringLiteral("newPath")), &folderNames)) {
        replyJsonNotFound();
        return;
    }
    QHash<QString, QString> errors;
    QStringList unconfirmed;
    for (const QString &path : qAsConst(paths)) {
        QStringList sourceNames;
        CloudResource *source = lookUpJsonPath(path, true, &sourceNames);
        if (!source || !source->exists()) {
            replyJsonNotFound();
            return;
        }
        // One item without a new name keeps its own.
        const QString single = copy && paths.size() == 1 ? request.text(QStringLiteral("singleFilename")) : QString();
        const QString name = single.isEmpty() ? source->fileName() : single;
        // The target is the folder's names plus the item's name: a.txt sent to {"docs", "old"}
        // becomes {"docs", "old", "a.txt"}.
        const QStringList destinationNames = folderNames + QStringList{name};
        CloudResource *destination = lookUpNames(destinationNames, false);
        // The target itself need not exist, but its folder must. The share check here covers
        // copies as well, which do not pass through moveNode.
        if (!destination || !destination->parentExists() || !isInsideShare(destinationNames)) {
            replyJsonNotFound();
            return;
        }
        // Kept apart for each item, so an earlier failure does not make a later item look failed.
        QHash<QString, QString> itemErrors;
        if (copy)
            source->copyTo(destination, &itemErrors);
        else
            moveNode(source, sourceNames, destination, destinationNames, &itemErrors);
        if (!itemErrors.isEmpty()) {
            for (auto it = itemErrors.constBegin(); it != itemErrors.constEnd(); ++it)
                errors.insert(it.key(), it.value());
            continue;
        }
        // A copy leaves its source folder as it was, so that one is marked just for a move.
        if (!copy)
            source->SetParentOutdated();
        destination->SetParentOutdated();
        if (!copy && source->transferUnconfirmed())
            unconfirmed.append(source->fileName());
    }
    // One message is sent even if several items failed, and errors come before unconfirmed items.
    // The hash has no order, so which of the messages is shown is not fixed.
    if (!errors.isEmpty())
        replyJsonError(errors.constBegin().value());
    else if (!unconfirmed.isEmpty())
        replyJsonUnconfirmed(unconfirmed);
    else
        replyJsonSuccess();
}

// Removes the items in the order given and stops at the first one that is missing or cannot be
// removed.
void HttpHandler::bridgeRemove(const JsonRequest &request)
{
    QStringList paths;
    if (!request.items(&paths)) {
        replyJsonNotFound();
        return;
    }
    for (const QString &path : qAsConst(paths)) {
        QStringList names;
        CloudResource *node = lookUpJsonPath(path, true, &names);
        if (!node || !node->exists()) {
            replyJsonNotFound();
            return;
        }
        // What was removed before stays removed; the caller learns where it stopped.
        if (!isInsideShare(names) || !node->remove()) {
            qWarning() << "Can not remove" << path;
            replyJsonError(QStringLiteral("Can not remove ") + node->fileName());
            return;
        }
        node->SetParentOutdated();
    }
    replyJsonSuccess();
}

// Replaces a file's whole content with the text of the body. There is no test for existence, so a
// name with nothing behind it yet also goes on to FileReplacement.
void HttpHandler::bridgeEdit(const JsonRequest &request)
{
    QStringList names;
    CloudResource *node = lookUpJsonPath(request.text(QStringLiteral("item")), true, &names);
    if (!node) {
        replyJsonNotFound();
        return;
    }
    FileReplacement replacement;
    QString shareFolder;
    const QString localPath = m_host->getLocalPath(names, &shareFolder);
    // Evaluated from left to right: the replacement is opened only for something that is not a
    // folder and lies inside a share.
    if (node->isDir() || !isInsideShare(names) || !replacement.open(localPath, shareFolder)) {
        replyJsonInternalServerError(QStringLiteral("Can not open file ") + node->fileName());
        return;
    }
    // The new content counts as saved once both calls have succeeded; a failure in either is
    // reported to the client, and the parent is not marked.
    if (!replacement.write(request.text(QStringLiteral("content")).toUtf8()) || !replacement.commit()) {
        qWarning() << "Can not write" << names << replacement.errorString();
        replyJsonError(QStringLiteral("Unable to write content"));
        return;
    }
    node->SetParentOutdated();
    replyJsonSuccess();
}

// Creates one folder. The lookup has to give a node for a name that does not exist yet; without a
// node, the message takes its name from the path in the request.
void HttpHandler::bridgeMkCol(const JsonRequest &request)
{
    const QString newPath = request.text(QStringLiteral("newPath"));
    QStringList names;
    CloudResource *node = lookUpJsonPath(newPath, false, &names);
    if (!node) {
        replyJsonInternalServerError(QStringLiteral("Can not create directory: ") + lastName(newPath));
        return;
    }
    if (node->exists()) {
        replyJsonInternalServerError(QStringLiteral("Directory already exists: ") + node->fileName());
        return;
    }
    if (!isInsideShare(names) || !node->mkcol()) {
        replyJsonInternalServerError(QStringLiteral("Can not create directory ") + node->fileName());
        return;
    }
    node->SetParentOutdated();
    replyJsonSuccess();
}

// Publishes an item and replies with its link. An empty link from getPublicLink is how failure
// shows itself.
void HttpHandler::bridgeShareByLink(const JsonRequest &request)
{
    CloudResource *node = lookUpJsonPath(request.text(QStringLiteral("item")), false);
    if (!node || !node->exists()) {
        replyJsonNotFound();
        return;
    }
    const QString link = node->getPublicLink(request.linkData());
    if (link.isEmpty()) {
        qWarning() << "No public link for" << request.text(QStringLiteral("item"));
        // A token carries the item's name and one random byte, so a name
        // published often enough has no token left.
        if (LocalDB::lastPublishTokenTaken(node->path()))
            replyJsonError(QStringLiteral("Can not create a link for %1: another published item named %1 holds "
                                          "its token")
                               .arg(node->fileName()));
        else
            replyJsonError(QStringLiteral("Can not create a link for ") + node->fileName());
        return;
    }
    replyJson(QJsonObject{{QStringLiteral("success"), true},
                          {QStringLiteral("result"), QJsonObject{{QStringLiteral("link"), link}}}});
}

// Withdraws an item's link and then checks the result, since removePublicLink gives nothing back
// to test.
void HttpHandler::bridgeUnshareByLink(const JsonRequest &request)
{
    const QString item = request.text(QStringLiteral("item"));
    QStringList names;
    CloudResource *node = lookUpJsonPath(item, false, &names);
    if (!node || !node->exists()) {
        replyJsonNotFound();
        return;
    }
    qDebug() << "Removing link for" << item;
    const QString name = node->fileName();
    node->removePublicLink();
    // Withdrawing says nothing of its outcome: a fresh look at the item does.
    CloudResource *after = lookUpNames(names, false);
    if (after && !after->getPublicLink().isEmpty()) {
        qWarning() << "Link not removed for" << item;
        replyJsonError(QStringLiteral("Can not remove the link of ") + name);
        return;
    }
    replyJson(QJsonObject{{QStringLiteral("success"), true}});
}

// Sets m_db and tells whether it can be used. Profile and device actions must call this before
// they touch m_db, and must not touch it after false.
bool HttpHandler::takeAccountDb()
{
    // Outside server mode there is no account database, and none is opened.
    if (!m_serverMode || !DBConnectionFactory::factory()->prototype())
        return false;
    m_db = DBConnectionFactory::factory()->dbConnection();
    return m_db && m_db->isConfigured();
}

// Links a storage device to the signed-in account. No database and a refused device give the same
// answer, so the client cannot tell them apart.
void HttpHandler::bridgeConnectDevice(const JsonRequest &request)
{
    const QString deviceId = request.text(QStringLiteral("deviceId"));
    if (takeAccountDb() && m_db->acquireDevice(deviceId, m_user)) {
        replyJson(JsonEnvelope::result(true, QStringLiteral("Storage successfuly linked.")));
        return;
    }
    replyJson(JsonEnvelope::result(false, QStringLiteral("Storage not found or already connected.")));
}

// Replies with the account's profile, or with a made-up device profile when there is none to read.
// Asking for another user's name leaves found false, so the reply then describes m_user and not
// the name asked for.
void HttpHandler::bridgeGetProfileData(const JsonRequest &request)
{
    QString user = request.text(QStringLiteral("user"));
    if (user.isEmpty())
        user = m_user;
    bool found = false;
    QJsonObject profile;
    // Only the signed-in account's own profile is read.
    if (user == m_user && takeAccountDb())
        profile = m_db->getProfileData(user, found);
    if (!found) {
        const QJsonObject device{
            {QStringLiteral("user"), m_user},       {QStringLiteral("password"), kHiddenPassword},
            {QStringLiteral("email"), QString()},   {QStringLiteral("displayname"), m_user},
            {QStringLiteral("lang"), QStringLiteral("en")}, {QStringLiteral("device"), true},
        };
        replyJson(QJsonObject{{QStringLiteral("result"),
                               QJsonObject{{QStringLiteral("message"), QStringLiteral("Device profile.")},
                                           {QStringLiteral("profile"), device},
                                           {QStringLiteral("success"), true}}}});
        return;
    }
    // Written over the database's values, so these three members have the same meaning whatever
    // was stored.
    profile.insert(QStringLiteral("user"), user);
    profile.insert(QStringLiteral("password"), kHiddenPassword);
    profile.insert(QStringLiteral("device"), false);
    replyJson(QJsonObject{{QStringLiteral("result"),
                           QJsonObject{{QStringLiteral("profile"), profile}, {QStringLiteral("success"), true}}}});
}

// The account name is taken from the profile object itself and must equal the signed-in user.
void HttpHandler::bridgeUpdateProfileData(const JsonRequest &request)
{
    const QJsonObject profile = request.objectMember(QStringLiteral("profile"));
    const QString user = profile.value(QStringLiteral("user")).toString();
    // Nobody changes another account's profile.
    if (user != m_user || !takeAccountDb()) {
        replyJson(JsonEnvelope::result(false, QStringLiteral("Profile not found.")));
        return;
    }
    replyJson(QJsonObject{{QStringLiteral("result"), m_db->setProfileData(user, profile)}});
}

// Creates an account in three steps: the email is checked, the user is stored with an activation
// code, and ActivateUser is emitted with the link to open. The reply does not wait for anything to
// be delivered.
void HttpHandler::bridgeCreateProfile(const JsonRequest &request)
{
    if (!takeAccountDb()) {
        replyJson(JsonEnvelope::result(false, QStringLiteral("Error creating account.")));
        return;
    }
    const QJsonObject profile = request.objectMember(QStringLiteral("profile"));
    const QString user = profile.value(QStringLiteral("user")).toString();
    const QString email = profile.value(QStringLiteral("email")).toString();
    if (!m_db->checkEmail(email)) {
        qWarning() << "Invalid or already used email" << email;
        replyJsonError(QStringLiteral("Email is not valid or already used"));
        return;
    }
    // Filled by createUser and needed for the link below.
    QString activation;
    if (!m_db->createUser(user, email, profile.value(QStringLiteral("newPassword1")).toString(), user,
                          profile.value(QStringLiteral("lang")).toString(), m_user, activation)) {
        replyJson(JsonEnvelope::result(false, QStringLiteral("Error creating account.")));
        return;
    }
    QUrl address = m_request ? m_request->url() : QUrl();
    address.setScheme(QStringLiteral("https"));
    // Together with the query below this makes an address such as /activate?s=code, which
    // routePage recognises and hands to the database.
    address.setPath(QStringLiteral("/activate"));
    address.setQuery(QStringLiteral("s=%1").arg(activation));
    emit ActivateUser(address.toString(), email);
    replyJson(JsonEnvelope::result(
        true, QStringLiteral("Please check your email to confirm your account.<br/>Please check your SPAM folder too.")));
}

// Gives the one host that saved documents may be fetched from: DocServerHost if set, else Server,
// else the built-in default. Without a configuration it is empty, and handleEditorCallback then
// refuses.
QString HttpHandler::editorHost() const
{
    if (!m_config)
        return QString();
    // A settings object of its own: the shared one is written in the main thread.
    QSettings settings(m_config->fileName(), m_config->format());
    settings.setIniCodec("UTF-8");
    const QString configured = settings.value(kDocServerHost).toString().trimmed();
    if (!configured.isEmpty())
        return configured;
    return settings.value(kCloudServer, VantrelLinkClient::kDefaultCloudHost).toString().trimmed();
}

// Takes the document editor's notice that a new version can be fetched. The document is named by
// the request's URL and the new version by the url member of the body; both are checked before
// anything is started.
void HttpHandler::handleEditorCallback(const JsonRequest &request)
{
    if (!request.offersSavedVersion()) {
        replyJsonBasic(kEditorTaken);
        return;
    }
    const QUrl source(request.text(QStringLiteral("url")), QUrl::StrictMode);
    const QString scheme = source.scheme().toLower();
    const QString host = editorHost();
    // All of these must hold: a session, a valid address, http or https, and the host that
    // editorHost names. The test for an empty host comes before the comparison, as an address
    // without a host would otherwise match an empty setting.
    if (!m_request || m_request->sessionId.isEmpty() || !source.isValid()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty()
        || source.host().compare(host, Qt::CaseInsensitive) != 0) {
        qWarning() << "Editor callback refused for" << loggedUrl() << "from" << source.toString(QUrl::RemoveQuery);
        replyJsonBasic(kEditorRefused);
        return;
    }
    const QStringList names = m_request->urlPath();
    CloudResource *document = lookUpNames(names, false);
    // The document must already exist as a file inside a share: a callback replaces a document but
    // does not create one.
    if (!document || !document->exists() || !document->isFile() || !isInsideShare(names)) {
        qWarning() << "Editor callback for no document:" << loggedUrl();
        replyJsonBasic(kEditorRefused);
        return;
    }
    qDebug() << "Saving document" << m_request->url().path(QUrl::FullyDecoded);
    // The answer below says that saving was started. How it ends is not known here and does not
    // change the reply.
    DocumentSave::start(m_host, names, source, m_opTimeout);
    replyJsonBasic(kEditorTaken);
}
