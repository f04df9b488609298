/*
 * Keeps the top level of the tree in two maps, shares and remotes, and answers a lookup by
 * matching the first name of the path against them before it falls back to the theme and document
 * roots. One recursive mutex guards the maps, the shared root and the stored times, so a method
 * that holds it may call another that takes it again. updateSharedRoot enters the shared root's
 * names in remotes, and disposeSharedRoot has to take them out before that root is deleted. Times
 * are gathered from the maps on a refresh, disk figures at each call.
 */
#include "rootresource.h"

#include "httpdate.h"
#include "pathguard.h"
#include "remoteresource.h"

#include <QFileInfo>
#include <QUuid>

namespace {

using TreeLocker = std::lock_guard<std::recursive_mutex>;

constexpr qint64 kRootETagSize = 4096;
constexpr int kDefaultBlockSize = 512;

} // namespace

RootResource::RootResource(QString docRoot, QString themeRoot)
    : id(QUuid::createUuid().toString())
    , documentRoot(docRoot, QStringLiteral("/"), QString(), true, nullptr)
    , themeRoot(themeRoot, QStringLiteral("/"), QString(), true, nullptr)
{
    // The web application's own pages are filled for the reading session;
    // shares are served as they are.
    documentRoot.setFillsPages(true);
    // The parameter hides the member of the same name, so this-> is needed to reach the resource
    // and not the string.
    this->themeRoot.setFillsPages(true);
    doRefreshAllInfo(false);
}

RootResource::~RootResource()
{
    // The shared root goes first: its nodes also stand in remotes, and removeAllChildren would
    // otherwise delete through the map what is still reached through sharedRoot. The mutex is
    // recursive, so the second lock inside removeAllChildren does not block.
    TreeLocker locker(m_mutex);
    disposeSharedRoot();
    RootResource::removeAllChildren();
}

void RootResource::addLocalResource(QString name, QString localPath)
{
    TreeLocker locker(m_mutex);
    // A name already taken keeps its first folder. The check comes before the allocation, so a
    // repeated add creates nothing.
    if (shares.contains(name))
        return;
    shares.insert(name, new LocalResource(localPath, name, QString(), false, nullptr));
}

void RootResource::removeShare(QString name)
{
    TreeLocker locker(m_mutex);
    removeLocalResource(name);
}

void RootResource::removeLocalResource(QString name)
{
    // take() empties the slot and gives null for an unknown name, so new lookups miss the share
    // before its node is released.
    LocalResource *share = shares.take(name);
    if (!share)
        return;
    // Clones that running requests hold keep the node alive until they go.
    LocalResource::release(share);
}

void RootResource::removeRemoteResource(QString name)
{
    delete remotes.take(name);
}

void RootResource::addCustomThemeItem(QString name, QString path)
{
    themeRoot.addSymbolicLink(name, path);
}

QString RootResource::getLocalPath(QStringList treePath, QString *shareFolder)
{
    TreeLocker locker(m_mutex);
    if (treePath.isEmpty())
        return QString();
    // The first name picks the share and is cut from this local copy of the list, leaving names
    // relative to the share's folder. With docs at /srv/docs, the names docs, a, b.txt give
    // /srv/docs/a/b.txt.
    LocalResource *share = shares.value(treePath.takeFirst());
    // No "..", no empty or odd name: the answer never leaves the share.
    if (!share || !PathGuard::isSafePath(treePath))
        return QString();
    const QString folder = share->getLocalPath();
    const QString localPath = folder + QLatin1Char('/') + treePath.join(QLatin1Char('/'));
    // Nor through a symbolic link inside the share.
    if (!PathGuard::resolvesInside(localPath, folder))
        return QString();
    // Written on success only: after an empty answer the caller's string is as it was.
    if (shareFolder)
        *shareFolder = folder;
    return localPath;
}

QString RootResource::sharedRootName() const
{
    TreeLocker locker(m_mutex);
    return sharedRootPath.isEmpty() ? QString() : QFileInfo(sharedRootPath).fileName();
}

