/*
 * Checks the log path of the service in two halves: scrubLogLine() shortens secrets in a line, and
 * LogRelay carries lines from pushing threads to the thread the relay lives in. The relay tests
 * push lines, then compare what a Recorder connected to the relay's signal has collected. A line
 * pushed in the relay's own thread comes out at once while the queue is empty; other lines are
 * queued and emitted only when that thread runs events. The tests therefore control the drain by
 * when they let the event loop run, which the QTRY macros do while they wait.
 */
#include "logrelay.h"
#include "logscrubber.h"

#include "devicekeylog.h"

#include <QThread>
#include <QtTest>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// 38 characters with its braces. A shown id keeps the first 8 of them, brace included:
// "{0f8fad5...".
const QString kSessionId = QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}");
// 32 hex digits, the shortest bare run the rows expect to be shortened; the row with 31 digits is
// this key without its last one.
const QString kKey = QStringLiteral("9b74c9897bac770ffc029102a200c5de");
// A device id: the sign-in key of key-login mode.
const QString kDeviceKey = QStringLiteral("Ab3#x$9Qz0");
// In characters. It leaves room for the longest numbered head used here: "before 000999 " has 14,
// so two "x" follow.
constexpr int kShortLine = 16;

struct Received
{
    QtMsgType type;
    QString message;
    QThread *thread;
};

// What the relay emitted, with the thread of each emission.
class Recorder
{
public:
    // Direct, so that the lambda runs in the emitting thread and currentThread() names that one; a
    // queued connection would record the receiver's thread instead. The lambda holds this
    // recorder's address, so the recorder must outlive the last emission.
    explicit Recorder(LogRelay *relay)
    {
        QObject::connect(relay, &LogRelay::line, relay,
                         [this](QtMsgType type, QString message) {
                             std::lock_guard<std::mutex> locker(m_mutex);
                             m_received.push_back({type, message, QThread::currentThread()});
                         },
                         Qt::DirectConnection);
    }
    // Returns a copy made under the lock, so a test can walk through it while another thread still
    // adds lines.
    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_received;
    }
    int count()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return int(m_received.size());
    }

private:
    std::mutex m_mutex;
    std::vector<Received> m_received;
};

QString numbered(const QString &prefix, int number, int length)
{
    const QString text = QStringLiteral("%1 %2 ").arg(prefix).arg(number, 6, 10, QLatin1Char('0'));
    return text.leftJustified(length, QLatin1Char('x'));
}

// Pushes numbered short lines from a thread that is not the relay's, and
// returns when all are pushed.
void pushFromWorker(LogRelay &relay, const QString &prefix, int count)
{
    std::thread worker([&relay, &prefix, count] {
        for (int i = 0; i < count; ++i)
            relay.push(QtDebugMsg, numbered(prefix, i, kShortLine));
    });
    // The worker uses the relay and the prefix by reference, so it has to end before this function
    // returns.
    worker.join();
}

// Recognizes the relay's own report by type and by both ends of its text, as in "… 5 lines
// dropped". The number between them is left to droppedCount().
bool isDropReport(const Received &line)
{
    return line.type == QtWarningMsg && line.message.startsWith(QChar(0x2026))
           && line.message.endsWith(QLatin1String(" lines dropped"));
}

// Takes the second word: "… 5 lines dropped" gives 5. A word that is no number would give 0.
quint64 droppedCount(const Received &line)
{
    return line.message.section(QLatin1Char(' '), 1, 1).toULongLong();
}

} // namespace

class TestLogRelay : public QObject
{
    Q_OBJECT

private slots:
    void scrubbing_data();
    void scrubbing();
    void ownThreadLineIsEmittedAtOnce_data();
    void ownThreadLineIsEmittedAtOnce();
    void ownThreadLineWaitsBehindQueuedOnes();
    void busyThreadKeepsTheQueueBounded_data();
    void busyThreadKeepsTheQueueBounded();
    void dropsAreReportedWhereLinesWentMissing();
    void drainedLinesArriveInTheRelaysThread();
    void drainYieldsToOtherEvents();
};

