#include "localresource.h"

#include "localresourceledger.h"
#include "localresourceprivate.h"
#include "pathguard.h"

#include <limits>

using LocalResourceLocks::cloneMutex;

namespace {

constexpr int kCacheLockWaitMs = 1000;

} // namespace

// The source's cached subtree as inner clones, level by level in a loop
// (a deep cached chain costs no stack). Each node is read under its own
// lock, its parent's held (parent before child); an inner clone leans on its
// node, so a node whose children are still to be copied stays alive.
void LocalResource::copyCachedSubtree(LocalResource *source)
{
    QList<QPair<LocalResource *, LocalResource *>> pending{{source, this}};
    while (!pending.isEmpty()) {
        const QPair<LocalResource *, LocalResource *> level = pending.takeLast();
        NodeLocker originLocker(level.first->m_lock);
        for (auto it = level.first->m_children.constBegin(); it != level.first->m_children.constEnd(); ++it) {
            LocalResource *child = it.value();
            LocalResource *inner = nullptr;
            {
                NodeLocker childLocker(child->m_lock);
                inner = new LocalResource(child, QString(), ShallowClone());
            }
            level.second->m_children.insert(it.key(), inner);
            pending.append(qMakePair(child, inner));
        }
    }
}

void LocalResource::release(LocalResource *node)
{
    if (!node)
        return;
    // Its cached subtree leaves the tree with it, in a loop: a deep cached
    // chain may be dropped from any thread. A node counts as released only
    // once its children no longer point to it, so it is never freed (by the
    // last clone that leans on it) while they still do, nor before it is done.
    QList<LocalResource *> pending{node};
    while (!pending.isEmpty()) {
        LocalResource *current = pending.takeLast();
        current->leaveLedger();
        QList<LocalResource *> children;
        {
            NodeLocker locker(current->m_lock);
            children = current->m_children.values();
            current->m_children.clear();
            current->dropClones();
        }
        bool deleteNow = false;
        {
            CloneLocker cloneLocker(cloneMutex());
            for (LocalResource *child : qAsConst(children)) {
                if (!child->m_copy)
                    child->m_parent = nullptr;
            }
            markReleased(current);
            deleteNow = current->m_copy || current->collectable();
        }
        pending.append(children);
        if (deleteNow)
            delete current;
    }
}

void LocalResource::markReleased(LocalResource *node)
{
    node->m_detached = true;
    node->m_released = true;
    if (!node->m_copy)
        node->m_parent = nullptr;
}

bool LocalResource::collectable() const
{
    return m_released && m_leaners.isEmpty() && m_pins == 0;
}

void LocalResource::unlean(LocalResource *leaner, LocalResource *target, QList<LocalResource *> &freed)
{
    target->m_leaners.remove(leaner);
    if (target->collectable() && !freed.contains(target))
        freed.append(target);
}

void LocalResource::pin(LocalResource *node)
{
    CloneLocker cloneLocker(cloneMutex());
    ++node->m_pins;
}

void LocalResource::unpin(LocalResource *node)
{
    bool deleteNow = false;
    {
        CloneLocker cloneLocker(cloneMutex());
        --node->m_pins;
        deleteNow = node->collectable();
    }
    if (deleteNow)
        delete node;
}

void LocalResource::dropClones()
{
    CloneLocker cloneLocker(cloneMutex());
    // Clones of a clone stop leaning on it; clones of a cached node keep
    // leaning on it (they hold it alive) and are only no longer listed.
    if (m_copy) {
        for (LocalResource *clone : qAsConst(m_clones)) {
            if (clone->m_origin == this) {
                clone->m_origin = nullptr;
                if (clone->m_parent != this)
                    m_leaners.remove(clone);
            }
        }
    }
    m_clones.clear();
}

