#ifndef PEAKMEMORY_H
#define PEAKMEMORY_H

#include <QFile>
#include <QList>

// A figure of /proc/self/status in bytes ("VmHWM:", "VmRSS:"), or -1.
inline qint64 statusBytes(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// The process's peak resident set in bytes, or -1.
inline qint64 peakResident()
{
    return statusBytes("VmHWM:");
}

// The process's resident set in bytes now, or -1.
inline qint64 residentNow()
{
    return statusBytes("VmRSS:");
}

// Starts the peak afresh where the kernel lets us; else it stays the peak so far.
inline void resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

#endif // PEAKMEMORY_H
