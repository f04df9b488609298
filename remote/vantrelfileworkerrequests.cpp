// The file requests of a data connection, each answered once on the socket
// it came in on; the first step that fails answers.

#include "vantrelfileworker.h"

#include "hostresource.h"
#include "linkopenfile.h"
#include "linksocket.h"
#include "pathguard.h"

#include <QCoreApplication>
#include <QDebug>

#include <cmath>
#include <limits>

namespace {

// Keys looked up literally in a request's data or written into a reply. "pos", "ping" and
// "linkData" travel both ways; "fh", "size", "atEnd", "bytesWritten" and "link" appear in replies
// alone. Mind the spelling: "fullpath" is all lower case while "filePath" is not, and a lookup
// under the wrong one finds nothing.
const QString kId = QStringLiteral("ID");
const QString kFilePath = QStringLiteral("filePath");
const QString kFullPath = QStringLiteral("fullpath");
const QString kDestPath = QStringLiteral("destPath");
const QString kNewName = QStringLiteral("newName");
const QString kQuery = QStringLiteral("query");
const QString kChildren = QStringLiteral("children");
const QString kRead = QStringLiteral("read");
const QString kWrite = QStringLiteral("write");
const QString kAppend = QStringLiteral("append");
const QString kTruncate = QStringLiteral("truncate");
const QString kPos = QStringLiteral("pos");
const QString kMaxReadSize = QStringLiteral("maxReadSize");
const QString kLinkData = QStringLiteral("linkData");
const QString kPing = QStringLiteral("ping");
const QString kFh = QStringLiteral("fh");
const QString kSize = QStringLiteral("size");
const QString kAtEnd = QStringLiteral("atEnd");
const QString kBytesWritten = QStringLiteral("bytesWritten");
const QString kLink = QStringLiteral("link");
// The public links' folder, the one first name that is no share.
const QString kShared = QStringLiteral("shared");

const QString kMissingId = QStringLiteral("Missing 'ID' attribute");
const QString kMissingFilePath = QStringLiteral("Missing 'filePath' attribute");
const QString kFilePathNeeded = QStringLiteral("Param 'filePath' needed");

// Any one of these bits marks an open that may change the file. Such an open skips the existence
// check in handleFileOpenRequest and must lie inside a share in openFile.
constexpr QIODevice::OpenMode kWriting = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate;
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
constexpr qint64 kInt64Min = std::numeric_limits<qint64>::min();

// Lets a unique_ptr give a node back through releaseClone, so each early return of a handler
// releases it without further code. A null pointer never reaches the call.
struct CloneRelease
{
    void operator()(CloudResource *node) const { CloudResource::releaseClone(node); }
};
// A node a request resolved: a clone goes with the request.
using HeldNode = std::unique_ptr<CloudResource, CloneRelease>;

// The value as a 64-bit integer through the usual variant conversions; a
// number beyond the range saturates instead of wrapping.
bool toInt64(const QVariant &value, qint64 *number)
{
    // The cast to int lets the variant's type be compared with QMetaType's values. Floating and
    // unsigned numbers get their own cases because the plain conversion to qlonglong would not
    // saturate them.
    switch (int(value.type())) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // The range is tested before rounding, as converting an out-of-range double to an integer
        // is undefined. The upper literal has no exact double and becomes 2^63, so >= catches the
        // first value that does not fit. 2.6 gives 3, 1e30 gives kInt64Max; NaN and infinity
        // return false and leave number untouched.
        const double real = value.toDouble();
        if (!std::isfinite(real))
            return false;
        *number = real >= 9223372036854775807.0 ? kInt64Max : real <= -9223372036854775808.0 ? kInt64Min : qRound64(real);
        return true;
    }
    case QMetaType::ULongLong:
        *number = value.toULongLong() > qulonglong(kInt64Max) ? kInt64Max : value.toLongLong();
        return true;
    // Text goes through here too: "42" gives 42, while "abc" returns false. On that failure number
    // has already been overwritten with 0, so a caller with a default must set it again.
    default: {
        bool ok = false;
        *number = value.toLongLong(&ok);
        return ok;
    }
    }
}

