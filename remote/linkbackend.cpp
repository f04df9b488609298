/*
 * Carries out file operations on a remote node by sending link requests and turning the replies
 * into QIODevice results. Operations hand their fields to request(), which adds this backend's id,
 * uses the current thread's socket and reports a broken exchange as LinkError, so callers check
 * one result code. open() stores the handle that seeks, reads, writes and close() send back, while
 * operations such as remove() name the path instead. refresh() loads a node from a FileInfo reply
 * and may keep bytes for bytesToCache().
 */
#include "linkbackend.h"

#include "cloudresource.h"
#include "linksocket.h"
#include "linkthread.h"
#include "resourcedata.h"

#include <QDebug>
#include <QThread>
#include <QUuid>

#include <mutex>

namespace {

const QString kId = QStringLiteral("ID");
const QString kFilePath = QStringLiteral("filePath");
const QString kFullPath = QStringLiteral("fullpath");
const QString kDestPath = QStringLiteral("destPath");
const QString kNewName = QStringLiteral("newName");
const QString kQuery = QStringLiteral("query");
const QString kChildren = QStringLiteral("children");
const QString kPos = QStringLiteral("pos");
const QString kMaxReadSize = QStringLiteral("maxReadSize");
const QString kHandle = QStringLiteral("fh");
const QString kAtEnd = QStringLiteral("atEnd");
const QString kBytesWritten = QStringLiteral("bytesWritten");
const QString kLinkData = QStringLiteral("linkData");
const QString kLink = QStringLiteral("link");
const QString kGetIcon = QStringLiteral("getIcon");
const QString kFolderOpen = QStringLiteral("folder-open");
const QString kBlankIcon = QStringLiteral("application-blank");

// Pairs a mode bit with the field that announces it in a FileOpen request. ReadWrite is ReadOnly
// and WriteOnly together, so it sends both "read" and "write".
struct ModeKey
{
    QIODevice::OpenModeFlag flag;
    const char *key;
};
const ModeKey kModeKeys[] = {{QIODevice::ReadOnly, "read"},
                             {QIODevice::WriteOnly, "write"},
                             {QIODevice::Append, "append"},
                             {QIODevice::Truncate, "truncate"}};

std::mutex iconLock;
LinkBackend::IconSource installedIcons;

LinkBackend::Icon iconFor(const QString &mimeType, bool isFolder, bool open, int size)
{
    // The function is copied under the lock and called after its release, so a slow icon source
    // holds up no other thread here and may itself call install() without deadlock.
    LinkBackend::IconSource icons;
    {
        std::lock_guard<std::mutex> locker(iconLock);
        icons = installedIcons;
    }
    return icons ? icons(mimeType, isFolder, open, size) : LinkBackend::Icon();
}

// Leaves *out untouched when the value does not convert, so the caller's own default, such as -1
// for the handle in open(), then stands.
bool toInt64(const QVariant &value, qint64 *out)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (ok)
        *out = number;
    return ok;
}

// One request never asks for more than a chunk: the other device sends no
// more, and a reply stays within what a socket accepts.
qint64 chunkSize()
{
    // A limit of 0 or less is raised to 1: with empty slices writeData() would never advance its
    // loop.
    return qMax<qint64>(1, CloudResource::m_maxFileSize);
}

} // namespace

void LinkBackend::install(IconSource icons)
{
    {
        std::lock_guard<std::mutex> locker(iconLock);
        installedIcons = std::move(icons);
    }
    RemoteBackend::installFactory([](const QString &storageID, const QString &remotePath, const QString &query) {
        return new LinkBackend(storageID, remotePath, query, 0);
    });
}

