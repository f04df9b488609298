#include "sslhelper.h"
#include "httpnode/logcapture.h"
#include "immutablefile.h"
#include "runtool.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The device key and request as the openssl command line and a TLS peer see
// them: files on disk, the request's fields, a handshake on 127.0.0.1.
namespace {

const char kPass[] = "Rm9vQmFyOmFsaWNlOnMzY3IzdA==";
const char kOtherPass[] = "AbCdEfGhIj";
const int kBits = 2048;

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString pass(const char *phrase)
{
    return QStringLiteral("pass:") + QLatin1String(phrase);
}

// A file size limit makes the write stop part way, as a full disk would.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        m_set = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        struct rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_set = m_set && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        if (m_set)
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    bool isSet() const { return m_set; }

private:
    struct rlimit m_saved;
    void (*m_handler)(int);
    bool m_set = false;
};

// Answers TLS on 127.0.0.1 and asks the client for a certificate of the CA
// it is given; keeps the certificates its clients showed.
class VerifyingServer : public QTcpServer
{
public:
    explicit VerifyingServer(const QSslConfiguration &configuration)
        : m_configuration(configuration)
    {
    }
    QList<QSslCertificate> peers;
    QList<QSslError> errors;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(m_configuration);
        connect(socket, &QSslSocket::encrypted, this, [this, socket] { peers.append(socket->peerCertificate()); });
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                [this](const QList<QSslError> &seen) { errors.append(seen); });
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_configuration;
};

} // namespace

class TestSslHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void keyIsRsa2048WithExponent65537UnderAes();
    void keyReadsOnlyWithItsPassPhrase_data();
    void keyReadsOnlyWithItsPassPhrase();
    void noKeyLeavesBytesAsTheyWere_data();
    void noKeyLeavesBytesAsTheyWere();
    void secondKeyReplacesFirst();

    void requestCarriesUserAndVerifies_data();
    void requestCarriesUserAndVerifies();
    void unusableKeyOrNameGivesNoRequest_data();
    void unusableKeyOrNameGivesNoRequest();
    void desKeyOfOlderDeviceIsRead_data();
    void desKeyOfOlderDeviceIsRead();

    void keyFileIsOwnerOnly_data();
    void keyFileIsOwnerOnly();
    void failedWriteKeepsOldKey_data();
    void failedWriteKeepsOldKey();
    void secretsAreNeverLogged();

    void signedCertificateServesTlsClient();

private:
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    Run openssl(const QStringList &arguments) const { return runTool(m_openssl, arguments); }
    QByteArray requestFor(const QString &keyPath, const char *passphrase, const QString &user);

    QTemporaryDir m_dir;
    QString m_openssl;
    QString m_key; // made once, under kPass
    SslHelper m_helper;
};

void TestSslHelper::initTestCase()
{
    m_openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (m_openssl.isEmpty())
        QSKIP("needs the openssl command");
    QVERIFY(m_dir.isValid());
    m_key = path(QStringLiteral("ssl/user.key"));
    QVERIFY(m_helper.genPrivateKeyToFile(kBits, m_key, kPass));
}

QByteArray TestSslHelper::requestFor(const QString &keyPath, const char *passphrase, const QString &user)
{
    bool ok = false;
    const QByteArray request = m_helper.genCSRToBytes(ok, keyPath, passphrase, user);
    return ok ? request : QByteArray();
}

