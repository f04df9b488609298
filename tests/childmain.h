#ifndef CHILDMAIN_H
#define CHILDMAIN_H

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

// What a run of the program as its own child printed, in words; ended is
// false unless it exited with 0 within its time.
struct ChildRun
{
    bool ended = false;
    QList<QByteArray> words;
};

// Runs this test program as its child with variable set to value. The
// sanitizer's freed blocks go back at once, so that memory figures the
// child takes are the program's own.
inline ChildRun runAsChild(const char *variable, const QString &value, int timeoutMs)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(variable), value);
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("quarantine_size_mb=0:") + env.value(QStringLiteral("ASAN_OPTIONS")));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    ChildRun run;
    run.ended = child.waitForFinished(timeoutMs) && child.exitStatus() == QProcess::NormalExit
                && child.exitCode() == 0;
    run.words = child.readAllStandardOutput().trimmed().split(' ');
    return run;
}

// The main of a test program that is also its own child process: with the
// environment variable set it runs child(argc, argv) instead of the tests.
#define VANTREL_TEST_MAIN_WITH_CHILD(TestClass, variable, child)                                                     \
    int main(int argc, char *argv[])                                                                                 \
    {                                                                                                                \
        if (qEnvironmentVariableIsSet(variable))                                                                     \
            return child(argc, argv);                                                                                \
        QCoreApplication app(argc, argv);                                                                            \
        TestClass test;                                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                   \
        return QTest::qExec(&test, argc, argv);                                                                      \
    }

#endif // CHILDMAIN_H
