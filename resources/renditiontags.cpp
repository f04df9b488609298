#include "renditiontags.h"

RenditionTags *RenditionTags::instance()
{
    static RenditionTags tags;
    return &tags;
}

bool RenditionTags::find(const QByteArray &version, Tag *tag) const
{
    if (version.isEmpty())
        return false;
    std::lock_guard<std::mutex> locker(m_mutex);
    const auto it = m_tags.constFind(version);
    if (it == m_tags.constEnd())
        return false;
    *tag = it.value();
    return true;
}

void RenditionTags::note(const QByteArray &version, const Tag &tag)
{
    if (version.isEmpty())
        return;
    std::lock_guard<std::mutex> locker(m_mutex);
    auto it = m_tags.find(version);
    if (it != m_tags.end()) {
        it.value() = tag;
        return;
    }
    while (m_tags.size() >= kMaxTags && !m_order.empty()) {
        m_tags.remove(m_order.front());
        m_order.pop_front();
    }
    m_tags.insert(version, tag);
    m_order.push_back(version);
}

