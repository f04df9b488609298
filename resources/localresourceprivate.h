#ifndef LOCALRESOURCEPRIVATE_H
#define LOCALRESOURCEPRIVATE_H

// Shared by the source files of LocalResource only.

#include <mutex>
#include <shared_mutex>

using ReadLocker = std::shared_lock<std::shared_mutex>;
using WriteLocker = std::unique_lock<std::shared_mutex>;
using CloneLocker = std::lock_guard<std::mutex>;
using NodeLocker = std::lock_guard<std::recursive_timed_mutex>;

namespace LocalResourceLocks {

// Guards every link between clones and the nodes they lean on (origin,
// parent, clone lists, leaners). A leaf lock: nothing else is locked or
// called while it is held, so it can be taken from any lock state.
std::mutex &cloneMutex();

} // namespace LocalResourceLocks

#endif // LOCALRESOURCEPRIVATE_H
