// The link client against a stand-in cloud: enrolment and login checks over
// HTTPS (RestStub), the command connection over TLS (CloudRelay).

#include "vantrellinkclient.h"
#include "cloudrelay.h"
#include "hostresource.h"
#include "httpnode/logcapture.h"
#include "linkdataworker.h"
#include "linkframe.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "reststub.h"
#include "iauthorization.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

const QByteArray kGetCa = "/rest/getca";
const QByteArray kSignCsr = "/rest/signcsr";
const QByteArray kCheckAuth = "/rest/checkauth";
const QByteArray kAddUser = "/rest/adduser";
const QByteArray kRemoveKey = "/rest/removekey";
// The boundary the link client is expected to put between the parts of its multipart request.
// csrIn cuts at it and keyLoginEnrolsAndConnects compares it with the request's header, so a
// change on the client's side has to be made here too.
const QByteArray kBoundary = "1BEF0A57BE110FD467A";
// The relay's name for the first connection it takes. Later ones are data1, data2 and so on in
// order of arrival, whatever they carry: a command connection made a second time shows up as
// data1.
const QString kCommand = QStringLiteral("command");

// A file that is missing or can't be opened reads the same as an empty one. Comparisons built on
// this can't tell the two apart, so tests that care about absence also ask QFile::exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives the permission bits alone: a regular file's st_mode of 0100600 masked with 0777 is 0600. A
// failed stat gives -1, which equals no mode, so a missing file fails the comparison.
int modeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Builds a whole encoded frame, so a test can compare what the device sent byte for byte: type,
// result code and data must all match. It uses the same LinkFrame encoder as the messages the
// tests send.
QByteArray frameOf(LinkMessage::LinkMessageType type, LinkMessage::LinkMessageResult result,
                   const LinkMessage::DataHash &data = {})
{
    LinkMessage message;
    message.setMessageType(type);
    message.setResultCode(result);
    message.setData(data);
    return LinkFrame::encode(message);
}

// Cuts the signing request out of the multipart body, between the blank line after its part's
// header and the line break before the next boundary. A body without that part, or without a
// boundary after it, gives an empty array.
QByteArray csrIn(const QByteArray &body)
{
    const QByteArray start = "name=\"csr\"\r\n\r\n";
    // The marker is 14 bytes long. Found at offset 0 it gives 14, the smallest good value; not
    // found, indexOf gives -1 and this becomes 13. That is why the check below compares with
    // start.size() and not with zero.
    const int from = body.indexOf(start) + start.size();
    const int to = body.indexOf("\r\n--" + kBoundary, from);
    return from < start.size() || to < 0 ? QByteArray() : body.mid(from, to - from);
}

// Connects a data connection as the file service's worker does, and serves
// nothing: what the link client does with data connections, on its own.
class RelayWorker : public LinkDataWorker
{
    Q_OBJECT

public:
    // The counters are static because the client makes the workers through the factory and the
    // tests hold no pointer to them. They are atomic because the workers' threads change them
    // while the test's thread reads them.
    static QAtomicInt made;
    // Workers now between the start of their connection and its outcome. mostConnecting keeps the
    // highest value this has reached, which is how a test can tell afterwards whether two
    // handshakes ever overlapped.
    static QAtomicInt connecting;
    static QAtomicInt mostConnecting;
    // Counted once the client has been told, so that its handling is queued.
    static QAtomicInt up;
    // Run as the client makes the nth worker, before it arms that one's time-out.
    static std::function<void(int)> onMade;

    RelayWorker()
    {
        // fetchAndAddOrdered returns the value before the addition, so the first worker gets 0 + 1
        // = 1. When the command connection was the relay's first, worker n is also the relay's
        // connection "data" + n.
        const int n = made.fetchAndAddOrdered(1) + 1;
        if (onMade)
            onMade(n);
    }

    // Called from another thread, this queues itself to the worker's own thread and returns at
    // once; the queued call then ends that thread's event loop. A caller must not take the return
    // for the end of the worker.
    void stop() override
    {
        if (QThread::currentThread() != thread()) {
            QMetaObject::invokeMethod(this, "stop", Qt::QueuedConnection);
            return;
        }
        thread()->quit();
    }

    // The socket is made here and not in the constructor, because a QObject belongs to the thread
    // that creates it and this socket has to live in the worker's. threadCompleted deletes it
    // again.
    void threadStarted() override
    {
        m_socket = new LinkSocket(true);
        m_socket->setSslConfiguration(VantrelLinkClient::sslConfiguration.get());
        // The order matters. settle comes before linkConnected because the client may start the
        // next worker as soon as it hears of this one; were this one still counted then,
        // mostConnecting would show 2 for handshakes that ran one after the other.
        connect(m_socket, &QSslSocket::encrypted, this, [this] {
            settle();
            emit linkConnected();
            up.ref();
        });
        // One lost connection can raise both signals, for example an error followed by the
        // disconnect. Both lead to dropped, which reports the loss to the client once.
        connect(m_socket, &QAbstractSocket::disconnected, this, &RelayWorker::dropped);
        connect(m_socket, &QAbstractSocket::errorOccurred, this, &RelayWorker::dropped);
        const int now = connecting.fetchAndAddOrdered(1) + 1;
        // Raises the maximum without a lock. With now = 2 and most = 1 the exchange succeeds and
        // the loop ends. If another worker stored 3 in between, the exchange fails, most is read
        // again as 3, and 2 > 3 ends the loop with the higher value kept.
        for (int most = mostConnecting.loadAcquire(); now > most && !mostConnecting.testAndSetOrdered(most, now);)
            most = mostConnecting.loadAcquire();
        // Set before the connection is started, so that a failure reported at once finds the flag
        // up and takes this worker out of the count again.
        m_connecting = true;
        m_socket->connectToHostEncrypted(VantrelLinkClient::cloudHost.get(), VantrelLinkClient::cloudPort.get());
    }

    // Covers a worker stopped in the middle of its handshake, for which neither encrypted nor
    // dropped has run. Without settle here it would stay in connecting for the rest of the process
    // and spoil the count for later tests.
    void threadCompleted() override
    {
        settle();
        delete m_socket;
        m_socket = nullptr;
    }

private:
    // Takes this worker out of the connecting count once; further calls change nothing. That lets
    // the three ways out of a handshake (success, loss, end of the thread) call it without knowing
    // which of them came first.
    void settle()
    {
        if (m_connecting)
            connecting.deref();
        m_connecting = false;
    }

    // settle runs on each call, while m_dropped holds linkDropped back after the first. The flag
    // is not reset, because a worker stands for one connection: a replacement is a new worker with
    // flags of its own.
    void dropped()
    {
        settle();
        if (!m_dropped)
            emit linkDropped();
        m_dropped = true;
    }

    LinkSocket *m_socket = nullptr;
    bool m_connecting = false;
    bool m_dropped = false;
};

QAtomicInt RelayWorker::made;
QAtomicInt RelayWorker::connecting;
QAtomicInt RelayWorker::mostConnecting;
QAtomicInt RelayWorker::up;
std::function<void(int)> RelayWorker::onMade;

// Runs a hook while the link announces the shares, once.
class AnnouncingHost : public HostResource
{
public:
    using HostResource::HostResource;
    // The link client calls this while it puts the share notice together, which gives a test a way
    // to act in the middle of the announcement.
    EntryData getEntryData() const override
    {
        if (duringAnnouncement) {
            // Copied and cleared before it runs. The hook may spin the event loop, and a second
            // call from there would otherwise start it again. Clearing the member from within the
            // call would destroy the function while it is running, hence the copy.
            const std::function<void()> hook = duringAnnouncement;
            duringAnnouncement = nullptr;
            hook();
        }
        return HostResource::getEntryData();
    }
    // Mutable because getEntryData is const and still has to clear the hook.
    mutable std::function<void()> duringAnnouncement;
};

QString dataName(int n)
{
    return QStringLiteral("data%1").arg(n);
}

} // namespace

class TestLinkCloud : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Enrolment
    void keyLoginEnrolsAndConnects();
    void secondStartReusesIdentity();
    void onlyItsOwnMarker_data();
    void onlyItsOwnMarker();
    void failedEnrolmentKeepsIdentity_data();
    void failedEnrolmentKeepsIdentity();
    void overlappingEnrolmentsOneAfterAnother();
    void restCallsTimeOut();
    void restHostFollowsCloudHost();
    void untrustedRestPeer_data();
    void untrustedRestPeer();
    void resetWithdrawsAndEnrolsAgain();
    void olderDeviceKeyLoads();

    // Logins
    void passwordLoginEnrols();
    void loginAnswersTheCheck();
    void colonInUserName();
    void anotherAccountTakesNothing_data();
    void anotherAccountTakesNothing();
    void refusedLoginIsNoIdentityError_data();
    void refusedLoginIsNoIdentityError();
    void accountCreatedOnServer();
    void signUpAnswersTheEnrolment_data();
    void signUpAnswersTheEnrolment();
    void secretsStayOutOfTheLog();
    void firstAcceptedCheckClaimsTheBox();
    void cloudIsAskedThreeTimesAMinute();

    // Command connection
    void pingIsAnswered();
    void unansweredPingEndsTheLink();
    void answeredPingsKeepTheLink();
    void pingFloodIsAnsweredTenASecond_data();
    void pingFloodIsAnsweredTenASecond();
    void stalledCommandConnectionIsMadeAnew();
    void switchPort_data();
    void switchPort();
    void badCertificateDropsIdentity();
    void untrustedRelay_data();
    void untrustedRelay();
    void refusedHandshakeKeepsIdentity();
    void connectLeavesAttemptAlone();
    void stuckConnectionIsMadeAnew();
    void destructorClosesTheLink();

    // Data connections
    void dataConnectionsOneAfterAnother_data();
    void dataConnectionsOneAfterAnother();
    void unusableConnectionCountEndsTheLink_data();
    void unusableConnectionCountEndsTheLink();
    void repeatedRequestOpensNoMore();
    void droppedDataConnectionIsMadeAnew();
    void heldDataHandshakeIsReplaced();
    void closedLinkStopsDataConnections();
    void destructorEndsDataConnections();
    void sharesAreAnnouncedWhenReady();
    void dropDuringAnnouncementEndsDisconnected();
    void publishedLinkIsAnnounced();

