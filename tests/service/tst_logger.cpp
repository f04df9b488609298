/*
 * Checks the loggers by what comes out of them. The console logger is installed as Qt's message
 * handler and fed through qDebug and its relatives, while its signal, the standard error stream
 * and a child process show where each message went. The handler belongs to the whole process, so
 * each of these tests makes its own logger and lets it go at the end of its scope. The last tests
 * call the formatting and the backlog of the base class directly, without a handler.
 */
#include "consolelogger.h"
#include "logmessage.h"

#include <QProcess>
#include <QTemporaryFile>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Collects what a process writes to its standard error while alive.
class StderrCapture
{
public:
    StderrCapture()
    {
        m_file.open();
        // Text still buffered belongs to the real standard error and has to leave before the
        // descriptor is switched.
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    // Ends the capture before reading: restoring flushes what stdio still holds into the file.
    // Later output is not collected.
    QByteArray text()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        // m_saved is -1 once restored, so the destructor does nothing after text().
        if (m_saved < 0)
            return;
        // Must come before dup2, or buffered text would go to the restored stream and be lost to
        // the capture.
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

struct Received
{
    QtMsgType type;
    QString message;
};

// Records the logger's emissions, from whatever thread they come.
class Sink
{
public:
    explicit Sink(ConsoleLogger *logger)
    {
        // The direct connection runs the lambda in the emitting thread. A queued one would line
        // the calls up and hide any overlap.
        QObject::connect(logger, &ConsoleLogger::logOutput, logger,
                         [this](QtMsgType type, QString message) {
                             // exchange returns the old value, so true means another thread is
                             // still inside the lambda.
                             if (m_inside.exchange(true))
                                 m_overlapped = true;
                             {
                                 std::lock_guard<std::mutex> locker(m_mutex);
                                 m_received.push_back({type, message});
                             }
                             // Gives other threads a chance to run while m_inside is set, which
                             // makes a missing lock in the logger more likely to show.
                             std::this_thread::yield();
                             m_inside = false;
                         },
                         Qt::DirectConnection);
    }
    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_received;
    }
    bool overlapped() const { return m_overlapped; }

private:
    std::mutex m_mutex;
    std::vector<Received> m_received;
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_overlapped{false};
};

// The base logger with its writes kept instead of printed.
class RecordingLogger : public tavori::Logger
{
public:
    QStringList lines;

protected:
    void write(const tavori::LogMessage *logMessage) override
    {
        lines << logMessage->toString(QStringLiteral("{type}|{msg}"), timestampFormat);
    }
};

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void everyThreadReachesTheConsoleOnce();
    void reentrantMessageGoesToStandardError();
    void threadsDoNotInterleave();
    void fatalAborts();
    void defaultLoggerIsRemovedWithIt();
    void lineFormat();
    void levelWords_data();
    void levelWords();
    void backlogKeepsTheNewest();
};

void TestLogger::everyThreadReachesTheConsoleOnce()
{
    ConsoleLogger logger;
    Sink sink(&logger);
    logger.installMsgHandler();
    StderrCapture capture;

    qWarning() << "from main" << QStringLiteral("quoted");
    std::thread worker([] { qInfo("from a worker"); });
    // Joining here fixes the order, so the worker's message is the second one received.
    worker.join();
    qDebug("plain %d", 42);

    const QByteArray err = capture.text();
    const std::vector<Received> got = sink.received();
    QCOMPARE(int(got.size()), 3);
    QCOMPARE(got[0].type, QtWarningMsg);
    QCOMPARE(got[0].message, QStringLiteral("from main \"quoted\""));
    QCOMPARE(got[1].type, QtInfoMsg);
    QCOMPARE(got[1].message, QStringLiteral("from a worker"));
    QCOMPARE(got[2].message, QStringLiteral("plain 42"));
    QCOMPARE(err, QByteArray());
}

void TestLogger::reentrantMessageGoesToStandardError()
{
    ConsoleLogger logger;
    int emissions = 0;
    connect(&logger, &ConsoleLogger::logOutput, &logger, [&](QtMsgType, QString message) {
        ++emissions;
        // Logs from inside the delivery of a message. Passed to the console again, this would call
        // itself without end.
        qWarning("echo of %s", qPrintable(message));
    });
    logger.installMsgHandler();
    StderrCapture capture;
    qDebug("first");
    // The second message shows that the logger returns to normal delivery after the nested one.
    qDebug("second");
    // Plain text on standard error, never passed to the console again.
    const QByteArray err = capture.text();
    QVERIFY2(QRegularExpression("^echo of first\n?echo of second\n?$").match(QString::fromUtf8(err)).hasMatch(),
             err.constData());
    QCOMPARE(emissions, 2);
}

void TestLogger::threadsDoNotInterleave()
{
    ConsoleLogger logger;
    Sink sink(&logger);
    logger.installMsgHandler();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                qDebug("thread %d message %d", t, i);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Four threads with 200 messages each make 800, none lost or doubled.
    QCOMPARE(int(sink.received().size()), 800);
    QVERIFY(!sink.overlapped());
}

