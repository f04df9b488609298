// Runs inside the test sandbox: the controller starts the system programs,
// which are stand-ins there, and writes below /etc and /media.
#include "vtrclient.h"
#include "vantrelversion.h"

#include "vantrellinkclient.h"
#include "hostresource.h"
#include "testfiles.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Vantrel::ConnectionState;

namespace {

// The arguments of each recorded call of one program, in call order. A record is the program's
// path and its arguments with tabs between: "/bin/umount", a tab and "/media/usb1" give
// "/media/usb1". Tabs become blanks, so an argument with a blank in it looks like two.
QStringList programCalls(const QString &program)
{
    QStringList calls;
    const QList<QByteArray> lines = readFile(qEnvironmentVariable("SANDBOX_CALLS")).split('\n');
    for (const QByteArray &line : lines) {
        // The tab belongs to the comparison, so that a program whose path merely begins with this
        // one is not counted.
        if (line.startsWith(program.toUtf8() + '\t'))
            calls << QString::fromUtf8(line.mid(program.size() + 1)).replace('\t', ' ');
    }
    return calls;
}

void failProgram(const QString &name, int status)
{
    writeFile("/tmp/sandbox-exit/" + name, QByteArray::number(status));
}

} // namespace

// Drives a VantrelClient through its public calls, with no real link behind it: the tests call
// what the link would report, such as linkConnected() or pkiError(), and watch with signal spies
// what the client asks for in return. Each test makes its own client on the fresh folder, settings
// file and resource tree from init().
class TestVantrelClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void stateRules_data();
    void stateRules();
    void signInTwice();
    void errorsWhileIdle();
    void pkiErrorEndsRetries();
    void handshakeFailuresBackOff();
    void ownerSignInLinksAgain_data();
    void ownerSignInLinksAgain();
    void sslErrors_data();
    void sslErrors();
    void settingsWhileConnected_data();
    void settingsWhileConnected();
    void anotherServerResetsTheLink();
    void passwordsAreNotKept();
    void renaming_data();
    void renaming();
    void shareTexts_data();
    void shareTexts();
    void sharesRefusedAndKept();
    void publicNamesAreNoShares_data();
    void publicNamesAreNoShares();
    void generatedConfigurations();
    void formatSizes_data();
    void formatSizes();
    void staleMountpointsGo();
    void readSettingsAtStart();
    void settingsWithTheLinkOff_data();
    void settingsWithTheLinkOff();
    void quitUnmountsDrives();

private:
    QString folder(const QString &name);
    std::unique_ptr<VantrelClient> makeClient();
    void bringOnline(VantrelClient &client);

    // The client gets plain pointers to the settings and the tree, so both must outlive it. The
    // clients are locals of the tests and are gone before cleanup() runs.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_config;
    std::unique_ptr<HostResource> m_root;
};