// Members are initialized in the order the class declares them, so m_queryItems is parsed before
// query is moved into m_query. Declaring m_query first would make parseQuery() read a moved-from
// string.
LinkBackend::LinkBackend(QString storageID, QString fullpath, QString query, qint64 size, QObject *parent)
    : RemoteBackend(parent)
    , m_remotePath(std::move(fullpath))
    , m_queryItems(parseQuery(query))
    , m_query(std::move(query))
    , m_requestId(QUuid::createUuid().toString())
    , m_storageID(std::move(storageID))
    , m_size(size)
{
}

LinkBackend::~LinkBackend()
{
    if (isOpen() || m_handle > 0)
        close();
}

// A part keeps its value only when splitting at '=' leaves exactly two nonempty pieces: "a=1"
// gives "1", while "b", "b=" and "b=1=2" all give b the value "true". A repeated key keeps its
// last value, and nothing is percent-decoded.
QHash<QString, QString> LinkBackend::parseQuery(const QString &query)
{
    QHash<QString, QString> items;
    const QStringList parts = query.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList pieces = part.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (pieces.isEmpty())
            continue;
        items.insert(pieces.first(), pieces.size() == 2 ? pieces.at(1) : QStringLiteral("true"));
    }
    return items;
}

QHash<QString, QString> LinkBackend::queryItems() const
{
    return m_queryItems;
}

// The thread making the call decides, not the one that built the backend; outside a LinkThread the
// cast yields null.
LinkSocket *LinkBackend::linkSocket()
{
    const auto *thread = qobject_cast<LinkThread *>(QThread::currentThread());
    return thread ? thread->socket() : nullptr;
}

LinkMessage LinkBackend::SendMessage(LinkSocket *socket, const LinkMessage &message)
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        return socket->sendMessage(message, kRequestTimeoutMs);
    LinkMessage reply;
    reply.setResultCode(LinkMessage::LinkError);
    reply.setErrorMsg(QStringLiteral("Socket is disconnected or died."));
    return reply;
}

LinkMessage LinkBackend::request(LinkMessage::LinkMessageType type, LinkMessage::DataHash data,
                                 const QByteArray &payload) const
{
    data.insert(kId, m_requestId);
    LinkMessage message;
    message.setMessageType(type);
    message.setData(data);
    message.setPayLoad(payload);
    LinkSocket *socket = linkSocket();
    LinkMessage reply = SendMessage(socket, message);
    // A LinkError skips the type check, because the reply SendMessage() builds itself never has a
    // message type set.
    if (reply.getResultCode() != LinkMessage::LinkError && reply.getMessageType() != type) {
        // Replies come in request order: one of another type means the two
        // sides are out of step, and nothing later can be trusted either.
        if (socket)
            socket->abort();
        reply.Clear();
        reply.setResultCode(LinkMessage::LinkError);
    }
    return reply;
}

bool LinkBackend::isSequential() const
{
    return false;
}

bool LinkBackend::isLinked() const
{
    LinkSocket *socket = linkSocket();
    return socket && socket->isValid() && socket->state() == QAbstractSocket::ConnectedState;
}

bool LinkBackend::open(QIODevice::OpenMode mode)
{
    LinkMessage::DataHash data{{kFilePath, m_remotePath}, {kQuery, m_query}};
    for (const ModeKey &modeKey : kModeKeys) {
        if (mode & modeKey.flag)
            data.insert(QString::fromLatin1(modeKey.key), true);
    }
    const LinkMessage reply = request(LinkMessage::FileOpen, data);
    // Starts at -1 so that a missing or unreadable handle looks the same as a reported -1. The
    // FileClose sent below for such an answer then carries -1, and the request id has to identify
    // the file.
    qint64 handle = -1;
    if (reply.getResultCode() != LinkMessage::OK || !toInt64(reply.getData().value(kHandle, QVariant()), &handle)
        || handle == -1) {
        qDebug().noquote() << "Cannot open:" << LinkMessage::resultName(reply.getResultCode()) << "Error:"
                           << reply.getErrorMsg();
        // An answer without a handle may still have left a file open there.
        if (reply.getResultCode() == LinkMessage::OK)
            request(LinkMessage::FileClose, {{kHandle, qlonglong(handle)}});
        m_handle = -1;
        return false;
    }
    // Unbuffered: every read goes to the other device at the position asked,
    // never ahead of it.
    if (!QIODevice::open(mode | QIODevice::Unbuffered))
        qDebug() << "Can not open in mode:" << mode;
    m_handle = handle;
    m_atEnd = false;
    return true;
}

