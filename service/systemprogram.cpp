#include "systemprogram.h"

#include <QProcess>

namespace {

// A start the system did not make good is set back to "not running", so
// that nothing, QProcess's destructor included, signals its id.
class SystemProcess : public QProcess
{
public:
    void forget() { setProcessState(QProcess::NotRunning); }
};

} // namespace

ProgramRun runProgram(const QString &program, const QStringList &arguments, int waitMs)
{
    ProgramRun run;
    SystemProcess process;
    process.start(program, arguments);
    // Under qemu-user a start is reported with no child behind it and the
    // id -1: a kill of that id reaches every process there is.
    if (!process.waitForStarted(waitMs) || process.processId() <= 0) {
        process.forget();
        return run;
    }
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
