/*
 * Tests the link client in a temporary folder made anew for each test and data row, which holds
 * its settings, identity files and shares. init() builds the folder, the settings and the host
 * tree; a test then adds settings or files and calls makeClient(), whose client reads them.
 * cleanup() empties the share table and puts static settings back, because both outlive a client.
 * Calling makeClient() again plays a restart: the old client is destroyed, so values to compare
 * are copied first. Checks on queued work spin the event loop with the QTRY macros; the others
 * follow the call directly.
 */
#include "vantrellinkclient.h"
#include "cloudresource.h"
#include "hostresource.h"
#include "httpnode/logcapture.h"
#include "testfiles.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

// The link client without a cloud: configuration, profile folder, device
// identity, the share table and the login checks.
namespace {

// 26 + 26 + 2 + 10 = 64 different characters, which is why a key without repeats cannot be longer
// than 64.
const QString kAlphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$0123456789");
// Ten distinct characters of the alphabet, letter case counted, so isDeviceId() holds for it and a
// client keeps it when it finds it on disk.
const QString kId = QStringLiteral("AbCdEfGhIj");
// A text that no row uses as file content, so that a missing file and an empty one stay different
// cases.
const QByteArray kNone = "<none>"; // no such file

int modeOf(const QString &path)
{
    struct stat st;
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray one
    // shows too. When stat fails, the -1 matches no expected mode.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The shape of an id: exactly ten characters of the alphabet, none of them twice. "AAbCdEfGhI" has
// the right length but fails on its two A's.
bool isDeviceId(const QString &id)
{
    if (id.size() != 10)
        return false;
    for (const QChar c : id) {
        if (!kAlphabet.contains(c) || id.count(c) != 1)
            return false;
    }
    return true;
}

// The key expected for an identity with a user, worked out apart from the client: the UTF-8 text
// id:user:password in Base64. The parts are joined without escaping, so a colon in the password
// looks just like a separator.
QString userKey(const QString &id, const QString &user, const QString &password)
{
    return QString::fromLatin1((id + ':' + user + ':' + password).toUtf8().toBase64());
}

} // namespace

// Qt Test runs the private slots as tests, takes the rows of a test from the slot of the same name
// ending in _data, and calls init() and cleanup() around every row. A new test therefore starts
// with fresh folders but without a client.
class TestLinkClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaults();
    void configuredValues();
    void badNumbersKeepDefaults_data();
    void badNumbersKeepDefaults();
    void profileAndIdentityPaths_data();
    void profileAndIdentityPaths();

    void randomKey_data();
    void randomKey();
    void identityFiles_data();
    void identityFiles();
    void loadIdentity_data();
    void loadIdentity();
    void keyLoginMakesIdAtStart_data();
    void keyLoginMakesIdAtStart();
    void identityWithoutUserDropsOldKeyFile();
    void resetDeviceId_data();
    void resetDeviceId();
    void secretsNeverLogged();

    void keyLogin_data();
    void keyLogin();
    void keyLoginIdWithoutCertificateIsOwned();
    void passwordLogin_data();
    void passwordLogin();
    void noIdentityNoLogin();
    void keyCheckWhileIdIsReplaced();

    void connectFailsAtOnce();
    void queuedSslErrorGetsACopy();

    void addLocalShare_data();
    void addLocalShare();
    void takenNameKeepsFirstFolder();
    void addShareText_data();
    void addShareText();
    void removeLocalShare();
    void sharesFromAnotherThread();

private:
    // "@" at the start stands for the test's folder.
    QString at(const QString &text) const
    {
        return text.startsWith('@') ? m_dir->path() + text.mid(1) : text;
    }
    // Takes the path from the current client, so makeClient() must have run. Files that have to be
    // there earlier are written through at("@/etc/...").
    QString profile(const QString &file) const { return m_client->profilePath + '/' + file; }
    VantrelLinkClient &makeClient();
    // The cloud is a port on this machine where nothing listens.
    void noCloud()
    {
        // Both keys are needed: the host serves the link and the REST address alike, and restPort
        // moves the REST address off its default of 443.
        m_config->setValue("Network/host", "127.0.0.1");
        m_config->setValue("Network/restPort", 1);
    }
    // Relies on getLocalPath() being empty for a share that the tree does not have.
    bool inTree(const QString &share) const { return !m_host->getLocalPath({share}).isEmpty(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_config;
    std::unique_ptr<HostResource> m_host;
    // The client is given plain pointers to the settings and the host, so it is declared after
    // them and destroyed before them.
    std::unique_ptr<VantrelLinkClient> m_client;
};

void TestLinkClient::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(at("@/etc")));
    // Set outright, since the mode that mkpath gives depends on the umask. The hex digits of Qt's
    // flags are owner, user, group and other, so 0x7755 is 0755, the mode that defaults() expects
    // to find unchanged.
    QVERIFY(QFile::setPermissions(at("@/etc"), QFileDevice::Permissions(0x7755)));
    QVERIFY(QDir().mkpath(at("@/music")));
    QVERIFY(QDir().mkpath(at("@/photos")));
    // The folder of this settings file becomes the profile folder unless FileNode/ProfilePath
    // names another, so "@/etc" is where most tests look for device.id and device.key.
    m_config = std::make_unique<QSettings>(at("@/etc/vantrel.conf"), QSettings::IniFormat);
    m_host = std::make_unique<HostResource>("box", at("@/docroot"), at("@/theme"));
}

