// The request gate as the handler tests meet it, outside the sandbox: who
// gets in without a session, and what the turned-away see on the wire.
#include "handlertestsupport.h"

#include <QtTest>

class TestRequestGate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void answers_data();
    void answers();

private:
    std::unique_ptr<HandlerTree> m_tree;
};

void TestRequestGate::init()
{
    m_tree = std::make_unique<HandlerTree>();
}

void TestRequestGate::cleanup()
{
    m_tree.reset();
}

void TestRequestGate::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    const QByteArray html = "text/html; charset=\"utf-8\"";
    const QByteArray plain = "text/plain; charset=\"utf-8\"";
    const QByteArray file = "/files/sub/inner.txt";
    QTest::newRow("session opens a share") << getRequest(file) << true << QByteArray("200")
                                           << QByteArray("text/plain") << QByteArray("inner\n");
    QTest::newRow("page request without a session") << getRequest(file, "Accept: text/html\r\n") << false
                                                    << QByteArray("200") << html << QByteArray("sign in\n\n");
    QTest::newRow("JSON request without a session")
        << getRequest(file, "Accept: application/json\r\n") << false << QByteArray("401")
        << QByteArray("text/json; charset=\"utf-8\"")
        << QByteArray("{\"error\":{\"message\":\"http://box/\"},\"result\":{\"success\":false}}\n");
    QTest::newRow("POST without a session") << postRequest("/files/x", "{}") << false << QByteArray("401") << plain
                                            << QByteArray("401 Unauthorized\n");
    QTest::newRow("public name reaches the handler") << getRequest("/src/none.js") << false << QByteArray("404")
                                                     << plain << QByteArray("404 Not found\n");
    QTest::newRow("another site's page") << postRequest("/files/x", "{}", "Origin: http://elsewhere.example\r\n")
                                         << true << QByteArray("403") << plain << QByteArray("403 Forbidden\n");
    // With two Origins the client picks the one a check reads.
    QTest::newRow("two Origins, another site's last")
        << postRequest("/files/x", "{}", "Origin: http://box\r\nOrigin: http://elsewhere.example\r\n") << true
        << QByteArray("400") << plain << QByteArray("400 Bad Request\n");
    QTest::newRow("two Origins, both this site's")
        << getRequest(file, "Origin: http://box\r\nOrigin: http://box\r\n") << true << QByteArray("400") << plain
        << QByteArray("400 Bad Request\n");
    QTest::newRow("large body without a session")
        << postRequest("/login", QByteArray(64 * 1024 + 1, 'a'), QByteArray(), "application/x-www-form-urlencoded")
        << false << QByteArray("413") << plain << QByteArray("413 Request Entity Too Large\n");
}

void TestRequestGate::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, withSession);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    if (withSession)
        request.insert(request.indexOf("\r\n") + 2, m_tree->cookie());
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());
    const Reply reply = splitReply(::request(server->port(), request));
    QCOMPARE(reply.head.mid(9, 3), status);
    QCOMPARE(reply.parsed.header("Content-Type"), contentType);
    QCOMPARE(reply.body, body);
}

QTEST_GUILESS_MAIN(TestRequestGate)
#include "tst_requestgate.moc"