void TestVantrelClient::init()
{
    // Comes before everything else, so that outside the sandbox nothing is written and no client
    // is made.
    if (qgetenv("VANTREL_SANDBOXED").isEmpty())
        QSKIP("runs only inside the test sandbox");
    m_dir.reset(new QTemporaryDir);
    QDir().mkpath(m_dir->filePath("doc"));
    m_config.reset(new QSettings(m_dir->filePath("vantrel.conf"), QSettings::IniFormat));
    // "box" is the name the tree starts with; renaming() expects it unchanged after a refused
    // name.
    m_root.reset(new HostResource(QStringLiteral("box"), m_dir->filePath("doc"), m_dir->filePath("theme")));
    QFile::remove("/tmp/sandbox-exit/hostnamectl");
    QFile::remove("/tmp/sandbox-exit/umount");
    // Empties the record of program calls, so that programCalls() sees those of the current test
    // alone.
    writeFile(qEnvironmentVariable("SANDBOX_CALLS"), QByteArray());
    // The application proxy belongs to the whole process, and applying settings changes it:
    // without this, one test's proxy would reach the next.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestVantrelClient::cleanup()
{
    // The folder goes last: QSettings may still write its file when it is destroyed, and that file
    // lies in the folder.
    m_root.reset();
    m_config.reset();
    m_dir.reset();
}

// Makes the folder as well, since a share is taken only when its path is an existing folder.
QString TestVantrelClient::folder(const QString &name)
{
    const QString path = m_dir->filePath(name);
    QDir().mkpath(path);
    return path;
}

std::unique_ptr<VantrelClient> TestVantrelClient::makeClient()
{
    return std::make_unique<VantrelClient>(m_config.get(), m_root.get());
}

// Plays the link's part: signing in leaves the client connecting, and linkConnected() is the
// report that ends it. A failed comparison leaves only this helper, not the test that called it.
void TestVantrelClient::bringOnline(VantrelClient &client)
{
    client.signIn();
    client.linkConnected();
    QCOMPARE(client.connectionState(), Vantrel::Connected);
}

// "signedOut" decides whether the client still wants a link. While it does, errors and a lost link
// are stored as Connecting and the retry timer runs; after a sign-out the given state is stored as
// it is.
void TestVantrelClient::stateRules_data()
{
    QTest::addColumn<bool>("signedOut");
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("timer");

    QTest::newRow("error while retrying") << false << int(Vantrel::ConnectionError) << int(Vantrel::Connecting)
                                          << "refused" << true;
    QTest::newRow("error after sign-out") << true << int(Vantrel::ConnectionError)
                                          << int(Vantrel::ConnectionError) << "refused" << false;
    QTest::newRow("auth error while retrying") << false << int(Vantrel::AuthorizationError)
                                               << int(Vantrel::Connecting) << "bad cert" << true;
    QTest::newRow("disconnected is offline") << true << int(Vantrel::Disconnected) << int(Vantrel::Disconnected)
                                             << "Offline" << false;
    QTest::newRow("disconnected while retrying") << false << int(Vantrel::Disconnected)
                                                 << int(Vantrel::Connecting) << "Offline" << true;
    QTest::newRow("connected is online") << true << int(Vantrel::Connected) << int(Vantrel::Connected)
                                         << "Online" << false;
    QTest::newRow("authorization keeps text") << true << int(Vantrel::Authorization)
                                              << int(Vantrel::Authorization) << "loading key" << false;
}

// A new client counts as retrying though nobody signed in, so the rows without a sign-out need no
// further call.
void TestVantrelClient::stateRules()
{
    QFETCH(bool, signedOut);
    QFETCH(int, given);
    QFETCH(int, stored);
    QFETCH(QString, text);
    QFETCH(bool, timer);

    auto client = makeClient();
    if (signedOut)
        client->signOut();
    // Made after the sign-out, so that the one change counted is that of setState().
    QSignalSpy changes(client.get(), &VantrelClient::stateChanged);
    // Disconnected has a text of its own: "ignored" is passed, and "Offline" must come out.
    client->setState(ConnectionState(given), given == int(Vantrel::Disconnected) ? "ignored" : text);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.at(0).at(0).value<ConnectionState>(), ConnectionState(stored));
    QCOMPARE(changes.at(0).at(1).toString(), given == int(Vantrel::Connected) ? QStringLiteral("Online") : text);
    QCOMPARE(client->retryTimerActive(), timer);
}

// A second sign-in while still connecting is no mistake to swallow: it asks for the link again, as
// the retry timer does.
void TestVantrelClient::signInTwice()
{
    auto client = makeClient();
    QSignalSpy connects(client.get(), &VantrelClient::connectCloud);
    client->signIn();
    client->signIn();
    QCOMPARE(connects.count(), 2);
    QCOMPARE(client->connectionState(), Vantrel::Connecting);
    QVERIFY(client->retryTimerActive());
    // The retry timer signs in again by itself.
    QTRY_VERIFY_WITH_TIMEOUT(connects.count() >= 3, 5000);
    // Stops the timer, which would otherwise go on asking for a link.
    client->signOut();
    QVERIFY(!client->retryTimerActive());
}

// Reports of the link change nothing while the client is Disconnected and nobody has signed in.
// The same error given straight to setState() would store Connecting and start the timer, so the
// reporting calls have to check first.
void TestVantrelClient::errorsWhileIdle()
{
    auto client = makeClient();
    QSignalSpy changes(client.get(), &VantrelClient::stateChanged);
    client->connectionError(QAbstractSocket::ConnectionRefusedError);
    client->linkDisconnected();
    QCOMPARE(changes.count(), 0);
    QCOMPARE(client->connectionState(), Vantrel::Disconnected);
}