private:
    VantrelLinkClient &makeClient();
    // A working identity for a user, as a password login leaves it.
    void enrolUser(VantrelLinkClient &client, const QString &user = QStringLiteral("anna"),
                   const QString &password = QStringLiteral("secret"));
    void answerEnrolment();
    // Enrolled, its first command connection up and closed again.
    bool enrolAndDisconnect(VantrelLinkClient &client);
    QByteArray sign(const QByteArray &csr);
    // Enrolled, with its command connection up.
    VantrelLinkClient &enrolledClient();
    // The cloud asks for data connections: data holds "maxConnections" or nothing.
    void askForDataConnections(const LinkMessage::DataHash &data);
    VantrelLinkClient &linkedClient(const LinkMessage::DataHash &data);
    // The next message of that type the device sent on the command connection.
    LinkMessage nextCommandMessage(LinkMessage::LinkMessageType type);
    // The cloud pings; true when the reply is the next frame the device
    // sends: it sent nothing else before it, and the main thread has handled
    // what was queued for it when the ping came.
    bool pingReplyComesNext();
    QString profile(const QString &file) const { return m_dir->filePath(QStringLiteral("etc/") + file); }
    // What the client keeps of its identity, in a fixed order so that two snapshots can be
    // compared entry by entry. A device enrolled by key has no device.key, which then counts as
    // empty bytes.
    QStringList identityFiles() const
    {
        return {profile("device.id"), profile("device.key"), profile("ssl/rootCA.crt"), profile("ssl/user.crt"),
                profile("ssl/user.key")};
    }
    // Taken before and after an operation that must leave the identity alone. Comparing contents
    // also catches files that were replaced by newly made ones under the same names.
    QList<QByteArray> identityBytes() const
    {
        QList<QByteArray> all;
        for (const QString &file : identityFiles())
            all.append(readFile(file));
        return all;
    }

    // The members are destroyed in reverse order, so the client goes first and the folder last.
    // That matters because the client works with plain pointers to m_config and m_host; a new
    // member the client uses belongs above m_client.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<CloudRelay> m_relay;
    std::unique_ptr<RestStub> m_rest;
    std::unique_ptr<QSettings> m_config;
    std::unique_ptr<HostResource> m_host;
    std::unique_ptr<VantrelLinkClient> m_client;
    // The process's TLS configuration as it was before init added the test authority. It stays
    // null until init has got that far, and cleanup checks for that before putting it back.
    QSslConfiguration m_defaultTls;
};

void TestLinkCloud::init()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS support in this Qt");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("etc")));
    m_relay = std::make_unique<CloudRelay>();
    // start returns the reason for a failure, or an empty string on success. A relay that can't be
    // started on this machine skips the test and does not fail it.
    const QString failed = m_relay->start();
    if (!failed.isEmpty())
        QSKIP(qPrintable(failed));
    QFile keyFile(m_relay->path("relay.key"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    m_rest = std::make_unique<RestStub>(m_relay->certificate(), QSslKey(keyFile.readAll(), QSsl::Ec));
    QVERIFY(m_rest->start());

    // The REST calls trust what the system trusts; here, the test authority too.
    m_defaultTls = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = m_defaultTls;
    trusting.setCaCertificates(trusting.caCertificates() + QSslCertificate::fromPath(m_relay->path("ca.crt")));
    QSslConfiguration::setDefaultConfiguration(trusting);

    // The settings file lies in the etc folder in which profile() looks for the identity:
    // device.id and device.key beside it, the certificates and the key under ssl.
    m_config = std::make_unique<QSettings>(m_dir->filePath("etc/vantrel.conf"), QSettings::IniFormat);
    m_config->setValue("Network/host", "127.0.0.1");
    m_config->setValue("Network/port", m_relay->port());
    m_config->setValue("Network/restPort", m_rest->serverPort());
    // Long enough that the scripted relay answers in time on a loaded machine.
    m_config->setValue("Network/pingInterval", 1000);
    // Only ends a hung exchange: the stand-in answers at once.
    m_config->setValue("Network/restTimeout", CloudRelay::kWaitMs);
    m_host = std::make_unique<HostResource>("box", m_dir->filePath("docroot"), m_dir->filePath("theme"));
    // From here on the client gets RelayWorkers for its data connections. The host passed to the
    // factory is not used, since these workers serve nothing.
    LinkDataWorker::installFactory([](HostResource *) { return new RelayWorker; });
    // The tests compare these with absolute numbers, such as three workers made, so each test
    // starts at zero. connecting is not set here: settle brings it back down as the workers end.
    RelayWorker::made = 0;
    RelayWorker::mostConnecting = 0;
    RelayWorker::up = 0;
    RelayWorker::onMade = nullptr;
}

void TestLinkCloud::cleanup()
{
    // The share table is the process's, not the client's.
    if (m_client) {
        // keys() returns a list of its own, so removing shares from the table inside the loop does
        // not disturb the iteration.
        for (const QString &name : VantrelLinkClient::sharedFolders().keys())
            m_client->RemoveLocalShare(name);
    }
    // Ends the link and its workers before the factory and the onMade hook are taken away. The
    // hook in heldDataHandshakeIsReplaced reaches for m_client, so it must not outlive the test.
    m_client.reset();
    LinkDataWorker::installFactory(nullptr);
    RelayWorker::onMade = nullptr;
    if (!m_defaultTls.isNull())
        QSslConfiguration::setDefaultConfiguration(m_defaultTls);
    // Host and port are static members of the client class and outlive any one client. Tests
    // change them, and so does a SwitchPort message; without this the next test could start from a
    // port that is no longer served.
    VantrelLinkClient::cloudHost.set(VantrelLinkClient::kDefaultCloudHost);
    VantrelLinkClient::cloudPort.set(VantrelLinkClient::kDefaultCloudPort);
    m_rest.reset();
    m_relay.reset();
    m_host.reset();
    m_config.reset();
    m_dir.reset();
}

// Makes the client from the settings as they are now. References from an earlier call dangle
// afterwards, as the old client is deleted; tests that restart the device take the new reference.
VantrelLinkClient &TestLinkCloud::makeClient()
{
    m_config->sync();
    // The old client is deleted first. Assigning alone would build the new one while the old one
    // still held its link and its identity files.
    m_client.reset();
    m_client = std::make_unique<VantrelLinkClient>(m_config.get(), m_host.get());
    return *m_client;
}

// Signs the request with the test authority through the openssl tool, so the device gets a real
// certificate that the relay can verify. The subject comes from the request, which is how the
// relay later learns the name the device asked for. A missing tool, a time-out or an error gives
// an empty array.
QByteArray TestLinkCloud::sign(const QByteArray &csr)
{
    const QString request = m_dir->filePath("request.csr");
    const QString signedCertificate = m_dir->filePath("signed.crt");
    QFile file(request);
    if (!file.open(QIODevice::WriteOnly) || file.write(csr) != csr.size())
        return QByteArray();
    // Closed before openssl starts, so that the bytes still buffered are on disk when the other
    // process reads the file.
    file.close();
    QProcess openssl;
    openssl.start(QStandardPaths::findExecutable("openssl"),
                  {"x509", "-req", "-in", request, "-CA", m_relay->path("ca.crt"), "-CAkey", m_relay->path("ca.key"),
                   "-CAcreateserial", "-out", signedCertificate, "-days", "2"});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return QByteArray();
    return readFile(signedCertificate);
}

// Sets up a cloud that says yes to everything. A test that needs a refusal sets its own answer for
// that path after this call, and that one then takes effect.
void TestLinkCloud::answerEnrolment()
{
    m_rest->answer(kGetCa, RestStub::marked("cafile", readFile(m_relay->path("ca.crt"))));
    // A function and not a fixed answer, because the certificate depends on the request the device
    // sends. It runs openssl and waits for it, so the reply takes as long as the signing does.
    m_rest->answer(kSignCsr, [this](const RestStub::Request &request) {
        return RestStub::marked("certfile", sign(csrIn(request.body)));
    });
    m_rest->answer(kCheckAuth, RestStub::marked("authentication-success"));
    m_rest->answer(kAddUser, RestStub::marked("accountcreated-success"));
    m_rest->answer(kRemoveKey, RestStub::Answer());
}

// The first sign-in is accepted by the cloud and starts the enrolment, which ends with
// accountCreated; the second checks that the password is taken. The QVERIFYs return from this
// helper alone: the test is marked as failed, but its caller goes on.
void TestLinkCloud::enrolUser(VantrelLinkClient &client, const QString &user, const QString &password)
{
    answerEnrolment();
    QSignalSpy created(&client, &VantrelLinkClient::accountCreated);
    QVERIFY(client.authRequested(user, password));
    // wait looks for a signal still to come. It relies on authRequested returning once the check
    // is answered, with the enrolment finishing later from the event loop.
    QVERIFY(created.wait(CloudRelay::kWaitMs));
    QVERIFY(client.authRequested(user, password));
}

// Leaves an enrolled client without a link. The relay has used up its first name by then, so the
// next connection is data1. False means that the first connection was not seen to come up or to
// close.
bool TestLinkCloud::enrolAndDisconnect(VantrelLinkClient &client)
{
    enrolUser(client);
    if (m_relay->waitFor("connected " + kCommand).isEmpty())
        return false;
    client.DisconnectFromCloud();
    return !m_relay->waitFor("closed " + kCommand).isEmpty();
}

// Enrolment

void TestLinkCloud::keyLoginEnrolsAndConnects()
{
    // A device with keyLogin set enrols under its own id, with no user involved: ConnectToCloud
    // fetches the authority and a certificate by itself before it connects, and asks for no
    // password check.
    answerEnrolment();
    m_config->setValue("Network/keyLogin", true);
    VantrelLinkClient &client = makeClient();
    QSignalSpy created(&client, &VantrelLinkClient::accountCreated);

    client.ConnectToCloud();

    // Checked directly after the call: with no identity on disk, ConnectToCloud has finished the
    // enrolment by the time it returns.
    QCOMPARE(m_rest->paths(), (QList<QByteArray>{kGetCa, kSignCsr}));
    const QString id = client.deviceId.get();
    for (const RestStub::Request &request : m_rest->requests)
        QCOMPARE(request.headers.value("authorization"), "device:" + id.toUtf8());
    const RestStub::Request &signing = m_rest->requests.at(1);
    QCOMPARE(signing.headers.value("content-type"), "multipart/form-data; boundary=" + kBoundary);
    // The certificate is asked for in the device id's name. endsWith also pins that the user is
    // the last part and that the closing boundary with its two dashes follows.
    QVERIFY(signing.body.endsWith("name=\"user\"\r\n\r\n" + id.toUtf8() + "\r\n--" + kBoundary + "--\r\n"));
    QCOMPARE(created.count(), 1);
    QCOMPARE(readFile(profile("device.id")), (id + '\n').toUtf8());
    // device.key holds a user's name and password, as passwordLoginEnrols shows. A device that
    // enrolled by key has neither, so the file must not appear.
    QVERIFY(!QFile::exists(profile("device.key")));
    QCOMPARE(readFile(profile("ssl/rootCA.crt")), readFile(m_relay->path("ca.crt")));
    for (const QString &file : {profile("device.id"), profile("ssl/rootCA.crt"), profile("ssl/user.crt"),
                                profile("ssl/user.key")})
        QCOMPARE(modeOf(file), 0600);
    // New files are written under a name with .new first; failedEnrolmentKeepsIdentity makes the
    // writing fail by blocking that name. After a good enrolment none of them may be left behind.
    QVERIFY(QDir(profile("ssl")).entryList({"*.new*"}, QDir::Files).isEmpty());

    // The relay sees the new certificate, in the device id's name.
    QCOMPARE(m_relay->waitFor("connected " + kCommand), (QStringList{"connected", kCommand, id}));
}

void TestLinkCloud::secondStartReusesIdentity()
{
    answerEnrolment();
    m_config->setValue("Network/keyLogin", true);
    makeClient().ConnectToCloud();
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    const QString id = m_client->deviceId.get();
    m_client.reset();
    // Waits for the old link to be seen closed before the next start, so that the connection that
    // follows can only be the second client's.
    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
    m_rest->requests.clear();

    // The new client knows nothing but what is on disk. The same id in the relay's line and an
    // empty request list show that it loaded the identity and did not enrol again.
    makeClient().ConnectToCloud();
    QCOMPARE(m_relay->waitFor("connected data1"), (QStringList{"connected", "data1", id}));
    QVERIFY(m_rest->requests.isEmpty());
}

void TestLinkCloud::onlyItsOwnMarker_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("marker");

    QTest::newRow("getca with certfile") << kGetCa << QByteArray("certfile");
    QTest::newRow("getca with authentication-success") << kGetCa << QByteArray("authentication-success");
    QTest::newRow("signcsr with cafile") << kSignCsr << QByteArray("cafile");
    QTest::newRow("signcsr with accountcreated-success") << kSignCsr << QByteArray("accountcreated-success");
    QTest::newRow("checkauth with accountcreated-success") << kCheckAuth << QByteArray("accountcreated-success");
    QTest::newRow("checkauth with cafile") << kCheckAuth << QByteArray("cafile");
    QTest::newRow("adduser with authentication-success") << kAddUser << QByteArray("authentication-success");
    QTest::newRow("adduser with certfile") << kAddUser << QByteArray("certfile");
}

