#include "filereplacement.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTemporaryTries = 8;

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
    if (localPath.isEmpty() || shareFolder.isEmpty())
        return fail(QStringLiteral("no place for a file"));
    // A link inside the share is written through to the file it names.
    Beneath::Entry place;
    if (!Beneath::locate(shareFolder, localPath, true, &place))
        return fail(systemError());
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
        m_file.reset(::openat(place.folder.get(), m_temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!m_file.isValid() && errno != EEXIST)
            break;
    }
    if (!m_file.isValid())
        return fail(systemError());
    // The mode asked for at creation passed through the umask; a replaced
    // file keeps its own.
    if (mode != 0666)
        ::fchmod(m_file.get(), mode);
    m_place = std::move(place);
    return true;
}

bool FileReplacement::write(const QByteArray &data)
{
    if (!m_file.isValid() || m_failed)
        return false;
    // Written through at once: a full disk shows at this step, not at the end.
    for (qint64 done = 0; done < data.size();) {
        const ssize_t count = ::write(m_file.get(), data.constData() + done, size_t(data.size() - done));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            m_failed = true;
            m_error = systemError();
            return false;
        }
        done += count;
    }
    return true;
}

bool FileReplacement::commit()
{
    if (!m_file.isValid())
        return false;
    if (m_failed) {
        discard();
        return false;
    }
    // The bytes are on disk before the name points at them.
    if (::fsync(m_file.get()) != 0 || ::close(m_file.release()) != 0
        || ::renameat(m_place.folder.get(), m_temporary.constData(), m_place.folder.get(), m_place.name.constData()) != 0) {
        m_error = systemError();
        ::unlinkat(m_place.folder.get(), m_temporary.constData(), 0);
        m_file.reset();
        m_place = Beneath::Entry();
        return false;
    }
    m_place = Beneath::Entry();
    return true;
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

bool FileReplacement::fail(const QString &error)
{
    m_error = error;
    return false;
}