void RootResource::disposeSharedRoot()
{
    if (!sharedRoot)
        return;
    // A folder entered its children in remotes and a single file entered itself, so the names
    // leave the same way. This has to come before the delete: the names are read from the nodes,
    // and the map would be left with dangling pointers.
    if (sharedRoot->isDir()) {
        const auto children = sharedRoot->getChildResources();
        for (auto it = children.constBegin(); it != children.constEnd(); ++it)
            remotes.remove(it.value()->fileName());
    } else {
        remotes.remove(sharedRoot->fileName());
    }
    delete sharedRoot;
    sharedRoot = nullptr;
}

void RootResource::updateSharedRoot()
{
    TreeLocker locker(m_mutex);
    disposeSharedRoot();
    sharedRoot = new RemoteResource(sharedStorageId, sharedRootPath, QString(), true, nullptr);
    // Set before the refresh, so that the refresh already runs with the session's id.
    sharedRoot->setSessionId(sessionId());
    sharedRoot->refresh();
    // A folder is flattened into the top level: a folder X holding a and b adds the names a and b
    // but not X, which getChild still finds through sharedRoot. insert() replaces an earlier
    // remote of the same name.
    if (sharedRoot->isDir()) {
        const auto children = sharedRoot->getChildResources();
        for (auto it = children.constBegin(); it != children.constEnd(); ++it)
            remotes.insert(it.value()->fileName(), it.value());
    } else {
        remotes.insert(sharedRoot->fileName(), sharedRoot);
    }
}

void RootResource::doRefreshAllInfo(bool)
{
    TreeLocker locker(m_mutex);
    documentRoot.refresh();
    const QDateTime now = QDateTime::currentDateTime();
    // With no shares or remotes these starting values are what the root reports. The document root
    // is refreshed above, but its own times are not taken into account.
    lastModifiedTime = now;
    lastReadTime = QDateTime::fromMSecsSinceEpoch(0);
    createdTime = now;
    // Keeps the latest modified and read times and the earliest created time. secsTo() counts
    // whole seconds, so a node created half a second before createdTime gives 0 and changes
    // nothing, while one created two seconds before gives -2 and is taken. An invalid date gives 0
    // as well.
    auto take = [this](const CloudResource *node) {
        if (lastModifiedTime.secsTo(node->lastModified()) >= 1)
            lastModifiedTime = node->lastModified();
        if (lastReadTime.secsTo(node->lastRead()) >= 1)
            lastReadTime = node->lastRead();
        if (createdTime.secsTo(node->created()) < 0)
            createdTime = node->created();
    };
    for (const LocalResource *share : qAsConst(shares))
        take(share);
    for (const RemoteResource *remote : qAsConst(remotes))
        take(remote);
}

QString RootResource::ETag() const
{
    // Path and size are constants here, so only the modified time, written as text to the second,
    // can change the tag.
    return generateETag(true, QStringLiteral("/"), lastModified().toString(Qt::TextDate), kRootETagSize);
}

QString RootResource::lastModifiedString() const
{
    return HttpDate::toText(lastModified());
}

QString RootResource::getContentType() const { return QStringLiteral("httpd/unix-directory"); }
// The root has no byte stream: reads give an empty array, writes accept nothing, seeking fails and
// the position is -1.
bool RootResource::isOpen() const { return false; }
qint64 RootResource::size() const { return 0; }
bool RootResource::seek(qint64) { return false; }
qint64 RootResource::pos() const { return -1; }
qint64 RootResource::openResource(QIODevice::OpenMode) { return 1; }
void RootResource::close() {}
QByteArray RootResource::read(qint64) { return QByteArray(); }
QByteArray RootResource::read(qint64, qint64) { return QByteArray(); }
qint64 RootResource::write(const QByteArray &) { return 0; }
bool RootResource::atEnd() const { return false; }
bool RootResource::exists() const { return true; }
bool RootResource::isReadable() const { return true; }
bool RootResource::isWritable() const { return false; }
bool RootResource::isExecutable() const { return true; }
bool RootResource::mkcol() { return false; }
bool RootResource::parentExists() const { return false; }
bool RootResource::isDir() const { return true; }
bool RootResource::isFile() const { return false; }