// A reply counts only with the marker of the call it answers. Here one call gets a success marker
// that belongs to another, and the device must treat that as a refusal and keep nothing of an
// identity.
void TestLinkCloud::onlyItsOwnMarker()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, marker);
    answerEnrolment();
    // Replaces one of the good answers set just before. The body carries a real authority
    // certificate, so for the authority request it is the marker and not the content that is
    // wrong.
    m_rest->answer(path, RestStub::marked(marker, readFile(m_relay->path("ca.crt"))));
    VantrelLinkClient &client = makeClient();
    QSignalSpy created(&client, &VantrelLinkClient::accountCreated);
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);

    bool answered = false;
    if (path == kAddUser)
        answered = client.createAccountRequested("127.0.0.1", "anna", "secret", "login=anna");
    else
        answered = client.authRequested("anna", "secret");
    if (answered)
        QVERIFY(errors.wait(CloudRelay::kWaitMs));

    // For getca and signcsr the password check has already passed, so the sign-in is answered with
    // true and the failure follows as PrivateKeyError. For checkauth and adduser the wrong marker
    // spoils the call itself, which returns false and raises no such signal.
    QVERIFY(path == kGetCa || path == kSignCsr ? answered : !answered);
    QCOMPARE(created.count(), 0);
    QVERIFY(!QFile::exists(profile("ssl/user.crt")));
    QVERIFY(!QFile::exists(profile("device.id")));
    QVERIFY(client.deviceId.get().isEmpty());
}

void TestLinkCloud::failedEnrolmentKeepsIdentity_data()
{
    QTest::addColumn<QByteArray>("refusedPath");
    QTest::addColumn<QString>("blockedFile");

    QTest::newRow("CA refused") << kGetCa << QString();
    QTest::newRow("request not signed") << kSignCsr << QString();
    QTest::newRow("certificate not writable") << QByteArray() << QStringLiteral("ssl/user.crt");
    QTest::newRow("key file not writable") << QByteArray() << QStringLiteral("device.key");
}

// An enrolment that fails half way must leave the working identity as it was. The cases cover each
// stage: no authority, no signature, and two files that can't be written once the cloud has done
// its part.
void TestLinkCloud::failedEnrolmentKeepsIdentity()
{
    QFETCH(QByteArray, refusedPath);
    QFETCH(QString, blockedFile);
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    const QList<QByteArray> before = identityBytes();
    const QString id = client.deviceId.get();
    if (!refusedPath.isEmpty())
        m_rest->answer(refusedPath, RestStub::Answer{500, {}, "no", 0, false});
    // Puts a folder where the new file would be written, so that opening it for writing fails.
    // Unlike removed permissions, this also works when the tests run as root.
    if (!blockedFile.isEmpty())
        QVERIFY(QDir().mkpath(profile(blockedFile + ".new")));
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);

    // Another password than the one kept here is put to the cloud, which accepts it, and that
    // starts a second enrolment for the same owner. This second one is the one that fails.
    QVERIFY(client.authRequested("anna", "other"));
    QVERIFY(errors.wait(CloudRelay::kWaitMs));

    QCOMPARE(identityBytes(), before);
    QCOMPARE(client.deviceId.get(), id);
    QVERIFY(client.authRequested("anna", "secret"));
    // Loads certificate and key again from the files, which shows that they still belong together
    // and still open with the pass phrase the device holds.
    QVERIFY(client.setupSSL());
    client.ConnectToCloud();
    QCOMPARE(m_relay->waitFor("connected " + kCommand), (QStringList{"connected", kCommand, "anna"}));
}

// A second sign-in while an enrolment is under way must wait its turn. Two enrolments mixed
// together could leave a key from one beside a certificate from the other.
void TestLinkCloud::overlappingEnrolmentsOneAfterAnother()
{
    answerEnrolment();
    RestStub::Answer slowCa = RestStub::marked("cafile", readFile(m_relay->path("ca.crt")));
    slowCa.delayMs = 300;
    m_rest->answer(kGetCa, slowCa);
    VantrelLinkClient &client = makeClient();
    QSignalSpy created(&client, &VantrelLinkClient::accountCreated);
    // The second sign-in comes while the first one's enrolment waits for
    // the slow authority (not on a clock: on a loaded box the first sign-in's
    // own check may take longer than any fixed delay).
    bool secondAsked = false;
    connect(&client, &VantrelLinkClient::PrivateKeyStatus, &client, [&](const QString &status) {
        if (secondAsked || status != QLatin1String("Requesting server CA..."))
            return;
        // Set before the second sign-in is queued, because its own enrolment reports the same
        // status text and would otherwise start a third.
        secondAsked = true;
        // Runs from the event loop and not inside the signal, so the first enrolment is already
        // waiting for the authority's answer when the second sign-in comes.
        QTimer::singleShot(0, &client, [this, &client] {
            // The device is anna's from her accepted sign-in on.
            const int asked = m_rest->requests.size();
            QVERIFY(!client.authRequested("bert", "two"));
            QCOMPARE(m_rest->requests.size(), asked);
            QVERIFY(client.authRequested("anna", "two"));
        });
    });

    QVERIFY(client.authRequested("anna", "one"));
    // Two new device keys are made one after the other: slow on a loaded box.
    QTRY_COMPARE_WITH_TIMEOUT(created.count(), 2, 4 * CloudRelay::kWaitMs);
    QVERIFY(secondAsked);

    QList<QByteArray> enrolment;
    for (const QByteArray &path : m_rest->paths()) {
        if (path != kCheckAuth)
            enrolment.append(path);
    }
    // Run one after the other, each enrolment's pair stays together. Had they overlapped, the
    // second getca would stand before the first signcsr.
    QCOMPARE(enrolment, (QList<QByteArray>{kGetCa, kSignCsr, kGetCa, kSignCsr}));
    m_rest->requests.clear();
    // The password of the later sign-in is the one that is kept: it is taken here without a
    // request to the cloud.
    QVERIFY(client.authRequested("anna", "two"));
    QVERIFY(m_rest->requests.isEmpty());
    QCOMPARE(QSslCertificate::fromPath(profile("ssl/user.crt")).value(0).subjectInfo(QSslCertificate::CommonName),
             QStringList{"anna"});
}

void TestLinkCloud::restCallsTimeOut()
{
    // The call waits out a stand-in that never answers. Its request must
    // reach the stand-in within the time-out (a TLS handshake in this
    // thread): a box too busy for that makes it again with twice the time.
    RestStub::Answer silent;
    silent.never = true;
    m_rest->answer(kCheckAuth, silent);
    // Tries 2, 4, 8, 16 and 32 seconds. Each round makes a new client, since the time-out is among
    // the settings that must be in place before makeClient.
    for (int timeout = 2000; timeout <= 32000; timeout *= 2) {
        m_config->setValue("Network/restTimeout", timeout);
        m_rest->requests.clear();
        VantrelLinkClient &client = makeClient();
        // False comes back both when the answer is missing and when the request never got through.
        // The list of requests, checked next, tells the two apart.
        QVERIFY(!client.authRequested("anna", "secret"));
        if (m_rest->requests.isEmpty()) {
            qInfo() << "No request at the stand-in within" << timeout << "ms; trying again";
            continue;
        }
        QCOMPARE(m_rest->paths(), QList<QByteArray>{kCheckAuth});
        return;
    }
    QFAIL("The request never reached the stand-in");
}