LocalResource *LocalResource::doGetChildClone(QStringList path, QString query)
{
    if (!PathGuard::isSafePath(path))
        return nullptr;
    // As doGetChild: a loop, the caller keeps this node alive. Folders on
    // the way are cached when they exist; the first that does not ends the
    // walk, and the clone stands for the whole rest of the path.
    QList<LocalResource *> pinned;
    LocalResource *node = this;
    int passed = 0;
    while (passed < path.size() - 1) {
        LocalResource *next = node->pinnedChild(path.at(passed), true);
        if (!next)
            break;
        pinned.append(next);
        node = next;
        ++passed;
    }
    if (passed == path.size() - 1) {
        if (LocalResource *cached = node->pinnedChild(path.last(), false)) {
            pinned.append(cached);
            node = cached;
            ++passed;
        }
    }
    LocalResource *clone = passed == path.size() ? node->makeClone(query) : node->makeTailClone(path.mid(passed), query);
    finishWalk(pinned);
    return clone;
}

LocalResource *LocalResource::getCloneBeneath(QStringList names, QString query)
{
    if (!PathGuard::isSafePath(names))
        return nullptr;
    // A top of its own, not cached in the tree: nothing walked below the
    // share (with the share's wider bound) comes with it. Its tree path is
    // this node's, so records read as they do for the owner.
    auto *top = new LocalResource(m_localPath, m_name, path(), QString(), true, nullptr);
    LocalResource *clone = top->doGetChildClone(names, query);
    // The clone leans on the top, which goes with the clone.
    release(top);
    return clone;
}

LocalResource *LocalResource::pinnedChild(const QString &name, bool cacheIfOnDisk)
{
    {
        NodeLocker locker(m_lock);
        if (LocalResource *child = m_children.value(name)) {
            pin(child);
            return child;
        }
    }
    if (!cacheIfOnDisk)
        return nullptr;
    // The disk is read outside the lock, so walks through one folder do not queue up.
    auto *made = new LocalResource(m_fileBackend.childFilePath(name), name, this);
    made->doRefresh();
    if (!made->exists()) {
        // Asking for names that are not there must not grow the cache.
        release(made);
        return nullptr;
    }
    LocalResource *child = nullptr;
    {
        NodeLocker locker(m_lock);
        // Another walk may have cached it meanwhile.
        child = m_children.value(name);
        if (!child) {
            attachChild(name, made);
            child = made;
            made = nullptr;
        }
        pin(child);
    }
    release(made);
    return child;
}

LocalResource *LocalResource::makeClone(const QString &query)
{
    LocalResource *clone = nullptr;
    bool refreshClone = false;
    {
        NodeLocker locker(m_lock);
        refreshClone = isActual();
        // The clone constructor read the disk already when this node was stale.
        clone = new LocalResource(this, query);
        CloneLocker cloneLocker(cloneMutex());
        m_clones.append(clone);
    }
    if (refreshClone)
        clone->doRefresh();
    clone->noteRendition();
    return clone;
}

// A clone of names the folder has not cached: listed only as a clone, so
// nothing of it stays once its owner deletes it.
LocalResource *LocalResource::makeTailClone(const QStringList &tail, const QString &query)
{
    const QString relativePath = tail.join(QLatin1Char('/'));
    const QString childPath = m_fileBackend.childFilePath(relativePath);
    LocalResource *clone = nullptr;
    if (tail.size() == 1 && query.isEmpty())
        clone = new LocalResource(childPath, relativePath, this);
    else
        clone = new LocalResource(childPath, tail.last(), relativePath, query, false, this);
    clone->m_copy = true;
    if (query.isEmpty()) {
        clone->doRefresh();
        clone->m_readForWalk = true;
    }
    {
        NodeLocker locker(m_lock);
        CloneLocker cloneLocker(cloneMutex());
        clone->m_origin = this;
        m_leaners.insert(clone);
        m_clones.append(clone);
    }
    clone->noteRendition();
    return clone;
}

void LocalResource::finishWalk(const QList<LocalResource *> &pinned)
{
    touch(m_ledger, pinned);
    trim(m_ledger);
    for (LocalResource *node : pinned)
        unpin(node);
}