void TestLinkClient::cleanup()
{
    // The share table outlives clients, as it does in the service.
    if (m_client) {
        // keys() is a list of its own, so taking shares out of the table does not disturb the
        // loop. removeShare() needs a living client, which is why this comes before the reset.
        for (const QString &name : VantrelLinkClient::sharedFolders().keys())
            m_client->removeShare(name);
    }
    QVERIFY(VantrelLinkClient::sharedFolders().isEmpty());
    // The client goes before the host and the settings it points to; the folder goes last, when
    // nothing uses its files any more.
    m_client.reset();
    // These statics are set by a client from its settings. Left as they are, the values of
    // configuredValues() would still be there in the next test before its client is made.
    VantrelLinkClient::cloudHost.set(VantrelLinkClient::kDefaultCloudHost);
    VantrelLinkClient::cloudPort.set(VantrelLinkClient::kDefaultCloudPort);
    CloudResource::m_maxFileSize = 2097152;
    m_host.reset();
    m_config.reset();
    m_dir.reset();
}

VantrelLinkClient &TestLinkClient::makeClient()
{
    m_config->sync();
    // Without this line the assignment would build the new client before destroying the old one,
    // and two would work on the same files and static state for a moment. A reference from an
    // earlier call is invalid from here on.
    m_client.reset();
    m_client = std::make_unique<VantrelLinkClient>(m_config.get(), m_host.get());
    return *m_client;
}

void TestLinkClient::defaults()
{
    // Wrong values on purpose: cleanup() leaves the defaults in these statics, so a client that
    // never set them would otherwise pass the checks below.
    VantrelLinkClient::cloudPort.set(1);
    CloudResource::m_maxFileSize = 1;
    VantrelLinkClient &client = makeClient();

    QVERIFY(!client.keyLogin);
    QCOMPARE(VantrelLinkClient::cloudHost.get(), QStringLiteral("relay.vantrel.net"));
    QCOMPARE(VantrelLinkClient::cloudPort.get(), quint16(9000));
    QCOMPARE(client.restUrl.scheme(), QStringLiteral("https"));
    QCOMPARE(client.restUrl.host(), QStringLiteral("relay.vantrel.net"));
    QCOMPARE(client.restUrl.port(), 443);
    QCOMPARE(client.restUrl.path(), QStringLiteral("/rest"));
    QCOMPARE(CloudResource::m_maxFileSize, qint64(2097152));
    QVERIFY(!client.treatSslErrorsAsWarnings);
    QCOMPARE(client.maxConnections, 5);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Idle));
    // Link types can travel through queued connections by these names.
    QVERIFY(QMetaType::type("LinkMessage::LinkMessageType") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("LinkMessage::LinkMessageResult") != QMetaType::UnknownType);

    // The profile is the configuration's folder, which keeps its own mode.
    QCOMPARE(client.profilePath, at("@/etc"));
    QCOMPARE(modeOf(client.profilePath), 0755);
    QCOMPARE(client.caPath, at("@/etc/ssl/rootCA.crt"));
    QCOMPARE(client.certPath, at("@/etc/ssl/user.crt"));
    QCOMPARE(client.keyPath, at("@/etc/ssl/user.key"));
    QCOMPARE(modeOf(at("@/etc/ssl")), 0700);

    // Outside key-login mode an identity comes only with a login.
    QVERIFY(!client.checkDeviceId());
    QVERIFY(client.deviceId.get().isEmpty());
    QVERIFY(client.deviceKey.isEmpty());
}

void TestLinkClient::configuredValues()
{
    m_config->setValue("Network/host", "relay.example.org");
    m_config->setValue("Network/port", "9443");
    // The scheme and the path of this address are used; its host and port give way to Network/host
    // and Network/restPort. Hence the expected address keeps http and /api/v2 but has port 8443,
    // not 1.
    m_config->setValue("Network/restUrl", "http://ignored.example:1/api/v2");
    m_config->setValue("Network/restPort", "8443");
    m_config->setValue("Network/maxFileSize", "65536");
    m_config->setValue("Network/TreatSslErrorsAsWarnings", true);
    VantrelLinkClient &client = makeClient();

    QCOMPARE(VantrelLinkClient::cloudHost.get(), QStringLiteral("relay.example.org"));
    QCOMPARE(VantrelLinkClient::cloudPort.get(), quint16(9443));
    QCOMPARE(client.restUrl, QUrl("http://relay.example.org:8443/api/v2"));
    QCOMPARE(CloudResource::m_maxFileSize, qint64(65536));
    QVERIFY(client.treatSslErrorsAsWarnings);
}