void TestLinkCloud::restHostFollowsCloudHost()
{
    answerEnrolment();
    m_config->setValue("Network/host", "cloud.invalid");
    VantrelLinkClient &client = makeClient();
    VantrelLinkClient::cloudHost.set("127.0.0.1");

    QVERIFY(client.authRequested("anna", "secret"));
    QCOMPARE(m_rest->paths().value(0), kCheckAuth);
}

void TestLinkCloud::untrustedRestPeer_data()
{
    QTest::addColumn<bool>("asWarnings");
    QTest::newRow("errors") << false;
    QTest::newRow("errors as warnings") << true;
}

void TestLinkCloud::untrustedRestPeer()
{
    QFETCH(bool, asWarnings);
    QSslConfiguration::setDefaultConfiguration(m_defaultTls);
    m_rest->answer(kCheckAuth, RestStub::marked("authentication-success"));
    m_config->setValue("Network/TreatSslErrorsAsWarnings", asWarnings);
    VantrelLinkClient &client = makeClient();
    QSignalSpy sslErrors(&client, &VantrelLinkClient::sslError);
    QSignalSpy sslWarnings(&client, &VantrelLinkClient::sslWarning);
    LogCapture log;

    QCOMPARE(client.authRequested("anna", "secret"), asWarnings);

    QCOMPARE(m_rest->requests.size(), asWarnings ? 1 : 0);
    QCOMPARE(sslErrors.count(), asWarnings ? 0 : 1);
    QCOMPARE(sslWarnings.count(), asWarnings ? 1 : 0);
    QCOMPARE(log.messages().filter("Ignoring TLS errors").size(), asWarnings ? 1 : 0);
}

void TestLinkCloud::resetWithdrawsAndEnrolsAgain()
{
    answerEnrolment();
    m_config->setValue("Network/keyLogin", true);
    VantrelLinkClient &client = makeClient();
    client.ConnectToCloud();
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    const QString oldId = client.deviceId.get();
    m_rest->requests.clear();

    // Withdraws the old key at the cloud, then enrols under a new id and connects again. The
    // withdrawal has to come first, while the old id that authorises it is still at hand.
    client.ResetDeviceId();

    QCOMPARE(m_rest->paths(), (QList<QByteArray>{kRemoveKey, kGetCa, kSignCsr}));
    QCOMPARE(m_rest->requests.first().headers.value("authorization"), "device:" + oldId.toUtf8());
    const QString newId = client.deviceId.get();
    QVERIFY(newId != oldId && !newId.isEmpty());
    QCOMPARE(m_relay->waitFor("connected data1"), (QStringList{"connected", "data1", newId}));
}

void TestLinkCloud::olderDeviceKeyLoads()
{
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    const QString id = client.deviceId.get();
    const QString key = client.deviceKey;
    m_client.reset();
    // The key file is rewritten below, so the old client must be gone and its link closed first.
    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
    // The key as older devices sealed it: DES-CBC, which only the legacy provider has.
    const QString keyFile = profile("ssl/user.key");
    QProcess openssl;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The pass phrase goes to openssl through its environment, which keeps it out of the command
    // line that other processes can list.
    environment.insert("DEVICE_KEY", key);
    openssl.setProcessEnvironment(environment);
    // Both providers are named because loading legacy explicitly keeps openssl from loading the
    // default one by itself. -traditional writes the older PEM form, whose DEK-Info line names the
    // cipher; the checks here and further down read that line.
    openssl.start(QStandardPaths::findExecutable("openssl"),
                  {"rsa", "-in", keyFile, "-passin", "env:DEVICE_KEY", "-des", "-traditional", "-passout",
                   "env:DEVICE_KEY", "-provider", "legacy", "-provider", "default", "-out", keyFile + ".des"});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    QVERIFY(QFile::remove(keyFile) && QFile::rename(keyFile + ".des", keyFile));
    // Checks the preparation itself: without a DES header the rest would pass without having
    // tested an old key.
    QVERIFY(readFile(keyFile).contains("DEK-Info: DES-CBC,"));
    const QByteArray certificate = readFile(profile("ssl/user.crt"));
    m_rest->requests.clear();

    VantrelLinkClient &older = makeClient();
    QSignalSpy keyErrors(&older, &VantrelLinkClient::PrivateKeyError);
    older.ConnectToCloud();

    // The relay's second connection.
    QCOMPARE(m_relay->waitFor("connected data1"), (QStringList{"connected", "data1", "anna"}));
    QCOMPARE(keyErrors.count(), 0);
    QCOMPARE(older.deviceId.get(), id);
    QVERIFY(m_rest->requests.isEmpty());
    QCOMPARE(readFile(profile("ssl/user.crt")), certificate);
    // Stored again under a current cipher, the same key under the same pass phrase.
    QVERIFY(readFile(keyFile).contains("DEK-Info: AES-256-CBC,"));
    QCOMPARE(modeOf(keyFile), 0600);
    // Opens the rewritten file with the old pass phrase. A null key here would mean that it was
    // stored under another phrase or in a form that can't be read.
    QVERIFY(!QSslKey(readFile(keyFile), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, key.toLatin1()).isNull());
    QVERIFY(older.authRequested("anna", "secret"));
    QVERIFY(m_rest->requests.isEmpty());
}

// Logins

void TestLinkCloud::passwordLoginEnrols()
{
    VantrelLinkClient &client = makeClient();
    enrolUser(client, "anna", "secret");

    // A reference into the list of requests, which is cleared further down; it must not be used
    // after that.
    const RestStub::Request &check = m_rest->requests.first();
    QCOMPARE(check.path, kCheckAuth);
    QCOMPARE(check.headers.value("authorization"), "basic:" + QByteArray("anna:secret").toBase64());
    const QString id = client.deviceId.get();
    // The file keeps id, user and password joined by colons, encoded as base64. trimmed() drops a
    // line end, so the check doesn't depend on whether one is written.
    QCOMPARE(readFile(profile("device.key")).trimmed(), QByteArray(id.toUtf8() + ":anna:secret").toBase64());
    QCOMPARE(modeOf(profile("device.key")), 0600);
    QCOMPARE(m_relay->waitFor("connected " + kCommand), (QStringList{"connected", kCommand, "anna"}));

    // Accepted here from now on; a wrong password is the cloud's to refuse.
    m_rest->requests.clear();
    QVERIFY(client.authRequested("anna", "secret"));
    QVERIFY(m_rest->requests.isEmpty());
    // Now the cloud refuses. A sign-in that passed before this was answered from the device's own
    // record, while a wrong password is passed on and fails here without touching the identity.
    m_rest->answer(kCheckAuth, RestStub::Answer{401, {}, {}, 0, false});
    QVERIFY(!client.authRequested("anna", "wrong"));
    QCOMPARE(client.deviceId.get(), id);
}

void TestLinkCloud::loginAnswersTheCheck()
{
    answerEnrolment();
    // The password check still succeeds, but the authority can't be fetched. A sign-in must report
    // the first and not the second, unlike an account creation, which signUpAnswersTheEnrolment
    // shows to answer for the enrolment as well.
    m_rest->answer(kGetCa, RestStub::Answer{503, {}, {}, 0, false});
    VantrelLinkClient &client = makeClient();
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);
    LogCapture log;

    // The cloud accepted the sign-in; getting a certificate is another matter.
    QVERIFY(client.authRequested("anna", "secret"));
    QCOMPARE(log.messages().filter("Authorization succeeded").size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), CloudRelay::kWaitMs);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Can't get server CA"));
}

void TestLinkCloud::colonInUserName()
{
    // User "a:b" with password "c" and user "a" with password "b:c" both join to "a:b:c". The
    // device therefore has to compare name and password as separate parts, not the joined text.
    VantrelLinkClient &client = makeClient();
    enrolUser(client, "a:b", "c");
    QCOMPARE(m_relay->waitFor("connected " + kCommand), (QStringList{"connected", kCommand, "a:b"}));
    m_rest->requests.clear();

    // The user the identity was made for is taken here.
    QVERIFY(client.authRequested("a:b", "c"));
    QVERIFY(m_rest->requests.isEmpty());
    // The same text split another way is another user, refused here even
    // though the cloud would take it.
    QVERIFY(!client.authRequested("a", "b:c"));
    QVERIFY(m_rest->requests.isEmpty());
}

void TestLinkCloud::anotherAccountTakesNothing_data()
{
    QTest::addColumn<bool>("keyLogin");
    QTest::addColumn<bool>("signUp");
    QTest::newRow("a user's device, another user signs in") << false << false;
    QTest::newRow("a user's device, an account made through it") << false << true;
    QTest::newRow("a key's device, a user signs in") << true << false;
    QTest::newRow("a key's device, an account made through it") << true << true;
}

// Once the device has an owner, neither a sign-in nor an account creation under another name may
// change anything. It is tried for both kinds of owner, a user and the device's own key, with a
// cloud that would accept each request.
void TestLinkCloud::anotherAccountTakesNothing()
{
    QFETCH(bool, keyLogin);
    QFETCH(bool, signUp);
    // Pings of the device's own would come between the test's ping and its reply.
    m_config->setValue("Network/pingInterval", 600000);
    m_config->setValue("Network/keyLogin", keyLogin);
    VantrelLinkClient &client = makeClient();
    if (keyLogin) {
        answerEnrolment();
        client.ConnectToCloud();
    } else {
        enrolUser(client, "anna", "secret");
    }
    // The name in the certificate, as the relay reports it: the device id for a device enrolled by
    // key, otherwise the user.
    const QString owner = keyLogin ? client.deviceId.get() : QStringLiteral("anna");
    QCOMPARE(m_relay->waitFor("connected " + kCommand), (QStringList{"connected", kCommand, owner}));
    const QList<QByteArray> before = identityBytes();
    m_rest->requests.clear();
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);
    QSignalSpy created(&client, &VantrelLinkClient::accountCreated);
    QSignalSpy signedIn(&client, &VantrelLinkClient::ownerSignedIn);

    // The cloud would take both: it is not asked.
    const bool answered = signUp ? client.createAccountRequested("127.0.0.1", "bert", "other", "login=bert")
                                 : client.authRequested("bert", "other");

    QVERIFY(!answered);
    // Whatever the refusal queued has run once the ping is answered.
    QVERIFY(pingReplyComesNext());
    QVERIFY(m_rest->requests.isEmpty());
    QCOMPARE(identityBytes(), before);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(created.count(), 0);
    QCOMPARE(signedIn.count(), 0);
    QCOMPARE(client.ownership(), keyLogin ? VantrelLinkClient::Ownership::DeviceKey
                                          : VantrelLinkClient::Ownership::User);
}

