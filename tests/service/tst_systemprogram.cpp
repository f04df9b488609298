#include "systemprogram.h"

#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A process of the test's own that answers each byte it is sent, until it
// is killed: then its answer pipe reads as ended.
struct Canary
{
    pid_t pid = -1;
    int ask = -1;
    int answer = -1;

    bool start()
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            char byte;
            while (::read(toChild[0], &byte, 1) == 1 && ::write(fromChild[1], &byte, 1) == 1) {
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        ask = toChild[1];
        answer = fromChild[0];
        return pid > 0;
    }

    bool alive() const
    {
        char byte = 'x';
        return ::write(ask, &byte, 1) == 1 && ::read(answer, &byte, 1) == 1;
    }

    ~Canary()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(ask);
        ::close(answer);
    }
};

} // namespace

// A system program that does not end in time is killed, and nothing else:
// under qemu-user a start can be reported with no child behind it and the
// id -1, which a kill would send to every process there is.
class TestSystemProgram : public QObject
{
    Q_OBJECT

private slots:
    void onlyItsChildIsSignalled_data();
    void onlyItsChildIsSignalled();
};

void TestSystemProgram::onlyItsChildIsSignalled_data()
{
    QTest::addColumn<QString>("program");
    // It reads its input ("-"), which stays open: it never ends by itself.
    QTest::newRow("a program that does not end") << QStringLiteral("/bin/cat");
    QTest::newRow("a program that is not there") << QStringLiteral("/nonexistent/program");
}

void TestSystemProgram::onlyItsChildIsSignalled()
{
    QFETCH(QString, program);
    signal(SIGPIPE, SIG_IGN);
    // As the service runs its programs: another thread about, and arguments.
    QThread other;
    other.start();
    const auto stop = qScopeGuard([&other] {
        other.quit();
        other.wait();
    });
    Canary canary;
    QVERIFY(canary.start());
    QVERIFY(canary.alive());

    // A few runs: under qemu-user not every start goes wrong the same way.
    for (int i = 0; i < 4; ++i) {
        const ProgramRun run = runProgram(program, {QStringLiteral("-")}, 200);
        QVERIFY(!run.finished);
        QVERIFY(!run.succeeded());
        QVERIFY(canary.alive());
    }
}

QTEST_GUILESS_MAIN(TestSystemProgram)
#include "tst_systemprogram.moc"