// n + 1 for a "ping" n, 0 without one; an int while it fits.
QVariant pingAnswer(const LinkMessage::DataHash &data)
{
    qint64 n = 0;
    if (!data.contains(kPing) || !toInt64(data.value(kPing), &n))
        return 0;
    // At the largest 64-bit value the answer stays n, since adding one would overflow. A ping of
    // 41 is answered with the int 42, a ping of 2147483647 with 2147483648 as a 64-bit number.
    const qint64 answer = n == kInt64Max ? n : n + 1;
    if (answer >= std::numeric_limits<int>::min() && answer <= std::numeric_limits<int>::max())
        return int(answer);
    return qlonglong(answer);
}

// Only the keys' presence counts. Append and Truncate write, as QFile
// takes Append to.
QIODevice::OpenMode openModeOf(const LinkMessage::DataHash &data)
{
    // A key with the value false still switches its mode on: {"write": false} opens for writing.
    // With none of the four keys the mode stays NotOpen, which has no writing bit and so takes the
    // reading path.
    QIODevice::OpenMode mode = QIODevice::NotOpen;
    if (data.contains(kRead))
        mode |= QIODevice::ReadOnly;
    if (data.contains(kWrite))
        mode |= QIODevice::WriteOnly;
    if (data.contains(kAppend))
        mode |= QIODevice::Append | QIODevice::WriteOnly;
    if (data.contains(kTruncate))
        mode |= QIODevice::Truncate | QIODevice::WriteOnly;
    return mode;
}

// Whether the open starts the file anew, as a write-only QFile does.
bool truncates(QIODevice::OpenMode mode)
{
    // WriteOnly alone truncates, and so does ReadWrite with Truncate. ReadWrite without Truncate
    // keeps the content, and Append wins over Truncate, so "append" together with "truncate" is
    // opened in place.
    return (mode & QIODevice::WriteOnly) && !(mode & QIODevice::Append)
           && ((mode & QIODevice::Truncate) || !(mode & QIODevice::ReadOnly));
}

// The most one FileRead reads: one chunk, which a reply frame always holds.
qint64 mostRead()
{
    // The floor of 0 keeps the upper bound from falling below the lower one in
    // handleFileReadRequest, where qBound needs them in order.
    return qMax<qint64>(0, CloudResource::m_maxFileSize);
}

// A reply carries the type of its request, so the handlers pass this on to the send functions.
// Ping is the exception and answers with PingReply.
LinkMessage::LinkMessageType typeOf(const LinkMessage *message)
{
    return message->getMessageType();
}

} // namespace

// What one of the three requests feeds to handleTransfer. The instances are filled by position, so
// a field added or moved here must be matched in handleCopyRequest, handleMoveRequest and
// handleRenameRequest.
struct VantrelFileWorker::Transfer
{
    // The key holding the target's device path; the source is under "filePath" for all three.
    QString targetKey;
    QString missingSource;
    QString missingTarget;
    // Marked with QT_TR_NOOP and translated only when a failure is answered. It needs %1 for the
    // source path and %2 for the target path.
    const char *failure;
    bool viaOrigin;
    // Moving takes the item out of its folder, which must be inside a share too.
    bool takesSource;
    // Called on the source node with the target's place on disk and the folder of the target's
    // share; false means it failed.
    bool (CloudResource::*operation)(const QString &, const QString &);
};

// Paths

bool VantrelFileWorker::namesOf(const QString &devicePath, LinkSocket *socket, LinkMessage::LinkMessageType type,
                                QStringList *names)
{
    // Empty parts are dropped, so "/host//docs/a.txt/" gives host, docs, a.txt. Only "" and paths
    // made of slashes alone end up with no parts.
    QStringList parts = devicePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        qDebug() << "Empty path";
        sendErrReply(socket, type, LinkMessage::CantHandle, QStringLiteral("Empty path"));
        return false;
    }
    // The same names as the web's paths: none climbs or hides a NUL.
    if (parts.first() != host->getHostName() || !PathGuard::isSafePath(parts)) {
        qDebug().noquote() << "Request to invalid node:" << devicePath;
        sendErrReply(socket, type, LinkMessage::CantHandle, QStringLiteral("Invalid node: ") + devicePath);
        return false;
    }
    // names is written on success only. A path that is just the host name succeeds with an empty
    // list, which placeInShare later refuses for changes.
    parts.removeFirst();
    *names = parts;
    return true;
}