void TestLinkCloud::refusedLoginIsNoIdentityError_data()
{
    QTest::addColumn<bool>("owned");
    QTest::newRow("a device without an identity") << false;
    QTest::newRow("the owner's name") << true;
}

// A wrong password is an answer to a sign-in, not a fault of the identity. PrivateKeyError must
// stay silent, and link state and files must be as before, whether or not the device has an owner.
void TestLinkCloud::refusedLoginIsNoIdentityError()
{
    QFETCH(bool, owned);
    VantrelLinkClient *client = nullptr;
    if (owned) {
        client = &enrolledClient();
    } else {
        m_config->setValue("Network/pingInterval", 600000);
        client = &makeClient();
    }
    m_rest->answer(kCheckAuth, RestStub::Answer{401, {}, {}, 0, false});
    const QList<QByteArray> before = identityBytes();
    // Recorded and not assumed, because it differs between the cases: one client has a command
    // connection and the other has not connected at all.
    const int phase = client->linkState;
    m_rest->requests.clear();
    QSignalSpy errors(client, &VantrelLinkClient::PrivateKeyError);
    QSignalSpy signedIn(client, &VantrelLinkClient::ownerSignedIn);

    QVERIFY(!client->authRequested("anna", "wrong"));

    QCOMPARE(m_rest->paths(), QList<QByteArray>{kCheckAuth});
    // The sign-in's answer is all: the link goes on as it was.
    if (owned)
        QVERIFY(pingReplyComesNext());
    QCOMPARE(errors.count(), 0);
    QCOMPARE(signedIn.count(), 0);
    QCOMPARE(client->linkState, phase);
    QCOMPARE(identityBytes(), before);
}

void TestLinkCloud::accountCreatedOnServer()
{
    answerEnrolment();
    // The configured host can't be reached, so the calls succeed only if the server named in the
    // account request takes its place. The test also checks that cloudHost holds that server
    // afterwards.
    m_config->setValue("Network/host", "cloud.invalid");
    VantrelLinkClient &client = makeClient();
    // The request to add an account is authorised with the device id, so an id has to exist before
    // the first enrolment.
    client.createDeviceId();
    QSignalSpy created(&client, &VantrelLinkClient::accountCreated);

    QVERIFY(client.createAccountRequested("127.0.0.1", "anna", "secret", "login=anna&password=secret"));

    const RestStub::Request &adding = m_rest->requests.first();
    QCOMPARE(adding.path, kAddUser);
    QCOMPARE(adding.body, QByteArray("login=anna&password=secret"));
    QVERIFY(adding.headers.value("authorization").startsWith("device:"));
    QCOMPARE(VantrelLinkClient::cloudHost.get(), QStringLiteral("127.0.0.1"));
    // The signal may come within the call or after it. Waiting alone would time out if it had
    // already been emitted.
    QVERIFY(created.count() == 1 || created.wait(CloudRelay::kWaitMs));
    QCOMPARE(created.first().first().toString(), QStringLiteral("127.0.0.1"));
}

void TestLinkCloud::signUpAnswersTheEnrolment_data()
{
    QTest::addColumn<QByteArray>("refusedPath");
    QTest::newRow("enrolled") << QByteArray();
    QTest::newRow("CA refused") << kGetCa;
    QTest::newRow("request not signed") << kSignCsr;
}

// Creating an account is answered with true only when the enrolment that follows it has worked
// too. This differs from a sign-in, which reports the password check alone.
void TestLinkCloud::signUpAnswersTheEnrolment()
{
    QFETCH(QByteArray, refusedPath);
    answerEnrolment();
    if (!refusedPath.isEmpty())
        m_rest->answer(refusedPath, RestStub::Answer{503, {}, {}, 0, false});
    VantrelLinkClient &client = makeClient();
    client.createDeviceId();

    const bool answered = client.createAccountRequested("127.0.0.1", "anna", "secret", "login=anna");

    QCOMPARE(answered, refusedPath.isEmpty());
    // The calls run in sequence and stop at the first refusal: without the authority no signing
    // request is sent, so that case ends after two calls.
    const QList<QByteArray> expected = refusedPath == kGetCa ? QList<QByteArray>{kAddUser, kGetCa}
                                                             : QList<QByteArray>{kAddUser, kGetCa, kSignCsr};
    QCOMPARE(m_rest->paths(), expected);
    QCOMPARE(QFile::exists(profile("ssl/user.crt")), answered);
    if (answered)
        QCOMPARE(m_relay->waitFor("connected " + kCommand), (QStringList{"connected", kCommand, "anna"}));
}

// Two first sign-ins on an unowned box: the second one's check waits above
// the first one's on the main thread's stack, and its answer comes later.
void TestLinkCloud::firstAcceptedCheckClaimsTheBox()
{
    answerEnrolment();
    m_config->setValue("Network/pingInterval", 600000);
    VantrelLinkClient &client = makeClient();
    // -1 stands for "not answered yet" and differs from the answers the checks below expect, so a
    // sign-in that never ran can't pass for a refused one.
    int bert = -1;
    int carl = -1;
    int checks = 0;
    RestStub::Answer accepted = RestStub::marked("authentication-success");
    // Held answers go out when the test releases them, numbered in the order of the requests: 0 is
    // anna's, 1 is bert's.
    accepted.held = true;
    m_rest->answer(kCheckAuth, [&](const RestStub::Request &) {
        ++checks;
        // Anna's check has arrived and is held. Bert's starts from the event loop that her call
        // runs while it waits, which puts it above hers on the stack.
        if (checks == 1)
            QTimer::singleShot(0, &client, [&] { bert = client.checkSignIn("bert", "two"); });
        // With both checks waiting, anna's answer is released. Her call can't return yet, because
        // bert's lies on top of it, so the claim must be made when the answer arrives and not when
        // the call returns.
        if (checks == 2)
            QTimer::singleShot(0, m_rest.get(), [this] { m_rest->release(0); });
        return accepted;
    });
    // Once anna's answer is in: a third sign-in, then bert's answer.
    int answered = 0;
    connect(&client, &QNetworkAccessManager::finished, this, [&](QNetworkReply *reply) {
        if (reply->url().path().toUtf8() != kCheckAuth || ++answered != 1)
            return;
        QTimer::singleShot(0, m_rest.get(), [&] {
            carl = client.checkSignIn("carl", "three");
            m_rest->release(1);
        });
    });

    // Returns last of the three, as the other two sign-ins run inside it. By the next line bert
    // and carl have their answers.
    QCOMPARE(client.checkSignIn("anna", "one"), int(SignInAnswer::Accepted));

    QCOMPARE(bert, int(SignInAnswer::Refused));
    // Claimed already: not asked of the cloud.
    QCOMPARE(carl, int(SignInAnswer::Refused));
    // Anna's and bert's requests were both sent before there was an owner. Carl came after the
    // claim and was refused by the device itself, so there is no third.
    QCOMPARE(checks, 2);
    QCOMPARE(m_relay->waitFor("connected " + kCommand), (QStringList{"connected", kCommand, "anna"}));
    QString owner;
    QCOMPARE(client.ownership(&owner), VantrelLinkClient::Ownership::User);
    QCOMPARE(owner, QStringLiteral("anna"));
    // Bert's account is bound to nothing here.
    for (const RestStub::Request &request : m_rest->requests) {
        if (request.path == kSignCsr)
            QVERIFY(request.body.contains("name=\"user\"\r\n\r\nanna\r\n"));
    }
    QVERIFY(!client.authRequested("bert", "two"));
}

void TestLinkCloud::cloudIsAskedThreeTimesAMinute()
{
    answerEnrolment();
    m_rest->answer(kCheckAuth, RestStub::Answer{401, {}, {}, 0, false, false});
    VantrelLinkClient &client = makeClient();
    // Taken from the client, so the test follows a change of the limit. With an allowance of 3,
    // guesses 0 to 2 are refused by the cloud and guesses 3 to 7 get AskLater without being sent.
    const int allowance = VantrelLinkClient::kCloudChecksPerMinute;

    // A burst of wrong passwords: the cloud hears of the first few only.
    for (int i = 0; i < 8; ++i) {
        const int answer = client.checkSignIn("anna", QStringLiteral("guess%1").arg(i));
        QCOMPARE(answer, int(i < allowance ? SignInAnswer::Refused : SignInAnswer::AskLater));
    }
    QCOMPARE(m_rest->paths(), QVector<QByteArray>(allowance, kCheckAuth).toList());
    // The owner's trusted browsers have an allowance of their own.
    for (int i = 0; i < allowance + 1; ++i) {
        // The third argument marks a trusted browser. These checks start with a full allowance
        // although the other one is used up, so strangers who guess passwords can't lock the owner
        // out.
        const int answer = client.checkSignIn("anna", QStringLiteral("mine%1").arg(i), true);
        QCOMPARE(answer, int(i < allowance ? SignInAnswer::Refused : SignInAnswer::AskLater));
    }
    QCOMPARE(m_rest->paths(), QVector<QByteArray>(2 * allowance, kCheckAuth).toList());
}

void TestLinkCloud::secretsStayOutOfTheLog()
{
    const QString password = QStringLiteral("correct horse battery");
    // Made before the client, so that the lines written during construction and enrolment are
    // checked as well.
    LogCapture log;
    VantrelLinkClient &client = makeClient();
    enrolUser(client, "anna", password);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());

    const QString id = client.deviceId.get();
    const QString key = client.deviceKey;
    // The form in which name and password travel in the authorization header. A log line with that
    // header would give the password away without containing it as plain text.
    const QString basic = QString::fromLatin1(QStringLiteral("anna:%1").arg(password).toUtf8().toBase64());
    for (const QString &line : log.messages()) {
        for (const QString &secret : {id, key, password, basic})
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

// Command connection

void TestLinkCloud::pingIsAnswered()
{
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());

    m_relay->send(kCommand, frameOf(LinkMessage::Ping, LinkMessage::NotYethandled));

    QCOMPARE(m_relay->nextFrame(kCommand), frameOf(LinkMessage::PingReply, LinkMessage::OK));
}

