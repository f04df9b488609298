/*
 * Supplies the default behaviour of a resource node: transfers built only on the virtual calls of
 * the node kinds, and a few text helpers. A rename runs through a move and a move through a copy,
 * which walks folders recursively and passes file content on in chunks. A failed entry does not
 * stop its siblings; failures gather in one errors table, and a move removes its source only while
 * that table is empty. Optional operations answer false or an empty value unless a kind overrides
 * them.
 */
#include "cloudresource.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cerrno>

qint64 CloudResource::m_maxFileSize = 2097152;
QAtomicInt CloudResource::m_Handle(100);
const QString CloudResource::kCopyError = QStringLiteral("HTTP/1.1 403 Forbidden");
const QString CloudResource::kNoSpaceError = QStringLiteral("The disk of this share is full.");

namespace {

constexpr quint16 kBoundaryLetters = 16;
const QString kBoundaryPrefix = QStringLiteral("vantrel:");

// Accepts a null table, so callers need not test for one. A second failure under the same name
// replaces the first entry.
void recordError(QHash<QString, QString> *errors, const QString &name)
{
    if (errors)
        errors->insert(name, CloudResource::kCopyError);
}

} // namespace

// A used-up quota counts as a full disk, so EDQUOT and ENOSPC give the same text.
QString CloudResource::copyErrorFor(int error)
{
    return error == ENOSPC || error == EDQUOT ? kNoSpaceError : kCopyError;
}

CloudResource::CloudResource()
    : m_letters(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
{
}

CloudResource::~CloudResource() = default;

// Null and tree nodes are ignored, so the result of getChildClone can be passed unchecked. After
// the call a pointer to a clone is dead.
void CloudResource::releaseClone(CloudResource *node)
{
    if (node && node->isCopy()) {
        node->removeAllChildren();
        delete node;
    }
}

bool CloudResource::remove()
{
    return false;
}

QString CloudResource::getPublicLink()
{
    return QString();
}

QString CloudResource::getPublicLink(QVariantHash)
{
    return QString();
}

void CloudResource::removePublicLink()
{
}

QString CloudResource::toString()
{
    return QStringList{QStringLiteral("ID: ") + GetID(),
                       QStringLiteral("Name: ") + fileName(),
                       QStringLiteral("Exists: %1").arg(int(exists())),
                       QStringLiteral("isDir: %1").arg(int(isDir())),
                       QStringLiteral("isFile: %1").arg(int(isFile()))}
        .join(QStringLiteral(", "));
}

QVariantHash CloudResource::getCustomAttributes() const
{
    return QVariantHash();
}

QVariantHash CloudResource::getLinkData() const
{
    return QVariantHash();
}

// Whatever is not a folder counts as File, even a node for which isFile is false too.
int CloudResource::getResourceType() const
{
    return isDir() ? Dir : File;
}

QString CloudResource::getResourceTypeString() const
{
    return isDir() ? QStringLiteral("dir") : QStringLiteral("file");
}

// True when dest is this node or lies below it on the same storage. From /a/, a dest of /a/b/
// matches and /ab/ does not. An empty path on either side proves nothing and gives false.
bool CloudResource::isSelfOrAncestorOf(const CloudResource *dest) const
{
    if (storageID() != dest->storageID())
        return false;
    const QString source = path();
    const QString target = dest->path();
    if (source.isEmpty() || target.isEmpty())
        return false;
    if (source == target)
        return true;
    // Folder paths end with "/", so a prefix is a real ancestor.
    return source.endsWith(QLatin1Char('/')) && target.startsWith(source);
}

void CloudResource::copyTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    if (!dest)
        return;
    // A folder copied into itself would recurse into its own copy without
    // end; a file copied onto itself would be truncated by the open.
    if (isSelfOrAncestorOf(dest)) {
        recordError(errors, dest->fileName());
        return;
    }
    if (!isDir()) {
        copyFileTo(dest, errors);
        return;
    }
    // The target folder has to be made before its children can be written into it. When that
    // fails, the whole subtree is skipped under a single error.
    if (!dest->mkcol()) {
        recordError(errors, dest->fileName());
        return;
    }
    // The names are taken once, before the first child is copied, so entries added during the loop
    // are not visited.
    const QStringList names = entryList();
    for (const QString &name : names) {
        CloudResource *sourceChild = getChildClone(QStringList{name}, QString(), false);
        CloudResource *destChild = dest->getChildClone(QStringList{name}, QString(), false);
        if (sourceChild && destChild)
            sourceChild->copyTo(destChild, errors);
        else
            recordError(errors, name);
        // Clones belong to whoever asked for them: a large tree copy must
        // not keep one per entry until the request ends.
        releaseClone(sourceChild);
        releaseClone(destChild);
    }
}