// A refused identity can't be cured by trying again: the state stays at the error, the timer stops
// and the settings have resetId set.
void TestVantrelClient::pkiErrorEndsRetries()
{
    auto client = makeClient();
    client->signIn();
    client->pkiError(QStringLiteral("Login is required"));
    QCOMPARE(client->connectionState(), Vantrel::AuthorizationError);
    QCOMPARE(client->statusMessage(), QStringLiteral("Login is required"));
    QVERIFY(!client->retryTimerActive());
    QVERIFY(client->currentSettings().resetId);
    // The link still reports its end after the error. That must neither replace the error with a
    // plain loss of the link nor start the timer again.
    client->linkDisconnected();
    QCOMPARE(client->connectionState(), Vantrel::AuthorizationError);
    QVERIFY(!client->retryTimerActive());
}

// Failed handshakes are retried, but at growing intervals, and the message with the reason stays
// visible meanwhile.
void TestVantrelClient::handshakeFailuresBackOff()
{
    auto client = makeClient();
    QSignalSpy changes(client.get(), &VantrelClient::stateChanged);
    QList<int> waits;
    for (int i = 0; i < 9; ++i) {
        // What the retry timer does, then the relay's alert.
        client->signIn();
        client->handshakeFailed(QStringLiteral("tlsv1 alert unknown ca"));
        // One failure arrives as three reports. The two after handshakeFailed() must neither hide
        // its text nor lengthen the wait again.
        client->connectionError(QAbstractSocket::SslHandshakeFailedError);
        client->linkDisconnected();
        // Not Connecting, which setState() stores for a ConnectionError while retrying: here the
        // error itself stays visible though the timer runs.
        QCOMPARE(client->connectionState(), Vantrel::ConnectionError);
        QVERIFY2(client->statusMessage().contains(QStringLiteral("tlsv1 alert unknown ca")),
                 qPrintable(client->statusMessage()));
        QCOMPARE(changes.last().at(0).value<ConnectionState>(), Vantrel::ConnectionError);
        QVERIFY(client->retryTimerActive());
        waits.append(client->retryInterval());
    }
    // Each wait is twice the one before: 3000 ms grow to 192000 in seven rounds. The next doubling
    // would give 384000 and is held at 300000.
    QCOMPARE(waits, (QList<int>{3000, 6000, 12000, 24000, 48000, 96000, 192000, 300000, 300000}));
    // Nothing that would give the identity up.
    QVERIFY(!client->currentSettings().resetId);

    // Once connected, a failure is retried soon again.
    client->signIn();
    // The connection is what resets the wait. Without it the failure below would wait 300000 ms
    // again.
    client->linkConnected();
    client->linkDisconnected();
    client->signIn();
    client->handshakeFailed(QStringLiteral("again"));
    QCOMPARE(client->retryInterval(), 3000);
}

// The owner's sign-in starts the link only when the client has given up. With the link up, or a
// retry already due, it must change nothing.
void TestVantrelClient::ownerSignInLinksAgain_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("linksAgain");

    QTest::newRow("after an identity error") << "pkiError" << true;
    QTest::newRow("after a sign-out") << "signOut" << true;
    QTest::newRow("link up") << "connected" << false;
    QTest::newRow("retry due after a failed handshake") << "handshakeFailed" << false;
}

// Brings the client into the state named by the row, then compares it before and after
// ownerSignedIn(). A name that is none of the first three ends in a failed handshake.
void TestVantrelClient::ownerSignInLinksAgain()
{
    QFETCH(QString, before);
    QFETCH(bool, linksAgain);
    auto client = makeClient();
    client->signIn();
    if (before == QLatin1String("pkiError"))
        client->pkiError(QStringLiteral("Certificate declined by server"));
    else if (before == QLatin1String("signOut"))
        client->signOut();
    else if (before == QLatin1String("connected"))
        client->linkConnected();
    else
        client->handshakeFailed(QStringLiteral("tlsv1 alert unknown ca"));
    const Vantrel::ConnectionState state = client->connectionState();
    // Compared below, so that an owner's sign-in does not shorten the wait after a failed
    // handshake.
    const int interval = client->retryInterval();
    // Made after the first signIn(), whose request must not be counted.
    QSignalSpy connects(client.get(), &VantrelClient::connectCloud);

    client->ownerSignedIn();

    QCOMPARE(connects.count(), linksAgain ? 1 : 0);
    if (linksAgain) {
        QCOMPARE(client->connectionState(), Vantrel::Connecting);
        QVERIFY(client->retrying() && client->retryTimerActive());
    } else {
        QCOMPARE(client->connectionState(), state);
        QCOMPARE(client->retryInterval(), interval);
    }
}