// Looks the names up in the host's tree and answers the request itself when there is no node, so a
// caller that gets null just returns. The result should go straight into a HeldNode, which
// releases a clone on every way out.
CloudResource *VantrelFileWorker::nodeAt(const QStringList &names, const QString &devicePath, const QString &query,
                                         bool viaOrigin, LinkSocket *socket, LinkMessage::LinkMessageType type,
                                         const char *notFoundLog)
{
    // Shares and the public links only: not the web application's own
    // pages, nor its theme.
    const bool reachable = names.isEmpty() || names.first() == kShared || host->hasShareOrRemote(names.first());
    // A first name that is neither "shared" nor a share is not looked up at all, and gets the same
    // answer as a path that does not exist. An empty list is let through and addresses the host
    // itself.
    CloudResource *node = reachable ? host->getChildClone(names, query, viaOrigin) : nullptr;
    if (!node) {
        qDebug().noquote() << notFoundLog << devicePath;
        sendErrReply(socket, type, LinkMessage::CantHandle, QStringLiteral("Not found: ") + devicePath);
    }
    return node;
}

// Runs namesOf, then nodeAt. Whichever fails has already replied, so a second reply from the
// caller would break the rule of one answer per request.
CloudResource *VantrelFileWorker::resolve(const QString &devicePath, const QString &query, bool viaOrigin,
                                          LinkSocket *socket, LinkMessage::LinkMessageType type,
                                          const char *notFoundLog, QStringList *names)
{
    QStringList below;
    if (!namesOf(devicePath, socket, type, &below))
        return nullptr;
    // Filled before the lookup, so names may be set even when null is returned; the node decides
    // whether the request goes on.
    if (names)
        *names = below;
    return nodeAt(below, devicePath, query, viaOrigin, socket, type, notFoundLog);
}

// Gives the gate that the changing requests pass: an empty result means refuse. ["docs", "a.txt"]
// is handed to the host for its path, while ["docs"], ["shared", "x"] and an empty list give an
// empty string.
QString VantrelFileWorker::placeInShare(const QStringList &names, QString *shareFolder) const
{
    // A share's own folder is the tree's, never a request's to change.
    if (names.size() < 2 || names.first() == kShared)
        return QString();
    return host->getLocalPath(names, shareFolder);
}

// Checks presence, not content: a key with an empty value passes, and for a path it is then
// namesOf that answers "Empty path".
bool VantrelFileWorker::requireKey(const LinkMessage::DataHash &data, const QString &key, const QString &missing,
                                   LinkMessage *message, LinkSocket *socket)
{
    if (data.contains(key))
        return true;
    sendErrReply(socket, typeOf(message), LinkMessage::BadData, missing);
    return false;
}

// Requests

void VantrelFileWorker::handlePingRequest(LinkMessage *message, LinkSocket *socket)
{
    // A ping the socket does not admit is dropped without a reply.
    if (!socket->admitPing())
        return;
    sendOkReply(socket, LinkMessage::PingReply, {{kPing, pingAnswer(message->getData())}});
}

// The node for the new folder is resolved before the folder is made, so the tree has to yield a
// node for the name; without one the request ends with "Not found".
void VantrelFileWorker::handleMkDirRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kFilePath, kFilePathNeeded, message, socket))
        return;
    QStringList names;
    const HeldNode node(resolve(data.value(kFilePath).toString(), QString(), true, socket, typeOf(message),
                                "File not found:", &names));
    if (!node)
        return;
    // The share check stands first so that mkcol does not run for a path outside a share. Both
    // failures give the same answer.
    if (placeInShare(names).isEmpty() || !node->mkcol()) {
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Can't create: ") + node->fileName());
        return;
    }
    node->SetParentOutdated();
    // The data is read after mkcol, so the reply describes the node once the folder has been made.
    sendOkReply(socket, typeOf(message), node->getData(), node->getEntryData());
}