QStringList RootResource::entryList()
{
    TreeLocker locker(m_mutex);
    QStringList names;
    for (const RemoteResource *remote : qAsConst(remotes))
        names.append(remote->fileName());
    // A share hidden by a remote of the same name is listed once, which matches getChild, where
    // the remote wins. Remotes a and b with shares b and c give a, b, c in some order. The theme
    // and the document root's own content are not listed.
    for (auto it = shares.constBegin(); it != shares.constEnd(); ++it) {
        if (!names.contains(it.key()))
            names.append(it.key());
    }
    return names;
}

void RootResource::refresh()
{
    doRefreshAllInfo(false);
}

CloudResource *RootResource::getChild(QStringList path, bool create)
{
    TreeLocker locker(m_mutex);
    if (path.isEmpty())
        return this;
    const QString name = path.first();
    // The order of these tests decides who wins a shared name: remote, share, shared root, theme,
    // then document root. The matched name is dropped from the path passed on, so docs/a reaches
    // the share docs as just a.
    if (RemoteResource *remote = remotes.value(name))
        return remote->getChild(path.mid(1), create);
    if (LocalResource *share = shares.value(name))
        return share->getChild(path.mid(1), create);
    // From here on create is replaced by false: a lookup may create items only in remotes and
    // shares.
    if (sharedRoot && sharedRoot->fileName() == name)
        return sharedRoot->getChild(path.mid(1), false);
    if (name == QLatin1String("customtheme"))
        return themeRoot.getChild(path.mid(1), false);
    // No name matched, so the first one is part of the path inside the document root and the whole
    // list is passed on.
    return documentRoot.getChild(path, false);
}

CloudResource *RootResource::getChildClone(QStringList path, QString query, bool viaOrigin)
{
    LocalResource *top = nullptr;
    bool pinned = false;
    {
        TreeLocker locker(m_mutex);
        // The root answers with itself and not with a clone, so a caller must check isCopy() or
        // compare pointers before it deletes the result.
        if (path.isEmpty())
            return this;
        const QString name = path.first();
        if (RemoteResource *remote = remotes.value(name))
            return remote->getChildClone(path.mid(1), query, viaOrigin);
        if (LocalResource *share = shares.value(name)) {
            // The walk below reads the disk: it runs without the tree lock,
            // with the share pinned so that its removal waits for it.
            LocalResource::pin(share);
            top = share;
            pinned = true;
            path.removeFirst();
        } else if (sharedRoot && sharedRoot->fileName() == name) {
            return sharedRoot->getChildClone(path.mid(1), query, viaOrigin);
        } else if (name == QLatin1String("customtheme")) {
            // The theme and document roots are members and live as long as this object, so they
            // are walked without the lock and need no pin.
            top = &themeRoot;
            path.removeFirst();
        } else {
            top = &documentRoot;
        }
    }
    // The clone has to be made before the unpin below, because until then the pin is what holds
    // back the removal of the share.
    CloudResource *clone = top->getChildClone(path, query, viaOrigin);
    if (pinned)
        LocalResource::unpin(top);
    return clone;
}

QString RootResource::path() const { return QStringLiteral("/"); }
bool RootResource::removeChild(QString) { return false; }

bool RootResource::removeAllChildren()
{
    TreeLocker locker(m_mutex);
    // keys() returns a copy, which lets the loops remove entries from the maps while they run.
    // Remotes are deleted at once, shares are released and may outlive this call through their
    // clones.
    const QStringList remoteNames = remotes.keys();
    for (const QString &name : remoteNames)
        removeRemoteResource(name);
    const QStringList shareNames = shares.keys();
    for (const QString &name : shareNames)
        removeLocalResource(name);
    return true;
}