void LinkBackend::close()
{
    // The handle is saved and m_handle zeroed before the request, so whatever the answer, the
    // destructor finds nothing left to close and sends no second FileClose.
    const qint64 handle = m_handle;
    QIODevice::close();
    m_handle = 0;
    const LinkMessage reply = request(LinkMessage::FileClose, {{kHandle, qlonglong(handle)}});
    if (reply.getResultCode() == LinkMessage::LinkError)
        qCritical().noquote() << "Close error for" << m_requestId;
}

qint64 LinkBackend::size() const
{
    return m_size;
}

// Asks the other device to move and takes over the position it reports, which may differ from pos.
// A reported position is followed even when the result is a refusal, though the return value is
// then false.
bool LinkBackend::seek(qint64 pos)
{
    const LinkMessage reply = request(LinkMessage::FileSeek, {{kPos, qlonglong(pos)}, {kHandle, qlonglong(m_handle)}});
    if (reply.getResultCode() == LinkMessage::LinkError)
        return false;
    const LinkMessage::DataHash data = reply.getData();
    // A seek reply says "atEnd" only at the end: an end reached before is no longer.
    if (reply.getResultCode() == LinkMessage::OK)
        m_atEnd = data.value(kAtEnd, false).toBool();
    qint64 at = 0;
    // The qualified call updates only the local position; a plain seek() would come back here and
    // send another request.
    if (isOpen() && data.contains(kPos) && toInt64(data.value(kPos), &at) && at >= 0)
        QIODevice::seek(at);
    return reply.getResultCode() == LinkMessage::OK;
}

bool LinkBackend::atEnd() const
{
    return m_atEnd;
}

// Walks the range in chunks: with a chunk of 100, pos 50 and len 250 become requests for 100 bytes
// at 50, 100 at 150 and 50 at 250. After a short reply the next request continues behind the bytes
// that came. An empty one stops the loop, since the same request would otherwise repeat. Bytes
// gathered before a failure are still returned, and a negative pos sends nothing without counting
// as failed.
QByteArray LinkBackend::fetch(qint64 pos, qint64 len, bool *failed)
{
    *failed = false;
    QByteArray bytes;
    while (len > 0 && pos >= 0) {
        const qint64 want = qMin(len, chunkSize());
        const LinkMessage reply = request(LinkMessage::FileRead, {{kPos, qlonglong(pos)},
                                                                  {kMaxReadSize, qlonglong(want)},
                                                                  {kHandle, qlonglong(m_handle)}});
        if (reply.getResultCode() != LinkMessage::OK) {
            if (reply.getResultCode() == LinkMessage::LinkError)
                qCritical("readData error");
            *failed = true;
            break;
        }
        const LinkMessage::DataHash data = reply.getData();
        if (data.contains(kAtEnd))
            m_atEnd = data.value(kAtEnd).toBool();
        // Never more than asked, whatever the other side sent.
        const QByteArray got = reply.getPayLoad().left(int(want));
        bytes.append(got);
        pos += got.size();
        len -= got.size();
        if (got.isEmpty() || m_atEnd)
            break;
    }
    return bytes;
}

// A failure shows only as fewer bytes. The local position ends just behind those that arrived.
QByteArray LinkBackend::readFromPosition(qint64 pos, qint64 len)
{
    bool failed = false;
    const QByteArray bytes = fetch(pos, len, &failed);
    if (isOpen())
        QIODevice::seek(pos + bytes.size());
    return bytes;
}