// An expired or revoked certificate ends the retries, wherever it stands in the list. A wrong host
// name or a self-signed certificate does not.
void TestVantrelClient::sslErrors_data()
{
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<bool>("retrying");
    QTest::newRow("expired second") << QList<int>{QSslError::HostNameMismatch, QSslError::CertificateExpired}
                                    << false;
    QTest::newRow("host name only") << QList<int>{QSslError::HostNameMismatch} << true;
    QTest::newRow("revoked") << QList<int>{QSslError::CertificateRevoked} << false;
    QTest::newRow("self-signed") << QList<int>{QSslError::SelfSignedCertificate} << true;
}

void TestVantrelClient::sslErrors()
{
    QFETCH(QList<int>, errors);
    QFETCH(bool, retrying);
    auto client = makeClient();
    client->signIn();
    QList<QSslError> list;
    for (int error : errors)
        list << QSslError(QSslError::SslError(error));
    // Starts as true, so that the check below proves the client has cleared it: no error may be
    // ignored, not even one that is retried.
    bool ignore = true;
    client->sslError(list, ignore);
    QVERIFY(!ignore);
    QCOMPARE(client->retrying(), retrying);
    // Holds for the fatal errors too: sslError() decides about further retries and leaves the
    // state to later reports.
    QCOMPARE(client->connectionState(), Vantrel::Connecting);
}

// The proxy's host and port are the same in all rows; only its use is switched. Applying equal
// settings must leave a working link alone.
void TestVantrelClient::settingsWhileConnected_data()
{
    QTest::addColumn<bool>("proxyBefore");
    QTest::addColumn<bool>("proxyAfter");
    QTest::addColumn<bool>("relinks");
    QTest::addColumn<int>("proxyType");
    QTest::newRow("nothing changed") << false << false << false << int(QNetworkProxy::NoProxy);
    QTest::newRow("proxy in use") << false << true << true << int(QNetworkProxy::Socks5Proxy);
    QTest::newRow("proxy switched off") << true << false << true << int(QNetworkProxy::NoProxy);
}

void TestVantrelClient::settingsWhileConnected()
{
    QFETCH(bool, proxyBefore);
    QFETCH(bool, proxyAfter);
    QFETCH(bool, relinks);
    QFETCH(int, proxyType);

    auto client = makeClient();
    VantrelSettings settings = client->currentSettings();
    settings.proxyHost = QStringLiteral("proxy.lan");
    settings.proxyPort = 1081;
    settings.useProxy = proxyBefore;
    // Applied before the client goes online and before the spies exist, so what this causes is not
    // counted.
    client->applySettings(settings);
    bringOnline(*client);

    QSignalSpy connects(client.get(), &VantrelClient::connectCloud);
    QSignalSpy disconnects(client.get(), &VantrelClient::disconnectCloud);
    settings = client->currentSettings();
    settings.useProxy = proxyAfter;
    client->applySettings(settings);
    // A link already up keeps its old route, so a proxy change must end it and ask for a new one,
    // once each.
    QCOMPARE(connects.count(), relinks ? 1 : 0);
    QCOMPARE(disconnects.count(), relinks ? 1 : 0);
    QCOMPARE(int(QNetworkProxy::applicationProxy().type()), proxyType);
    if (proxyType == QNetworkProxy::Socks5Proxy) {
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("proxy.lan"));
        QCOMPARE(QNetworkProxy::applicationProxy().port(), quint16(1081));
    }
}

// A certificate belongs to the server that gave it, so another server resets the link. The client
// is not signed in here, and the change alone must not ask for a connection.
void TestVantrelClient::anotherServerResetsTheLink()
{
    auto client = makeClient();
    // Gives the client a device id first, so that the test can see it go.
    client->updateStorageId(QStringLiteral("device-1"), QStringLiteral("2030"));
    QSignalSpy resets(client.get(), &VantrelClient::resetLink);
    QSignalSpy connects(client.get(), &VantrelClient::connectCloud);
    VantrelSettings settings = client->currentSettings();
    settings.server = QStringLiteral("other.example.org");
    client->applySettings(settings);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(connects.count(), 0);
    QCOMPARE(VantrelLinkClient::cloudHost.get(), QStringLiteral("other.example.org"));
    QCOMPARE(m_config->value("Network/host").toString(), QStringLiteral("other.example.org"));
    // The device id of the dropped certificate is gone.
    client->updateMiniDlnaConf();
    // The generated file shows the id as its serial, which makes the loss visible from outside.
    QVERIFY(readFile("/etc/minidlna.conf").contains("serial=(empty)\n"));
    // The host is shared by the whole process, so the tests that follow need the default back.
    VantrelLinkClient::cloudHost.set(VantrelLinkClient::kDefaultCloudHost);
}

