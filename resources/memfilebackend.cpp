#include "memfilebackend.h"

#include "cloudresource.h"

#include <QUuid>

MemFileBackend::MemFileBackend(QObject *parent)
    : MemFileBackend(QByteArray(), QString(), parent)
{
}

MemFileBackend::MemFileBackend(QByteArray bytes, QString contentType, QObject *parent)
    : IResourceBackend(parent)
    , m_bytes(std::move(bytes))
    , m_contentType(std::move(contentType))
{
    m_buffer.setBuffer(&m_bytes);
}

MemFileBackend::~MemFileBackend()
{
    if (m_buffer.isOpen())
        m_buffer.close();
}

bool MemFileBackend::isSequential() const
{
    return false;
}

bool MemFileBackend::open(QIODevice::OpenMode mode)
{
    // Unbuffered: the content is memory already, and a read-ahead copy in
    // QIODevice would put the device's position apart from the buffer's.
    if (!QIODevice::open(mode | QIODevice::Unbuffered))
        return false;
    if (!m_buffer.open(mode)) {
        QIODevice::close();
        return false;
    }
    return true;
}

void MemFileBackend::close()
{
    // The device itself stays open, as the file backend does.
    m_buffer.close();
}

qint64 MemFileBackend::size() const
{
    return m_buffer.size();
}

bool MemFileBackend::seek(qint64 pos)
{
    QIODevice::seek(pos);
    return m_buffer.seek(pos);
}

bool MemFileBackend::atEnd() const
{
    return m_buffer.atEnd();
}

QByteArray MemFileBackend::readFromPosition(qint64 pos, qint64 len)
{
    if (!m_buffer.isOpen() || pos < 0 || len < 0)
        return QByteArray();
    // QBuffer grows a writable buffer on a seek past its end; a read-only one
    // cannot be positioned there.
    if (pos > m_buffer.size() && !m_buffer.isWritable())
        return QByteArray();
    if (!seek(pos))
        return QByteArray();
    // Never allocate more than the content can give (a range may ask for more).
    return read(qMin(len, qMax<qint64>(0, m_buffer.size() - pos)));
}

bool MemFileBackend::RefreshInfo(CloudResource *node)
{
    if (!node)
        return false;
    ResourceData record;
    record.insert(ResourceKey::IsFile, true);
    record.insert(ResourceKey::IsDir, false);
    record.insert(ResourceKey::IsReadable, true);
    record.insert(ResourceKey::ContentType, m_contentType);
    node->LoadData(record);
    return true;
}

bool MemFileBackend::RefreshAllInfo(CloudResource *node)
{
    return RefreshInfo(node);
}

QString MemFileBackend::storageID()
{
    // Made when first asked: every node carries this backend, few are asked,
    // and a fresh UUID is dear on some processors.
    std::call_once(m_storageOnce, [this] { m_storageID = QStringLiteral("RAM_%1").arg(QUuid::createUuid().toString()); });
    return m_storageID;
}

int MemFileBackend::fileHandle()
{
    return 0;
}

QByteArray MemFileBackend::getBytes() const
{
    return m_bytes;
}

QString MemFileBackend::getContentType() const
{
    return m_contentType;
}

void MemFileBackend::setContentType(const QString &contentType)
{
    m_contentType = contentType;
}

qint64 MemFileBackend::readData(char *data, qint64 maxSize)
{
    if (!m_buffer.isOpen())
        return 0;
    return m_buffer.read(data, maxSize);
}

qint64 MemFileBackend::writeData(const char *data, qint64 len)
{
    return m_buffer.write(data, len);
}
