#include "clientsession.h"
#include "sessionauth.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

// Only ends a hung wait.
constexpr int kCap = 60000;

// Sessions: their life, their variables, and sign-in checks handed to the
// cloud link. The request decisions are in tst_sessionvalidate.
class TestSessions : public QObject
{
    Q_OBJECT

private slots:
    void sessionWithoutTimeoutNeverExpires();
    void sessionExpiresOnlyAfterAWholeIdleTime_data();
    void sessionExpiresOnlyAfterAWholeIdleTime();
    void restartFromAnotherThreadIsQueued();
    void useFromAnotherThreadPostsNothing();
    void variables();
    void idsAreRandomUuids();
    void renewingAnIdKeepsItsState();
    void removingLogsOnlyPrefixes();
    void expiredSessionsLeaveTheTable();
    void sessionsFromOtherThreads();
    void credentialChecksAskTheLink();
};

void TestSessions::sessionWithoutTimeoutNeverExpires()
{
    ClientSession session("anna", 0);
    QSignalSpy expired(&session, &ClientSession::timeout);
    session.restartTimer();
    // A timer of the first, had it one, would be due before this one.
    ClientSession later("ben", 100);
    QSignalSpy laterExpired(&later, &ClientSession::timeout);
    QVERIFY(laterExpired.wait(kCap));
    QCOMPARE(expired.count(), 0);
}

void TestSessions::sessionExpiresOnlyAfterAWholeIdleTime_data()
{
    QTest::addColumn<bool>("elsewhere");
    QTest::newRow("used in its own thread") << false;
    // As a request's connection thread uses it.
    QTest::newRow("used from another thread") << true;
}

void TestSessions::sessionExpiresOnlyAfterAWholeIdleTime()
{
    QFETCH(bool, elsewhere);
    constexpr qint64 kIdle = 300;
    ClientSession session("anna", kIdle);
    QSignalSpy expired(&session, &ClientSession::timeout);
    QElapsedTimer clock;
    clock.start();
    qint64 ended = -1;
    connect(&session, &ClientSession::timeout, this, [&] { ended = clock.elapsed(); });
    // Restarted for two idle times; however late this thread runs, the end
    // comes no sooner than a whole idle time after the last restart.
    qint64 lastRestart = 0;
    while (expired.isEmpty() && clock.elapsed() < 2 * kIdle) {
        lastRestart = clock.elapsed();
        if (elsewhere)
            std::thread([&session] { session.restartTimer(); }).join();
        else
            session.restartTimer();
        QTest::qWait(20);
    }
    QVERIFY(!expired.isEmpty() || expired.wait(kCap));
    // Qt's coarse timers may fire up to a twentieth early.
    QVERIFY2(ended - lastRestart >= kIdle - kIdle / 20, qPrintable(QString::number(ended - lastRestart)));
}

void TestSessions::restartFromAnotherThreadIsQueued()
{
    ClientSession session("anna", 200);
    QSignalSpy expired(&session, &ClientSession::timeout);
    std::thread other([&session] { session.restartTimer(); });
    other.join();
    QVERIFY(expired.wait(kCap)); // the use was noted; the timer still fires
}

// Every request of a session notes a use from its connection's thread; none
// may wake the session's own thread for it.
void TestSessions::useFromAnotherThreadPostsNothing()
{
    struct Calls : QObject
    {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::MetaCall;
            return false;
        }
    } calls;
    ClientSession session("anna", 60000);
    session.installEventFilter(&calls);
    std::thread other([&session] {
        for (int i = 0; i < 100; ++i)
            session.restartTimer();
    });
    other.join();
    QCoreApplication::sendPostedEvents(&session);
    QCOMPARE(calls.count, 0);
}

void TestSessions::variables()
{
    ClientSession session("anna", 0);
    QCOMPARE(session.getVar("Item", "none"), QVariant("none"));
    session.addVar("Item", "/music/a");
    session.addVar("Item", "/music/b");
    QCOMPARE(session.getVar("Item", "none"), QVariant("/music/b"));
    session.addVar("Empty", QVariant());
    QVERIFY(session.getVar("Empty", "default").isNull());
}