void TestLinkClient::badNumbersKeepDefaults_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    // 70000 kept to 16 bits would be port 4464.
    QTest::newRow("port above 16 bits") << "Network/port" << "70000";
    QTest::newRow("port 0") << "Network/port" << "0";
    QTest::newRow("negative port") << "Network/port" << "-1";
    QTest::newRow("port with text") << "Network/port" << "9000x";
    QTest::newRow("REST port above 16 bits") << "Network/restPort" << "65979";
    QTest::newRow("empty REST port") << "Network/restPort" << "";
    // A chunk of 0 bytes never ends a copy; a huge one is a huge allocation.
    QTest::newRow("chunk of 0") << "Network/maxFileSize" << "0";
    QTest::newRow("negative chunk") << "Network/maxFileSize" << "-2097152";
    // 1099511627776 is 2 to the power of 40. Kept to 32 bits it would be 0, so the range has to be
    // checked before the number is narrowed.
    QTest::newRow("chunk of 1 TB") << "Network/maxFileSize" << "1099511627776";
    QTest::newRow("chunk with unit") << "Network/maxFileSize" << "2M";
}

void TestLinkClient::badNumbersKeepDefaults()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    m_config->setValue(key, value);
    VantrelLinkClient &client = makeClient();

    // Each row spoils one key, yet all three values are checked, so that a bad value cannot spill
    // over into another setting unnoticed.
    QCOMPARE(VantrelLinkClient::cloudPort.get(), quint16(9000));
    QCOMPARE(client.restUrl.port(), 443);
    QCOMPARE(CloudResource::m_maxFileSize, qint64(2097152));
}

void TestLinkClient::profileAndIdentityPaths_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("profilePath");
    QTest::addColumn<QString>("caPath");

    // A relative value resolves under the folder of the settings file, and an absolute one stands
    // as it is. When the profile moves, the default CA path moves with it.
    QTest::newRow("relative profile") << "FileNode/ProfilePath" << "profile/deep" << "@/etc/profile/deep"
                                      << "@/etc/profile/deep/ssl/rootCA.crt";
    QTest::newRow("absolute profile") << "FileNode/ProfilePath" << "@/var/lib/vantrel" << "@/var/lib/vantrel"
                                      << "@/var/lib/vantrel/ssl/rootCA.crt";
    QTest::newRow("relative CA") << "Network/CA" << "certs/ca.pem" << "@/etc" << "@/etc/certs/ca.pem";
    QTest::newRow("absolute CA") << "Network/CA" << "@/pki/ca.pem" << "@/etc" << "@/pki/ca.pem";
}

void TestLinkClient::profileAndIdentityPaths()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, profilePath);
    QFETCH(QString, caPath);
    m_config->setValue(key, at(value));
    VantrelLinkClient &client = makeClient();

    QCOMPARE(client.profilePath, at(profilePath));
    QCOMPARE(client.caPath, at(caPath));
    QCOMPARE(client.certPath, at(profilePath) + "/ssl/user.crt");
    // Folders the client makes are its owner's alone.
    const QString caFolder = QFileInfo(client.caPath).absolutePath();
    for (const QString &folder : {client.profilePath, caFolder, at(profilePath) + "/ssl"}) {
        // "@/etc" was there before the client and keeps the 0755 from init(). The others are made
        // by the client, such as "@/etc/certs" for the relative CA, and it makes the ssl folder
        // even when the CA lies elsewhere.
        if (folder != at("@/etc"))
            QCOMPARE(modeOf(folder), 0700);
    }
}

void TestLinkClient::randomKey_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("length");

    QTest::newRow("none") << 0 << 0;
    QTest::newRow("negative") << -3 << 0;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("device id") << 10 << 10;
    QTest::newRow("whole alphabet") << 64 << 64;
    // Would never finish: there are no 65 different characters.
    QTest::newRow("more than the alphabet") << 65 << 64;
}

void TestLinkClient::randomKey()
{
    QFETCH(int, n);
    QFETCH(int, length);
    const QString key = VantrelLinkClient::randomKey(n);
    // The length is clamped to the range 0 to 64: -3 gives 0 and 65 gives 64. At 64 the whole
    // alphabet must appear in the key, as no character may come twice.
    QCOMPARE(key.size(), length);
    for (const QChar c : key) {
        QVERIFY2(kAlphabet.contains(c), qPrintable(key));
        QCOMPARE(key.count(c), 1);
    }
}

void TestLinkClient::identityFiles_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("without user") << QString() << QString();
    // The colon and the %1 would show up a key that is split in the wrong place or put together
    // with chained arg() calls.
    QTest::newRow("for a user") << "anna@example.org" << "se:cret %1";
}