void TestSslHelper::keyIsRsa2048WithExponent65537UnderAes()
{
    const Run check = openssl({"rsa", "-check", "-noout", "-text", "-in", m_key, "-passin", pass(kPass)});
    QVERIFY2(check.exitCode == 0, check.err.constData());
    QVERIFY2(check.out.contains("Private-Key: (2048 bit, 2 primes)"), check.out.constData());
    QVERIFY2(check.out.contains("publicExponent: 65537 (0x10001)"), check.out.constData());
    QVERIFY2(check.out.contains("RSA key ok"), check.out.constData());

    // The PKCS#1 form with the cipher in its header, as readers of the
    // device's key expect.
    const QList<QByteArray> lines = readAll(m_key).split('\n');
    QVERIFY(lines.size() > 3);
    QCOMPARE(lines.at(0), QByteArray("-----BEGIN RSA PRIVATE KEY-----"));
    QCOMPARE(lines.at(1), QByteArray("Proc-Type: 4,ENCRYPTED"));
    QVERIFY2(lines.at(2).startsWith("DEK-Info: AES-256-CBC,"), lines.at(2).constData());
}

void TestSslHelper::keyReadsOnlyWithItsPassPhrase_data()
{
    QTest::addColumn<QString>("passIn");
    QTest::addColumn<bool>("reads");
    QTest::newRow("its own") << pass(kPass) << true;
    QTest::newRow("another") << pass(kOtherPass) << false;
    QTest::newRow("empty") << QStringLiteral("pass:") << false;
}

void TestSslHelper::keyReadsOnlyWithItsPassPhrase()
{
    QFETCH(QString, passIn);
    QFETCH(bool, reads);
    const Run read = openssl({"pkey", "-noout", "-in", m_key, "-passin", passIn});
    QVERIFY(read.finished);
    QCOMPARE(read.exitCode == 0, reads);
}

void TestSslHelper::noKeyLeavesBytesAsTheyWere_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<QByteArray>("passphrase");
    QTest::addColumn<bool>("nullPassphrase");
    QTest::newRow("no bits") << 0 << QByteArray(kPass) << false;
    QTest::newRow("too few bits for RSA") << 16 << QByteArray(kPass) << false;
    QTest::newRow("no pass phrase") << kBits << QByteArray() << true;
    QTest::newRow("empty pass phrase") << kBits << QByteArray("") << false;
}

void TestSslHelper::noKeyLeavesBytesAsTheyWere()
{
    QFETCH(int, bits);
    QFETCH(QByteArray, passphrase);
    QFETCH(bool, nullPassphrase);
    const char *phrase = nullPassphrase ? nullptr : passphrase.constData();
    QByteArray out("before");
    QVERIFY(m_helper.genPrivateKeyToBytes(bits, phrase, out) != 0);
    QCOMPARE(out, QByteArray("before"));

    const QString file = path(QStringLiteral("nokey/user.key"));
    QVERIFY(!m_helper.genPrivateKeyToFile(bits, file, phrase));
    QVERIFY(!QFile::exists(file));
}