void TestSessions::idsAreRandomUuids()
{
    SessionAuth auth(nullptr, "Vantrel 2.0");
    const QRegularExpression form("^\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}$");
    QSet<QString> ids;
    for (int i = 0; i < 100; ++i) {
        const QString id = auth.addSessionFor("anna", 86400000, QString());
        QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
        ids.insert(id);
    }
    QCOMPARE(ids.size(), 100);
    QCOMPARE(auth.globalCookieID(), QString("VTR_CLIENT_ID"));
    QCOMPARE(auth.methodName(), QString("Session"));
    QCOMPARE(auth.headerString(nullptr), QString("Session realm=\"Vantrel 2.0\""));
    QVERIFY(auth.loginPagePath().isEmpty());
}

void TestSessions::renewingAnIdKeepsItsState()
{
    SessionAuth auth(nullptr, "Vantrel 2.0");
    const QString id = auth.addSessionFor("anna", 86400000, "{given}");
    QCOMPARE(id, QString("{given}"));
    auth.setSessionVariable(id, "Owner", "anna");
    QCOMPARE(auth.addSessionFor("ben", 1, id), id);
    QCOMPARE(auth.getSessionVariable(id, "Owner", QVariant()), QVariant("anna"));
    // A session of the same short time-out made after it ends first.
    const QString later = auth.addSessionFor("carl", 1, QString());
    auth.setSessionVariable(later, "Owner", "carl");
    QTRY_COMPARE_WITH_TIMEOUT(auth.getSessionVariable(later, "Owner", QVariant()), QVariant(), kCap);
    QCOMPARE(auth.getSessionVariable(id, "Owner", QVariant()), QVariant("anna")); // old time-out kept
    auth.setSessionVariable("{unknown}", "x", 1);
    QCOMPARE(auth.getSessionVariable("{unknown}", "x", 7), QVariant(7));
}

void TestSessions::removingLogsOnlyPrefixes()
{
    SessionAuth auth(nullptr, "Vantrel 2.0");
    // In key-login mode the user is the device key.
    const QString id = auth.addSessionFor("Ab3#x$9Qz0", 86400000, QString());
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^End session \"" + QRegularExpression::escape(id.left(8))
                                                        + "\\.\\.\\.\" for user \"Ab3\\.\\.\\.\"$"));
    auth.removeSession(id);
    QCOMPARE(auth.getSessionVariable(id, "x", 1), QVariant(1));
    auth.removeSession(id); // nothing, and nothing logged
}

void TestSessions::expiredSessionsLeaveTheTable()
{
    SessionAuth auth(nullptr, "Vantrel 2.0");
    const QString id = auth.addSessionFor("anna", 100, QString());
    auth.setSessionVariable(id, "Owner", "anna");
    QTRY_COMPARE_WITH_TIMEOUT(auth.getSessionVariable(id, "Owner", QVariant()), QVariant(), kCap);
}

// Sign-ins in connection threads create their sessions in this thread,
// while other threads read variables.
void TestSessions::sessionsFromOtherThreads()
{
    SessionAuth auth(nullptr, "Vantrel 2.0");
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    QStringList ids[4];
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&auth, &done, &ids, t] {
            for (int i = 0; i < 25; ++i) {
                const QString id = auth.addSessionFor(QString("user%1").arg(t), 86400000, QString());
                auth.setSessionVariable(id, "Owner", t);
                ids[t].append(id);
                auth.getSessionVariable(id, "Owner", QVariant());
            }
            ++done;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(done.load(), 4, kCap);
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t) {
        QCOMPARE(ids[t].size(), 25);
        for (const QString &id : ids[t])
            QCOMPARE(auth.getSessionVariable(id, "Owner", QVariant()), QVariant(t));
    }
}

void TestSessions::credentialChecksAskTheLink()
{
    SessionAuth auth(nullptr, "Vantrel 2.0");
    QVERIFY(!auth.checkUserPass("anna", "secret")); // no receiver: refused
    QVERIFY(!auth.checkKey("key"));
    connect(&auth, &SessionAuth::authRequest, this, [](QString user, QString password) {
        return user == "anna" && password == "secret";
    });
    connect(&auth, &SessionAuth::keyAuthRequest, this, [](QString key) { return key == "device-id"; });
    connect(&auth, &SessionAuth::createAccount, this,
            [](QString server, QString, QString, QByteArray body) { return server == "cloud" && !body.isEmpty(); });
    QVERIFY(auth.checkUserPass("anna", "secret"));
    QVERIFY(!auth.checkUserPass("anna", "wrong"));
    QVERIFY(auth.checkKey("device-id"));
    QVERIFY(!auth.checkKey("other"));
    QVERIFY(auth.createUserAccount("cloud", "anna", "secret", "{}"));
}

QTEST_GUILESS_MAIN(TestSessions)
#include "tst_sessions.moc"