// Makes the link ready and then leaves the device's ping without a reply. After the ping interval
// of one second set in init, the device must close the link by itself and return to Idle.
void TestLinkCloud::unansweredPingEndsTheLink()
{
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    QSignalSpy connected(&client, &VantrelLinkClient::linkConnected);
    QSignalSpy disconnected(&client, &VantrelLinkClient::linkDisconnected);

    m_relay->send(kCommand, frameOf(LinkMessage::ConnectDataSockets, LinkMessage::NotYethandled));
    QVERIFY(connected.wait(CloudRelay::kWaitMs));
    // Reads past whatever comes before the share notice, so that the ping is the next frame to
    // look at.
    QCOMPARE(nextCommandMessage(LinkMessage::UpdateShare).getMessageType(), LinkMessage::UpdateShare);
    QCOMPARE(m_relay->nextFrame(kCommand), frameOf(LinkMessage::Ping, LinkMessage::NotYethandled));

    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, CloudRelay::kWaitMs);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Idle));
}

// The counterpart of unansweredPingEndsTheLink: as long as the replies come, the link stays ready.
void TestLinkCloud::answeredPingsKeepTheLink()
{
    // A reply must be back within one period: one a busy box surely allows.
    m_config->setValue("Network/pingInterval", 3000);
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    QSignalSpy disconnected(&client, &VantrelLinkClient::linkDisconnected);
    const QByteArray reply = frameOf(LinkMessage::PingReply, LinkMessage::OK);

    m_relay->send(kCommand, frameOf(LinkMessage::ConnectDataSockets, LinkMessage::NotYethandled));
    QCOMPARE(nextCommandMessage(LinkMessage::UpdateShare).getMessageType(), LinkMessage::UpdateShare);
    // Armed once the share notice is by, all at once: the relay answers each
    // ping as it comes, without waiting for the test.
    for (int i = 0; i < 5; ++i)
        m_relay->reply(kCommand, reply);
    // Each ping after the first comes only if the one before was answered.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(m_relay->nextFrame(kCommand), frameOf(LinkMessage::Ping, LinkMessage::NotYethandled));
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Ready));
}

void TestLinkCloud::pingFloodIsAnsweredTenASecond_data()
{
    QTest::addColumn<int>("pings");
    QTest::addColumn<int>("pauseMs");
    QTest::newRow("one burst") << 1000 << -1;
    // Fifty a second for four seconds: five times the rate.
    QTest::newRow("paced") << 200 << 20;
}

void TestLinkCloud::pingFloodIsAnsweredTenASecond()
{
    QFETCH(int, pings);
    QFETCH(int, pauseMs);
    LogCapture log;
    // Dropped pings are reported in the log at intervals. A short one lets the test add up the
    // counts soon after the flood.
    LinkSocket::setPingReportInterval(200);
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());

    QElapsedTimer took;
    took.start();
    const QByteArray ping = frameOf(LinkMessage::Ping, LinkMessage::NotYethandled);
    // A negative pause selects the single burst, which arrives faster than the device can answer;
    // otherwise the pings come one by one with the pause between them.
    if (pauseMs < 0)
        m_relay->burst(kCommand, pings, ping);
    else
        m_relay->flood(kCommand, pings, pauseMs, ping);

    // Every Ping is either answered or counted as dropped.
    int answered = 0;
    int dropped = 0;
    // Counts the replies that have arrived, taking each event line once, and reads the whole log
    // again on each round. That is why dropped starts again from zero while answered keeps
    // growing.
    const bool accounted = QTest::qWaitFor([&] {
        while (!m_relay->waitFor("frame " + kCommand, 0).isEmpty())
            ++answered;
        dropped = 0;
        for (const QString &line : log.messages()) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("^Pings dropped, more than 10 a second: (\\d+) from")).match(line);
            if (match.hasMatch())
                dropped += match.captured(1).toInt();
        }
        return answered + dropped >= pings;
    }, 120000);
    const qint64 seconds = took.elapsed() / 1000;
    // The interval is static, so it is set back before the checks that follow: a failing check
    // leaves the function at once.
    LinkSocket::setPingReportInterval(LinkSocket::kPingReportMs);
    const QString counts = QStringLiteral("%1 answered, %2 dropped in %3 s").arg(answered).arg(dropped).arg(seconds);
    QVERIFY2(accounted, qPrintable(counts));
    // Equality and not "at least": a ping that was both answered and counted as dropped would make
    // the sum too large.
    QCOMPARE(answered + dropped, pings);
    // The device answered within the time the test waited: ten for each
    // second of it and ten more at most, however slow the box.
    QVERIFY2(answered >= LinkSocket::kPingsPerSecond && answered <= LinkSocket::kPingsPerSecond * (seconds + 1),
             qPrintable(counts));
}

void TestLinkCloud::stalledCommandConnectionIsMadeAnew()
{
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    QSignalSpy disconnected(&client, &VantrelLinkClient::linkDisconnected);
    // The relay stops reading, so what the device sends piles up on the device's side once the
    // network buffers are full.
    QVERIFY(m_relay->stall(kCommand));

    // Notices of 256 KiB each, queued for the main thread as the tree
    // sends them, far more than both ends' network buffers take; then an
    // event of the main thread's own, which must not wait behind them.
    constexpr int kNotices = 400;
    // 128 * 1024 characters of 16 bits are 256 KiB. 400 notices carry about 100 MiB in this form.
    const QVariantHash linkData{{"blob", QString(128 * 1024, QLatin1Char('x'))}};
    for (int i = 0; i < kNotices; ++i) {
        QMetaObject::invokeMethod(
            &client, [&client, linkData] { client.publicLinkAdded("/box/music/a.ogg", "https://box/l", linkData); },
            Qt::QueuedConnection);
    }
    bool answered = false;
    // Queued behind the notices and so run after them. If sending waited for the stalled peer,
    // this event would be stuck and the check below would time out.
    QMetaObject::invokeMethod(&client, [&answered] { answered = true; }, Qt::QueuedConnection);

    QTRY_VERIFY_WITH_TIMEOUT(answered, 60000);
    // The connection that left its bytes unread is closed as after a drop
    // (the device controller then connects again).
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 60000);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Idle));
    client.ConnectToCloud();
    // The relay names the connections after the first by their number.
    const QString next = QStringLiteral("data1");
    QVERIFY(!m_relay->waitFor("connected " + next).isEmpty());
    m_relay->send(next, frameOf(LinkMessage::Ping, LinkMessage::NotYethandled));
    QCOMPARE(m_relay->nextFrame(next), frameOf(LinkMessage::PingReply, LinkMessage::OK));
}

void TestLinkCloud::switchPort_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("switches");
    QTest::newRow("port as a number") << "number" << true;
    QTest::newRow("port as a numeric text") << "text" << true;
    QTest::newRow("port as a word") << "word" << false;
}

// The new port may come as a number or as digits in a text. Anything else is ignored, and the
// present link goes on.
void TestLinkCloud::switchPort()
{
    QFETCH(QString, form);
    QFETCH(bool, switches);
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    // Stands for the cloud at its new port. It speaks no TLS; a connection attempt arriving there
    // is enough to show the switch.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost));
    const QVariant port = form == "number" ? QVariant(int(other.serverPort()))
        : form == "text"                   ? QVariant(QString::number(other.serverPort()))
                                           : QVariant(QStringLiteral("port%1").arg(other.serverPort()));

    m_relay->send(kCommand, frameOf(LinkMessage::SwitchPort, LinkMessage::NotYethandled, {{"fuseport", port}}));

    if (switches) {
        QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(other.hasPendingConnections(), CloudRelay::kWaitMs);
        QCOMPARE(VantrelLinkClient::cloudPort.get(), other.serverPort());
        return;
    }
    // Nothing was to happen, so a ping on the same connection shows that the message has been
    // handled and that the link is still up.
    m_relay->send(kCommand, frameOf(LinkMessage::Ping, LinkMessage::NotYethandled));
    QCOMPARE(m_relay->nextFrame(kCommand), frameOf(LinkMessage::PingReply, LinkMessage::OK));
    QVERIFY(!other.hasPendingConnections());
    QCOMPARE(VantrelLinkClient::cloudPort.get(), m_relay->port());
}

// When the cloud declines the certificate, the device gives up its id, its stored login, its
// certificate and its key. The command connection itself stays open.
void TestLinkCloud::badCertificateDropsIdentity()
{
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    QSignalSpy errors(&client, &VantrelLinkClient::PrivateKeyError);

    m_relay->send(kCommand, frameOf(LinkMessage::BadCertificate, LinkMessage::NotYethandled));

    QVERIFY(errors.wait(CloudRelay::kWaitMs));
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Certificate declined by server"));
    for (const QString &file : {profile("device.id"), profile("device.key"), profile("ssl/user.crt"),
                                profile("ssl/user.key")})
        QVERIFY2(!QFile::exists(file), qPrintable(file));
    QVERIFY(client.deviceId.get().isEmpty());
    // Not answered: the next frame on the connection is the reply to a ping.
    m_relay->send(kCommand, frameOf(LinkMessage::Ping, LinkMessage::NotYethandled));
    QCOMPARE(m_relay->nextFrame(kCommand), frameOf(LinkMessage::PingReply, LinkMessage::OK));
}

void TestLinkCloud::untrustedRelay_data()
{
    QTest::addColumn<bool>("asWarnings");
    QTest::newRow("errors") << false;
    QTest::newRow("errors as warnings") << true;
}