void TestSslHelper::secondKeyReplacesFirst()
{
    const QString file = path(QStringLiteral("again/user.key"));
    QVERIFY(m_helper.genPrivateKeyToFile(kBits, file, kPass));
    const QByteArray first = readAll(file);
    QVERIFY(m_helper.genPrivateKeyToFile(kBits, file, kOtherPass));
    QVERIFY(readAll(file) != first);
    QVERIFY(requestFor(file, kPass, QStringLiteral("alice")).isEmpty());
    QVERIFY(!requestFor(file, kOtherPass, QStringLiteral("alice")).isEmpty());
    QCOMPARE(QDir(path(QStringLiteral("again"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"user.key"});
}

void TestSslHelper::requestCarriesUserAndVerifies_data()
{
    QTest::addColumn<QString>("user");
    QTest::newRow("plain") << QStringLiteral("alice");
    QTest::newRow("non-ASCII letters") << QStringLiteral("J\u00fcrgen \u00d8ster \u6771\u4eac");
    QTest::newRow("64 characters") << QString(64, QLatin1Char('x'));
    QTest::newRow("64 two-byte characters") << QString(64, QChar(0x00e9));
}

void TestSslHelper::requestCarriesUserAndVerifies()
{
    QFETCH(QString, user);
    const QByteArray request = requestFor(m_key, kPass, user);
    QVERIFY(request.startsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
    QVERIFY(writeFile(path(QStringLiteral("user.csr")), request));

    const Run verify = openssl({"req", "-verify", "-noout", "-text", "-in", path("user.csr")});
    QVERIFY2(verify.exitCode == 0, verify.err.constData());
    QVERIFY2((verify.out + verify.err).contains("verify OK"), verify.err.constData());
    QVERIFY2(verify.out.contains("Version: 1 (0x0)"), verify.out.constData());
    QVERIFY2(verify.out.contains("Signature Algorithm: sha256WithRSAEncryption"), verify.out.constData());
    QVERIFY2(verify.out.contains("Public-Key: (2048 bit)"), verify.out.constData());

    // The user's name, unchanged in UTF-8, is the whole subject.
    const Run subject = openssl({"req", "-noout", "-subject", "-nameopt", "RFC2253,-esc_msb", "-in", path("user.csr")});
    QVERIFY2(subject.exitCode == 0, subject.err.constData());
    QCOMPARE(QString::fromUtf8(subject.out), QStringLiteral("subject=CN=") + user + QLatin1Char('\n'));

    // Signed for the key in the file, not some other one.
    const Run requestKey = openssl({"req", "-noout", "-pubkey", "-in", path("user.csr")});
    const Run fileKey = openssl({"pkey", "-pubout", "-in", m_key, "-passin", pass(kPass)});
    QVERIFY2(fileKey.exitCode == 0, fileKey.err.constData());
    QCOMPARE(requestKey.out, fileKey.out);
}

void TestSslHelper::unusableKeyOrNameGivesNoRequest_data()
{
    QTest::addColumn<QString>("keyFile");
    QTest::addColumn<QByteArray>("passphrase");
    QTest::addColumn<QString>("user");
    const QString key = QStringLiteral("ssl/user.key");
    QTest::newRow("wrong pass phrase") << key << QByteArray(kOtherPass) << QStringLiteral("alice");
    QTest::newRow("empty pass phrase") << key << QByteArray("") << QStringLiteral("alice");
    QTest::newRow("missing file") << QStringLiteral("none.key") << QByteArray(kPass) << QStringLiteral("alice");
    QTest::newRow("not a key") << QStringLiteral("text.key") << QByteArray(kPass) << QStringLiteral("alice");
    QTest::newRow("not an RSA key") << QStringLiteral("ec.key") << QByteArray(kPass) << QStringLiteral("alice");
    QTest::newRow("empty name") << key << QByteArray(kPass) << QString();
    QTest::newRow("65 characters") << key << QByteArray(kPass) << QString(65, QLatin1Char('x'));
    QTest::newRow("65 two-byte characters") << key << QByteArray(kPass) << QString(65, QChar(0x00e9));
}

void TestSslHelper::unusableKeyOrNameGivesNoRequest()
{
    QFETCH(QString, keyFile);
    QFETCH(QByteArray, passphrase);
    QFETCH(QString, user);
    QVERIFY(writeFile(path(QStringLiteral("text.key")), "-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5\n-----END RSA PRIVATE KEY-----\n"));
    const Run ec = openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-aes256",
                            "-pass", pass(kPass), "-out", path("ec.key")});
    QVERIFY2(ec.exitCode == 0, ec.err.constData());

    bool ok = true;
    const QByteArray request = m_helper.genCSRToBytes(ok, path(keyFile), passphrase.constData(), user);
    QVERIFY(!ok);
    QVERIFY(request.isEmpty());
}

void TestSslHelper::desKeyOfOlderDeviceIsRead_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("PKCS#1 with DEK-Info") << QStringLiteral("-traditional");
    QTest::newRow("PKCS#8") << QString();
}

