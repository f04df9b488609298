#include "httptestsupport.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

} // namespace

class TestHttpTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void configurationIsSecure();
    void curlWithCaCert();
    void opensslClient();
    void oldProtocolsAreRefused();
    // Of TLS 1.2 only forward secrecy and AEAD ciphers, TLS 1.3 as it is.
    void onlyStrongSuites_data();
    void onlyStrongSuites();
    void largeBodyOverTls();
    void silentClientIsDropped_data();
    void silentClientIsDropped();
    void listenFailsWhenItCannotServe_data();
    void listenFailsWhenItCannotServe();
    void otherKeysAreAccepted_data();
    void otherKeysAreAccepted();

private:
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    std::unique_ptr<QHttpServer> tlsServer(Seen *seen, const QString &cert, const QString &key,
                                           const QString &passPhrase = QString());

    QTemporaryDir m_dir;
    QString m_openssl;
};

void TestHttpTls::initTestCase()
{
    m_openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (m_openssl.isEmpty())
        QSKIP("needs the openssl command");
    QVERIFY(m_dir.isValid());
    QVERIFY(QSslSocket::supportsSsl());

    const Run rsa = runTool(m_openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("key.pem"),
                                        "-out", path("cert.pem"), "-days", "2", "-subj", "/CN=localhost",
                                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    QVERIFY2(rsa.exitCode == 0, rsa.err.constData());
    const Run encrypted = runTool(m_openssl, {"pkey", "-in", path("key.pem"), "-aes256", "-passout", "pass:secret",
                                              "-out", path("encrypted.pem")});
    QVERIFY2(encrypted.exitCode == 0, encrypted.err.constData());
    const Run ec = runTool(m_openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-keyout", path("ec-key.pem"), "-out", path("ec-cert.pem"),
                                       "-days", "2", "-subj", "/CN=localhost"});
    QVERIFY2(ec.exitCode == 0, ec.err.constData());
    writeFile(path("garbage.pem"), "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    writeFile(path("text.pem"), "just text\n");
}

std::unique_ptr<QHttpServer> TestHttpTls::tlsServer(Seen *seen, const QString &cert, const QString &key,
                                                    const QString &passPhrase)
{
    auto server = std::make_unique<QHttpServer>();
    const Handler answer = recordAndAnswer(seen);
    QObject::connect(server.get(), &QHttpServer::newRequest, server.get(),
                     [answer](QHttpRequest *request, QHttpResponse *response) { answer(request, response); },
                     Qt::DirectConnection);
    if (!server->listen(0, 2097152, QString(), cert, key, passPhrase))
        return nullptr;
    return server;
}

void TestHttpTls::configurationIsSecure()
{
    Seen seen;
    const auto server = tlsServer(&seen, path("cert.pem"), path("key.pem"));
    QVERIFY(server);
    QCOMPARE(server->backendType(), vhttp::SslBackend);
    const QSslConfiguration config = server->sslConfiguration();
    QCOMPARE(config.protocol(), QSsl::TlsV1_2OrLater);
    QVERIFY(!config.ciphers().isEmpty());
    for (const QSslCipher &cipher : config.ciphers()) {
        QVERIFY2(cipher.usedBits() >= 128, qPrintable(cipher.name()));
        if (cipher.protocol() == QSsl::TlsV1_3)
            continue;
        QCOMPARE(cipher.protocol(), QSsl::TlsV1_2);
        QVERIFY2(cipher.name().startsWith(QLatin1String("ECDHE-")), qPrintable(cipher.name()));
        QVERIFY2(cipher.name().contains(QLatin1String("-GCM-")) || cipher.name().contains(QLatin1String("CHACHA20")),
                 qPrintable(cipher.name()));
    }
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyNone);
    QCOMPARE(config.localCertificate(), QSslCertificate::fromPath(path("cert.pem")).first());
    QVERIFY(!config.privateKey().isNull());
}