// The account password is dropped once the settings are applied, while the proxy password stays,
// as each new link needs it.
void TestVantrelClient::passwordsAreNotKept()
{
    auto client = makeClient();
    VantrelSettings settings = client->currentSettings();
    settings.password = QStringLiteral("account secret");
    settings.proxyPassword = QStringLiteral("proxy secret");
    client->applySettings(settings);
    QVERIFY(client->currentSettings().password.isEmpty());
    QCOMPARE(client->currentSettings().proxyPassword, QStringLiteral("proxy secret"));

    // The console sends the proxy password back empty: it stays.
    settings = client->currentSettings();
    // Empty therefore means "unchanged" here, not "no password".
    settings.proxyPassword.clear();
    client->applySettings(settings);
    QCOMPARE(client->currentSettings().proxyPassword, QStringLiteral("proxy secret"));
    // Qt reports the rights of the owner and of the current user separately; both are named, as
    // the test owns the file. The comparison is for equality, so any right for the group or for
    // others fails it.
    QFile::Permissions narrow = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                | QFileDevice::WriteUser;
    QCOMPARE(QFile::permissions(m_config->fileName()), narrow);
}

// "status" is what hostnamectl returns, "called" whether it may be started at all, and "treeName"
// the name afterwards. Bad names must be stopped before the program runs, so a status of 0 there
// does not help them.
void TestVantrelClient::renaming_data()
{
    QTest::addColumn<QString>("newName");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("called");
    QTest::addColumn<QString>("treeName");
    QTest::newRow("valid") << "nas-2.home" << 0 << true << "nas-2.home";
    QTest::newRow("program fails") << "nas-3" << 1 << true << "box";
    QTest::newRow("option-like") << "-h" << 0 << false << "box";
    QTest::newRow("shell text") << "a;rm -rf x" << 0 << false << "box";
    // A host name label may have 63 characters at most, so 64 is the first length to refuse.
    QTest::newRow("label too long") << QString(64, 'a') << 0 << false << "box";
    QTest::newRow("empty label") << "a..b" << 0 << false << "box";
    // A line feed must not slip through at the end of a label.
    QTest::newRow("trailing line feed") << "box\n" << 0 << false << "box";
    QTest::newRow("line feed in a label") << "a\n.b" << 0 << false << "box";
}

void TestVantrelClient::renaming()
{
    QFETCH(QString, newName);
    QFETCH(int, status);
    QFETCH(bool, called);
    QFETCH(QString, treeName);
    if (status != 0)
        failProgram("hostnamectl", status);

    auto client = makeClient();
    // Online, so that a new link caused by the rename would show in the spy.
    bringOnline(*client);
    QSignalSpy connects(client.get(), &VantrelClient::connectCloud);
    VantrelSettings settings = client->currentSettings();
    settings.hostname = newName;
    client->applySettings(settings);

    // The "--" ends the options, so the name after it can't be read as one. An empty list proves
    // that the program was not started.
    QCOMPARE(programCalls("/usr/bin/hostnamectl"),
             called ? QStringList{"set-hostname -- " + newName} : QStringList());
    QCOMPARE(m_root->getHostName(), treeName);
    // A rename leaves the link alone.
    QCOMPARE(connects.count(), 0);
    // The settings must take the new name exactly when the tree does: after a refusal or a failed
    // program both keep the old one.
    QCOMPARE(client->currentSettings().hostname == newName, treeName == newName);
}

// "%1" stands for the folder's full path, and an empty name for a refusal. The text is split at
// its first colon; with no colon, the name is the last part of the path, without its suffix.
void TestVantrelClient::shareTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("name");
    QTest::newRow("name and path") << "Music:%1" << "data/music" << "Music";
    QTest::newRow("bare path, suffix dropped") << "%1" << "data/music.old" << "music";
    QTest::newRow("path ending in a slash") << "%1/" << "data/films" << "films";
    // With no name before the colon the whole text is the path, colon included, and there is no
    // such folder.
    QTest::newRow("leading colon is a path") << ":%1" << "x" << "";
    // Only the first colon separates: the one in the folder's own name belongs to the path.
    QTest::newRow("colons after the first stay") << "Odd:%1" << "a:b" << "Odd";
}