void TestLinkClient::identityFiles()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    VantrelLinkClient &client = makeClient();
    if (user.isEmpty())
        client.createDeviceId();
    else
        client.createDeviceId(user, password);

    const QString id = client.deviceId.get();
    QVERIFY2(isDeviceId(id), qPrintable(id));
    QVERIFY(client.checkDeviceId());
    QCOMPARE(readFile(profile("device.id")), (id + '\n').toUtf8());
    QCOMPARE(modeOf(profile("device.id")), 0600);
    // Without a user the id itself serves as the key and there is no key file. With a user the key
    // is different from the id and has to be stored in a file of its own, or a restart could not
    // restore it.
    if (user.isEmpty()) {
        QCOMPARE(client.deviceKey, id);
        QVERIFY(!QFile::exists(profile("device.key")));
    } else {
        QCOMPARE(client.deviceKey, userKey(id, user, password));
        QCOMPARE(readFile(profile("device.key")), (client.deviceKey + '\n').toUtf8());
        QCOMPARE(modeOf(profile("device.key")), 0600);
    }

    // What a restart reads back.
    const QString key = client.deviceKey;
    // Destroys the first client, so the reference client must not be used below; id and key are
    // copies and stay good.
    VantrelLinkClient &restarted = makeClient();
    QCOMPARE(restarted.deviceId.get(), id);
    QCOMPARE(restarted.deviceKey, key);

    // An explicit call replaces an identity that was read from disk; it does not keep the old one
    // just because it is valid.
    restarted.createDeviceId();
    QVERIFY(restarted.deviceId.get() != id);
}

void TestLinkClient::loadIdentity_data()
{
    QTest::addColumn<QByteArray>("idFile");
    QTest::addColumn<QByteArray>("keyFile");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("key");

    QTest::newRow("id only: the key is the id") << QByteArray("AbCdEfGhIj\n") << kNone << kId << kId;
    QTest::newRow("id and key") << QByteArray("AbCdEfGhIj\n") << QByteArray("a2V5\n") << kId << "a2V5";
    // The first line of each file counts. The blanks, the tab and the carriage return around it
    // are dropped, and the well-formed id on the second line is ignored.
    QTest::newRow("first lines, trimmed") << QByteArray(" AbCdEfGhIj \r\nBcDeFgHiJk\n") << QByteArray("\ta2V5 \nb3Ro")
                                           << kId << "a2V5";
    QTest::newRow("no line end") << QByteArray("AbCdEfGhIj") << QByteArray("a2V5") << kId << "a2V5";
    QTest::newRow("no files") << kNone << kNone << QString() << QString();
    // The key is still loaded here, while the id stays empty; the two files are read
    // independently.
    QTest::newRow("key without id") << kNone << QByteArray("a2V5\n") << QString() << "a2V5";
    // An id the client could not have made is no login key.
    QTest::newRow("empty id") << QByteArray("") << kNone << QString() << QString();
    QTest::newRow("short id") << QByteArray("AbCdE\n") << kNone << QString() << QString();
    QTest::newRow("repeated character") << QByteArray("AAbCdEfGhI\n") << kNone << QString() << QString();
    QTest::newRow("outside the alphabet") << QByteArray("AbCdEfGh!j\n") << kNone << QString() << QString();
}

void TestLinkClient::loadIdentity()
{
    QFETCH(QByteArray, idFile);
    QFETCH(QByteArray, keyFile);
    QFETCH(QString, id);
    QFETCH(QString, key);
    const QList<QPair<QString, QByteArray>> files = {{"device.id", idFile}, {"device.key", keyFile}};
    for (const auto &file : files) {
        // An empty array differs from kNone, so the "empty id" row does write a file, one of 0
        // bytes.
        if (file.second != kNone) {
            writeFile(at("@/etc/") + file.first, file.second);
            // 0x6644 is 0644 in Qt's flags. The files start out readable by others, so that the
            // narrowing to 0600 checked below has something to do.
            QVERIFY(QFile::setPermissions(at("@/etc/") + file.first, QFileDevice::Permissions(0x6644)));
        }
    }
    VantrelLinkClient &client = makeClient();

    QCOMPARE(client.deviceId.get(), id);
    QCOMPARE(client.deviceKey, key);
    // Files found open to others are narrowed.
    for (const auto &file : files) {
        if (file.second != kNone)
            QCOMPARE(modeOf(profile(file.first)), 0600);
    }
}

void TestLinkClient::keyLoginMakesIdAtStart_data()
{
    QTest::addColumn<QByteArray>("idFile");
    QTest::addColumn<bool>("kept");

    QTest::newRow("missing") << kNone << false;
    QTest::newRow("valid") << QByteArray("AbCdEfGhIj\n") << true;
    // A file cut short by a crash would otherwise lock the device out.
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("malformed") << QByteArray("AbCdE\n") << false;
}

void TestLinkClient::keyLoginMakesIdAtStart()
{
    QFETCH(QByteArray, idFile);
    QFETCH(bool, kept);
    if (idFile != kNone)
        writeFile(at("@/etc/device.id"), idFile);
    // This setting makes the client create an id while it is being constructed. Without it a
    // missing or malformed id stays empty, as loadIdentity() shows.
    m_config->setValue("Network/keyLogin", true);
    VantrelLinkClient &client = makeClient();

    QVERIFY(client.keyLogin);
    const QString id = client.deviceId.get();
    QVERIFY2(isDeviceId(id), qPrintable(id));
    if (kept)
        QCOMPARE(id, kId);
    // Holds for every row: a valid id is found as it was written, and a missing, empty or
    // malformed file has been replaced by one with the new id.
    QCOMPARE(readFile(profile("device.id")), (id + '\n').toUtf8());
    QCOMPARE(modeOf(profile("device.id")), 0600);
    QCOMPARE(client.deviceKey, id);
    QVERIFY(client.keyAuthRequested(id));

    // The next start signs in with the same key.
    VantrelLinkClient &restarted = makeClient();
    QCOMPARE(restarted.deviceId.get(), id);
    QVERIFY(restarted.keyAuthRequested(id));
}