void TestHttpTls::curlWithCaCert()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("needs the curl command");
    Seen seen;
    const auto server = tlsServer(&seen, path("cert.pem"), path("key.pem"));
    QVERIFY(server);
    const QString port = QString::number(server->serverPort());
    const Run run = runTool(curl, {"-sS", "--cacert", path("cert.pem"), "-D", "-",
                                   QStringLiteral("https://127.0.0.1:%1/a%20b?x=1").arg(port)});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    bool ok = false;
    QCOMPARE(maskDates(run.out, &ok),
             QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok"));
    QVERIFY(ok);
    QCOMPARE(seen.count(), 1);
    QCOMPARE(seen.all().first().url.toString(), QStringLiteral("https://127.0.0.1:%1/a b?x=1").arg(port));
    QCOMPARE(seen.all().first().path, QStringList{"a b"});
    QCOMPARE(seen.all().first().threadName, QString("UserThread"));
}

void TestHttpTls::opensslClient()
{
    Seen seen;
    const auto server = tlsServer(&seen, path("cert.pem"), path("key.pem"));
    QVERIFY(server);
    // -quiet keeps reading after the input ends, until the server closes.
    const Run run = runTool(m_openssl, {"s_client", "-connect",
                                        QStringLiteral("127.0.0.1:%1").arg(server->serverPort()), "-CAfile",
                                        path("cert.pem"), "-verify_return_error", "-quiet"},
                            "GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    bool ok = false;
    QCOMPARE(maskDates(run.out, &ok),
             QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok"));
    QVERIFY(ok);
    QCOMPARE(seen.count(), 1);
    QCOMPARE(seen.all().first().url.toString(), QString("https://localhost/s"));
}

void TestHttpTls::oldProtocolsAreRefused()
{
    ThreadLogCapture log;
    Seen seen;
    const auto server = tlsServer(&seen, path("cert.pem"), path("key.pem"));
    QVERIFY(server);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(server->serverPort());
    for (const char *protocol : {"-tls1", "-tls1_1"}) {
        // The client side allows the old protocol; the server must not.
        const Run run = runTool(m_openssl, {"s_client", "-connect", address, protocol, "-cipher",
                                            "DEFAULT:@SECLEVEL=0", "-quiet"},
                                "GET / HTTP/1.1\r\n\r\n");
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode != 0, protocol);
        QVERIFY(!run.out.contains("HTTP/1.1"));
    }
    const Run modern = runTool(m_openssl, {"s_client", "-connect", address, "-tls1_2", "-quiet"},
                               "GET / HTTP/1.1\r\n\r\n");
    QVERIFY2(modern.out.startsWith("HTTP/1.1 200 OK\r\n"), modern.err.constData());
    QCOMPARE(seen.count(), 1);
}

void TestHttpTls::onlyStrongSuites_data()
{
    addSuiteRows();
}

void TestHttpTls::onlyStrongSuites()
{
    QFETCH(QStringList, options);
    QFETCH(bool, accepted);
    Seen seen;
    const auto server = tlsServer(&seen, path("cert.pem"), path("key.pem"));
    QVERIFY(server);
    QByteArray said;
    const bool agreed = handshakes(m_openssl, QStringLiteral("127.0.0.1:%1").arg(server->serverPort()), options, &said);
    QVERIFY2(agreed == accepted, said.constData());
}

void TestHttpTls::largeBodyOverTls()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("needs the curl command");
    constexpr int kPieces = 32;
    constexpr int kPiece = 128 * 1024;
    QHttpServer server;
    QObject::connect(&server, &QHttpServer::newRequest, &server, [](QHttpRequest *, QHttpResponse *response) {
        auto sent = std::make_shared<int>(0);
        auto next = [response, sent] {
            if (*sent >= kPieces || response->bytesToSend() > quint64(2 * kPiece))
                return;
            const QByteArray piece(kPiece, char('A' + *sent % 26));
            if (++*sent == kPieces)
                response->end(piece);
            else
                response->write(piece);
        };
        QObject::connect(response, &QHttpResponse::bytesWritten, response, next);
        response->setStatusCode(200);
        response->addHeader("Content-Length", QByteArray::number(kPieces * kPiece));
        next();
    }, Qt::DirectConnection);
    QVERIFY(server.listen(0, 2097152, QString(), path("cert.pem"), path("key.pem"), QString()));
    const Run run = runTool(curl, {"-sS", "--cacert", path("cert.pem"),
                                   QStringLiteral("https://127.0.0.1:%1/big").arg(server.serverPort())});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.out.size(), kPieces * kPiece);
    for (int i = 0; i < kPieces; ++i)
        QCOMPARE(run.out.mid(i * kPiece, kPiece), QByteArray(kPiece, char('A' + i % 26)));
}

