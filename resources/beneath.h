#ifndef BENEATH_H
#define BENEATH_H

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

// File access that stays inside a folder on the descriptor: every name of a
// path is looked up relative to the folder before it, links are followed
// only while their target stays inside, and the caller then acts on what was
// opened. Swapping a name for a link between a check and an open cannot lead
// out, because nothing is checked by path and then opened by path.
namespace Beneath {

// An owned descriptor, closed when it goes.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd);
    ~Descriptor();
    Descriptor(Descriptor &&other) noexcept;
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    // Hands the descriptor over; this one then holds none.
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A folder held open and the name of one entry in it: creating, renaming and
// removing act on the entry relative to the folder, never by path.
struct Entry
{
    Descriptor folder;
    QByteArray name;
};

// Opens path, which must be root or lie below it, with the open(2) flags.
// O_NOFOLLOW refuses a link as the last name; without it a last link is
// followed while it stays inside. Invalid with errno set on failure; EXDEV
// when the path or a link leads out of root. An empty root stands for "/".
Descriptor open(const QString &root, const QString &path, int flags, mode_t mode = 0);

// A regular file opened for reading: a FIFO, socket or device is refused
// (EINVAL) without blocking on it. st receives its description when given.
// Without followLast a link as the last name is refused.
Descriptor openRegular(const QString &root, const QString &path, struct stat *st = nullptr, bool followLast = true);

// The folder that holds path's last name, opened beneath root, and that
// name. With followLast a link as the last name is followed (inside root) to
// the entry it names, which need not exist yet. Root itself has no entry.
bool locate(const QString &root, const QString &path, bool followLast, Entry *entry);

// Description of an entry without following it; false when it is missing.
bool statEntry(const Entry &entry, struct stat *st);

} // namespace Beneath

#endif // BENEATH_H