void TestLinkClient::identityWithoutUserDropsOldKeyFile()
{
    writeFile(at("@/etc/device.id"), "AbCdEfGhIj\n");
    writeFile(at("@/etc/device.key"), "b2xkIGtleQ==\n");
    VantrelLinkClient &client = makeClient();
    // Makes sure that the old key was really in use; otherwise its absence after the restart would
    // prove nothing.
    QCOMPARE(client.deviceKey, QStringLiteral("b2xkIGtleQ=="));

    // The new key is the new id; a restart must not bring the old one back.
    client.createDeviceId();
    QVERIFY(!QFile::exists(profile("device.key")));
    const QString id = client.deviceId.get();
    VantrelLinkClient &restarted = makeClient();
    QCOMPARE(restarted.deviceKey, id);
}

void TestLinkClient::resetDeviceId_data()
{
    QTest::addColumn<bool>("keyLogin");
    QTest::addColumn<bool>("connect");

    QTest::newRow("password login") << false << true;
    QTest::newRow("key login") << true << true;
    QTest::newRow("key login, not connecting") << true << false;
}

void TestLinkClient::resetDeviceId()
{
    QFETCH(bool, keyLogin);
    // Hides QObject::connect within this test. The signal spies do not need it, but a plain
    // connect() call added here would not compile.
    QFETCH(bool, connect);
    m_config->setValue("Network/keyLogin", keyLogin);
    m_config->setValue("Network/connect", connect);
    noCloud();
    VantrelLinkClient &client = makeClient();
    // In key-login mode the constructor has already made an id. Otherwise one has to be made here,
    // or there would be nothing to reset.
    if (!keyLogin)
        client.createDeviceId("anna", "secret");
    const QString oldId = client.deviceId.get();
    QVERIFY(!oldId.isEmpty());
    // The files have to exist first, so that the removal of the certificate and the key, and the
    // survival of the CA, can be seen afterwards.
    for (const QString &file : {client.caPath, client.certPath, client.keyPath})
        writeFile(file, "PEM");
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);
    QSignalSpy connectionErrors(&client, &VantrelLinkClient::connectionError);

    // With key login and connecting on, three errors are expected: "Login is required" from the
    // reset, then the two that a failed enrolment reports, as in connectFailsAtOnce(). They are
    // counted without running the event loop, so all of them have to come during this call.
    client.ResetDeviceId();

    // Key-login mode enrols again at once, which fails without a cloud.
    QCOMPARE(errors.count(), keyLogin && connect ? 3 : 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Login is required"));
    QVERIFY(!QFile::exists(client.certPath));
    QVERIFY(!QFile::exists(client.keyPath));
    QVERIFY(QFile::exists(client.caPath));
    QVERIFY(!QFile::exists(profile("device.key")));
    QVERIFY(!client.keyAuthRequested(oldId));
    QVERIFY(!client.authRequested("anna", "secret"));
    // A failed enrolment leaves the client in SigningIn, not Idle. Where no connection is tried,
    // because of the login mode or the setting, the state is Idle.
    QCOMPARE(client.linkState, int(keyLogin && connect ? VantrelLinkClient::SigningIn : VantrelLinkClient::Idle));
    if (!keyLogin) {
        QVERIFY(!client.checkDeviceId());
        QVERIFY(client.deviceId.get().isEmpty());
        QVERIFY(client.deviceKey.isEmpty());
        QCOMPARE(connectionErrors.count(), 0);
        return;
    }
    // Key-login mode has a new login key at once and tries to connect.
    const QString newId = client.deviceId.get();
    QVERIFY(isDeviceId(newId) && newId != oldId);
    QCOMPARE(readFile(profile("device.id")), (newId + '\n').toUtf8());
    QCOMPARE(client.deviceKey, newId);
    QVERIFY(client.keyAuthRequested(newId));
    QCOMPARE(connectionErrors.count(), 0);
}

void TestLinkClient::secretsNeverLogged()
{
    const QString password = QStringLiteral("correct horse battery");
    QStringList secrets;
    // Installed before the client is made, so that messages from its constructor are caught as
    // well.
    LogCapture log;
    {
        m_config->setValue("Network/keyLogin", true);
        VantrelLinkClient &client = makeClient();
        // Each identity is noted before the next call replaces it; otherwise a leak of the earlier
        // one would go unseen.
        secrets << client.deviceId.get();
        client.createDeviceId("anna", password);
        secrets << client.deviceId.get() << client.deviceKey;
        client.loadDeviceId();
        client.ResetDeviceId();
        secrets << client.deviceId.get();
        QVERIFY(!client.authRequested("anna", password));
    }
    const QString all = log.messages().join('\n');
    // Shows that the capture works and that the identity code did log something. An empty log
    // would pass the checks for secrets below without proving anything.
    QVERIFY2(all.contains("Saving device id"), qPrintable(all));
    QVERIFY2(all.contains("Device Id:"), qPrintable(all));
    QVERIFY(!all.contains(password));
    for (const QString &secret : qAsConst(secrets)) {
        // contains() is true for an empty string, so an identity that was never made would look
        // like a leak in the next check; this one catches it first.
        QVERIFY(!secret.isEmpty());
        // On failure just the first three characters are shown, so that the test's own output does
        // not give the secret away.
        QVERIFY2(!all.contains(secret), qPrintable(secret.left(3)));
    }
}