void VantrelFileWorker::handleRemoveRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kFilePath, kFilePathNeeded, message, socket))
        return;
    const QString path = data.value(kFilePath).toString();
    QStringList names;
    const HeldNode node(resolve(path, QString(), true, socket, typeOf(message), "Not found:", &names));
    if (!node)
        return;
    // A folder that still has entries is refused with its own text before removal is tried, so a
    // tree has to be deleted from its leaves upwards.
    if (node->isDir() && !node->entryList().isEmpty()) {
        qDebug().noquote() << "Directory not empty:" << path;
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Not empty directory"));
        return;
    }
    // The order matters: remove() must not be reached for a share's own folder or for anything
    // under "shared".
    if (placeInShare(names).isEmpty() || !node->remove()) {
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Unable to delete: ") + path);
        return;
    }
    node->SetParentOutdated();
    sendOkReply(socket, typeOf(message));
}

// Answers for any node the path rules can reach, including the host itself, as nothing is changed
// and placeInShare is not asked.
void VantrelFileWorker::handleFileInfoRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kFullPath, QStringLiteral("Missing 'fullpath' attribute"), message, socket))
        return;
    const QString path = data.value(kFullPath).toString();
    const HeldNode node(resolve(path, data.value(kQuery).toString(), false, socket, typeOf(message), "File not found:"));
    if (!node)
        return;
    // Getting a node does not prove there is something behind it, so existence is asked for
    // separately; both cases give the peer the same "Not found" text.
    if (!node->exists()) {
        qDebug().noquote() << "File not found:" << path;
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Not found: ") + path);
        return;
    }
    // Here the value counts, unlike the mode keys of FileOpen: a missing or false "children"
    // leaves the entries out and spares reading them.
    const EntryData entries = data.value(kChildren).toBool() ? node->getEntryData() : EntryData();
    sendOkReply(socket, typeOf(message), node->getData(), entries);
}

// The checks run from cheap to costly: keys, the limit on open files, then the path lookup. The
// new file is opened completely before the one already held under the same ID is ended, so at the
// limit of 256 a reopen briefly holds one more.
void VantrelFileWorker::handleFileOpenRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kFilePath, kMissingFilePath, message, socket))
        return;
    const QString path = data.value(kFilePath).toString();
    if (!data.contains(kId)) {
        qCritical().noquote() << "[FileOpen]: Missing 'ID' attribute" << path;
        sendErrReply(socket, typeOf(message), LinkMessage::BadData, kMissingId);
        return;
    }
    const QString id = data.value(kId).toString();
    // Each open file holds a descriptor; reopening an ID takes no new one.
    if (openFiles.count(id) == 0 && openFiles.size() >= size_t(kMaxOpenFiles)) {
        qWarning().noquote() << "Too many open files on a data connection:" << path;
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Too many open files"));
        return;
    }
    const QIODevice::OpenMode mode = openModeOf(data);
    QStringList names;
    HeldNode node(resolve(path, data.value(kQuery).toString(), false, socket, typeOf(message), "File not found:", &names));
    if (!node)
        return;
    // Only a pure read needs the file to be there; an open with a writing bit goes on without this
    // check, as it may be creating the file.
    if (!(mode & kWriting) && !node->exists()) {
        qDebug().noquote() << "File not exists:" << path;
        // Asking to read a missing file also ends whatever was open under this ID, without putting
        // its new content in place.
        endFile(id, false);
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("File doesn't exist ") + node->fileName());
        return;
    }
    // Taken now because release() below leaves node null, and the name is still needed if the open
    // fails.
    const QString name = node->fileName();
    auto file = std::make_unique<LinkOpenFile>(node.release(), path);
    const qint64 handle = openFile(file.get(), names, mode);
    // On failure the new LinkOpenFile goes away with this scope, and a file opened earlier under
    // the same ID stays in the table and usable.
    if (handle == -1) {
        qDebug().noquote() << "Can not open:" << path;
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Can't open: ") + name);
        return;
    }
    // The earlier file under this ID is ended without commit: reopening an ID does not count as
    // closing it, so replacement content it had collected is thrown away.
    endFile(id, false);
    // Must be read before the move below, after which file is null.
    const qint64 size = file->size();
    openFiles[id] = std::move(file);
    sendOkReply(socket, typeOf(message), {{kFh, qlonglong(handle)}, {kSize, qlonglong(size)}});
}