void TestHttpTls::silentClientIsDropped_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("not TLS") << QByteArray("GET / HTTP/1.1\r\n\r\n");
}

// A client that never finishes its handshake does not keep its thread.
void TestHttpTls::silentClientIsDropped()
{
    QFETCH(QByteArray, sent);

    ThreadLogCapture log;
    std::mutex mutex;
    QList<QPointer<QThread>> threads;
    QHttpServer server;
    server.setHeadTimeout(100);
    server.setIdleThreadTimeout(kBriefIdleThreadWait);
    QObject::connect(&server, &QHttpServer::newConnection, &server, [&](QHttpConnection *) {
        std::lock_guard<std::mutex> locker(mutex);
        threads.append(QThread::currentThread());
    }, Qt::DirectConnection);
    QVERIFY(server.listen(0, 2097152, QString(), path("cert.pem"), path("key.pem"), QString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server.serverPort()));
    socket.write(sent);
    bool closed = false;
    const QByteArray answer = readToClose(socket, &closed);
    QVERIFY(closed);
    QVERIFY(!answer.contains("HTTP/1.1"));
    auto allEnded = [&] {
        std::lock_guard<std::mutex> locker(mutex);
        for (const QPointer<QThread> &thread : threads) {
            if (thread)
                return false;
        }
        return threads.size() == 1;
    };
    QTRY_VERIFY(allEnded());
}

void TestHttpTls::listenFailsWhenItCannotServe_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("passPhrase");
    QTest::addColumn<QString>("said");

    QTest::newRow("missing key") << "cert.pem" << "nokey.pem" << QString() << "cannot open the TLS key";
    QTest::newRow("key not PEM") << "cert.pem" << "text.pem" << QString() << "cannot read the TLS key";
    QTest::newRow("broken key") << "cert.pem" << "garbage.pem" << QString() << "cannot read the TLS key";
    QTest::newRow("wrong pass phrase") << "cert.pem" << "encrypted.pem" << "wrong" << "cannot read the TLS key";
    QTest::newRow("no pass phrase") << "cert.pem" << "encrypted.pem" << QString() << "cannot read the TLS key";
    QTest::newRow("missing certificate") << "nocert.pem" << "key.pem" << QString()
                                         << "cannot read a TLS certificate";
    QTest::newRow("certificate not PEM") << "text.pem" << "key.pem" << QString() << "cannot read a TLS certificate";
}

void TestHttpTls::listenFailsWhenItCannotServe()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, passPhrase);
    QFETCH(QString, said);

    ThreadLogCapture log;
    QHttpServer server;
    QVERIFY(!server.listen(0, 2097152, QString(), path(cert), path(key), passPhrase));
    QVERIFY(!server.isListening());
    QVERIFY2(log.contains(said), qPrintable(log.messages().join('\n')));
    const QString named = said.contains(QLatin1String("key")) ? path(key) : path(cert);
    QVERIFY2(log.contains(named), qPrintable(log.messages().join('\n')));
}

void TestHttpTls::otherKeysAreAccepted_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("passPhrase");

    QTest::newRow("encrypted RSA") << "cert.pem" << "encrypted.pem" << "secret";
    QTest::newRow("EC") << "ec-cert.pem" << "ec-key.pem" << QString();
}

void TestHttpTls::otherKeysAreAccepted()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, passPhrase);

    Seen seen;
    const auto server = tlsServer(&seen, path(cert), path(key), passPhrase);
    QVERIFY(server);
    const Run run = runTool(m_openssl, {"s_client", "-connect",
                                        QStringLiteral("127.0.0.1:%1").arg(server->serverPort()), "-quiet"},
                            "GET /k HTTP/1.1\r\n\r\n");
    QVERIFY2(run.out.startsWith("HTTP/1.1 200 OK\r\n"), run.err.constData());
    QCOMPARE(seen.count(), 1);
}

QTEST_GUILESS_MAIN(TestHttpTls)
#include "tst_httptls.moc"