void TestSslHelper::desKeyOfOlderDeviceIsRead()
{
    QFETCH(QString, form);
    const QString plain = path(QStringLiteral("plain.pem"));
    const QString des = path(QStringLiteral("des.key"));
    const Run made = openssl({"genrsa", "-out", plain, "2048"});
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QStringList arguments{"rsa", "-provider", "legacy", "-provider", "default", "-in", plain, "-des",
                          "-passout", pass(kPass), "-out", des};
    if (!form.isEmpty())
        arguments.append(form);
    const Run encrypted = openssl(arguments);
    QVERIFY2(encrypted.exitCode == 0, encrypted.err.constData());
    QVERIFY(readAll(des).contains(form.isEmpty() ? "ENCRYPTED PRIVATE KEY" : "DEK-Info: DES-CBC,"));

    QVERIFY(requestFor(des, kOtherPass, QStringLiteral("alice")).isEmpty());
    const QByteArray request = requestFor(des, kPass, QStringLiteral("alice"));
    QVERIFY(!request.isEmpty());
    QVERIFY(writeFile(path(QStringLiteral("des.csr")), request));
    const Run requestKey = openssl({"req", "-verify", "-noout", "-pubkey", "-in", path("des.csr")});
    const Run fileKey = openssl({"pkey", "-pubout", "-in", plain});
    QVERIFY2(requestKey.exitCode == 0, requestKey.err.constData());
    QCOMPARE(requestKey.out, fileKey.out);

    // The legacy provider stayed out of the process-wide context.
    EVP_CIPHER *legacyCipher = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    EVP_CIPHER_free(legacyCipher);
    QVERIFY(!legacyCipher);
}

void TestSslHelper::keyFileIsOwnerOnly_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new folder and file") << false;
    QTest::newRow("loose folder and file") << true;
}

void TestSslHelper::keyFileIsOwnerOnly()
{
    QFETCH(bool, existing);
    const QString folder = path(existing ? QStringLiteral("loose") : QStringLiteral("fresh/ssl"));
    const QString file = folder + QStringLiteral("/user.key");
    const mode_t umask = ::umask(0); // so that nothing but the helper narrows the modes
    if (existing) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        QVERIFY(writeFile(file, "old"));
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0666) == 0);
    }
    const bool written = m_helper.genPrivateKeyToFile(kBits, file, kPass);
    ::umask(umask);
    QVERIFY(written);
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(modeOf(file), 0600);
}

void TestSslHelper::failedWriteKeepsOldKey_data()
{
    QTest::addColumn<bool>("renameFails"); // otherwise the write stops part way
    QTest::newRow("write stops part way") << false;
    QTest::newRow("rename fails") << true;
}

void TestSslHelper::failedWriteKeepsOldKey()
{
    QFETCH(bool, renameFails);
    const QString folder = path(renameFails ? QStringLiteral("immutable") : QStringLiteral("limited"));
    const QString file = folder + QStringLiteral("/user.key");
    QVERIFY(m_helper.genPrivateKeyToFile(kBits, file, kPass));
    const QByteArray old = readAll(file);

    LogCapture log;
    bool written = true;
    if (renameFails) {
        const Immutable pinned(file);
        if (!pinned.isSet())
            QSKIP("the file system has no immutable files");
        written = m_helper.genPrivateKeyToFile(kBits, file, kOtherPass);
    } else {
        const FileSizeLimit limit(512);
        QVERIFY(limit.isSet());
        written = m_helper.genPrivateKeyToFile(kBits, file, kOtherPass);
    }
    QVERIFY(!written);
    QCOMPARE(readAll(file), old);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"user.key"});
    QVERIFY(!requestFor(file, kPass, QStringLiteral("alice")).isEmpty());
    QVERIFY2(log.messages().contains(QStringLiteral("Unable to save private key to file! \"%1\"").arg(file)),
             qPrintable(log.messages().join(QLatin1Char('|'))));
}

