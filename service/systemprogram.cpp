#include "systemprogram.h"

#include <QProcess>

ProgramRun runProgram(const QString &program, const QStringList &arguments, int waitMs)
{
    ProgramRun run;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(waitMs);
        return run;
    }
    run.finished = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = run.finished ? process.exitCode() : -1;
    run.errors = process.readAllStandardError();
    return run;
}