// Returns the handle that goes into the reply's "fh", or -1 when the place or the open is refused.
// A plain read skips the share check, so files under "shared" can be read but not written.
qint64 VantrelFileWorker::openFile(LinkOpenFile *file, const QStringList &names, QIODevice::OpenMode mode) const
{
    if (!(mode & kWriting))
        return file->openNode(mode);
    QString shareFolder;
    const QString localPath = placeInShare(names, &shareFolder);
    if (localPath.isEmpty())
        return -1;
    // New content replaces the old only once the cloud closes the file.
    if (truncates(mode))
        return file->openReplacement(localPath, shareFolder, mode);
    // Append, and read with write but without truncate, work on the existing file; for them
    // localPath served only to prove that the place is inside a share.
    return file->openNode(mode);
}

// This is where new content takes the place of the old: a replacement written since a truncating
// open is committed here, and a failure to do so is reported to the peer.
void VantrelFileWorker::handleFileCloseRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kId, QStringLiteral("Missing 'ID' or 'fh' attribute"), message, socket))
        return;
    const QString id = data.value(kId).toString();
    auto it = openFiles.find(id);
    if (it == openFiles.end()) {
        // An unknown ID is answered OK, so a close that is sent twice succeeds both times.
        qWarning().noquote() << "File not found or already closed" << id;
        sendOkReply(socket, typeOf(message));
        return;
    }
    // Both texts are copied before endFile takes the entry out of the table, since the iterator
    // must not be used after that.
    const QString name = it->second->node()->fileName();
    const QString path = it->second->devicePath();
    QString error;
    // The entry is gone from the table even if the commit fails, so a second close of this ID is
    // answered OK without trying again.
    if (!endFile(id, true, &error)) {
        qWarning().noquote() << "Not saved:" << path << error;
        // Both values are filled in by one arg() call: a name that itself contains "%2" is then
        // not mistaken for the place of the error text.
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle,
                     QStringLiteral("Can't save: %1 (%2); the file is as it was").arg(name, error));
        return;
    }
    sendOkReply(socket, typeOf(message));
}

// The pointer returned belongs to openFiles and is good until the entry is ended or replaced, so a
// handler uses it within its own request and does not keep it.
LinkOpenFile *VantrelFileWorker::openFileFor(LinkMessage *message, LinkSocket *socket, const char *unknownLog)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kId, kMissingId, message, socket))
        return nullptr;
    const QString id = data.value(kId).toString();
    auto it = openFiles.find(id);
    if (it == openFiles.end()) {
        // Only a caller that passes a text gets the log line; the reply is sent either way.
        if (unknownLog)
            qInfo().noquote() << unknownLog << id;
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Unknown fileHandle ") + id);
        return nullptr;
    }
    return it->second.get();
}

void VantrelFileWorker::handleFilePosRequest(LinkMessage *message, LinkSocket *socket)
{
    LinkOpenFile *file = openFileFor(message, socket);
    if (!file)
        return;
    // An entry in the table may still not be open, and then it has no position to report.
    if (!file->isOpen()) {
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("File is closed"));
        return;
    }
    sendOkReply(socket, typeOf(message), {{kPos, qlonglong(file->pos())}});
}

void VantrelFileWorker::handleFileSeekRequest(LinkMessage *message, LinkSocket *socket)
{
    LinkOpenFile *file = openFileFor(message, socket);
    if (!file)
        return;
    const LinkMessage::DataHash data = message->getData();
    qint64 pos = 0;
    // The position is required here, and a value that is no number is answered BadData. In
    // FileRead and FileWrite the key is optional and an unusable value is ignored.
    if (!data.contains(kPos) || !toInt64(data.value(kPos), &pos)) {
        sendErrReply(socket, typeOf(message), LinkMessage::BadData, QStringLiteral("Bad pos value"));
        return;
    }
    if (!file->seek(pos)) {
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Seek failed"));
        return;
    }
    // The position is taken from the file after the seek instead of echoing the request, so a
    // rounded or saturated number shows up as what was really set.
    sendOkReply(socket, typeOf(message), {{kPos, qlonglong(file->pos())}});
}

