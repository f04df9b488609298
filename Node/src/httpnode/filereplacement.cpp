/*
 * Drives one QSaveFile from open() through write() to commit() or discard(); a null m_file means
 * that nothing is under way. A failed write sets m_failed, which refuses further writes and turns
 * commit() into a discard.
 */
#include "filereplacement.h"

#include <QFileInfo>
#include <QSaveFile>

FileReplacement::FileReplacement() = default;

FileReplacement::~FileReplacement()
{
    discard();
}

bool FileReplacement::open(const QString &localPath)
{
    // An unfinished replacement is dropped first, so one object can be opened again.
    discard();
    m_failed = false;
    if (localPath.isEmpty()) {
        m_error = QStringLiteral("no place for a file");
        return false;
    }
    if (QFileInfo(localPath).isDir()) {
        m_error = QStringLiteral("a folder is in the way");
        return false;
    }
    m_file = std::make_unique<QSaveFile>(localPath);
    if (!m_file->open(QIODevice::WriteOnly)) {
        m_error = m_file->errorString();
        m_file.reset();
        return false;
    }
    return true;
}

bool FileReplacement::write(const QByteArray &data)
{
    if (!m_file || m_failed)
        return false;
    // Flushed at once: a full disk shows at this step, not only at the end.
    const qint64 count = m_file->write(data);
    if (count != data.size() || !m_file->flush()) {
        m_failed = true;
        m_error = m_file->errorString();
        return false;
    }
    return true;
}

bool FileReplacement::commit()
{
    if (!m_file)
        return false;
    // discard() leaves m_error alone, so the caller still gets the reason of the failed write.
    if (m_failed) {
        discard();
        return false;
    }
    const bool done = m_file->commit();
    if (!done)
        m_error = m_file->errorString();
    // Released on success and failure alike: a second commit() returns false and the destructor
    // has nothing left to discard.
    m_file.reset();
    return done;
}

void FileReplacement::discard()
{
    if (!m_file)
        return;
    m_file->cancelWriting();
    m_file.reset();
}

QString FileReplacement::errorString() const
{
    return m_error;
}