QDateTime RootResource::created() const
{
    TreeLocker locker(m_mutex);
    return createdTime;
}

QDateTime RootResource::lastModified() const
{
    TreeLocker locker(m_mutex);
    return lastModifiedTime;
}

QDateTime RootResource::lastRead() const
{
    TreeLocker locker(m_mutex);
    return lastReadTime;
}

QString RootResource::fileName() const { return QStringLiteral("/"); }

QUrl RootResource::url(QUrl base) const
{
    // Only the path is replaced; host, port and a query in base stay as they came.
    base.setPath(QStringLiteral("/"), QUrl::DecodedMode);
    return base;
}

int RootResource::blockSize() const
{
    TreeLocker locker(m_mutex);
    // The first source that exists answers: document root, then a share, then a remote. QHash has
    // no fixed order, so which share or remote is asked is not defined.
    if (documentRoot.exists())
        return documentRoot.blockSize();
    if (!shares.isEmpty())
        return shares.constBegin().value()->blockSize();
    if (!remotes.isEmpty())
        return remotes.constBegin().value()->blockSize();
    return kDefaultBlockSize;
}

// A volume's figure counts once, however many shares lie on it.
qint64 RootResource::diskFigure(qint64 (CloudResource::*figure)() const) const
{
    TreeLocker locker(m_mutex);
    // figure points to a virtual method of CloudResource, so the call through it runs the override
    // of the node's own class.
    qint64 total = documentRoot.exists() ? (documentRoot.*figure)() : 0;
    QStringList counted;
    auto add = [&](const CloudResource *node) {
        // The first node met on a storage supplies its figure and later ones are skipped. Two
        // shares on storage A with 100 bytes free and a remote on B with 50 add 150, not 250.
        const QString storage = node->storageID();
        if (counted.contains(storage))
            return;
        total += (node->*figure)();
        counted.append(storage);
    };
    for (const LocalResource *share : qAsConst(shares))
        add(share);
    for (const RemoteResource *remote : qAsConst(remotes))
        add(remote);
    return total;
}

qint64 RootResource::bytesAvailable() const { return diskFigure(&CloudResource::bytesAvailable); }
qint64 RootResource::bytesFree() const { return diskFigure(&CloudResource::bytesFree); }
qint64 RootResource::bytesTotal() const { return diskFigure(&CloudResource::bytesTotal); }

qint64 RootResource::bytesUsed() const
{
    // Built from the two totals above, so it follows the same once-per-volume rule.
    return ResourceRecord::bytesUsed(bytesTotal(), bytesAvailable());
}

QString RootResource::storageID() const { return QString(); }
void RootResource::updateUrl() {}

int RootResource::nLink() const
{
    TreeLocker locker(m_mutex);
    // An empty tree gives 2; three shares and one remote give 6.
    return shares.size() + remotes.size() + 2;
}

QString RootResource::GetID() const { return id; }
bool RootResource::isCopy() const { return false; }
// The root has no parent to mark, so it brings its own times up to date instead.
void RootResource::SetParentOutdated() { refresh(); }
void RootResource::LoadData(ResourceData) {}
void RootResource::LoadEntryData(EntryData) {}
// The root keeps no record of itself, so a caller that needs its values asks the single getters,
// as SharedResource::getData does.
ResourceData RootResource::getData() const { return ResourceData(); }
EntryData RootResource::getEntryData() const { return EntryData(); }

void RootResource::setSessionId(QString id)
{
    CloudResource::setSessionId(id);
    documentRoot.setSessionId(id);
}

bool RootResource::shareIsPresent(const QString &name) const
{
    TreeLocker locker(m_mutex);
    const LocalResource *share = shares.value(name);
    // False for an unknown name as well as for a share whose folder is not on disk. SharedResource
    // relies on this to tell a deleted item from a drive that is away.
    return share && QFileInfo(share->getLocalPath()).isDir();
}

bool RootResource::hasShareOrRemote(const QString &name) const
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    return shares.contains(name) || remotes.contains(name);
}
