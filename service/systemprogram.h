#ifndef SYSTEMPROGRAM_H
#define SYSTEMPROGRAM_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// A system program the service runs and waits for a short while; one that
// does not end in time is killed. Only a child that did start is signalled.
struct ProgramRun
{
    bool finished = false; // ran to a normal exit within the wait
    int exitCode = -1;
    QByteArray errors;     // what it wrote to standard error

    bool succeeded() const { return finished && exitCode == 0; }
};

ProgramRun runProgram(const QString &program, const QStringList &arguments, int waitMs);

#endif // SYSTEMPROGRAM_H