void TestLogger::fatalAborts()
{
    // This function also runs in a child process: the variable sends the child into the branch
    // that dies, while the parent skips it and judges the result.
    if (qEnvironmentVariableIsSet("VANTREL_FATAL_CHILD")) {
        ConsoleLogger logger;
        connect(&logger, &ConsoleLogger::logOutput, &logger, [](QtMsgType type, QString message) {
            fprintf(stdout, "received %d %s\n", int(type), qPrintable(message));
            // abort does not flush stdio, so without this the line would be lost with the process.
            fflush(stdout);
        });
        logger.installMsgHandler();
        qFatal("the end");
        // Reached only if qFatal returns; the exit code 0 would then also fail the parent's check
        // for a crash.
        fprintf(stdout, "still running\n");
        ::exit(0);
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTREL_FATAL_CHILD", "1");
    // The sanitizer's own abort report is not what is tested.
    env.insert("ASAN_OPTIONS", "handle_abort=0");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"fatalAborts"});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QByteArray out = child.readAllStandardOutput();
    // 3 is the value of QtFatalMsg, so the message was delivered before the process ended.
    QVERIFY2(out.contains("received 3 the end\n"), out.constData());
    QVERIFY(!out.contains("still running"));
}

void TestLogger::defaultLoggerIsRemovedWithIt()
{
    {
        ConsoleLogger logger;
        logger.installMsgHandler();
    }
    // Qt's own handler is back: a line with its line feed.
    StderrCapture capture;
    qWarning("after the logger");
    QVERIFY(capture.text().endsWith("after the logger\n"));
}

void TestLogger::lineFormat()
{
    const tavori::LogMessage message(QtWarningMsg, QStringLiteral("disk full"), nullptr, QString(), QString(), 0);
    const QString line = message.toString(QStringLiteral("{timestamp} {type} {msg}"),
                                          QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
    // Two spaces follow WARNING: one pads the word to eight characters, the other comes from the
    // pattern. The line feed is added by toString.
    QRegularExpression shape("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} WARNING  disk full\n$");
    QVERIFY2(shape.match(line).hasMatch(), qPrintable(line));

    QHash<QString, QString> vars{{"user", "anna"}};
    // Names from vars are filled in inside the message text too, and {typeNr} gives the number of
    // the type, 4 for QtInfoMsg.
    const tavori::LogMessage withVars(QtInfoMsg, QStringLiteral("{user} signed in"), &vars, "f.cpp", "fn", 12);
    QCOMPARE(withVars.toString("{typeNr} {msg} at {file}:{line} in {function}", QString()),
             QStringLiteral("4 anna signed in at f.cpp:12 in fn\n"));
}

void TestLogger::levelWords_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("word");
    QTest::newRow("debug") << int(QtDebugMsg) << "DEBUG   ";
    QTest::newRow("warning") << int(QtWarningMsg) << "WARNING ";
    QTest::newRow("critical") << int(QtCriticalMsg) << "CRITICAL";
    QTest::newRow("fatal") << int(QtFatalMsg) << "FATAL   ";
    QTest::newRow("info") << int(QtInfoMsg) << "INFO    ";
    // A type without a word is shown as its bare number, without padding.
    QTest::newRow("unknown") << 7 << "7";
}

void TestLogger::levelWords()
{
    QFETCH(int, type);
    QFETCH(QString, word);
    const tavori::LogMessage message(QtMsgType(type), QStringLiteral("x"), nullptr, QString(), QString(), 0);
    QCOMPARE(message.toString(QStringLiteral("{type}"), QString()), word + "\n");
}

void TestLogger::backlogKeepsTheNewest()
{
    RecordingLogger logger;
    // Five debug messages lie below minLevel and are held back. With room for three, the first two
    // fall out, and the critical one then writes debug 3 to 5 before itself without pushing out
    // another.
    logger.bufferSize = 3;
    logger.minLevel = QtCriticalMsg;
    for (int i = 1; i <= 5; ++i)
        logger.log(QtDebugMsg, QStringLiteral("debug %1").arg(i), QString(), QString(), 0);
    QVERIFY(logger.lines.isEmpty());
    logger.log(QtCriticalMsg, QStringLiteral("broken"), QString(), QString(), 0);
    QCOMPARE(logger.lines, (QStringList{"DEBUG   |debug 3\n", "DEBUG   |debug 4\n", "DEBUG   |debug 5\n",
                                        "CRITICAL|broken\n"}));

    logger.lines.clear();
    logger.log(QtDebugMsg, QStringLiteral("waiting"), QString(), QString(), 0);
    // The message held back above must be gone, so the next critical one is written alone.
    logger.clear(true, true);
    logger.log(QtCriticalMsg, QStringLiteral("alone"), QString(), QString(), 0);
    QCOMPARE(logger.lines, QStringList{"CRITICAL|alone\n"});
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
