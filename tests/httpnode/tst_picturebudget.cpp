// Pictures asked for through the handler while the process's decode budget
// is taken: a request waits for its share only as long as its client is
// connected, and what a client that went asked for is never decoded.
#include "handlertestsupport.h"

#include "decodebudget.h"

#include <QTcpSocket>
#include <QtTest>

class TestPictureBudget : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void decodeStopsWhenItsClientGoes_data();
    void decodeStopsWhenItsClientGoes();

private:
    std::unique_ptr<HandlerTree> m_tree;
};

void TestPictureBudget::init()
{
    m_tree = std::make_unique<HandlerTree>();
    writeFile(m_tree->shareFolder() + "/photo.jpg", jpegBytes(800, 600));
}

void TestPictureBudget::cleanup()
{
    m_tree.reset();
}

void TestPictureBudget::decodeStopsWhenItsClientGoes_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("preview") << QByteArray("/files/photo.jpg?preview");
    QTest::newRow("icon") << QByteArray("/files/photo.jpg?getIcon=64");
    QTest::newRow("resized") << QByteArray("/files/photo.jpg?resize=true&width=600&height=600");
}

void TestPictureBudget::decodeStopsWhenItsClientGoes()
{
    QFETCH(QByteArray, target);
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());
    DecodeBudget &budget = DecodeBudget::pictures();
    auto held = std::make_unique<DecodeBudget::Reservation>();
    QCOMPARE(held->take(budget, budget.capacity()), DecodeBudget::Granted);

    QTcpSocket client;
    QVERIFY(connectTo(client, server->port()));
    client.write(getRequest(target, m_tree->cookie()));
    QVERIFY(client.waitForBytesWritten(60000));
    QTRY_COMPARE_WITH_TIMEOUT(budget.queued(), 1, 60000);
    const quint64 granted = budget.granted();
    const quint64 abandoned = budget.abandoned();
    client.abort();
    // The wait sees the client gone and gives up its place.
    QTRY_COMPARE_WITH_TIMEOUT(budget.abandoned(), abandoned + 1, 60000);
    QCOMPARE(budget.queued(), 0);
    held.reset();

    // The next request is decoded; the one whose client went never was.
    const Reply next = splitReply(request(server->port(), getRequest(target, m_tree->cookie())));
    QCOMPARE(next.parsed.status(), 200);
    QVERIFY(next.parsed.header("Content-Type") != "image/png" || target.contains("getIcon"));
    QVERIFY(next.parsed.header("Cache-Control").isEmpty());
    QCOMPARE(budget.granted(), granted + 1);
    QCOMPARE(budget.held(), 0);
}

QTEST_GUILESS_MAIN(TestPictureBudget)
#include "tst_picturebudget.moc"