// The first rows must come out unchanged, to show that likely log text is not mistaken for a
// secret. The next ones hold ids, keys, tokens and queries, and the last ones the device key that
// scrubbing() sets.
void TestLogRelay::scrubbing_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << "Adding static shares"
                           << "Adding static shares";
    QTest::newRow("question ends a sentence") << "Is /media/usb1 mounted?"
                                              << "Is /media/usb1 mounted?";
    QTest::newRow("question mark without path") << "really?yes"
                                                << "really?yes";
    QTest::newRow("path without query") << "GET /a/b HTTP/1.1"
                                        << "GET /a/b HTTP/1.1";
    QTest::newRow("harmless values") << "size=42 total=100 {not an id}"
                                     << "size=42 total=100 {not an id}";
    QTest::newRow("31 hex digits") << "hash 9b74c9897bac770ffc029102a200c5d"
                                   << "hash 9b74c9897bac770ffc029102a200c5d";

    QTest::newRow("session id") << "End session " + kSessionId + " for user anna"
                                << "End session {0f8fad5... for user anna";
    QTest::newRow("two session ids, upper case")
        << "from " + kSessionId + " to " + kSessionId.toUpper()
        << "from {0f8fad5... to {0F8FAD5...";
    QTest::newRow("32 hex digits") << "link key " + kKey << "link key 9b74c989...";
    // 64 digits count as one run, shown by its first 8, and not as two keys of 32. The quotes
    // around it stay.
    QTest::newRow("64 hex digits quoted") << "\"" + kKey + kKey + "\""
                                          << "\"9b74c989...\"";
    // After "authorization: token" nothing of the value is kept, not even the 8 characters an id
    // keeps elsewhere. The rows below vary what separates the two words and the value.
    QTest::newRow("authorization header") << "authorization: token " + kSessionId
                                          << "authorization: token ...";
    QTest::newRow("authorization header, tab") << "authorization: token\t" + kSessionId
                                               << "authorization: token\t...";
    QTest::newRow("authorization header, colon") << "\"authorization\": \"token:" + kKey + "\""
                                                 << "\"authorization\": \"token:...\"";
    // The token may hold "+" and "/", so its end can't be told from the path behind it: 8
    // characters stay and the rest goes, file name included.
    QTest::newRow("link token in a path")
        << "Auth failed for PUT http://box/shared/AwKx1y2ZpQ+r/s9w/dir/new.txt"
        << "Auth failed for PUT http://box/shared/AwKx1y2Z...";
    QTest::newRow("link token before a query") << "GET /shared/AwKx1y2ZpQ?resize=true&width=9 HTTP/1.1"
                                               << "GET /shared/AwKx1y2Z... HTTP/1.1";
    QTest::newRow("the links folder itself") << "list of /shared/ and /shared"
                                             << "list of /shared/ and /shared";
    // The id is already shortened here, and the word "token" is followed by plain words: a second
    // scrubbing must change nothing.
    QTest::newRow("token in prose") << "Not Found session token from query {0f8fad5..."
                                    << "Not Found session token from query {0f8fad5...";
    QTest::newRow("quoted authorization header") << "\"authorization\" \"token " + kSessionId + "\""
                                                 << "\"authorization\" \"token ...\"";
    // With no path before it there is no query to cut off, so only the value goes, up to the "&".
    QTest::newRow("query token without path") << "token=abc123&path=x"
                                              << "token=...&path=x";
    QTest::newRow("client cookie") << "Cookie: VTR_CLIENT_ID=" + kSessionId + "; theme=dark"
                                   << "Cookie: VTR_CLIENT_ID=...; theme=dark";
    QTest::newRow("session cookie") << "VTR_SESSION_ID=s3cr3t" << "VTR_SESSION_ID=...";
    // Behind a path the whole query goes from the "?" on, harmless values too. In the rows below
    // it ends at a quote or a blank, so the rest of the line stays.
    QTest::newRow("path query") << "/a/b?x=1&y=2" << "/a/b";
    QTest::newRow("url query") << "https://h/p?q" << "https://h/p";
    QTest::newRow("quoted url") << "QUrl(\"https://h/p?token=x\")" << "QUrl(\"https://h/p\")";
    QTest::newRow("request line") << "GET /api/files?token=" + kSessionId + "&path=/x HTTP/1.1"
                                  << "GET /api/files HTTP/1.1";

    // The device key is neither hex nor in braces, so it is found by comparison with the key that
    // is set. Its first 3 characters stay: "Ab3#x$9Qz0" becomes "Ab3...".
    QTest::newRow("device key as a user") << "End session {0f8fad5... for user \"" + kDeviceKey + "\""
                                          << "End session {0f8fad5... for user \"Ab3...\"";
    QTest::newRow("device key in a form") << "Auth failed for key=" + kDeviceKey + "&x=1"
                                          << "Auth failed for key=Ab3...&x=1";
    QTest::newRow("device key twice, in words") << kDeviceKey + " and" + kDeviceKey + "!"
                                                << "Ab3... andAb3...!";
    QTest::newRow("device key in a path") << "GET /files/" + kDeviceKey + "/a HTTP/1.1"
                                          << "GET /files/Ab3.../a HTTP/1.1";
    // Same shape as the device key but another start: only the key that is set is replaced.
    QTest::newRow("another device's key") << "user Zq9#x$9Qz0" << "user Zq9#x$9Qz0";
}

