#ifndef BOUNDEDTABLE_H
#define BOUNDEDTABLE_H

#include <QByteArray>
#include <QHash>

#include <deque>
#include <mutex>

// A table of at most a fixed number of values by key, for what is kept to
// spare a second look at the disk; past the bound the oldest entered goes
// first. Any thread.
template <typename Value>
class BoundedTable
{
public:
    explicit BoundedTable(int maxEntries)
        : m_maxEntries(maxEntries)
    {
    }

    // False when key is empty or not there.
    bool find(const QByteArray &key, Value *value) const
    {
        if (key.isEmpty())
            return false;
        std::lock_guard<std::mutex> locker(m_mutex);
        const auto it = m_values.constFind(key);
        if (it == m_values.constEnd())
            return false;
        *value = it.value();
        return true;
    }

    // A key there already takes the new value.
    void insert(const QByteArray &key, const Value &value)
    {
        if (key.isEmpty())
            return;
        std::lock_guard<std::mutex> locker(m_mutex);
        auto it = m_values.find(key);
        if (it != m_values.end()) {
            it.value() = value;
            return;
        }
        while (m_values.size() >= m_maxEntries && !m_order.empty()) {
            m_values.remove(m_order.front());
            m_order.pop_front();
        }
        m_values.insert(key, value);
        m_order.push_back(key);
    }

private:
    const int m_maxEntries;
    mutable std::mutex m_mutex;
    QHash<QByteArray, Value> m_values;
    std::deque<QByteArray> m_order;
};

#endif // BOUNDEDTABLE_H
