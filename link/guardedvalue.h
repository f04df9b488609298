#ifndef GUARDEDVALUE_H
#define GUARDEDVALUE_H

#include <mutex>

// A value written by one thread and read by others; every access is a copy
// taken under the value's own lock.
template <typename T>
class GuardedValue
{
public:
    explicit GuardedValue(T value = T())
        : m_value(std::move(value))
    {
    }

    T get() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_value;
    }

    void set(const T &value)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_value = value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

#endif // GUARDEDVALUE_H
