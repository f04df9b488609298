#include "filereplacement.h"

#include "filesync.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTemporaryTries = 8;
constexpr qint64 kMostRead = 1 << 30;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

FileReplacement::FileReplacement() = default;

FileReplacement::~FileReplacement()
{
    discard();
}

bool FileReplacement::open(const QString &localPath, const QString &shareFolder)
{
    discard();
    m_failed = false;
    m_errno = 0;
    if (localPath.isEmpty() || shareFolder.isEmpty())
        return fail(QStringLiteral("no place for a file"));
    // A link inside the share is written through to the file it names.
    Beneath::Entry place;
    if (!Beneath::locate(shareFolder, localPath, true, &place))
        return failWithErrno();
    struct stat st;
    mode_t mode = 0666;
    if (Beneath::statEntry(place, &st)) {
        if (S_ISDIR(st.st_mode))
            return fail(QStringLiteral("a folder is in the way"));
        if (!S_ISREG(st.st_mode))
            return fail(QStringLiteral("not a regular file"));
        mode = st.st_mode & 07777;
    }
    for (int attempt = 0; attempt < kTemporaryTries && !m_file.isValid(); ++attempt) {
        m_temporary = QByteArrayLiteral(".") + place.name.left(64) + QByteArrayLiteral(".vantrel-")
                      + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        // Readable too: a caller may read back what it has written so far.
        m_file.reset(::openat(place.folder.get(), m_temporary.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!m_file.isValid() && errno != EEXIST)
            break;
    }
    if (!m_file.isValid())
        return failWithErrno();
    // The mode asked for at creation passed through the umask; a replaced
    // file keeps its own.
    if (mode != 0666)
        ::fchmod(m_file.get(), mode);
    m_place = std::move(place);
    m_size = 0;
    return true;
}

bool FileReplacement::write(const QByteArray &data)
{
    return writeAt(m_size, data);
}

bool FileReplacement::writeAt(qint64 pos, const QByteArray &data)
{
    if (!m_file.isValid() || m_failed || pos < 0 || pos > std::numeric_limits<qint64>::max() - data.size())
        return false;
    if (data.isEmpty())
        return true;
    // Written through at once: a full disk shows at this step, not at the end.
    for (qint64 done = 0; done < data.size();) {
        const ssize_t count = ::pwrite(m_file.get(), data.constData() + done, size_t(data.size() - done), off_t(pos + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            m_failed = true;
            m_errno = count < 0 ? errno : 0;
            m_error = count < 0 ? systemError() : QStringLiteral("nothing written");
            return false;
        }
        done += count;
    }
    m_size = qMax(m_size, pos + data.size());
    return true;
}

QByteArray FileReplacement::readAt(qint64 pos, qint64 maxSize) const
{
    if (!m_file.isValid() || pos < 0 || pos >= m_size || maxSize <= 0)
        return QByteArray();
    // Never more room than the content still holds, nor than one array takes.
    QByteArray bytes(int(std::min({maxSize, m_size - pos, kMostRead})), Qt::Uninitialized);
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::pread(m_file.get(), bytes.data() + done, size_t(bytes.size() - done), off_t(pos + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += count;
    }
    bytes.truncate(int(done));
    return bytes;
}

qint64 FileReplacement::size() const
{
    return m_size;
}

bool FileReplacement::isOpen() const
{
    return m_file.isValid();
}

bool FileReplacement::failed() const
{
    return m_failed;
}

bool FileReplacement::commit()
{
    if (!m_file.isValid())
        return false;
    if (m_failed) {
        discard();
        return false;
    }
    // The bytes are on disk before the name points at them, and the name
    // is before the caller says the file is saved.
    bool done = ::fsync(m_file.get()) == 0 && ::close(m_file.release()) == 0;
    if (!done) {
        m_errno = errno;
        m_error = systemError();
        ::unlinkat(m_place.folder.get(), m_temporary.constData(), 0);
    } else if (!FileSync::renameOver(m_place.folder.get(), m_temporary, m_place.name)) {
        m_errno = errno;
        m_error = systemError();
        done = false;
    }
    m_file.reset();
    m_place = Beneath::Entry();
    return done;
}

void FileReplacement::discard()
{
    if (!m_file.isValid())
        return;
    m_file.reset();
    ::unlinkat(m_place.folder.get(), m_temporary.constData(), 0);
    m_place = Beneath::Entry();
}

QString FileReplacement::errorString() const
{
    return m_error;
}

bool FileReplacement::outOfSpace() const
{
    return m_errno == ENOSPC || m_errno == EDQUOT;
}

bool FileReplacement::failWithErrno()
{
    m_errno = errno;
    return fail(systemError());
}

bool FileReplacement::fail(const QString &error)
{
    m_error = error;
    return false;
}