void VantrelFileWorker::handleFileReadRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    // Only a log line; openFileFor finds the same key missing and sends the reply.
    if (!data.contains(kId))
        qDebug() << "no id";
    LinkOpenFile *file = openFileFor(message, socket);
    if (!file)
        return;
    if (!file->isReadable()) {
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("File is not readble"));
        return;
    }
    qint64 pos = 0;
    // The three conditions run in order: without a usable "pos" there is no seek and reading goes
    // on from the current position. Only a real number that the file cannot seek to ends the
    // request.
    if (data.contains(kPos) && toInt64(data.value(kPos), &pos) && !file->seek(pos)) {
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Can't seek before read."));
        return;
    }
    qint64 size = kDefaultReadSize;
    // The default is set again because a failed conversion may have left 0 in size. A usable
    // number is kept as it is and bounded below: -5 becomes 0 and reads nothing, a huge one
    // becomes mostRead().
    if (data.contains(kMaxReadSize) && !toInt64(data.value(kMaxReadSize), &size))
        size = kDefaultReadSize;
    // The peer's number never sizes a buffer beyond one chunk.
    const QByteArray payload = file->read(qBound<qint64>(0, size, mostRead()));
    // This is the position after the read: 50 bytes read from position 100 are answered with 150,
    // where the next read without "pos" starts.
    LinkMessage::DataHash reply{{kPos, qlonglong(file->pos())}};
    // The key is added only when the end is reached; there is no "atEnd" with the value false.
    if (file->atEnd())
        reply.insert(kAtEnd, true);
    sendOkReply(socket, typeOf(message), reply, payload);
}

void VantrelFileWorker::handleFileWriteRequest(LinkMessage *message, LinkSocket *socket)
{
    LinkOpenFile *file = openFileFor(message, socket, "Not found");
    if (!file)
        return;
    const LinkMessage::DataHash data = message->getData();
    const QString id = data.value(kId).toString();
    if (!file->isWritable()) {
        qInfo().noquote() << "Not writable" << id;
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("File is not writable"));
        return;
    }
    qint64 pos = 0;
    // As in FileRead, a missing or unusable "pos" means the current position. The seek comes
    // before the write, so when it fails nothing has been written.
    if (data.contains(kPos) && toInt64(data.value(kPos), &pos) && !file->seek(pos)) {
        qInfo().noquote() << "Can't seek before write" << id;
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, QStringLiteral("Can't seek before write."));
        return;
    }
    // A failed write is still answered OK: requesters look at "bytesWritten".
    const qint64 written = file->write(message->getPayLoad());
    // The -1 also goes out as "bytesWritten", which is how the requester can tell a failed write
    // from a short one.
    if (written == -1)
        qCritical().noquote() << "Error writing" << file->node()->fileName();
    sendOkReply(socket, typeOf(message), {{kPos, qlonglong(file->pos())}, {kBytesWritten, qlonglong(written)}});
}

void VantrelFileWorker::handleGetLinkRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kFilePath, kMissingFilePath, message, socket))
        return;
    const QString path = data.value(kFilePath).toString();
    // Without "linkData" an empty hash stands in, so getPublicLink has a hash to work on and the
    // reply carries the key in any case.
    const QVariant linkData = data.contains(kLinkData) ? data.value(kLinkData) : QVariant(QVariantHash());
    qInfo().noquote() << QStringLiteral("[GetPublicLink] Request for ") + path;
    const HeldNode node(resolve(path, QString(), true, socket, typeOf(message), "File not found:"));
    if (!node)
        return;
    node->updateUrl();
    const QString link = node->getPublicLink(linkData.toHash());
    // "linkData" goes back as it came in, not in the form converted for getPublicLink.
    sendOkReply(socket, typeOf(message), {{kLink, link}, {kLinkData, linkData}});
}