void TestLinkClient::keyLogin_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("the device id") << kId << true;
    // Gives "abcdefghij", which is itself a well-formed id, so a check of the shape is not enough:
    // the comparison has to be exact and mind the letter case.
    QTest::newRow("other letter case") << kId.toLower() << false;
    QTest::newRow("prefix") << kId.left(9) << false;
    QTest::newRow("longer") << kId + "k" << false;
    QTest::newRow("surrounding blank") << ' ' + kId << false;
    QTest::newRow("empty") << QString() << false;
}

void TestLinkClient::keyLogin()
{
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    writeFile(at("@/etc/device.id"), (kId + '\n').toUtf8());
    VantrelLinkClient &client = makeClient();
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);
    QSignalSpy signedIn(&client, &VantrelLinkClient::ownerSignedIn);
    const int state = client.linkState;

    QCOMPARE(client.keyAuthRequested(key), accepted);
    // Nothing but an answer, and the word that the owner came, which may
    // bring back a link given up on.
    QCOMPARE(client.linkState, state);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(signedIn.count(), accepted ? 1 : 0);
}

// The demonstration set-up: key-login mode, an id, no certificate yet. The
// id is the owner's key; no cloud account may take the device.
void TestLinkClient::keyLoginIdWithoutCertificateIsOwned()
{
    m_config->setValue("Network/keyLogin", true);
    writeFile(at("@/etc/device.id"), (kId + '\n').toUtf8());
    VantrelLinkClient &client = makeClient();
    QVERIFY(!QFile::exists(client.certPath));
    LogCapture log;

    QCOMPARE(client.ownership(), VantrelLinkClient::Ownership::DeviceKey);
    QVERIFY(!client.authRequested("anna", "secret"));
    QVERIFY(!client.createAccountRequested("relay.example.org", "anna", "secret", "user=anna"));
    // A plain false could also mean that the cloud was asked and did not answer. The log must show
    // that no such check was begun.
    QCOMPARE(log.messages().filter("Checking auth for").size(), 0);
    QCOMPARE(client.deviceId.get(), kId);
}

void TestLinkClient::passwordLogin_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("the identity's user") << "anna" << "se:cret" << true;
    QTest::newRow("other password") << "anna" << "se:cre" << false;
    QTest::newRow("other user") << "bert" << "se:cret" << false;
    QTest::newRow("user in other case") << "Anna" << "se:cret" << false;
    QTest::newRow("empty password") << "anna" << "" << false;
    // The same "anna:se:cret" split elsewhere is another login.
    QTest::newRow("colon moved into the user") << "anna:se" << "cret" << false;
}

void TestLinkClient::passwordLogin()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    noCloud();
    VantrelLinkClient &client = makeClient();
    // Binds the identity to this user, so that the matching login is accepted with no cloud in
    // reach. The row "anna:se" with "cret" joins to the same "anna:se:cret", so comparing joined
    // texts alone would let it in.
    client.createDeviceId("anna", "se:cret");
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);

    QCOMPARE(client.authRequested(user, password), accepted);
    // Any other login is the cloud's to check, and there is none here; a
    // refusal is no fault of the identity.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Idle));
    // The identity a restart finds holds the same credentials.
    QCOMPARE(makeClient().authRequested(user, password), accepted);
}

void TestLinkClient::noIdentityNoLogin()
{
    VantrelLinkClient &client = makeClient();
    // Without an identity the stored id and key are empty as well, and an empty login must not
    // count as a match for them.
    QVERIFY(!client.keyAuthRequested(QString()));
    QVERIFY(!client.keyAuthRequested(kId));
    QVERIFY(!client.authRequested(QString(), QString()));
    QVERIFY(!client.authRequested("anna", "secret"));
    QVERIFY(!client.createAccountRequested("relay.example.org", "anna", "secret", "user=anna"));
    // The refused request named another host. A refusal must leave the static host alone, or later
    // connections would go there.
    QCOMPARE(VantrelLinkClient::cloudHost.get(), VantrelLinkClient::kDefaultCloudHost);

    // An identity without a user takes no password, even one made of its own id.
    client.createDeviceId();
    const QString id = client.deviceId.get();
    // Here the key is the bare id, not a Base64 text with a user in it, so a password login has
    // nothing to be compared with.
    QVERIFY(!client.authRequested(id, id));
    QVERIFY(!client.authRequested(QString(), QString()));
}