void TestLinkCloud::untrustedRelay()
{
    QFETCH(bool, asWarnings);
    m_config->setValue("Network/TreatSslErrorsAsWarnings", asWarnings);
    VantrelLinkClient &client = makeClient();
    QVERIFY(enrolAndDisconnect(client));
    // The device now trusts another authority than the relay's.
    CloudRelay stranger;
    QVERIFY(stranger.start().isEmpty());
    // QFile::copy doesn't overwrite, so the old authority has to be removed first.
    QFile::remove(profile("ssl/rootCA.crt"));
    QVERIFY(QFile::copy(stranger.path("ca.crt"), profile("ssl/rootCA.crt")));
    // Taken after the authority was exchanged, so the comparison further down is with the files as
    // the failed handshake found them.
    const QList<QByteArray> before = identityBytes();
    QSignalSpy sslErrors(&client, &VantrelLinkClient::sslError);
    QSignalSpy connectionErrors(&client, &VantrelLinkClient::connectionError);
    QSignalSpy keyErrors(&client, &VantrelLinkClient::PrivateKeyError);
    LogCapture log;

    client.ConnectToCloud();

    if (asWarnings) {
        QVERIFY(!m_relay->waitFor("connected data1").isEmpty());
        QCOMPARE(log.messages().filter("Ignoring TLS errors").size(), 1);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(connectionErrors.count(), 1, CloudRelay::kWaitMs);
    QCOMPARE(connectionErrors.first().first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::SslHandshakeFailedError);
    QCOMPARE(sslErrors.count(), 1);
    QCOMPARE(keyErrors.count(), 0);
    // One failed handshake is no reason to give the identity up.
    QCOMPARE(identityBytes(), before);
    QVERIFY(client.authRequested("anna", "secret"));
}

// Here the relay refuses the device. This can pass, so the device reports each failure once with
// its reason, keeps its identity, and gets in again when the relay accepts it.
void TestLinkCloud::refusedHandshakeKeepsIdentity()
{
    VantrelLinkClient &client = makeClient();
    QVERIFY(enrolAndDisconnect(client));
    const QList<QByteArray> before = identityBytes();
    const QString id = client.deviceId.get();
    m_relay->refuse(true);
    QSignalSpy failures(&client, &VantrelLinkClient::handshakeFailed);
    QSignalSpy connectionErrors(&client, &VantrelLinkClient::connectionError);
    QSignalSpy keyErrors(&client, &VantrelLinkClient::PrivateKeyError);
    LogCapture log;

    for (int attempt = 1; attempt <= 2; ++attempt) {
        client.ConnectToCloud();
        QVERIFY(!m_relay->waitFor("handshakefailed").isEmpty());
        // Waits for the failure to be reported before the next round. While an attempt is still
        // under way, ConnectToCloud leaves it alone and there would be no second one.
        QTRY_COMPARE_WITH_TIMEOUT(connectionErrors.count(), attempt, CloudRelay::kWaitMs);
    }

    QCOMPARE(failures.count(), 2);
    const QString reason = failures.first().first().toString();
    QVERIFY(!reason.isEmpty());
    const auto error = connectionErrors.first().first().value<QAbstractSocket::SocketError>();
    QCOMPARE(error, QAbstractSocket::SslHandshakeFailedError);
    const QString name = QStringLiteral("SslHandshakeFailedError");
    // Each failure in one line with its reason, besides the close handling's "Reason:".
    int told = 0;
    for (const QString &line : log.messages().filter(reason))
        told += line.startsWith("Reason:") ? 0 : 1;
    QCOMPARE(told, 2);
    QCOMPARE(log.messages().filter(name + ": " + reason).size(), 2);
    QCOMPARE(keyErrors.count(), 0);
    QCOMPARE(identityBytes(), before);
    QCOMPARE(client.deviceId.get(), id);
    QVERIFY(client.authRequested("anna", "secret"));

    m_relay->refuse(false);
    client.ConnectToCloud();
    // After the first connection and the two refused ones.
    QCOMPARE(m_relay->waitFor("connected data3"), (QStringList{"connected", "data3", "anna"}));
}

void TestLinkCloud::connectLeavesAttemptAlone()
{
    // The attempt stays under way for the whole test, however slow the box.
    m_config->setValue("Network/connectTimeout", 10 * CloudRelay::kWaitMs);
    // A request to connect must not disturb an attempt already running. The controller repeats
    // such requests, and restarting each time could keep a slow handshake from ever finishing.
    VantrelLinkClient &client = makeClient();
    QVERIFY(enrolAndDisconnect(client));
    // A relay that takes the connection and never starts the handshake.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    VantrelLinkClient::cloudPort.set(silent.serverPort());

    client.ConnectToCloud();
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), CloudRelay::kWaitMs);
    QTcpSocket *first = silent.nextPendingConnection();
    // Started after the first attempt, so that attempt's own "Connecting to" line is not captured
    // and the expected count is zero.
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        client.ConnectToCloud();
        QCoreApplication::processEvents();
    }

    // A new attempt would say so at once, and its connection would come
    // before this one, made after it.
    QCOMPARE(log.messages().filter("Connecting to").size(), 0);
    QTcpSocket marker;
    marker.connectToHost(QHostAddress::LocalHost, silent.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), CloudRelay::kWaitMs);
    QTcpSocket *next = silent.nextPendingConnection();
    QTRY_VERIFY_WITH_TIMEOUT(marker.state() == QAbstractSocket::ConnectedState, CloudRelay::kWaitMs);
    // Connections are handed out in the order they arrived. If the next one is the marker's,
    // recognised by its port, the client opened none in between.
    QCOMPARE(next->peerPort(), marker.localPort());
    QVERIFY(!silent.hasPendingConnections());
    QCOMPARE(first->state(), QAbstractSocket::ConnectedState);
}

// The opposite limit to connectLeavesAttemptAlone: a connection that has been up for longer than
// the connect time-out without becoming ready is given up at the next request and made again.
void TestLinkCloud::stuckConnectionIsMadeAnew()
{
    m_config->setValue("Network/connectTimeout", 2000);
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    // Up, but the cloud never asks for data connections: never ready.
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());
    QCOMPARE(client.linkState, int(VantrelLinkClient::Connecting));

    // The device controller's repeated request.
    QTimer retry;
    connect(&retry, &QTimer::timeout, &client, &VantrelLinkClient::ConnectToCloud);
    // At 100 ms, many requests fall within the two seconds and must change nothing; the first one
    // after that replaces the connection.
    retry.start(100);

    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
    // Stopped once the old connection is gone, so that the new one isn't replaced in turn while
    // the test looks at it.
    retry.stop();
    QCOMPARE(m_relay->waitFor("connected data1"), (QStringList{"connected", "data1", "anna"}));
    QCOMPARE(client.linkState, int(VantrelLinkClient::Connecting));
}

void TestLinkCloud::destructorClosesTheLink()
{
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    QVERIFY(!m_relay->waitFor("connected " + kCommand).isEmpty());

    m_client.reset();

    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
}

// Data connections

VantrelLinkClient &TestLinkCloud::enrolledClient()
{
    // No ping is answered here: the link must outlive the test.
    m_config->setValue("Network/pingInterval", 600000);
    VantrelLinkClient &client = makeClient();
    enrolUser(client);
    // Only warns, as a function that returns a reference can't leave through QVERIFY. The test
    // itself then fails at its next wait on the relay.
    if (m_relay->waitFor("connected " + kCommand).isEmpty())
        qWarning("no command connection");
    return client;
}

void TestLinkCloud::askForDataConnections(const LinkMessage::DataHash &data)
{
    m_relay->send(kCommand, frameOf(LinkMessage::ConnectDataSockets, LinkMessage::OK, data));
}

// Returns as soon as the request is sent, without waiting for the data connections. Callers wait
// for the names they need, and for linkConnected if the link must be ready.
VantrelLinkClient &TestLinkCloud::linkedClient(const LinkMessage::DataHash &data)
{
    VantrelLinkClient &client = enrolledClient();
    askForDataConnections(data);
    return client;
}

// Frames of other types on the way are consumed and lost, so a test has to ask for messages in the
// order they are sent. With no frame in time, or one that can't be decoded, it returns an empty
// message; callers notice by checking its type or content.
LinkMessage TestLinkCloud::nextCommandMessage(LinkMessage::LinkMessageType type)
{
    for (;;) {
        const QByteArray frame = m_relay->nextFrame(kCommand);
        LinkMessage message;
        if (frame.isEmpty() || !LinkFrame::decode(frame, &message))
            return LinkMessage();
        if (message.getMessageType() == type)
            return message;
    }
}

// Frames keep their order on the connection, so a notice sent earlier would be read in place of
// the reply and make this false. Notices that are expected must be read before this is called.
bool TestLinkCloud::pingReplyComesNext()
{
    m_relay->send(kCommand, frameOf(LinkMessage::Ping, LinkMessage::NotYethandled));
    return m_relay->nextFrame(kCommand) == frameOf(LinkMessage::PingReply, LinkMessage::OK);
}

void TestLinkCloud::dataConnectionsOneAfterAnother_data()
{
    QTest::addColumn<QVariant>("asked");
    QTest::addColumn<int>("opened");
    QTest::newRow("not said") << QVariant() << 5;
    QTest::newRow("one") << QVariant(1) << 1;
    QTest::newRow("three, as a 64-bit number") << QVariant(qlonglong(3)) << 3;
    QTest::newRow("more than the cap") << QVariant(1000) << int(VantrelLinkClient::kMostDataConnections);
}

// The data connections are opened in turn, each after the one before is up, and the link becomes
// ready with the last. The cloud's number decides how many, up to a cap, and five are opened when
// it names none.
void TestLinkCloud::dataConnectionsOneAfterAnother()
{
    QFETCH(QVariant, asked);
    QFETCH(int, opened);
    LinkMessage::DataHash data;
    // An invalid variant stands for a cloud that doesn't mention a number, so the entry is left
    // out altogether and not sent empty.
    if (asked.isValid())
        data.insert("maxConnections", asked);
    VantrelLinkClient &client = linkedClient(data);
    QSignalSpy ready(&client, &VantrelLinkClient::linkConnected);

    for (int n = 1; n <= opened; ++n)
        QVERIFY2(!m_relay->waitFor("connected " + dataName(n)).isEmpty(), qPrintable(dataName(n)));
    QVERIFY(ready.count() == 1 || ready.wait(CloudRelay::kWaitMs));

    const LinkMessage notice = nextCommandMessage(LinkMessage::UpdateShare);
    QCOMPARE(notice.getMessageType(), LinkMessage::UpdateShare);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Ready));
    QCOMPARE(RelayWorker::mostConnecting.loadAcquire(), 1);
    // Once the reply is there, a further worker would have been made and counted, which gives the
    // exact count on the next line its meaning.
    QVERIFY(pingReplyComesNext());
    QCOMPARE(RelayWorker::made.loadAcquire(), opened);
    QCOMPARE(ready.count(), 1);
}

void TestLinkCloud::unusableConnectionCountEndsTheLink_data()
{
    QTest::addColumn<QVariant>("asked");
    QTest::newRow("zero") << QVariant(0);
    QTest::newRow("negative") << QVariant(-3);
    QTest::newRow("a number in a text") << QVariant(QStringLiteral("5"));
    QTest::newRow("a word") << QVariant(QStringLiteral("many"));
}