void CloudResource::copyFileTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    if (openResource(QIODevice::ReadOnly) == -1) {
        recordError(errors, fileName());
        return;
    }
    // The source is already open here, so this early return has to close it; past this point both
    // ends are closed after the loop.
    if (dest->openResource(QIODevice::WriteOnly) == -1) {
        close();
        recordError(errors, dest->fileName());
        return;
    }
    // With the default m_maxFileSize, a 5 MiB file passes as chunks of 2, 2 and 1 MiB if each read
    // is filled. An empty chunk before the end counts as a failed read; without that test the loop
    // could spin forever.
    while (!atEnd()) {
        const QByteArray chunk = read(m_maxFileSize);
        // A short write would leave a truncated copy that a move then
        // mistakes for a complete one.
        if (chunk.isEmpty() || dest->write(chunk) != chunk.size()) {
            recordError(errors, dest->fileName());
            break;
        }
    }
    dest->close();
    close();
}

// The table must come in empty: an entry left from an earlier call keeps the source in place. So
// does a null table, because a failed copy would then go unseen.
void CloudResource::moveTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    copyTo(dest, errors);
    if (errors && errors->isEmpty())
        remove();
}

void CloudResource::renameTo(CloudResource *dest, QHash<QString, QString> *errors)
{
    // An existing target is refused before anything is copied, since copyTo itself does not check
    // for one. A null dest is recorded under an empty name.
    if (!dest || dest->exists()) {
        recordError(errors, dest ? dest->fileName() : QString());
        return;
    }
    moveTo(dest, errors);
}

bool CloudResource::transferUnconfirmed() const
{
    return false;
}

bool CloudResource::copy(const QString &)
{
    return false;
}

bool CloudResource::move(const QString &)
{
    return false;
}

bool CloudResource::rename(const QString &)
{
    return false;
}

bool CloudResource::copyBeneath(const QString &, const QString &)
{
    return false;
}

bool CloudResource::moveBeneath(const QString &, const QString &)
{
    return false;
}

bool CloudResource::renameBeneath(const QString &, const QString &)
{
    return false;
}

// Starts from a folder with all rights and blanks positions. A readable file that is neither
// writable nor executable goes from drwxr-xr-x to -rw-r--r-- and ends as -r--r--r--. A file loses
// its x marks whatever isExecutable says.
QString CloudResource::getPermissions() const
{
    QString permissions = QStringLiteral("drwxr-xr-x");
    const bool file = isFile();
    const bool readable = isReadable();
    const bool writable = isWritable();
    const bool executable = isExecutable();
    auto clear = [&permissions](std::initializer_list<int> positions) {
        for (int i : positions)
            permissions[i] = QLatin1Char('-');
    };
    if (file)
        clear({0, 3, 6, 9});
    if (!readable)
        clear({1, 4, 7});
    if (!writable)
        clear({2, 5, 8});
    if (!executable)
        clear({3, 6, 9});
    return permissions;
}

// Made on the first request and then kept, so repeated calls on one node agree on the same text.
QString CloudResource::getBoundary()
{
    if (m_boundary.isEmpty())
        generateBoundary(kBoundaryLetters);
    return m_boundary;
}

// Replaces any earlier boundary. A count of 16 gives 24 characters: the prefix of 8 and 16 random
// letters.
void CloudResource::generateBoundary(quint16 count)
{
    m_boundary = kBoundaryPrefix;
    for (quint16 i = 0; i < count; ++i)
        m_boundary.append(m_letters.at(int(QRandomGenerator::system()->generate() % uint(m_letters.size()))));
}

void CloudResource::setSessionId(QString id)
{
    m_sessionId = id;
}

int CloudResource::contentDescriptor() const
{
    return -1;
}

bool CloudResource::fillsPages() const
{
    return false;
}

QString CloudResource::sessionId()
{
    return m_sessionId;
}

// The tag is an MD5 in hex: 32 characters bare, 34 with the quotes.
QString CloudResource::generateETag(bool quoted, QString a, QString b, qint64 size) const
{
    QString text = a + b;
    text.append(QChar(ushort(size & 0xFF)));
    QString tag = QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
    if (!quoted)
        return tag;
    if (!tag.startsWith(QLatin1Char('"')))
        tag.prepend(QLatin1Char('"'));
    if (!tag.endsWith(QLatin1Char('"')))
        tag.append(QLatin1Char('"'));
    return tag;
}