// Bytes that arrived before a failure are returned as a short read; -1 is kept for a failure that
// brought nothing.
qint64 LinkBackend::readData(char *data, qint64 maxSize)
{
    bool failed = false;
    const QByteArray bytes = fetch(pos(), maxSize, &failed);
    if (failed && bytes.isEmpty())
        return -1;
    memcpy(data, bytes.constData(), size_t(bytes.size()));
    return bytes.size();
}

// Sends slices, each placed at pos() plus what is already written. With a chunk of 4, ten bytes go
// as 4, 4 and 2; if the second reply reports 3, the result is 7 and no third slice follows. A
// failed request after some progress returns the count so far, and -1 only when nothing was
// written.
qint64 LinkBackend::writeData(const char *data, qint64 len)
{
    qint64 written = 0;
    while (written < len) {
        const qint64 slice = qMin(len - written, chunkSize());
        const LinkMessage reply = request(LinkMessage::FileWrite,
                                          {{kPos, qlonglong(pos() + written)}, {kHandle, qlonglong(m_handle)}},
                                          QByteArray(data + written, int(slice)));
        if (reply.getResultCode() != LinkMessage::OK) {
            if (reply.getResultCode() == LinkMessage::LinkError)
                qCritical("writeData error");
            return written > 0 ? written : -1;
        }
        qint64 done = 0;
        if (!toInt64(reply.getData().value(kBytesWritten), &done))
            return written;
        if (done < 0)
            return written > 0 ? written : -1;
        // The other side cannot have written more than it was sent.
        written += qMin(done, slice);
        if (done < slice)
            break;
    }
    return written;
}

// State changes only after an OK reply and with a node given; a null node makes this a mere check
// that the info can be fetched.
bool LinkBackend::refresh(CloudResource *node, bool children)
{
    if (!isLinked())
        return false;
    LinkMessage::DataHash data{{kFullPath, m_remotePath}, {kQuery, m_query}};
    if (children)
        data.insert(kChildren, true);
    const LinkMessage reply = request(LinkMessage::FileInfo, data);
    if (reply.getResultCode() != LinkMessage::OK)
        return false;
    if (!node)
        return true;
    ResourceData record = reply.getData();
    qint64 size = 0;
    if (toInt64(record.value(QLatin1String(ResourceKey::Size)), &size))
        m_size = qMax<qint64>(0, size);
    if (record.contains(QLatin1String(ResourceKey::StorageID)))
        m_storageID = record.value(QLatin1String(ResourceKey::StorageID)).toString();
    m_contentType = record.value(QLatin1String(ResourceKey::ContentType)).toString();
    const bool isFolder = record.value(QLatin1String(ResourceKey::IsDir)).toBool();
    const QString bytesKey = QLatin1String(ResourceKey::BytesToCache);
    // take() removes the bytes from the record, so the node is loaded without them. Whether the
    // key was there at all must be asked of the reply, which still holds it.
    const QByteArray delivered = record.take(bytesKey).toByteArray();
    const bool hasDelivered = reply.getData().contains(bytesKey);
    bool iconAsked = false;
    // The value of getIcon is the size: "getIcon=32" asks for 32, while a bare "getIcon" parses to
    // "true", which is no number, and asks for no icon.
    const int iconSize = m_queryItems.value(kGetIcon).toInt(&iconAsked);
    // Delivered bytes win over an icon. With children even an empty delivery counts and empties
    // m_bytesToCache; without, it is passed over and an icon may be used.
    if (!delivered.isEmpty() || (children && hasDelivered)) {
        m_bytesToCache = delivered;
        if (!delivered.isEmpty()) {
            record.insert(QLatin1String(ResourceKey::IsDir), false);
            record.insert(QLatin1String(ResourceKey::IsFile), true);
        }
    } else if (iconAsked) {
        Icon icon = iconFor(m_contentType, isFolder, m_queryItems.contains(kFolderOpen), iconSize);
        if (icon.bytes.isEmpty() && children) {
            icon = iconFor(kBlankIcon, false, false, iconSize);
            if (icon.bytes.isEmpty())
                qWarning("Unable to find valid icon");
        }
        // The record is changed before LoadData() so that the node is loaded as a file of the
        // icon's type, even for a folder.
        if (!icon.bytes.isEmpty()) {
            record.insert(QLatin1String(ResourceKey::IsDir), false);
            record.insert(QLatin1String(ResourceKey::IsFile), true);
            record.insert(QLatin1String(ResourceKey::ContentType), icon.contentType);
            m_contentType = icon.contentType;
            m_bytesToCache = icon.bytes;
        }
    }
    node->LoadData(record);
    // Asks the node rather than the record, so this has to follow LoadData().
    if (children && node->isDir())
        node->LoadEntryData(reply.getEntryData());
    return true;
}

