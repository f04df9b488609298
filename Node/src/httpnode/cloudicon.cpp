#include "cloudicon.h"

#include <utility>

CloudIcon::CloudIcon(QByteArray bytes, QString contentType)
    : m_bytes(std::move(bytes)), m_contentType(std::move(contentType))
{
}

void CloudIcon::setIcon(const QByteArray &bytes, const QString &contentType)
{
    m_bytes = bytes;
    m_contentType = contentType;
}

QByteArray CloudIcon::bytes() const
{
    return m_bytes;
}

QString CloudIcon::contentType() const
{
    return m_contentType;
}

// Derived from the bytes, so no constructor or assignment can leave it stale.
bool CloudIcon::isValid() const
{
    return !m_bytes.isEmpty();
}