void TestSslHelper::secretsAreNeverLogged()
{
    const QString folder = path(QStringLiteral("logged"));
    const QString file = folder + QStringLiteral("/user.key");
    LogCapture log;
    QVERIFY(m_helper.genPrivateKeyToFile(kBits, file, kPass));
    QVERIFY(!requestFor(file, kPass, QStringLiteral("alice")).isEmpty());
    QVERIFY(requestFor(file, kOtherPass, QStringLiteral("alice")).isEmpty());
    QVERIFY(requestFor(file, kPass, QString()).isEmpty());
    QVERIFY(!m_helper.genPrivateKeyToFile(0, file, kPass));
    {
        const FileSizeLimit limit(512);
        QVERIFY(!m_helper.genPrivateKeyToFile(kBits, file, kOtherPass));
    }
    const QList<QByteArray> keyLines = readAll(file).split('\n');
    const QStringList messages = log.messages();
    QVERIFY(!messages.isEmpty()); // the failures above were told
    for (const QString &message : messages) {
        QVERIFY2(!message.contains(QLatin1String(kPass)), qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String(kOtherPass)), qPrintable(message));
        for (const QByteArray &line : keyLines) {
            if (line.size() > 16 && !line.startsWith("-----"))
                QVERIFY2(!message.contains(QString::fromLatin1(line)), qPrintable(message));
        }
    }
}

void TestSslHelper::signedCertificateServesTlsClient()
{
    const QString user = QStringLiteral("J\u00fcrgen");
    QVERIFY(QSslSocket::supportsSsl());
    QVERIFY(writeFile(path(QStringLiteral("server.ext")), "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"));
    QVERIFY(writeFile(path(QStringLiteral("device.ext")), "extendedKeyUsage=clientAuth\n"));
    QVERIFY(writeFile(path(QStringLiteral("device.csr")), requestFor(m_key, kPass, user)));
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.crt"),
         "-days", "2", "-subj", "/CN=Test CA"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("server.key"), "-out", path("server.csr"),
         "-subj", "/CN=relay"},
        {"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", path("server.ext"), "-out", path("server.crt")},
        {"x509", "-req", "-in", path("device.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", path("device.ext"), "-out", path("device.crt")},
    };
    for (const QStringList &step : steps) {
        const Run run = openssl(step);
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(path("ca.crt"));
    const QList<QSslCertificate> device = QSslCertificate::fromPath(path("device.crt"));
    QCOMPARE(ca.size(), 1);
    QCOMPARE(device.size(), 1);

    QSslConfiguration serverSide;
    serverSide.setLocalCertificate(QSslCertificate::fromPath(path("server.crt")).value(0));
    serverSide.setPrivateKey(QSslKey(readAll(path("server.key")), QSsl::Rsa));
    serverSide.setCaCertificates(ca);
    serverSide.setPeerVerifyMode(QSslSocket::VerifyPeer);
    VerifyingServer server(serverSide);
    QVERIFY(server.listen(QHostAddress::LocalHost));

    // The device's key as the link reads it: PEM under its pass phrase.
    const QSslKey key(readAll(m_key), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray(kPass));
    QVERIFY(!key.isNull());
    QSslConfiguration clientSide;
    clientSide.setPrivateKey(key);
    clientSide.setLocalCertificate(device.first());
    clientSide.setCaCertificates(ca);
    clientSide.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslSocket client;
    client.setSslConfiguration(clientSide);
    QList<QSslError> clientErrors;
    connect(&client, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [&clientErrors](const QList<QSslError> &seen) { clientErrors.append(seen); });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());

    QTRY_VERIFY_WITH_TIMEOUT(!server.peers.isEmpty() || !server.errors.isEmpty(), 15000);
    QVERIFY(server.errors.isEmpty());
    QVERIFY(clientErrors.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(client.isEncrypted(), 15000);
    QCOMPARE(server.peers.first(), device.first());
    QCOMPARE(server.peers.first().subjectInfo(QSslCertificate::CommonName), QStringList{user});
}

QTEST_GUILESS_MAIN(TestSslHelper)
#include "tst_sslhelper.moc"