void TestLinkClient::keyCheckWhileIdIsReplaced()
{
    m_config->setValue("Network/keyLogin", true);
    VantrelLinkClient &client = makeClient();
    const QString firstId = client.deviceId.get();
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    // Connection threads check keys while the main thread makes new ids.
    auto check = [&] {
        while (!stop) {
            // The answer depends on timing and is ignored. The point is to read the id over and
            // over while it is being replaced.
            client.keyAuthRequested(firstId);
            ++checks;
        }
    };
    std::thread first(check);
    std::thread second(check);
    for (int i = 0; i < 20; ++i)
        client.createDeviceId();
    // Waits for at least one check, since twenty new ids may be made before either thread gets to
    // run.
    QTRY_VERIFY(checks > 0);
    stop = true;
    first.join();
    second.join();

    // Read after both threads have been joined, so the checks below see an id that no longer
    // changes.
    const QString lastId = client.deviceId.get();
    QVERIFY(client.keyAuthRequested(lastId));
    // Ids are random, so the last could equal the first by chance, and then the first key is
    // rightly accepted.
    QVERIFY(lastId == firstId || !client.keyAuthRequested(firstId));
}

void TestLinkClient::connectFailsAtOnce()
{
    // Enrolment goes over HTTPS, so the errors expected below depend on TLS support.
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS support in this Qt");
    m_config->setValue("Network/keyLogin", true);
    noCloud();
    VantrelLinkClient &client = makeClient();
    const QString id = client.deviceId.get();
    QSignalSpy connectionErrors(&client, &VantrelLinkClient::connectionError);
    QSignalSpy keyErrors(&client, &VantrelLinkClient::PrivateKeyError);
    QSignalSpy connected(&client, &VantrelLinkClient::linkConnected);

    // Without an identity key-login mode enrols first; without a cloud that
    // fails, and the device controller is told to stop retrying.
    client.ConnectToCloud();
    // Counted with no event loop in between, so the call returns only after the enrolment has
    // failed. The order is part of the check: first the server CA, then the device certificate.
    QCOMPARE(keyErrors.count(), 2);
    QCOMPARE(keyErrors.at(0).first().toString(), QStringLiteral("Can't get server CA"));
    QCOMPARE(keyErrors.at(1).first().toString(), QStringLiteral("Error requesting device certificate"));
    QCOMPARE(connectionErrors.count(), 0);
    QCOMPARE(connected.count(), 0);
    // The failed enrolment changed nothing of the identity.
    QCOMPARE(client.deviceId.get(), id);
    QCOMPARE(readFile(profile("device.id")), (id + '\n').toUtf8());
}

void TestLinkClient::queuedSslErrorGetsACopy()
{
    VantrelLinkClient &client = makeClient();
    QObject receiver;
    QList<bool> seen;
    // A queued call keeps its own copy of the arguments. Although the signal passes ignore by
    // reference, the true that this slot writes lands in the copy. A slot that is to answer
    // through ignore therefore needs a direct connection.
    connect(&client, &VantrelLinkClient::sslError, &receiver,
            [&seen](QList<QSslError> errors, bool &ignore) {
                seen.append(ignore);
                ignore = !errors.isEmpty();
            },
            Qt::QueuedConnection);

    bool ignore = false;
    // Returns before the slot has run; the slot is called when QTRY_COMPARE spins the event loop.
    emit client.sslError({QSslError(QSslError::HostNameMismatch)}, ignore);
    QTRY_COMPARE(seen, QList<bool>{false});
    QVERIFY(!ignore);
}

void TestLinkClient::addLocalShare_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    // An empty value means that the share has to be refused; otherwise it is the cleaned path that
    // the table must hold.
    QTest::addColumn<QString>("stored");

    QTest::newRow("folder") << "music" << "@/music" << "@/music";
    QTest::newRow("untidy path") << "Music" << "@/photos/../music/./" << "@/music";
    QTest::newRow("missing folder") << "gone" << "@/nothing/here" << QString();
    QTest::newRow("a file") << "notes" << "@/notes.txt" << QString();
    // at() leaves an empty text alone, so the client really gets an empty path and not the test's
    // folder.
    QTest::newRow("empty path") << "here" << "" << QString();
    // Names the tree could never route to.
    QTest::newRow("empty name") << "" << "@/music" << QString();
    QTest::newRow("dot dot") << ".." << "@/music" << QString();
    QTest::newRow("slash in the name") << "a/b" << "@/music" << QString();
    QTest::newRow("unreadable folder") << "locked" << "@/locked" << QString();
}

void TestLinkClient::addLocalShare()
{
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(QString, stored);
    writeFile(at("@/notes.txt"), "notes");
    if (name == "locked") {
        if (geteuid() == 0)
            QSKIP("root reads every folder");
        QVERIFY(QDir().mkpath(at(folder)));
        // Write permission alone: the folder exists, but its entries cannot be listed. So the
        // client has to test for more than existence.
        QVERIFY(QFile::setPermissions(at(folder), QFileDevice::WriteOwner));
    }
    VantrelLinkClient &client = makeClient();
    QSignalSpy refused(&client, &VantrelLinkClient::ShareExists);

    client.AddLocalShare(name, at(folder));

    if (stored.isEmpty()) {
        // ShareExists also reports a bad name or folder, not just a name that is in use. After a
        // refusal neither the table nor the host tree may hold a trace of the share.
        QCOMPARE(refused.count(), 1);
        QCOMPARE(refused.first().first().toString(), name);
        QVERIFY(VantrelLinkClient::sharedFolders().isEmpty());
        QVERIFY(m_host->entryList().isEmpty());
        return;
    }
    QCOMPARE(refused.count(), 0);
    QCOMPARE(VantrelLinkClient::sharedFolders(), (QHash<QString, QString>{{name, at(stored)}}));
    QCOMPARE(m_host->entryList(), QStringList{name});
    // a.mp3 is not created anywhere: the path is worked out from the share's folder, whether or
    // not the file exists.
    QCOMPARE(m_host->getLocalPath({name, "a.mp3"}), at(stored) + "/a.mp3");
}