void TestLogRelay::scrubbing()
{
    QFETCH(QString, line);
    QFETCH(QString, shown);
    // scrubLogLine() gets no key as an argument, so it must be set beforehand. It is set for the
    // plain rows too, which shows that it leaves them alone.
    DeviceKeyLog::setKey(kDeviceKey);
    QCOMPARE(scrubLogLine(line), shown);
    DeviceKeyLog::setKey(QString());
}

void TestLogRelay::ownThreadLineIsEmittedAtOnce_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "disk full" << "disk full";
    QTest::newRow("scrubbed") << "session " + kSessionId << "session {0f8fad5...";
}

// No event loop runs between the push and the checks, so a line that had been queued would be
// missing here. The second row shows that this short way scrubs as well.
void TestLogRelay::ownThreadLineIsEmittedAtOnce()
{
    QFETCH(QString, line);
    QFETCH(QString, shown);
    LogRelay relay;
    Recorder recorder(&relay);
    relay.push(QtCriticalMsg, line);

    const std::vector<Received> got = recorder.received();
    QCOMPARE(int(got.size()), 1);
    QCOMPARE(got[0].type, QtCriticalMsg);
    QCOMPARE(got[0].message, shown);
    QCOMPARE(relay.queuedLines(), 0);
}

void TestLogRelay::ownThreadLineWaitsBehindQueuedOnes()
{
    LogRelay relay;
    Recorder recorder(&relay);
    std::thread worker([&relay] { relay.push(QtInfoMsg, QStringLiteral("from the worker")); });
    // Joined before the next push, so the worker's line is surely the first in the queue.
    worker.join();
    relay.push(QtDebugMsg, QStringLiteral("from main"));
    // The line from main could have gone out directly, but would then have overtaken the worker's.
    // Both wait until the loop runs.
    QCOMPARE(recorder.count(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, 30000);
    const std::vector<Received> got = recorder.received();
    QCOMPARE(got[0].message, QStringLiteral("from the worker"));
    QCOMPARE(got[1].message, QStringLiteral("from main"));
    QCOMPARE(got[1].type, QtDebugMsg);
}

void TestLogRelay::busyThreadKeepsTheQueueBounded_data()
{
    QTest::addColumn<int>("pushed");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");
    // 1000 lines of 16 characters take 32000 bytes at 2 bytes each, far below the size bound, so
    // the count stops them. Of 2000 characters each, a 132nd line would make 528000 bytes, beyond
    // the 524288.
    QTest::newRow("short lines, bound by count") << 100000 << kShortLine << 1000;
    // 131 lines of 4000 bytes fill 524000 of the 524288.
    QTest::newRow("long lines, bound by size") << 20000 << 2000 << 131;
}

void TestLogRelay::busyThreadKeepsTheQueueBounded()
{
    QFETCH(int, pushed);
    QFETCH(int, length);
    QFETCH(int, kept);
    LogRelay relay;
    Recorder recorder(&relay);

    // The main thread runs no events meanwhile: nothing is drained.
    int mostLines = 0;
    // Both maxima are written by the worker alone and read after join(), so they need no lock.
    qint64 mostBytes = 0;
    std::thread worker([&] {
        for (int i = 0; i < pushed; ++i) {
            relay.push(QtDebugMsg, numbered(QStringLiteral("line"), i, length));
            mostLines = std::max(mostLines, relay.queuedLines());
            mostBytes = std::max(mostBytes, relay.queuedBytes());
        }
    });
    worker.join();
    QCOMPARE(recorder.count(), 0);
    QCOMPARE(mostLines, kept);
    QVERIFY2(mostBytes <= 512 * 1024, qPrintable(QString::number(mostBytes)));

    // The queue can be empty before the report of the drops has come out, hence a second wait for
    // that line. count() is asked first there, as back() needs a line to return.
    QTRY_COMPARE_WITH_TIMEOUT(relay.queuedLines(), 0, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count() > 0 && isDropReport(recorder.received().back()), 30000);
    const std::vector<Received> got = recorder.received();
    QCOMPARE(int(got.size()), kept + 1);
    for (int i = 0; i < kept; ++i)
        QCOMPARE(got[size_t(i)].message, numbered(QStringLiteral("line"), i, length));
    QCOMPARE(droppedCount(got.back()) + quint64(kept), quint64(pushed));
    QCOMPARE(relay.queuedBytes(), qint64(0));
}

// Of 1005 lines the queue keeps 1000 and drops 5. The report must stand where those 5 would have
// been, before a line that is pushed later.
void TestLogRelay::dropsAreReportedWhereLinesWentMissing()
{
    LogRelay relay;
    Recorder recorder(&relay);
    pushFromWorker(relay, QStringLiteral("before"), 1005);
    // Once the drain has made room, the next line is kept behind the gap.
    bool pushedAfter = false;
    // Runs in the relay's thread on the first drained line. The flag is set before the push, so no
    // later emission pushes again.
    connect(&relay, &LogRelay::line, this, [&] {
        if (!std::exchange(pushedAfter, true))
            relay.push(QtInfoMsg, QStringLiteral("after the gap"));
    });

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1002, 30000);
    const std::vector<Received> got = recorder.received();
    QCOMPARE(got[999].message, numbered(QStringLiteral("before"), 999, kShortLine));
    QCOMPARE(got[1000].type, QtWarningMsg);
    QCOMPARE(got[1000].message, QString(QChar(0x2026)) + QStringLiteral(" 5 lines dropped"));
    QCOMPARE(got[1001].message, QStringLiteral("after the gap"));
    // Gives a second report of the same drops the chance to show up; the count must stay at 1002.
    QCoreApplication::processEvents();
    QCOMPARE(recorder.count(), 1002);
}