void TestVantrelClient::shareTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, folderName);
    QFETCH(QString, name);
    const QString path = folder(folderName);
    auto client = makeClient();
    QSignalSpy added(client.get(), &VantrelClient::shareAdded);
    // Has to be announced before the call. The test fails as well if the warning does not come.
    if (name.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Share refused:"));
    client->addShare(text.arg(path));
    if (name.isEmpty()) {
        QCOMPARE(added.count(), 0);
        return;
    }
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toString(), name);
    // Cleaned before the comparison, because the text may end in a slash and the folder's path
    // does not.
    QCOMPARE(QDir::cleanPath(added.at(0).at(1).toString()), path);
}

// Refusals must leave the list of shares as it was, and a share is removed by its name alone.
void TestVantrelClient::sharesRefusedAndKept()
{
    auto client = makeClient();
    QSignalSpy added(client.get(), &VantrelClient::shareAdded);
    QSignalSpy removed(client.get(), &VantrelClient::shareRemoved);
    const QString first = folder("first");
    const QString second = folder("second");

    client->addNamedShare("A", first);
    // The name is taken: the first folder stays and no second signal comes, as the count below
    // shows.
    client->addNamedShare("A", second);
    QCOMPARE(client->currentShares(), (QMap<QString, QString>{{"A", first}}));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Share refused: \"Gone\""));
    client->addNamedShare("Gone", m_dir->filePath("missing"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Share refused: \"Relative\""));
    // Refused for its form: a share needs an absolute path.
    client->addNamedShare("Relative", "first");
    writeFile(m_dir->filePath("plain.txt"), "x");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Share refused: \"File\""));
    // The path exists, but is a file and no folder.
    client->addNamedShare("File", m_dir->filePath("plain.txt"));
    QCOMPARE(added.count(), 1);

    // A path is not a name, so this removes nothing.
    client->removeShare(first);
    QCOMPARE(removed.count(), 0);
    client->removeShare("A");
    QCOMPARE(removed.count(), 1);
    QVERIFY(client->currentShares().isEmpty());
}

// Some first parts of a request's path are open to people who have not signed in, so a share of
// that name would clash with them. The reason in the warning tells the two kinds apart: names of
// public links, and those of the sign-in page and its files.
void TestVantrelClient::publicNamesAreNoShares_data()
{
    QTest::addColumn<QString>("name");
    // What the warning gives as the reason; empty when the share is taken.
    QTest::addColumn<QString>("reason");

    const QString link = QStringLiteral("public links");
    const QString page = QStringLiteral("without signing in");
    QTest::newRow("public link name") << "link-photos" << link;
    QTest::newRow("the link start alone") << "link-" << link;
    QTest::newRow("links folder") << "shared" << "public links folder";
    QTest::newRow("sign-in page") << "login" << page;
    QTest::newRow("sign-up path") << "rest" << page;
    QTest::newRow("application folder") << "img" << page;
    QTest::newRow("theme") << "customtheme" << page;
    QTest::newRow("application file") << "favicon.ico" << page;
    QTest::newRow("shared item page") << "shared.html" << page;
    // Names are compared as the gate compares them, letter case counting.
    QTest::newRow("other case") << "Link-photos" << QString();
    QTest::newRow("capital sign-in") << "Login" << QString();
    // The dash is part of the reserved start, and it counts only at the beginning of a name, as
    // the next row shows.
    QTest::newRow("link without the dash") << "linked" << QString();
    QTest::newRow("link start inside") << "my-link-photos" << QString();
    QTest::newRow("longer than a public name") << "images" << QString();
}

void TestVantrelClient::publicNamesAreNoShares()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    const QString path = folder("data");
    auto client = makeClient();
    QSignalSpy added(client.get(), &VantrelClient::shareAdded);
    // The name is escaped, as the dot in "favicon.ico" would otherwise match any character.
    const QRegularExpression warning("^Share refused: \"" + QRegularExpression::escape(name) + "\" path: .*"
                                     + reason);
    // Both forms of the request: a name with a path, and the text "name:path".
    if (!reason.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning);
    client->addNamedShare(name, path);
    // Frees the name, so that the second request is not turned away as a duplicate. After a
    // refusal there is nothing to remove.
    client->removeShare(name);
    // An announcement covers a single message, so each of the two requests needs its own.
    if (!reason.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning);
    client->addShare(name + ':' + path);
    if (!reason.isEmpty()) {
        QCOMPARE(added.count(), 0);
        QVERIFY(client->currentShares().isEmpty());
        return;
    }
    // One signal for each form of the request, though only the second share is still there.
    QCOMPARE(added.count(), 2);
    QCOMPARE(client->currentShares(), (QMap<QString, QString>{{name, path}}));
}

