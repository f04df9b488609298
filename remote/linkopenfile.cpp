/*
 * Gives an open file one interface over two holders of content: the tree node, or a
 * FileReplacement once openReplacement() has succeeded. Methods choose by whether m_replacement is
 * set, and m_mode records what the open allowed. close() commits new content and then runs end(),
 * which the destructor runs too.
 */
#include "linkopenfile.h"

#include "cloudresource.h"

namespace {

constexpr QIODevice::OpenMode kWriting = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate;

} // namespace

LinkOpenFile::LinkOpenFile(CloudResource *node, const QString &devicePath)
    : m_node(node)
    , m_devicePath(devicePath)
{
}

LinkOpenFile::~LinkOpenFile()
{
    end();
}

qint64 LinkOpenFile::openNode(QIODevice::OpenMode mode)
{
    // After a failed open m_mode keeps its earlier value, at first NotOpen, which makes
    // isReadable() and isWritable() false.
    const qint64 handle = m_node->openResource(mode);
    if (handle != -1)
        m_mode = mode;
    return handle;
}

qint64 LinkOpenFile::openReplacement(const QString &localPath, const QString &shareFolder, QIODevice::OpenMode mode)
{
    // Held in a local until it opens, so a failure leaves m_replacement and the count untouched.
    auto replacement = std::make_unique<FileReplacement>();
    if (!replacement->open(localPath, shareFolder))
        return -1;
    m_replacement = std::move(replacement);
    m_mode = mode | QIODevice::WriteOnly;
    // Counted with the tree's open files, whose handles are the count.
    m_counted = true;
    // fetchAndAddOrdered() returns the count before the addition, so with 4 files counted this one
    // gets handle 5.
    return CloudResource::m_Handle.fetchAndAddOrdered(1) + 1;
}

bool LinkOpenFile::isOpen() const
{
    return m_replacement ? m_replacement->isOpen() : m_node->isOpen();
}

bool LinkOpenFile::isReadable() const
{
    return (m_mode & QIODevice::ReadOnly) && (m_replacement || m_node->isReadable());
}

bool LinkOpenFile::isWritable() const
{
    return (m_mode & kWriting) && (m_replacement || m_node->isWritable());
}

qint64 LinkOpenFile::size() const
{
    return m_replacement ? m_replacement->size() : m_node->size();
}

qint64 LinkOpenFile::pos() const
{
    return m_replacement ? m_position : m_node->pos();
}

bool LinkOpenFile::seek(qint64 pos)
{
    if (!m_replacement)
        return m_node->seek(pos);
    if (pos < 0)
        return false;
    // There is no upper bound: a position past the end is accepted, and atEnd() is then true.
    m_position = pos;
    return true;
}

bool LinkOpenFile::atEnd() const
{
    return m_replacement ? m_position >= m_replacement->size() : m_node->atEnd();
}

QByteArray LinkOpenFile::read(qint64 maxSize)
{
    if (!m_replacement)
        return m_node->read(maxSize);
    const QByteArray bytes = m_replacement->readAt(m_position, maxSize);
    m_position += bytes.size();
    return bytes;
}

qint64 LinkOpenFile::write(const QByteArray &data)
{
    if (!m_replacement)
        return m_node->write(data);
    // A failed write leaves the position where it was.
    if (!m_replacement->writeAt(m_position, data))
        return -1;
    m_position += data.size();
    return data.size();
}

bool LinkOpenFile::close(QString *error)
{
    bool kept = true;
    if (m_replacement && !m_replacement->commit()) {
        kept = false;
        if (error)
            *error = m_replacement->errorString().isEmpty() ? QStringLiteral("not written") : m_replacement->errorString();
    }
    // Listings the tree keeps of the folder hold the old size.
    if (kept && (m_mode & kWriting))
        m_node->SetParentOutdated();
    // Has to come last: it lets go of the node, which SetParentOutdated() still needs, and
    // discards a replacement whose commit failed.
    end();
    return kept;
}

CloudResource *LinkOpenFile::node() const
{
    return m_node;
}

QString LinkOpenFile::devicePath() const
{
    return m_devicePath;
}

void LinkOpenFile::end()
{
    // A null node marks a file already ended, so the destructor does nothing after close().
    if (!m_node)
        return;
    if (m_replacement) {
        m_replacement->discard();
        m_replacement.reset();
    }
    // Only a successful openReplacement() added to the count, so only that is taken back.
    if (m_counted) {
        CloudResource::m_Handle.fetchAndSubOrdered(1);
        m_counted = false;
    }
    if (m_node->isOpen())
        m_node->close();
    CloudResource::releaseClone(m_node);
    m_node = nullptr;
}