void TestLogRelay::drainedLinesArriveInTheRelaysThread()
{
    QThread owner;
    // Ends in its own thread, after the last drain there.
    auto *relay = new LogRelay;
    // Moved and connected before the thread starts, so no line is drained unrecorded. 600 lines
    // stay below the bound of 1000, so none may be dropped.
    relay->moveToThread(&owner);
    connect(&owner, &QThread::finished, relay, &QObject::deleteLater);
    Recorder recorder(relay);
    owner.start();

    // Pushed here, in what is not the relay's thread.
    for (int i = 0; i < 600; ++i)
        relay->push(QtDebugMsg, numbered(QStringLiteral("line"), i, kShortLine));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 600, 30000);
    owner.quit();
    // The relay is deleted as its thread finishes, so it must not be used after this wait; the
    // recorder keeps what it has collected.
    QVERIFY(owner.wait(30000));

    const std::vector<Received> got = recorder.received();
    for (int i = 0; i < 600; ++i) {
        QCOMPARE(got[size_t(i)].thread, &owner);
        QCOMPARE(got[size_t(i)].message, numbered(QStringLiteral("line"), i, kShortLine));
    }
}

void TestLogRelay::drainYieldsToOtherEvents()
{
    LogRelay relay;
    Recorder recorder(&relay);
    pushFromWorker(relay, QStringLiteral("line"), 1000);
    int seenByLaterEvent = -1;
    // This event is posted behind the drain that the pushes asked for. A drain that emptied the
    // queue in one turn would let it see all 1000 lines; one that had not run yet, 0.
    QMetaObject::invokeMethod(this, [&] { seenByLaterEvent = recorder.count(); }, Qt::QueuedConnection);

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1000, 30000);
    QVERIFY2(seenByLaterEvent > 0 && seenByLaterEvent <= LogRelay::kLinesPerTurn,
             qPrintable(QString::number(seenByLaterEvent)));
}

QTEST_GUILESS_MAIN(TestLogRelay)
#include "tst_logrelay.moc"
