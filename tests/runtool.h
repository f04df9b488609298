#ifndef RUNTOOL_H
#define RUNTOOL_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

// What a command-line tool did.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a tool while the event loop goes on, so a server in this thread
// keeps accepting.
inline Run runTool(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(),
            bool closeInput = true)
{
    Run run;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return run;
    if (!input.isEmpty())
        process.write(input);
    if (closeInput)
        process.closeWriteChannel();
    run.finished = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// The suites a TLS client can agree with a server on, one at a time.
struct SuiteCase
{
    const char *name;
    QStringList options; // of openssl s_client
    bool accepted;
};

inline QList<SuiteCase> suiteCases()
{
    // The client offers the one suite, weak ones too.
    auto tls12 = [](const char *suite) { return QStringList{"-tls1_2", "-cipher", QString::fromLatin1(suite) + ":@SECLEVEL=0"}; };
    return {
        {"ECDHE-RSA-AES128-GCM-SHA256", tls12("ECDHE-RSA-AES128-GCM-SHA256"), true},
        {"ECDHE-RSA-AES256-GCM-SHA384", tls12("ECDHE-RSA-AES256-GCM-SHA384"), true},
        {"ECDHE-RSA-CHACHA20-POLY1305", tls12("ECDHE-RSA-CHACHA20-POLY1305"), true},
        {"TLS 1.3", {"-tls1_3"}, true},
        {"static RSA, AES-GCM", tls12("AES128-GCM-SHA256"), false},
        {"static RSA, AES-CBC", tls12("AES256-SHA256"), false},
        {"static RSA, AES-CBC with SHA-1", tls12("AES128-SHA"), false},
        {"ECDHE, AES-CBC with SHA-1", tls12("ECDHE-RSA-AES128-SHA"), false},
        {"ECDHE, AES-CBC", tls12("ECDHE-RSA-AES256-SHA384"), false},
        {"finite-field DHE, AES-GCM", tls12("DHE-RSA-AES128-GCM-SHA256"), false},
    };
}

// The rows of a test of the suites, with the columns options and accepted.
inline void addSuiteRows()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("accepted");
    for (const SuiteCase &suite : suiteCases())
        QTest::newRow(suite.name) << suite.options << suite.accepted;
}

// Whether openssl s_client with options completes a handshake at address.
inline bool handshakes(const QString &openssl, const QString &address, const QStringList &options, QByteArray *said)
{
    const Run run = runTool(openssl, QStringList{"s_client", "-connect", address} + options);
    *said = run.out + run.err;
    return run.finished && run.exitCode == 0 && run.out.contains("Cipher is ") && !run.out.contains("Cipher is (NONE)");
}

#endif // RUNTOOL_H
