#ifndef LOCALRESOURCEPRIVATE_H
#define LOCALRESOURCEPRIVATE_H

// Shared by the source files of LocalResource only.

#include <mutex>
#include <shared_mutex>

using ReadLocker = std::shared_lock<std::shared_mutex>;
using WriteLocker = std::unique_lock<std::shared_mutex>;

#endif // LOCALRESOURCEPRIVATE_H
