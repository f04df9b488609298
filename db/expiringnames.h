#ifndef EXPIRINGNAMES_H
#define EXPIRINGNAMES_H

#include <QHash>
#include <QString>

// Names, each until a time of its own, at most `most` of them: a new name
// that finds them all there makes the expired ones go, or else the one that
// expires first. Times are on whatever clock the owner uses; no lock.
class ExpiringNames
{
public:
    explicit ExpiringNames(int most)
        : m_most(most)
    {
    }

    void insert(const QString &name, qint64 expiry, qint64 now)
    {
        if (m_expiries.size() >= m_most && !m_expiries.contains(name))
            dropExpired(now);
        if (m_expiries.size() >= m_most && !m_expiries.contains(name)) {
            auto first = m_expiries.begin();
            for (auto it = m_expiries.begin(); it != m_expiries.end(); ++it) {
                if (it.value() < first.value())
                    first = it;
            }
            m_expiries.erase(first);
        }
        m_expiries.insert(name, expiry);
    }
    bool contains(const QString &name, qint64 now) const
    {
        const auto it = m_expiries.constFind(name);
        return it != m_expiries.constEnd() && it.value() > now;
    }
    void dropExpired(qint64 now)
    {
        for (auto it = m_expiries.begin(); it != m_expiries.end();) {
            if (it.value() <= now)
                it = m_expiries.erase(it);
            else
                ++it;
        }
    }
    void clear() { m_expiries.clear(); }
    bool isEmpty() const { return m_expiries.isEmpty(); }
    int size() const { return m_expiries.size(); }
    // Name to expiry.
    const QHash<QString, qint64> &all() const { return m_expiries; }

private:
    const int m_most;
    QHash<QString, qint64> m_expiries;
};

#endif // EXPIRINGNAMES_H