void TestVantrelClient::generatedConfigurations()
{
    // The folder has to exist for smb.conf to be written into it.
    QDir().mkpath("/etc/samba");
    auto client = makeClient();
    const QString a = folder("a");
    const QString b = folder("b");
    // Added out of order on purpose: the files list the shares by name.
    client->addNamedShare("B", b);
    client->addNamedShare("A", a);
    // A second share of the same folder is allowed, and both files list it twice.
    client->addNamedShare("Twin", a);
    // Taken as a share, but its line feed would break the section header in smb.conf. There it is
    // left out, while the media list, which has only paths, keeps it.
    client->addNamedShare("Bad\nname", b);
    client->updateSmbConf();
    client->updateMiniDlnaConf();

    const QByteArray smb = readFile("/etc/samba/smb.conf");
    QVERIFY(smb.startsWith("#Autogenerated by Vantrel\n\n[global]\n   workgroup = VANTREL\n"));
    // Compares the whole end of the file, so neither a wrong order nor a section between these can
    // slip through.
    QVERIFY(smb.endsWith("   read only = no\n\n[A]\n   path = " + a.toUtf8() + "\n\n[B]\n   path = " + b.toUtf8()
                         + "\n\n[Twin]\n   path = " + a.toUtf8() + "\n"));
    QVERIFY(!smb.contains("[Bad"));

    const QByteArray dlna = readFile("/etc/minidlna.conf");
    QVERIFY(dlna.contains("model_number=" VANTREL_VERSION "\n"));
    // Shares in name order: A, B, the badly named one (its path is fine), Twin.
    QVERIFY(dlna.endsWith("db_dir=/var/cache/minidlna\nmedia_dir=AVP," + a.toUtf8() + "\nmedia_dir=AVP,"
                          + b.toUtf8() + "\nmedia_dir=AVP," + b.toUtf8() + "\nmedia_dir=AVP," + a.toUtf8() + "\n"));
    // Waits, as the programs may still be running when the update calls return. The order of the
    // two must be that of the calls.
    QTRY_COMPARE(programCalls("/bin/systemctl"), (QStringList{"reload smbd", "restart minidlna"}));
}

// The units go up by 1024: 1023 stays in bytes, and 1536 / 1024 gives 1.50 KB. TB is the last
// unit: 2048 << 40 bytes are 2048 TB and get no larger one.
void TestVantrelClient::formatSizes_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << quint64(1023) << "1023.00 B";
    QTest::newRow("kilobytes") << quint64(1536) << "1.50 KB";
    QTest::newRow("one megabyte") << quint64(1024 * 1024) << "1.00 MB";
    QTest::newRow("terabytes beyond") << (quint64(2048) << 40) << "2048.00 TB";
}

void TestVantrelClient::formatSizes()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(formatSize(bytes), text);
}

void TestVantrelClient::staleMountpointsGo()
{
    QVERIFY(QDir().mkpath("/media/stale"));
    // A file inside keeps its folder: only empty ones may be taken for left-over mount points.
    writeFile("/media/busy/file", "kept");
    // Making the client is enough for the clean-up; no other call is needed.
    auto client = makeClient();
    QVERIFY(!QFileInfo::exists("/media/stale"));
    QVERIFY(QFileInfo::exists("/media/busy/file"));
}

void TestVantrelClient::readSettingsAtStart()
{
    // Not created here: a stored share whose folder is missing gets it made at the start, whereas
    // addNamedShare() refuses such a path.
    const QString music = m_dir->filePath("made/music");
    m_config->setValue("Network/connect", false);
    m_config->setValue("Shares/Music", music);
    m_config->setValue("Settings/language", "de");
    m_config->sync();

    auto client = makeClient();
    QSignalSpy added(client.get(), &VantrelClient::shareAdded);
    QSignalSpy loaded(client.get(), &VantrelClient::settingsLoaded);
    QSignalSpy connects(client.get(), &VantrelClient::connectCloud);
    // The spies come before readSettings(), which sends its signals while it runs. The log spy
    // must have seen nothing by then, or the count below would exceed 1.
    QSignalSpy log(client.get(), &VantrelClient::logOutput);
    client->readSettings();

    QVERIFY(QFileInfo(music).isDir());
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toString(), QStringLiteral("Music"));
    // "connect" is off in the stored settings, so reading them must not sign in.
    QCOMPARE(connects.count(), 0);
    QCOMPARE(client->connectionState(), Vantrel::Disconnected);
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(loaded.at(0).at(0).value<VantrelSettings>().language, QStringLiteral("de"));

    // From now on the console gets every message.
    qWarning("after start");
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(1).toString(), QStringLiteral("after start"));
    client.reset();
}

