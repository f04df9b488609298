// The process's budget for picture decodes: what it grants at once, the
// order and bound of its queue, and the decodes it gives up.
#include "decodebudget.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A decode in a thread of its own whose requester is there until told
// otherwise; it holds what it is granted until it is let go.
class Waiter
{
public:
    Waiter(DecodeBudget &budget, qint64 bytes, std::vector<int> *order = nullptr, std::mutex *orderLock = nullptr,
           int id = 0)
        : m_thread([this, &budget, bytes, order, orderLock, id] {
            const DecodeRequester requester([this] { return m_there.load(); });
            DecodeBudget::Reservation share;
            m_result = share.take(budget, bytes);
            if (order && m_result == DecodeBudget::Granted) {
                std::lock_guard<std::mutex> locker(*orderLock);
                order->push_back(id);
            }
            m_done = true;
        })
    {
    }
    ~Waiter() { join(); }

    void leave() { m_there = false; }
    bool done() const { return m_done; }
    DecodeBudget::Result result() const { return m_result; }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_there{true};
    std::atomic<bool> m_done{false};
    std::atomic<DecodeBudget::Result> m_result{DecodeBudget::Busy};
    std::thread m_thread;
};

} // namespace

class TestDecodeBudget : public QObject
{
    Q_OBJECT

private slots:
    void grantsWhatFitsAtOnce_data();
    void grantsWhatFitsAtOnce();
    void waitersAreServedInOrder();
    void queueIsBounded();
    void waitEndsAtItsLimit();
    void decodeOfAGoneRequesterNeverRuns();
    void processBudgetFitsTwoOrdinaryPreviews();
};

void TestDecodeBudget::grantsWhatFitsAtOnce_data()
{
    QTest::addColumn<int>("maxDecodes");
    QTest::addColumn<QList<qint64>>("asked");
    QTest::addColumn<QList<int>>("results");
    const int granted = DecodeBudget::Granted;
    const int busy = DecodeBudget::Busy;
    const int costly = DecodeBudget::TooCostly;
    // The budget holds 100 bytes; decodes without a requester never wait.
    QTest::newRow("bytes") << 4 << QList<qint64>{60, 40, 1} << QList<int>{granted, granted, busy};
    QTest::newRow("whole budget") << 4 << QList<qint64>{100, 1} << QList<int>{granted, busy};
    QTest::newRow("decodes at once") << 2 << QList<qint64>{10, 10, 10} << QList<int>{granted, granted, busy};
    QTest::newRow("larger than the budget") << 4 << QList<qint64>{101} << QList<int>{costly};
    QTest::newRow("larger than the budget, held") << 4 << QList<qint64>{50, 101} << QList<int>{granted, costly};
}

void TestDecodeBudget::grantsWhatFitsAtOnce()
{
    QFETCH(int, maxDecodes);
    QFETCH(QList<qint64>, asked);
    QFETCH(QList<int>, results);
    DecodeBudget budget(100, maxDecodes);
    std::vector<std::unique_ptr<DecodeBudget::Reservation>> shares;
    QList<int> seen;
    for (qint64 bytes : asked) {
        shares.push_back(std::make_unique<DecodeBudget::Reservation>());
        seen.append(shares.back()->take(budget, bytes));
    }
    QCOMPARE(seen, results);
    QCOMPARE(budget.queued(), 0);
    shares.clear();
    QCOMPARE(budget.held(), 0);
    QCOMPARE(budget.running(), 0);
}

