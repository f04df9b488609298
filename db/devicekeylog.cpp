/*
 * Holds one process-wide key in a function-local static, made at first use, and guards each read
 * and write with a mutex.
 */
#include "devicekeylog.h"

#include <mutex>

namespace {

constexpr int kShownCharacters = 3;

std::mutex &keyMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString &currentKey()
{
    static QString key;
    return key;
}

} // namespace

QString DeviceKeyLog::shortForm(const QString &key)
{
    return key.left(kShownCharacters) + QStringLiteral("...");
}

void DeviceKeyLog::setKey(const QString &key)
{
    std::lock_guard<std::mutex> locker(keyMutex());
    currentKey() = key;
}

QString DeviceKeyLog::key()
{
    std::lock_guard<std::mutex> locker(keyMutex());
    // The returned copy is made before the lock is released.
    return currentKey();
}