// Each row changes one setting by its property name. What concerns only the device leaves the link
// off; the account and the proxy, which the link needs, sign in.
void TestVantrelClient::settingsWithTheLinkOff_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("signsIn");
    QTest::newRow("downscale size") << "scaleTo" << QVariant(1600) << false;
    QTest::newRow("thumbnails") << "generateThumbs" << QVariant(false) << false;
    QTest::newRow("language") << "language" << QVariant("de") << false;
    QTest::newRow("host name") << "hostname" << QVariant("nas-2") << false;
    QTest::newRow("mounting") << "automount" << QVariant(false) << false;
    QTest::newRow("Samba") << "updateSamba" << QVariant(false) << false;
    QTest::newRow("account") << "user" << QVariant("owner@example.org") << true;
    QTest::newRow("account password") << "password" << QVariant("secret") << true;
    QTest::newRow("proxy") << "useProxy" << QVariant(true) << true;
    QTest::newRow("proxy host") << "proxyHost" << QVariant("proxy.lan") << true;
}

// With "connect" off, only what the link itself uses signs in.
void TestVantrelClient::settingsWithTheLinkOff()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(bool, signsIn);
    m_config->setValue("Network/connect", false);
    m_config->sync();
    auto client = makeClient();
    client->readSettings();
    // Made after the settings are read, so that only the effect of the one change is counted.
    QSignalSpy connects(client.get(), &VantrelClient::connectCloud);
    QSignalSpy disconnects(client.get(), &VantrelClient::disconnectCloud);

    VantrelSettings settings = client->currentSettings();
    // Checked, because a key that is not accepted would change nothing and so pass as a setting
    // that does not sign in.
    QVERIFY(settings.setProperty(qPrintable(key), value));
    client->applySettings(settings);
    QCOMPARE(connects.count(), signsIn ? 1 : 0);
    // There is no link to end, so a sign-in here must come without a disconnect before it.
    QCOMPARE(disconnects.count(), 0);
    QCOMPARE(client->connectionState(), signsIn ? Vantrel::Connecting : Vantrel::Disconnected);
    // Each changed value can be read back except the account password, which is dropped after use,
    // as in passwordsAreNotKept().
    QCOMPARE(client->currentSettings().property(qPrintable(key)) == value, key != "password");
    client.reset();
}

// Quitting has to undo what a drive brought along: the mount, its folder, its share and its
// section in smb.conf.
void TestVantrelClient::quitUnmountsDrives()
{
    QDir().mkpath("/etc/samba");
    QVERIFY(QDir().mkpath("/media/usb1"));
    // The sandbox's /etc is an overlay: its mtab may become a plain file.
    const QByteArray mounted = readFile("/proc/mounts") + "/dev/sdz1 /media/usb1 vfat rw 0 0\n";
    // Usually a link to the kernel's own list, which can't be written; removing it first makes
    // room for a plain file.
    QFile::remove("/etc/mtab");
    // Written before the client is made, since that removes empty folders below /media, and this
    // one is empty too. The added line makes it a mounted drive.
    writeFile("/etc/mtab", mounted);
    auto client = makeClient();
    QSignalSpy unmounted(client.get(), &VantrelClient::storageUnmounted);
    client->addFolder("/media/usb1");
    // The share is named after the last part of the path.
    QCOMPARE(client->currentShares().value("usb1"), QStringLiteral("/media/usb1"));

    client->quit();
    QCOMPARE(programCalls("/bin/umount"), QStringList{"/media/usb1"});
    QVERIFY(!QFileInfo::exists("/media/usb1"));
    QCOMPARE(unmounted.count(), 1);
    QCOMPARE(unmounted.at(0).at(0).toString(), QStringLiteral("usb1"));
    QVERIFY(client->currentShares().isEmpty());
    // The file ends with the global section again, so it was written anew after the share had
    // gone.
    QVERIFY(readFile("/etc/samba/smb.conf").endsWith("read only = no\n"));
    // This test never sets a language, so the key can only come from the client saving its
    // settings.
    QVERIFY(m_config->contains("Settings/language"));
}

QTEST_GUILESS_MAIN(TestVantrelClient)
#include "tst_vtrclient.moc"
