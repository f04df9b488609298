#ifndef CLOUDRELAY_H
#define CLOUDRELAY_H

#include "link/testauthority.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// Drives tests/link/cloudrelay.py: a TLS relay on 127.0.0.1 with its own
// certificate authority (TestAuthority), made when it starts. The
// device side trusts that authority and shows a client certificate it
// signed. The relay's connections are named by their order: "command"
// first, then "data1", "data2", ...
class CloudRelay
{
public:
    // Only ends a hung test.
    static constexpr int kWaitMs = 60000;

    CloudRelay() = default;
    CloudRelay(const CloudRelay &) = delete;
    CloudRelay &operator=(const CloudRelay &) = delete;
    ~CloudRelay()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
        if (!m_authority.isEmpty())
            spareAuthorities().append(m_authority);
    }

    // Empty on success, else what failed.
    QString start()
    {
        const QString python = QStringLiteral(VANTREL_PYTHON3);
        if (TestAuthority::openssl().isEmpty() || !QFileInfo(python).isExecutable())
            return QStringLiteral("needs openssl and python3");
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        const QString failed = takeAuthority();
        if (!failed.isEmpty())
            return failed;
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { collect(); });
        m_process.start(python, {QStringLiteral(VANTREL_CLOUD_RELAY), path("relay.crt"), path("relay.key"),
                                 path("ca.crt")});
        if (!m_process.waitForStarted(10000))
            return QStringLiteral("relay does not start");
        const QStringList words = waitFor(QStringLiteral("port"));
        if (words.size() < 2)
            return QStringLiteral("relay does not listen: ") + QString::fromLocal8Bit(m_process.readAllStandardError());
        m_port = quint16(words.at(1).toUInt());
        return QString();
    }

    quint16 port() const { return m_port; }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QSslCertificate certificate() const { return authority().relayCertificate(); }

    // What the device uses: trusts the test authority, shows its client certificate.
    QSslConfiguration deviceConfiguration() const { return authority().deviceConfiguration(); }

    // Commands are taken in order; a reply is waited for until it is in
    // force, so that the request it answers cannot overtake it.
    void send(const QString &name, const QByteArray &bytes) { command("send", name, bytes); }
    void reply(const QString &name, const QByteArray &bytes)
    {
        command("reply", name, bytes);
        if (waitFor(QStringLiteral("done reply ") + name).isEmpty())
            qWarning("relay did not take a reply");
    }
    void close(const QString &name) { command("close", name, QByteArray()); }
    // The handshake of connection `name`, once it comes, waits until released.
    void hold(const QString &name) { inForce("hold", name); }
    void release(const QString &name) { inForce("release", name); }
    // While refusing, every new handshake fails with an alert from the relay.
    void refuse(bool on) { inForce("refuse", on ? QStringLiteral("on") : QStringLiteral("off")); }
    // These bytes count times over, in one write.
    void burst(const QString &name, int count, const QByteArray &bytes)
    {
        line("burst " + name.toLatin1() + ' ' + QByteArray::number(count) + ' ' + bytes.toHex());
    }
    // These bytes count times, each in a write of its own, pauseMs apart.
    void flood(const QString &name, int count, int pauseMs, const QByteArray &bytes)
    {
        line("flood " + name.toLatin1() + ' ' + QByteArray::number(count) + ' ' + QByteArray::number(pauseMs) + ' '
             + bytes.toHex());
    }
    // A frame of that type with a payload of that many zero bytes.
    void sendFrame(const QString &name, const QByteArray &typeName, qint64 payloadBytes)
    {
        line("sendframe " + name.toLatin1() + ' ' + typeName + ' ' + QByteArray::number(payloadBytes));
    }
    // The relay stops reading that connection; in force once this returns.
    bool stall(const QString &name)
    {
        line("stall " + name.toLatin1());
        return !waitFor(QStringLiteral("done stall ") + name).isEmpty();
    }

    // The words of the first report not taken yet that starts with these
    // words, which is then taken; empty after ms.
    QStringList waitFor(const QString &start, int ms = kWaitMs)
    {
        QStringList found;
        const bool seen = QTest::qWaitFor([&] {
            collect();
            for (int i = 0; i < m_reports.size(); ++i) {
                const QString &line = m_reports.at(i);
                if (line == start || line.startsWith(start + QLatin1Char(' '))) {
                    found = m_reports.takeAt(i).split(QLatin1Char(' '));
                    return true;
                }
            }
            return false;
        }, ms);
        return seen ? found : QStringList();
    }

    // The bytes of the next frame the device sent on that connection.
    QByteArray nextFrame(const QString &name)
    {
        const QStringList words = waitFor(QStringLiteral("frame ") + name);
        return words.size() == 3 ? QByteArray::fromHex(words.at(2).toLatin1()) : QByteArray();
    }

private:
    TestAuthority authority() const { return TestAuthority(m_dir.path()); }

    // An authority costs five openssl runs, more than most tests: relays in
    // turn share one, copied into their folder, while relays alive at once
    // never do, so that one does not trust the other's certificates.
    static QStringList &spareAuthorities()
    {
        static QStringList spare;
        return spare;
    }

    QString takeAuthority()
    {
        static QTemporaryDir made;
        static int count = 0;
        if (spareAuthorities().isEmpty()) {
            if (!made.isValid())
                return QStringLiteral("no temporary folder");
            const QString folder = made.filePath(QString::number(++count));
            if (!QDir().mkpath(folder))
                return QStringLiteral("no temporary folder");
            const QString failed = TestAuthority(folder).make();
            if (!failed.isEmpty())
                return failed;
            spareAuthorities().append(folder);
        }
        m_authority = spareAuthorities().takeLast();
        for (const char *name : {"ca.crt", "ca.key", "relay.crt", "relay.key", "device.crt", "device.key"}) {
            if (!QFile::copy(QDir(m_authority).filePath(name), path(name)))
                return QStringLiteral("cannot copy the authority's ") + name;
        }
        return QString();
    }

    void command(const char *what, const QString &name, const QByteArray &bytes)
    {
        QByteArray words = QByteArray(what) + ' ' + name.toLatin1();
        if (!bytes.isEmpty())
            words += ' ' + bytes.toHex();
        line(words);
    }

    void line(const QByteArray &words)
    {
        m_process.write(words + '\n');
        if (!m_process.waitForBytesWritten(5000))
            qWarning("relay does not read its commands");
    }

    void inForce(const char *what, const QString &name)
    {
        command(what, name, QByteArray());
        if (waitFor(QStringLiteral("done %1 %2").arg(QLatin1String(what), name)).isEmpty())
            qWarning("relay did not take a command");
    }

    void collect()
    {
        while (m_process.canReadLine())
            m_reports.append(QString::fromLatin1(m_process.readLine()).trimmed());
    }

    QTemporaryDir m_dir;
    QString m_authority;
    QProcess m_process;
    QStringList m_reports;
    quint16 m_port = 0;
};

#endif // CLOUDRELAY_H
