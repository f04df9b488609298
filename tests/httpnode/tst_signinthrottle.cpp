// Sign-in throttling on a clock the test moves: when an address is
// blocked, for how long, and that the table of addresses stays bounded.
#include "signinthrottle.h"

#include <QtTest>

namespace {

// One line of a script: at a time, from an address, some sign-ins.
struct Attempts
{
    qint64 at;
    int address;
    bool accepted;
    int times;
};

QHostAddress addressNumber(int number)
{
    return QHostAddress(quint32(0x0A000000u + quint32(number)));
}

} // namespace

Q_DECLARE_METATYPE(QVector<Attempts>)

class TestSignInThrottle : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void blocking_data();
    void blocking();
    void expiredAddressesGoFirst();
    void oldestGoesWhenNoneExpired();
    void blockedAddressesAreNeverDropped();
    void fullOfBlockedAddressesShareOneBudget();
    void namedClientsHaveRecordsOfTheirOwn();
    void ipv6CountsPerNetwork();

private:
    void run(const QVector<Attempts> &script);

    qint64 m_now = 0;
    std::unique_ptr<SignInThrottle> m_throttle;
};

void TestSignInThrottle::init()
{
    m_now = 0;
    m_throttle = std::make_unique<SignInThrottle>();
    m_throttle->setClock([this] { return m_now; });
}

void TestSignInThrottle::run(const QVector<Attempts> &script)
{
    for (const Attempts &step : script) {
        m_now = step.at;
        for (int i = 0; i < step.times; ++i)
            m_throttle->recordAttempt(addressNumber(step.address), step.accepted);
    }
}

void TestSignInThrottle::blocking_data()
{
    QTest::addColumn<QVector<Attempts>>("script");
    QTest::addColumn<qint64>("askedAt");
    QTest::addColumn<bool>("blocked");

    const qint64 window = SignInThrottle::kWindowMs;
    const qint64 block = SignInThrottle::kBlockMs;
    const int most = SignInThrottle::kMaxFailures;
    QTest::newRow("one failure short") << QVector<Attempts>{{0, 1, false, most - 1}} << qint64(1) << false;
    QTest::newRow("at the limit") << QVector<Attempts>{{0, 1, false, most}} << qint64(0) << true;
    QTest::newRow("last moment of the block") << QVector<Attempts>{{5, 1, false, most}} << 5 + block - 1 << true;
    QTest::newRow("block over") << QVector<Attempts>{{5, 1, false, most}} << 5 + block << false;
    QTest::newRow("failures spread over more than the window")
        << QVector<Attempts>{{0, 1, false, most - 1}, {window, 1, false, 1}} << window << false;
    QTest::newRow("failures within the window")
        << QVector<Attempts>{{0, 1, false, most - 1}, {window - 1, 1, false, 1}} << window - 1 << true;
    QTest::newRow("own success starts afresh")
        << QVector<Attempts>{{0, 1, false, most - 1}, {1, 1, true, 1}, {2, 1, false, 1}} << qint64(2) << false;
    QTest::newRow("another address's success frees nobody")
        << QVector<Attempts>{{0, 1, false, most}, {1, 2, true, 1}} << qint64(1) << true;
    QTest::newRow("success during the block frees nobody")
        << QVector<Attempts>{{0, 1, false, most}, {1, 1, true, 1}} << qint64(1) << true;
    QTest::newRow("failures of two addresses do not add up")
        << QVector<Attempts>{{0, 1, false, most - 1}, {0, 2, false, most - 1}} << qint64(0) << false;
    // Late failures of sign-ins begun before the block do not lengthen it.
    QTest::newRow("failures during the block")
        << QVector<Attempts>{{0, 1, false, most}, {block - 1, 1, false, most}} << block << false;
}

void TestSignInThrottle::blocking()
{
    QFETCH(QVector<Attempts>, script);
    QFETCH(qint64, askedAt);
    QFETCH(bool, blocked);
    run(script);
    m_now = askedAt;
    QCOMPARE(m_throttle->isBlocked(addressNumber(1)), blocked);
    QVERIFY(!m_throttle->isBlocked(addressNumber(3)));
}

void TestSignInThrottle::expiredAddressesGoFirst()
{
    const int most = SignInThrottle::kMaxAddresses;
    for (int i = 0; i < most - 1; ++i)
        m_throttle->recordAttempt(addressNumber(100 + i), false);
    m_now = SignInThrottle::kWindowMs;
    m_throttle->recordAttempt(addressNumber(1), false);
    QCOMPARE(m_throttle->trackedAddresses(), most);
    for (int i = 1; i < SignInThrottle::kMaxFailures; ++i)
        m_throttle->recordAttempt(addressNumber(1), false);
    // Full: the addresses whose failures no longer count make room.
    m_throttle->recordAttempt(addressNumber(2), false);
    QCOMPARE(m_throttle->trackedAddresses(), 2);
    QVERIFY(m_throttle->isBlocked(addressNumber(1)));
}