void VantrelFileWorker::handleRemoveLinkRequest(LinkMessage *message, LinkSocket *socket)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kFilePath, kMissingFilePath, message, socket))
        return;
    const QString path = data.value(kFilePath).toString();
    qInfo().noquote() << QStringLiteral("[RemovePublicLink] Request for ") + path;
    const HeldNode node(resolve(path, QString(), true, socket, typeOf(message), "File not found:"));
    if (!node)
        return;
    node->removePublicLink();
    sendOkReply(socket, typeOf(message));
}

void VantrelFileWorker::handleCopyRequest(LinkMessage *message, LinkSocket *socket)
{
    // Copying leaves the source where it is, so takesSource is false and an item under "shared"
    // may be a source too. The static is built on the first call and reused.
    static const Transfer kCopy{kDestPath, kFilePathNeeded, QStringLiteral("Param 'destPath' needed"),
                                QT_TR_NOOP("Unable to copy '%1' to '%2'"), true, false, &CloudResource::copyBeneath};
    handleTransfer(message, socket, kCopy);
}

void VantrelFileWorker::handleMoveRequest(LinkMessage *message, LinkSocket *socket)
{
    // Moving changes the source's folder as well, so takesSource is true and a share's own folder
    // cannot be moved.
    static const Transfer kMove{kDestPath, kFilePathNeeded, QStringLiteral("Param 'destPath' needed"),
                                QT_TR_NOOP("Unable to move '%1' to '%2'"), false, true, &CloudResource::moveBeneath};
    handleTransfer(message, socket, kMove);
}

void VantrelFileWorker::handleRenameRequest(LinkMessage *message, LinkSocket *socket)
{
    // "newName" holds a whole device path, not a bare name: it passes namesOf like "destPath"
    // does, so "/host/docs/b.txt" is accepted where "b.txt" is answered "Invalid node".
    static const Transfer kRename{kNewName, QStringLiteral("Param 'filePath' is missing"),
                                  QStringLiteral("Param 'newName' is missing"),
                                  QT_TR_NOOP("Unable to rename '%1' to '%2'"), true, true, &CloudResource::renameBeneath};
    handleTransfer(message, socket, kRename);
}

void VantrelFileWorker::handleTransfer(LinkMessage *message, LinkSocket *socket, const Transfer &transfer)
{
    const LinkMessage::DataHash data = message->getData();
    if (!requireKey(data, kFilePath, transfer.missingSource, message, socket))
        return;
    if (!requireKey(data, transfer.targetKey, transfer.missingTarget, message, socket))
        return;
    const QString source = data.value(kFilePath).toString();
    const QString target = data.value(transfer.targetKey).toString();
    QStringList sourceNames;
    QStringList targetNames;
    // Both paths are parsed before any node is looked up, and || stops at the first bad one, so
    // exactly one error is sent.
    if (!namesOf(source, socket, typeOf(message), &sourceNames) || !namesOf(target, socket, typeOf(message), &targetNames))
        return;
    const HeldNode node(nodeAt(sourceNames, source, QString(), transfer.viaOrigin, socket, typeOf(message), "Not found:"));
    if (!node)
        return;
    // The target stays beneath its own share, which may be another one.
    QString targetRoot;
    const QString localTarget = placeInShare(targetNames, &targetRoot);
    // An empty place for the source is a refusal only when the operation takes the item away, as
    // moving and renaming do.
    const bool sourceMay = !transfer.takesSource || !placeInShare(sourceNames).isEmpty();
    // The operation is the last operand and runs only when both places are allowed. Moving
    // ["docs", "a"] onto ["docs"] stops at the first test, because a share's own folder has no
    // place here.
    if (localTarget.isEmpty() || !sourceMay || !((*node).*transfer.operation)(localTarget, targetRoot)) {
        sendErrReply(socket, typeOf(message), LinkMessage::CantHandle, tr(transfer.failure).arg(source, target));
        return;
    }
    node->SetParentOutdated();
    sendOkReply(socket, typeOf(message));
}
