/*
 * Runs openssl to create a short-lived authority and two certificates signed by it, then loads the
 * resulting files into Qt's TLS types. make() has to succeed first, since the configurations and
 * relayCertificate() just read what it left in the folder. The folder must exist beforehand; its
 * path is the one piece of state the methods share.
 */
#ifndef TESTAUTHORITY_H
#define TESTAUTHORITY_H

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// A certificate authority of a test's own, made with the openssl command in
// a folder: a relay certificate for 127.0.0.1 and a device's client
// certificate, both signed by it, and the TLS configurations of either side.
// Another authority's device does not trust this one's relay.
class TestAuthority
{
public:
    explicit TestAuthority(const QString &folder)
        : m_folder(folder)
    {
    }

    // Empty when no openssl is in the search path, which make() reports.
    static QString openssl() { return QStandardPaths::findExecutable(QStringLiteral("openssl")); }

    // Empty on success, else what failed.
    QString make() const
    {
        const QString program = openssl();
        if (program.isEmpty())
            return QStringLiteral("needs openssl");
        // -nodes leaves the private keys without a passphrase, so configuration() can read them
        // with none.
        const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        if (!run(program, QStringList{"req", "-x509"} + ec
                 + QStringList{"-keyout", path("ca.key"), "-out", path("ca.crt"), "-days", "2", "-subj",
                               "/CN=Test Cloud CA", "-addext", "basicConstraints=critical,CA:TRUE",
                               "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
            return QStringLiteral("openssl: no authority");
        QFile extensions(path("relay.ext"));
        if (!extensions.open(QIODevice::WriteOnly) || extensions.write("subjectAltName=IP:127.0.0.1\n") < 0)
            return QStringLiteral("no extensions file");
        // Closing writes the buffered text to disk before openssl reads the file.
        extensions.close();
        for (const QString &name : {QStringLiteral("relay"), QStringLiteral("device")}) {
            QStringList sign = {"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"), "-CAkey",
                                path("ca.key"), "-CAcreateserial", "-out", path(name + ".crt"), "-days", "2"};
            // The relay's certificate alone carries the address that a device checks it against.
            if (name == QLatin1String("relay"))
                sign << "-extfile" << path("relay.ext");
            // The request goes first because signing reads its .csr; || skips the signing when the
            // request failed.
            if (!run(program, QStringList{"req"} + ec
                     + QStringList{"-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                                   name == QLatin1String("relay") ? "/CN=127.0.0.1" : "/CN=test-device"})
                || !run(program, sign))
                return QStringLiteral("openssl: no certificate for ") + name;
        }
        return QString();
    }

    QString path(const QString &name) const { return QDir(m_folder).filePath(name); }
    QSslCertificate relayCertificate() const { return certificateAt(path("relay.crt")); }

    // What the device uses: trusts this authority, shows its client certificate.
    QSslConfiguration deviceConfiguration() const { return configuration("device", QSslSocket::VerifyPeer); }
    // What a relay in the test uses; it takes any client.
    QSslConfiguration relayConfiguration() const { return configuration("relay", QSslSocket::VerifyNone); }

    static QSslCertificate certificateAt(const QString &file)
    {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file);
        // A missing or unreadable file gives a null certificate, not an error.
        return certificates.isEmpty() ? QSslCertificate() : certificates.first();
    }

private:
    QSslConfiguration configuration(const QString &name, QSslSocket::PeerVerifyMode verify) const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Replaces the default list, so this authority is the one root that is trusted.
        configuration.setCaCertificates({certificateAt(path("ca.crt"))});
        configuration.setLocalCertificate(certificateAt(path(name + ".crt")));
        QFile keyFile(path(name + ".key"));
        // The algorithm has to match the ec keys that make() creates. If the file cannot be
        // opened, the configuration is returned without a private key.
        if (keyFile.open(QIODevice::ReadOnly))
            configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        configuration.setPeerVerifyMode(verify);
        return configuration;
    }

    static bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        // waitForFinished is false both when the program did not start and when it runs past 30
        // seconds, so the exit code is looked at only after a real end.
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

    QString m_folder;
};

#endif // TESTAUTHORITY_H