bool LinkBackend::RefreshInfo(CloudResource *node)
{
    return refresh(node, false);
}

bool LinkBackend::RefreshAllInfo(CloudResource *node)
{
    return refresh(node, true);
}

QString LinkBackend::storageID()
{
    return m_storageID;
}

int LinkBackend::fileHandle()
{
    return int(m_handle);
}

qint64 LinkBackend::remoteHandle() const
{
    return m_handle;
}

QByteArray LinkBackend::bytesToCache() const
{
    return m_bytesToCache;
}

bool LinkBackend::mkcol()
{
    return request(LinkMessage::MkDir, {{kFilePath, m_remotePath}}).getResultCode() == LinkMessage::OK;
}

bool LinkBackend::remove()
{
    const LinkMessage reply = request(LinkMessage::Remove, {{kFilePath, m_remotePath}});
    if (reply.getResultCode() == LinkMessage::LinkError)
        qCritical().noquote() << "Remove error:" << reply.getErrorMsg();
    return reply.getResultCode() == LinkMessage::OK;
}

// Rename, move and copy differ only in message type, target field and log text. A link failure is
// logged as critical, a refusal as debug, and both return false. Success leaves m_remotePath as it
// was.
bool LinkBackend::transfer(LinkMessage::LinkMessageType type, const QString &key, const QString &target,
                           const char *error)
{
    const LinkMessage reply = request(type, {{kFilePath, m_remotePath}, {key, target}});
    if (reply.getResultCode() == LinkMessage::LinkError)
        qCritical().noquote() << error << reply.getErrorMsg();
    else if (reply.getResultCode() != LinkMessage::OK)
        qDebug().noquote() << error << LinkMessage::resultName(reply.getResultCode()) << reply.getErrorMsg();
    return reply.getResultCode() == LinkMessage::OK;
}

bool LinkBackend::rename(const QString &newName)
{
    return transfer(LinkMessage::Rename, kNewName, newName, "Rename error:");
}

bool LinkBackend::move(const QString &destPath)
{
    return transfer(LinkMessage::Move, kDestPath, destPath, "Move error:");
}

bool LinkBackend::copy(const QString &destPath)
{
    return transfer(LinkMessage::Copy, kDestPath, destPath, "Copy error:");
}

// An empty string means failure, and also comes back when an OK reply has no link field.
QString LinkBackend::getPublicLink(const QVariantHash &linkData)
{
    const LinkMessage reply = request(LinkMessage::GetPublicLink, {{kFilePath, m_remotePath}, {kLinkData, linkData}});
    if (reply.getResultCode() == LinkMessage::OK)
        return reply.getData().value(kLink).toString();
    qDebug().noquote() << LinkMessage::resultName(reply.getResultCode()) << reply.getErrorMsg();
    return QString();
}

// The reply is dropped, so callers get no word of the outcome.
void LinkBackend::removePublicLink()
{
    request(LinkMessage::RemovePublicLink, {{kFilePath, m_remotePath}});
}
