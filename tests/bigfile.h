#ifndef BIGFILE_H
#define BIGFILE_H

#include <QFile>
#include <QList>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

// A sparse file beyond 4 GiB with marks where a 32-bit size or position
// breaks: at the start, across 2 GiB and 4 GiB, at the end. Written through
// Qt, whose file access is 64-bit on every target, so only the code under
// test can get it wrong.
namespace BigFile {

constexpr qint64 kGiB = 1024LL * 1024 * 1024;
constexpr qint64 kSize = 5 * kGiB + 4099;
constexpr int kMarkBytes = 16;

inline QList<qint64> markPositions()
{
    return {0, 2 * kGiB - kMarkBytes / 2, 4 * kGiB - kMarkBytes / 2, kSize - kMarkBytes};
}

// Sixteen bytes naming their own position.
inline QByteArray markAt(qint64 pos)
{
    return '<' + QByteArray::number(pos, 16).rightJustified(kMarkBytes - 2, '0') + '>';
}

// What the file holds from start on: zeros but for the marks.
inline QByteArray expected(qint64 start, qint64 length)
{
    QByteArray bytes(int(length), '\0');
    for (const qint64 pos : markPositions()) {
        const QByteArray mark = markAt(pos);
        for (int i = 0; i < mark.size(); ++i) {
            const qint64 at = pos + i - start;
            if (at >= 0 && at < length)
                bytes[int(at)] = mark.at(i);
        }
    }
    return bytes;
}

inline bool write(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(kSize))
        return false;
    for (const qint64 pos : markPositions()) {
        if (!file.seek(pos) || file.write(markAt(pos)) != kMarkBytes)
            return false;
    }
    return file.size() == kSize;
}

// A date after 2038, when a 32-bit time_t has wrapped to 1901.
constexpr qint64 kFutureSeconds = 2524608000; // 2050-01-01 00:00:00 UTC

inline bool dateInFuture(const QString &path)
{
    const struct timespec times[2] = {{time_t(kFutureSeconds), 0}, {time_t(kFutureSeconds), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace BigFile

#endif // BIGFILE_H