// A count below one, or one that isn't a number, makes the device close the link without making a
// single worker. Digits in a text are not accepted here, unlike the port in switchPort.
void TestLinkCloud::unusableConnectionCountEndsTheLink()
{
    QFETCH(QVariant, asked);
    VantrelLinkClient &client = linkedClient({{"maxConnections", asked}});

    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
    QCOMPARE(RelayWorker::made.loadAcquire(), 0);
    QVERIFY(client.linkState != VantrelLinkClient::Ready);
}

void TestLinkCloud::repeatedRequestOpensNoMore()
{
    linkedClient({{"maxConnections", 2}});
    // The request is repeated once while the data connections are being made and once when they
    // are up. In neither case may the device add to the two it was asked for.
    m_relay->send(kCommand, frameOf(LinkMessage::ConnectDataSockets, LinkMessage::OK, {{"maxConnections", 2}}));
    QVERIFY(!m_relay->waitFor("connected " + dataName(2)).isEmpty());
    m_relay->send(kCommand, frameOf(LinkMessage::ConnectDataSockets, LinkMessage::OK, {{"maxConnections", 2}}));
    QVERIFY(nextCommandMessage(LinkMessage::UpdateShare).getMessageType() == LinkMessage::UpdateShare);

    // Answered after the last request, on the same connection.
    QVERIFY(pingReplyComesNext());
    QCOMPARE(RelayWorker::made.loadAcquire(), 2);
    // A wait of 0 ms only looks at what the relay has already reported.
    QVERIFY(m_relay->waitFor("connected " + dataName(3), 0).isEmpty());
}

void TestLinkCloud::droppedDataConnectionIsMadeAnew()
{
    VantrelLinkClient &client = linkedClient({{"maxConnections", 2}});
    QSignalSpy ready(&client, &VantrelLinkClient::linkConnected);
    QVERIFY(!m_relay->waitFor("connected " + dataName(2)).isEmpty());
    QVERIFY(nextCommandMessage(LinkMessage::UpdateShare).getMessageType() == LinkMessage::UpdateShare);
    QVERIFY(ready.count() == 1 || ready.wait(CloudRelay::kWaitMs));

    // Ends one data connection from the cloud's side. The device replaces it with a third worker,
    // data3, while data2 and the command connection carry on.
    m_relay->close(dataName(1));

    QVERIFY(!m_relay->waitFor("closed " + dataName(1)).isEmpty());
    QVERIFY(!m_relay->waitFor("connected " + dataName(3)).isEmpty());
    // The client has been told the replacement is up.
    QTRY_COMPARE_WITH_TIMEOUT(RelayWorker::up.loadAcquire(), 3, CloudRelay::kWaitMs);
    // Still the same link: not announced again, to the cloud or here.
    QVERIFY(pingReplyComesNext());
    QCOMPARE(RelayWorker::made.loadAcquire(), 3);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Ready));
}

void TestLinkCloud::heldDataHandshakeIsReplaced()
{
    // Set before the connection exists, so that its handshake is held from the start. Worker 2
    // runs into its 500 ms, worker 3 takes its place as data3, and the link becomes ready with 1
    // and 3.
    m_relay->hold(dataName(2));
    // Only the held one is given a short time: the others come up however
    // slow the box is.
    RelayWorker::onMade = [this](int n) { m_client->connectTimeoutMs = n == 2 ? 500 : 10 * CloudRelay::kWaitMs; };
    VantrelLinkClient &client = linkedClient({{"maxConnections", 2}});
    QSignalSpy ready(&client, &VantrelLinkClient::linkConnected);
    QVERIFY(!m_relay->waitFor("connected " + dataName(1)).isEmpty());

    QVERIFY(!m_relay->waitFor("connected " + dataName(3)).isEmpty());
    QVERIFY(ready.count() == 1 || ready.wait(CloudRelay::kWaitMs));
    QCOMPARE(client.linkState, int(VantrelLinkClient::Ready));
    QCOMPARE(RelayWorker::made.loadAcquire(), 3);
    // By now the device has dropped the held connection, so the handshake the relay takes up again
    // can only fail.
    m_relay->release(dataName(2));
    QVERIFY(!m_relay->waitFor("handshakefailed " + dataName(2)).isEmpty());
}

// Closing the link also ends the workers, and their reports of lost connections must not be taken
// for drops that call for replacements.
void TestLinkCloud::closedLinkStopsDataConnections()
{
    VantrelLinkClient &client = linkedClient({{"maxConnections", 2}});
    // A short delay before a replacement keeps the test brief. The timer below waits twice as
    // long, 200 ms, so a replacement that was armed by mistake would show in the count.
    client.replaceWorkerMs = 100;
    QVERIFY(!m_relay->waitFor("connected " + dataName(2)).isEmpty());

    client.DisconnectFromCloud();

    QVERIFY(!m_relay->waitFor("closed " + kCommand).isEmpty());
    QVERIFY(!m_relay->waitFor("closed " + dataName(1)).isEmpty());
    QVERIFY(!m_relay->waitFor("closed " + dataName(2)).isEmpty());
    // The threads are deleted after what their workers reported as they ended.
    QTRY_VERIFY_WITH_TIMEOUT(client.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly).isEmpty(),
                             CloudRelay::kWaitMs);
    // A replacement armed by those reports would be due before this timer.
    QTimer later;
    later.setSingleShot(true);
    QSignalSpy due(&later, &QTimer::timeout);
    later.start(2 * client.replaceWorkerMs);
    QVERIFY(due.wait(CloudRelay::kWaitMs));
    QCOMPARE(RelayWorker::made.loadAcquire(), 2);
}

void TestLinkCloud::destructorEndsDataConnections()
{
    linkedClient({{"maxConnections", 3}});
    QVERIFY(!m_relay->waitFor("connected " + dataName(3)).isEmpty());

    // Deletes the client with its data connections still open. Each of them must be seen to close
    // at the relay.
    m_client.reset();

    for (int n = 1; n <= 3; ++n)
        QVERIFY(!m_relay->waitFor("closed " + dataName(n)).isEmpty());
}

void TestLinkCloud::sharesAreAnnouncedWhenReady()
{
    QVERIFY(QDir().mkpath(m_dir->filePath("music")));
    QVERIFY(QDir().mkpath(m_dir->filePath("photos")));
    VantrelLinkClient &client = enrolledClient();
    // Before the link is ready a share reaches the cloud only with the
    // notice that readiness sends.
    client.AddLocalShare("music", m_dir->filePath("music"));
    QSignalSpy ready(&client, &VantrelLinkClient::linkConnected);
    askForDataConnections({{"maxConnections", 1}});

    const LinkMessage first = nextCommandMessage(LinkMessage::UpdateShare);
    QCOMPARE(first.getResultCode(), LinkMessage::NotYethandled);
    QCOMPARE(first.getData().value("sharename").toString(), QStringLiteral("box"));
    QCOMPARE(first.getData().value("version").toString(), QStringLiteral("2.1.5.1013"));
    QCOMPARE(first.getEntryData().keys(), QStringList{"music"});
    // Told here after the notice of readiness went out.
    QVERIFY(ready.count() == 1 || ready.wait(CloudRelay::kWaitMs));
    QVERIFY(pingReplyComesNext());

    client.AddLocalShare("photos", m_dir->filePath("photos"));
    QStringList names = nextCommandMessage(LinkMessage::UpdateShare).getEntryData().keys();
    // The test doesn't rely on the order in which the entry data gives its keys.
    names.sort();
    QCOMPARE(names, (QStringList{"music", "photos"}));

    // Refused changes say nothing: a taken name, a missing folder, an unknown share.
    client.AddLocalShare("photos", m_dir->filePath("music"));
    client.AddLocalShare("gone", m_dir->filePath("gone"));
    client.RemoveLocalShare("unknown");
    client.RemoveLocalShare("music");
    // If one of the refused changes had sent a notice, it would be read here first and still list
    // both shares.
    QCOMPARE(nextCommandMessage(LinkMessage::UpdateShare).getEntryData().keys(), QStringList{"photos"});
    QVERIFY(pingReplyComesNext());
}

// The link is lost at the worst moment, while the notice that makes it ready is being put
// together. The client must end in Idle, with one linkDisconnected and no linkConnected.
void TestLinkCloud::dropDuringAnnouncementEndsDisconnected()
{
    // Takes the place of the plain host before any client exists, since the client keeps the
    // pointer it is made with. m_host owns it; the local pointer is there to set the hook.
    auto *host = new AnnouncingHost("box", m_dir->filePath("docroot"), m_dir->filePath("theme"));
    m_host.reset(host);
    VantrelLinkClient &client = enrolledClient();
    QSignalSpy connected(&client, &VantrelLinkClient::linkConnected);
    QSignalSpy disconnected(&client, &VantrelLinkClient::linkDisconnected);
    bool dropped = false;
    // wait runs the event loop inside getEntryData, so the client handles the loss while its own
    // announcement is still on the stack. The hook refers to local variables and is cleared as it
    // runs, so it can't be called after the test has returned.
    host->duringAnnouncement = [&] {
        m_relay->close(kCommand);
        dropped = disconnected.wait(CloudRelay::kWaitMs);
    };

    askForDataConnections({{"maxConnections", 1}});

    QTRY_VERIFY_WITH_TIMEOUT(dropped, 2 * CloudRelay::kWaitMs);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(client.linkState, int(VantrelLinkClient::Idle));
}

void TestLinkCloud::publishedLinkIsAnnounced()
{
    VantrelLinkClient &client = linkedClient({{"maxConnections", 1}});
    // Reads the notice of readiness first. After it the link is known to be ready, and the next
    // notice looked for is the one for the published link.
    QVERIFY(nextCommandMessage(LinkMessage::UpdateShare).getMessageType() == LinkMessage::UpdateShare);
    const QVariantHash linkData{{"expires", QStringLiteral("2027-01-01")}};

    client.publicLinkAdded("/box/music/song.ogg", "https://box.example/link-abc", linkData);

    const LinkMessage notice = nextCommandMessage(LinkMessage::GetPublicLink);
    QCOMPARE(notice.getResultCode(), LinkMessage::OK);
    QCOMPARE(notice.getData().value("itemPath").toString(), QStringLiteral("/box/music/song.ogg"));
    QCOMPARE(notice.getData().value("link").toString(), QStringLiteral("https://box.example/link-abc"));
    QCOMPARE(notice.getData().value("linkData").toHash(), linkData);
}

// The tests need no display, so a plain core application runs them. The moc output is included
// below because classes with Q_OBJECT are declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestLinkCloud)
#include "tst_linkcloud.moc"