void TestSignInThrottle::oldestGoesWhenNoneExpired()
{
    const int most = SignInThrottle::kMaxAddresses;
    for (int i = 0; i < most; ++i) {
        m_now = i;
        m_throttle->recordAttempt(addressNumber(i), false);
    }
    m_now = most;
    m_throttle->recordAttempt(addressNumber(most), false);
    QCOMPARE(m_throttle->trackedAddresses(), most);
    // The first address was dropped: its earlier failure no longer counts.
    for (int i = 1; i < SignInThrottle::kMaxFailures; ++i)
        m_throttle->recordAttempt(addressNumber(0), false);
    QVERIFY(!m_throttle->isBlocked(addressNumber(0)));
    QCOMPARE(m_throttle->trackedAddresses(), most);
    m_throttle->recordAttempt(addressNumber(0), false);
    QVERIFY(m_throttle->isBlocked(addressNumber(0)));
}

// Failures of many other addresses fill the table: the blocked one stays
// blocked, the oldest unblocked one makes room.
void TestSignInThrottle::blockedAddressesAreNeverDropped()
{
    const int most = SignInThrottle::kMaxAddresses;
    run({{0, 1, false, SignInThrottle::kMaxFailures}});
    for (int i = 0; i < most + 10; ++i) {
        m_now = 1 + i;
        m_throttle->recordAttempt(addressNumber(100 + i), false);
    }
    QCOMPARE(m_throttle->trackedAddresses(), most);
    QVERIFY(m_throttle->isBlocked(addressNumber(1)));
}

void TestSignInThrottle::fullOfBlockedAddressesShareOneBudget()
{
    const int most = SignInThrottle::kMaxAddresses;
    for (int i = 0; i < most; ++i)
        run({{i, 100 + i, false, SignInThrottle::kMaxFailures}});
    m_now = most;
    // Until the shared budget is spent a newcomer is checked: the right key gets in.
    QVERIFY(!m_throttle->isRefused(addressNumber(1)));
    QVERIFY(!m_throttle->recordAttempt(addressNumber(1), true));
    // The failures of newcomers share one budget; beyond it each is refused
    // before it is checked, the right key too.
    for (int i = 0; i < SignInThrottle::kSharedFailures; ++i) {
        QVERIFY(!m_throttle->isRefused(addressNumber(2 + i)));
        QVERIFY(!m_throttle->recordAttempt(addressNumber(2 + i), false));
    }
    QVERIFY(m_throttle->isRefused(addressNumber(1)));
    QVERIFY(m_throttle->isRefused(addressNumber(50)));
    QVERIFY(m_throttle->recordAttempt(addressNumber(50), false));
    // Refused for want of a place, not blocked on a record of its own.
    QVERIFY(!m_throttle->isBlocked(addressNumber(1)));
    QCOMPARE(m_throttle->trackedAddresses(), most);
    QVERIFY(m_throttle->isRefused(addressNumber(100 + most - 1)));
    // The first block ends: a place is there again, and a newcomer is checked.
    m_now = SignInThrottle::kBlockMs;
    QVERIFY(!m_throttle->isRefused(addressNumber(1)));
    QVERIFY(!m_throttle->recordAttempt(addressNumber(1), false));
    QCOMPARE(m_throttle->trackedAddresses(), most);
    QVERIFY(!m_throttle->isBlocked(addressNumber(100)));
}

// Clients the caller names, such as trusted browsers, each on its own record.
void TestSignInThrottle::namedClientsHaveRecordsOfTheirOwn()
{
    const QString browser = QStringLiteral("a trusted browser");
    for (int i = 0; i < SignInThrottle::kMaxFailures; ++i) {
        QVERIFY(!m_throttle->isRefused(browser));
        m_throttle->recordAttempt(browser, false);
    }
    QVERIFY(m_throttle->isRefused(browser));
    QVERIFY(!m_throttle->isRefused(QStringLiteral("another browser")));
    QVERIFY(!m_throttle->isRefused(addressNumber(1)));
    m_now = SignInThrottle::kBlockMs;
    QVERIFY(!m_throttle->isRefused(browser));
}

// Sign-ins as the gate counts them, with the default limits.
void TestSignInThrottle::ipv6CountsPerNetwork()
{
    for (int i = 0; i < SignInThrottle::kMaxFailures; ++i)
        m_throttle->recordAttempt(QHostAddress(QStringLiteral("2001:db8:1:2::%1").arg(i + 1, 0, 16)), false);
    QVERIFY(m_throttle->isBlocked(QHostAddress(QStringLiteral("2001:db8:1:2:ffff::1"))));
    QVERIFY(!m_throttle->isBlocked(QHostAddress(QStringLiteral("2001:db8:1:3::1"))));
    QCOMPARE(m_throttle->trackedAddresses(), 1);
}

QTEST_GUILESS_MAIN(TestSignInThrottle)
#include "tst_signinthrottle.moc"