int LocalResource::cacheSize()
{
    std::unique_lock<std::recursive_timed_mutex> locker(m_lock, std::chrono::milliseconds(kCacheLockWaitMs));
    if (!locker.owns_lock())
        return 0;
    qint64 bytes = m_cachedBytes;
    for (LocalResource *child : qAsConst(m_children))
        bytes += child->cacheSize();
    {
        // A clone leaves this list first thing when it is deleted, so every
        // clone seen here is whole; its count is kept apart from its bytes.
        CloneLocker cloneLocker(cloneMutex());
        for (LocalResource *clone : qAsConst(m_clones))
            bytes += clone->m_cachedBytes;
    }
    return int(qMin<qint64>(bytes, std::numeric_limits<int>::max()));
}

void LocalResource::attachChild(const QString &name, LocalResource *child)
{
    m_children.insert(name, child);
    enterLedger(child);
}

void LocalResource::enterLedger(LocalResource *child)
{
    bool gone = false;
    {
        CloneLocker cloneLocker(cloneMutex());
        gone = m_released;
    }
    // Nodes below a clone belong to its request, nodes below a node that
    // left the tree go with it: neither is the tree's to count or drop.
    if (m_copy || gone || !m_ledger)
        return;
    child->m_ledger = m_ledger;
    // A protected node (a theme item) is never dropped; what lies below it is.
    if (child->m_protected)
        return;
    std::lock_guard<std::mutex> locker(m_ledger->mutex);
    m_ledger->append(child);
}

void LocalResource::leaveLedger()
{
    if (!m_ledger)
        return;
    std::lock_guard<std::mutex> locker(m_ledger->mutex);
    if (m_inLedger)
        m_ledger->unlink(this);
}

bool LocalResource::ledgerHasRoom() const
{
    if (m_copy || !m_ledger)
        return true;
    std::lock_guard<std::mutex> locker(m_ledger->mutex);
    return m_ledger->count < kMaxCachedNodes;
}

// The deepest node of a walk is touched first, so a folder counts as more
// recently used than what lies below it and goes after it.
void LocalResource::touch(const std::shared_ptr<Ledger> &ledger, const QList<LocalResource *> &path)
{
    if (!ledger || path.isEmpty())
        return;
    std::lock_guard<std::mutex> locker(ledger->mutex);
    for (int i = path.size() - 1; i >= 0; --i) {
        LocalResource *node = path.at(i);
        if (node->m_ledger != ledger || !node->m_inLedger)
            continue;
        ledger->unlink(node);
        ledger->append(node);
    }
}

void LocalResource::trim(const std::shared_ptr<Ledger> &ledger)
{
    if (!ledger)
        return;
    // Each round drops a node and what it caches; the rounds are counted
    // only so that a node that turns busy again and again cannot spin us.
    for (int round = 0; round < kMaxCachedNodes && dropOneFromCache(ledger); ++round) {
    }
}

bool LocalResource::dropOneFromCache(const std::shared_ptr<Ledger> &ledger)
{
    LocalResource *victim = nullptr;
    LocalResource *parent = nullptr;
    {
        std::lock_guard<std::mutex> ledgerLocker(ledger->mutex);
        if (ledger->count <= kMaxCachedNodes)
            return false;
        CloneLocker cloneLocker(cloneMutex());
        for (LocalResource *node = ledger->oldest; node; node = node->m_newer) {
            if (node->m_pins == 0 && node->m_leaners.isEmpty() && !node->m_released && node->m_parent) {
                victim = node;
                break;
            }
        }
        if (!victim)
            return false;
        // Both stay alive while the parent's lock is taken, with no other lock held.
        parent = victim->m_parent;
        ++victim->m_pins;
        ++parent->m_pins;
    }
    bool dropped = false;
    {
        NodeLocker parentLocker(parent->m_lock);
        bool idle = false;
        {
            CloneLocker cloneLocker(cloneMutex());
            idle = victim->m_pins == 1 && victim->m_leaners.isEmpty() && !victim->m_released;
        }
        // Under the parent's lock no walk can reach it any more.
        if (idle && parent->m_children.value(victim->m_name) == victim) {
            parent->m_children.remove(victim->m_name);
            release(victim);
            dropped = true;
        }
    }
    if (!dropped)
        touch(ledger, {victim});
    unpin(victim);
    unpin(parent);
    return true;
}