// First come first served, and a small decode does not overtake a large
// one that waits before it.
void TestDecodeBudget::waitersAreServedInOrder()
{
    DecodeBudget budget(100, 4);
    DecodeBudget::Reservation held;
    QCOMPARE(held.take(budget, 50), DecodeBudget::Granted);
    std::vector<int> order;
    std::mutex orderLock;
    std::vector<std::unique_ptr<Waiter>> waiters;
    // Each grant but the first leaves too little for the next, so the
    // order the waiters note is the order they were granted in.
    const QList<qint64> sizes{100, 10, 95, 100};
    for (int i = 0; i < sizes.size(); ++i) {
        waiters.push_back(std::make_unique<Waiter>(budget, sizes.at(i), &order, &orderLock, i));
        QTRY_COMPARE_WITH_TIMEOUT(budget.queued(), i + 1, 30000);
    }
    // The first needs the whole budget: nobody behind it went ahead.
    QCOMPARE(budget.granted(), quint64(1));
    held.release();
    for (auto &waiter : waiters)
        waiter->join();
    waiters.clear();
    QCOMPARE(order, (std::vector<int>{0, 1, 2, 3}));
    QCOMPARE(budget.held(), 0);
}

void TestDecodeBudget::queueIsBounded()
{
    DecodeBudget budget(100, 4, DecodeBudget::kMaxWait, 2);
    DecodeBudget::Reservation held;
    QCOMPARE(held.take(budget, 100), DecodeBudget::Granted);
    Waiter first(budget, 10);
    QTRY_COMPARE_WITH_TIMEOUT(budget.queued(), 1, 30000);
    Waiter second(budget, 10);
    QTRY_COMPARE_WITH_TIMEOUT(budget.queued(), 2, 30000);
    {
        // The queue is full: refused at once, though this one would wait.
        const DecodeRequester requester([] { return true; });
        DecodeBudget::Reservation third;
        QCOMPARE(third.take(budget, 10), DecodeBudget::Busy);
    }
    QCOMPARE(budget.queued(), 2);
    held.release();
    first.join();
    second.join();
    QCOMPARE(first.result(), DecodeBudget::Granted);
    QCOMPARE(second.result(), DecodeBudget::Granted);
}

void TestDecodeBudget::waitEndsAtItsLimit()
{
    DecodeBudget budget(100, 4, 1ms);
    DecodeBudget::Reservation held;
    QCOMPARE(held.take(budget, 100), DecodeBudget::Granted);
    const DecodeRequester requester([] { return true; });
    DecodeBudget::Reservation late;
    QCOMPARE(late.take(budget, 10), DecodeBudget::Busy);
    QVERIFY(!late.isHeld());
    QCOMPARE(budget.queued(), 0);
    QCOMPARE(budget.held(), 100);
}

// A decode waiting for its share leaves the queue once its requester has
// gone: it is never granted, and the one behind it moves up.
void TestDecodeBudget::decodeOfAGoneRequesterNeverRuns()
{
    DecodeBudget budget(100, 4);
    DecodeBudget::Reservation held;
    QCOMPARE(held.take(budget, 100), DecodeBudget::Granted);
    Waiter gone(budget, 10);
    QTRY_COMPARE_WITH_TIMEOUT(budget.queued(), 1, 30000);
    Waiter behind(budget, 10);
    QTRY_COMPARE_WITH_TIMEOUT(budget.queued(), 2, 30000);
    gone.leave();
    gone.join();
    QCOMPARE(gone.result(), DecodeBudget::Gone);
    QCOMPARE(budget.abandoned(), quint64(1));
    QCOMPARE(budget.queued(), 1);
    held.release();
    behind.join();
    QCOMPARE(behind.result(), DecodeBudget::Granted);
    // The holder and the one behind: the gone one was never granted.
    QCOMPARE(budget.granted(), quint64(2));
}

// A 6 MP photo's preview is priced at about 31 MiB: two decode at once.
void TestDecodeBudget::processBudgetFitsTwoOrdinaryPreviews()
{
    constexpr qint64 sixMegapixelPreview = (3000LL * 2000 + 1800LL * 1200) * 4;
    DecodeBudget &budget = DecodeBudget::pictures();
    QVERIFY(2 * sixMegapixelPreview <= budget.capacity());
    QCOMPARE(budget.maxDecodes(), qMax(1, QThread::idealThreadCount()));
}

QTEST_GUILESS_MAIN(TestDecodeBudget)
#include "tst_decodebudget.moc"