void TestLinkClient::takenNameKeepsFirstFolder()
{
    VantrelLinkClient &client = makeClient();
    QSignalSpy refused(&client, &VantrelLinkClient::ShareExists);
    client.AddLocalShare("media", at("@/music"));
    client.AddLocalShare("media", at("@/photos"));

    QCOMPARE(refused.count(), 1);
    QCOMPARE(VantrelLinkClient::sharedFolders().value("media"), at("@/music"));
    // The share table and the host tree are separate records of the same share, so both are
    // checked for the first folder.
    QCOMPARE(m_host->getLocalPath({"media", "x"}), at("@/music/x"));
}

void TestLinkClient::addShareText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored");

    QTest::newRow("name and path") << "Tunes:@/music" << "Tunes" << "@/music";
    // With no name given, the last folder of the path serves as one, and a trailing slash does not
    // turn it into an empty name.
    QTest::newRow("plain path") << "@/music" << "music" << "@/music";
    QTest::newRow("path with trailing slash") << "@/photos/" << "photos" << "@/photos";
    // The text is split at its first colon: "media" is the name, and the rest, second colon
    // included, is the path.
    QTest::newRow("colon in the path") << "media:@/with:colon" << "media" << "@/with:colon";
    // A leading colon is part of the path (":/..." is no folder on disk).
    QTest::newRow("leading colon") << ":@/music" << "music" << QString();
}

void TestLinkClient::addShareText()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QVERIFY(QDir().mkpath(at("@/with:colon")));
    VantrelLinkClient &client = makeClient();
    QSignalSpy refused(&client, &VantrelLinkClient::ShareExists);

    // at() expands "@" just at the start, but here it can follow a name, as in "Tunes:@/music", so
    // it is replaced wherever it stands.
    client.AddShare(text.replace("@", m_dir->path()));

    if (stored.isEmpty()) {
        QCOMPARE(refused.count(), 1);
        QCOMPARE(refused.first().first().toString(), name);
        QVERIFY(!inTree(name));
        return;
    }
    QCOMPARE(VantrelLinkClient::sharedFolders().value(name), at(stored));
    QVERIFY(inTree(name));
}

void TestLinkClient::removeLocalShare()
{
    VantrelLinkClient &client = makeClient();
    client.AddLocalShare("music", at("@/music"));
    client.AddLocalShare("photos", at("@/photos"));

    client.RemoveLocalShare("music");
    QVERIFY(!inTree("music"));
    QCOMPARE(VantrelLinkClient::sharedFolders().keys(), QStringList{"photos"});

    // Unknown names, and a path in place of a name, change nothing.
    client.RemoveLocalShare("music");
    client.RemoveLocalShare(at("@/photos"));
    client.RemoveLocalShare(QString());
    QVERIFY(inTree("photos"));
    QCOMPARE(VantrelLinkClient::sharedFolders().keys(), QStringList{"photos"});

    // A removed name is free again.
    client.AddLocalShare("music", at("@/photos"));
    // Leads to the new folder, so nothing of the removed entry is left in the host tree.
    QCOMPARE(m_host->getLocalPath({"music", "x"}), at("@/photos/x"));
}

void TestLinkClient::sharesFromAnotherThread()
{
    VantrelLinkClient &client = makeClient();
    // Worked out here, so that the other thread has its own copies and does not reach into the
    // test object.
    const QString music = at("@/music");
    const QString photos = at("@/photos");
    // Joined before the event loop runs again: the calls have been made by then, but work queued
    // for this thread cannot have been done yet. That is what the empty table below shows.
    std::thread([&client, music, photos] {
        client.AddLocalShare("music", music);
        client.AddShare("pics:" + photos);
    }).join();

    // The calls wait for the client's own thread.
    QVERIFY(VantrelLinkClient::sharedFolders().isEmpty());
    QTRY_COMPARE(VantrelLinkClient::sharedFolders().size(), 2);
    QVERIFY(inTree("music") && inTree("pics"));

    std::thread([&client] { client.RemoveLocalShare("music"); }).join();
    QTRY_VERIFY(!inTree("music"));
    QCOMPARE(VantrelLinkClient::sharedFolders().keys(), QStringList{"pics"});
}

// Supplies main() with a QCoreApplication, which gives queued calls their event loop and needs no
// display. The moc output has to be included after it because the Q_OBJECT class is defined in a
// source file, not a header.
QTEST_GUILESS_MAIN(TestLinkClient)
#include "tst_linkclient.moc"
