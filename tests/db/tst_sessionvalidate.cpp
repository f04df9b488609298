/*
 * Sends GET requests over loopback to a real QHttpServer whose handler passes them to
 * SessionAuth::validate and returns the outcome as one line of text for the tests to compare. The
 * server, the session table and the links database are set up once in initTestCase and shared;
 * init adds the standing sessions before each test and each data row. The server accepts in the
 * main thread, so a client has to block in a thread of its own while the main thread runs the
 * event loop. Link sessions also depend on rows in share.db and on the files those rows name.
 */
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"
#include "localdb.h"
#include "sessionauth.h"
#include "tokencipher.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using vhttp::server::QHttpRequest;
using vhttp::server::QHttpResponse;
using vhttp::server::QHttpServer;

// Which session a request belongs to, decided in the connection's thread of
// the real HTTP engine for requests sent over a loopback socket.
class TestSessionValidate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void decisions_data();
    void decisions();
    void endedSessionsAreDenied();
    void linkSessionsEndWithTheirLink();
    void linkSessionCheckReadsOnlyItsLink();
    void manyThreadsWhileSessionsAreAdded();

private:
    // "result|user|owner|link|item|sessionId" as the handler saw it. The
    // client runs in a thread of its own: the server accepts in this one.
    static QString ask(quint16 port, const QString &target, const QByteArray &headers);
    static QString askBlocking(quint16 port, const QString &target, const QByteArray &headers);

    QTemporaryDir m_dataDir;
    // Declared before m_server and so destroyed after it: the server's handler holds a raw pointer
    // to this object.
    std::unique_ptr<SessionAuth> m_auth;
    std::unique_ptr<QHttpServer> m_server;
    QString m_plain;  // a signed-in user
    QString m_linked; // a session with an item and a link
    QString m_bare;   // a public-link session without them
};

void TestSessionValidate::initTestCase()
{
    // The link of the link session is live: a row whose file is there.
    QVERIFY(m_dataDir.isValid());
    // Has to come before the insert below, which opens share.db in the same directory and expects
    // its links table to exist.
    LocalDB::instance()->createDb(m_dataDir.path());
    QVERIFY(LocalDB::instance()->dbOpen);
    QFile item(m_dataDir.path() + "/a.mp3");
    QVERIFY(item.open(QIODevice::WriteOnly));
    item.close();
    {
        // A named connection leaves the default connection alone. The block around it ends the
        // lifetime of db and insert before the connection is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "tst_sessionvalidate_links");
        db.setDatabaseName(m_dataDir.path() + "/share.db");
        QVERIFY(db.open());
        QSqlQuery insert(db);
        QVERIFY(insert.prepare("INSERT INTO links (linkid, link, itempath, filepath, writable, discuss) "
                               "VALUES (:linkid, '/shared/abc', '/music/a.mp3', :filepath, 0, 0)"));
        // The row's key is the hash of the item path, not of the link, so the path hashed here
        // must be the one stored in itempath.
        insert.bindValue(":linkid", TokenCipher::stringToHash("/music/a.mp3"));
        insert.bindValue(":filepath", item.fileName());
        QVERIFY(insert.exec());
        db.close();
    }
    // Qt wants no QSqlDatabase or QSqlQuery of a connection left when it is removed, hence the
    // call after the block and by name.
    QSqlDatabase::removeDatabase("tst_sessionvalidate_links");

    m_auth = std::make_unique<SessionAuth>(nullptr, "Vantrel 2.0");
    m_server = std::make_unique<QHttpServer>();
    SessionAuth *auth = m_auth.get();
    // Port 0 lets the system pick a free one, which the tests then read from serverPort().
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0, 4096, [auth](QHttpRequest *request, QHttpResponse *response) {
        // validate gets these by reference. The starting values show up in the reply wherever it
        // leaves them alone, as in "4|anonymous|anonymous||/f|" for a denied request to /f.
        QString user = "anonymous";
        QString owner = "anonymous";
        QString link;
        QString item = request->url().path();
        const int result = auth->validate(request, response, user, owner, link, item);
        // The status is 200 even for a denial; the decision travels in the first field of the
        // body.
        response->setStatusCode(200);
        response->end(QStringList{QString::number(result), user, owner, link, item, request->sessionId}
                          .join('|')
                          .toUtf8());
    }));
}

// QtTest calls this before each data row too. m_plain gets a new random id each time, while the
// two link sessions have fixed ids and are simply added again under them.
void TestSessionValidate::init()
{
    m_plain = m_auth->addSessionFor("anna", 86400000, QString());
    m_auth->setSessionVariable(m_plain, "Owner", "anna-owner");
    // The id of a public-link session is the MD5 hex digest of the last part of its link. For a
    // Referer ending in /shared/abc that is the digest of "abc", which is how the Referer rows
    // reach this session.
    const QString digest = QCryptographicHash::hash("abc", QCryptographicHash::Md5).toHex();
    m_linked = m_auth->addSessionFor("guest", 86400000, digest);
    m_auth->setSessionVariable(m_linked, "Item", "/music/a.mp3");
    m_auth->setSessionVariable(m_linked, "Link", "/shared/abc");
    m_auth->setSessionVariable(m_linked, "Owner", "box-owner");
    // No variables are set for this one, so a Referer of /shared/bare finds a session that has
    // neither an item nor a link.
    m_bare = m_auth->addSessionFor("guest", 86400000,
                                   QCryptographicHash::hash("bare", QCryptographicHash::Md5).toHex());
}

// For tests that run in the server's thread: the client blocks in a second thread while this one
// keeps handling events. Without that loop the connection would not be accepted and the client
// would run into its time-outs.
QString TestSessionValidate::ask(quint16 port, const QString &target, const QByteArray &headers)
{
    QString reply;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        reply = askBlocking(port, target, headers);
        // Set only after reply is written; the caller reads reply after the join.
        finished = true;
    });
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    client.join();
    return reply;
}

// Uses only blocking socket calls, so it needs no event loop, but it must not run in the server's
// thread. Failures come back as text in angle brackets, which matches no expected reply since
// those start with a digit.
QString TestSessionValidate::askBlocking(quint16 port, const QString &target, const QByteArray &headers)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "<no connection>";
    // Each header passed in must bring its own line end, because the Connection header follows
    // directly. Asking for close makes the end of the connection mark the end of the reply.
    socket.write("GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
                 + "Connection: close\r\n\r\n");
    QByteArray reply;
    // Ends when the server closes the connection or nothing arrives for five seconds.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    // Picks up bytes that came in together with the close, after which the loop no longer runs.
    reply += socket.readAll();
    const int body = reply.indexOf("\r\n\r\n");
    // The body starts after the first blank line; the 4 skips its two CR LF pairs.
    return body < 0 ? QString("<no reply>") : QString::fromUtf8(reply.mid(body + 4));
}

// Runs before init has made the sessions for a row, and m_plain changes with each row, so ids can
// appear here only as placeholders.
void TestSessionValidate::decisions_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("headers"); // $P, $L, $B stand for the three session ids
    QTest::addColumn<QString>("expected");  // result|user|owner|link|item|session ($P, $L, $B)

    // Result 0 is a signed-in user, 2 a link session and 4 a denial. A token replaces the item
    // with the session's, which is empty for m_plain; the plain cookie rows keep the request path
    // /f.
    QTest::newRow("token header")
        << "/f" << QByteArray("Authorization: token $P\r\n") << "0|anna|anna-owner|||$P"; // item: the session's
    QTest::newRow("token header of a link session")
        << "/f" << QByteArray("Authorization: token $L\r\n") << "2|guest|box-owner|/shared/abc|/music/a.mp3|$L";
    // A token header is final: with an unknown id the valid cookie is not tried. An unknown query
    // token, by contrast, falls through to the cookie.
    QTest::newRow("token header, unknown id wins over a cookie")
        << "/f" << QByteArray("Authorization: token {nope}\r\nCookie: VTR_CLIENT_ID=$P\r\n") << "4|anonymous|anonymous||/f|";
    QTest::newRow("Token is not token") << "/f" << QByteArray("Authorization: Token $P\r\n") << "4|anonymous|anonymous||/f|";
    QTest::newRow("token and nothing") << "/f" << QByteArray("Authorization: token\r\n") << "4|anonymous|anonymous||/f|";
    QTest::newRow("query token") << "/f?token=$P" << QByteArray() << "0|anna|anna-owner|||$P";
    QTest::newRow("unknown query token, then the cookie")
        << "/f?token=nope" << QByteArray("Cookie: VTR_CLIENT_ID=$P\r\n") << "0|anna|anna-owner||/f|$P";
    QTest::newRow("public-link page")
        << "/f" << QByteArray("Referer: http://box/shared/abc\r\n") << "2|guest|box-owner|/shared/abc|/music/a.mp3|$L";
    QTest::newRow("public-link page without a session, signed-in cookie")
        << "/f" << QByteArray("Referer: http://box/shared/xyz\r\nCookie: VTR_CLIENT_ID=$P\r\n") << "0|anna|anna-owner||/f|$P";
    QTest::newRow("public-link page without a session, no cookie")
        << "/f" << QByteArray("Referer: http://box/shared/xyz\r\n") << "4|anonymous|anonymous||/f|";
    // The Referer finds m_bare, which cannot serve as a link session, so the cookie decides. The
    // item is already emptied by then, unlike in the /shared/xyz row, where no session was found
    // and /f stays.
    QTest::newRow("link session without item, then the cookie")
        << "/f" << QByteArray("Referer: http://box/shared/bare\r\nCookie: VTR_CLIENT_ID=$P\r\n") << "0|anna|anna-owner|||$P";
    // The same Referer gives result 2 for /f, so only the path makes the difference here.
    QTest::newRow("the root never takes the Referer test")
        << "/" << QByteArray("Referer: http://box/shared/abc\r\n") << "4|anonymous|anonymous||/|";
    QTest::newRow("cookie of a link session")
        << "/f" << QByteArray("Cookie: VTR_CLIENT_ID=$L\r\n") << "2|guest|box-owner|/shared/abc|/music/a.mp3|$L";
    QTest::newRow("cookie") << "/f" << QByteArray("Cookie: a=1; VTR_CLIENT_ID=$P\r\n") << "0|anna|anna-owner||/f|$P";
    QTest::newRow("the other cookie name") << "/f" << QByteArray("Cookie: VTR_SESSION_ID=$P\r\n") << "4|anonymous|anonymous||/f|";
    QTest::newRow("no blank after the semicolon")
        << "/f" << QByteArray("Cookie: a=1;VTR_CLIENT_ID=$P\r\n") << "4|anonymous|anonymous||/f|";
    QTest::newRow("empty cookie value") << "/f" << QByteArray("Cookie: VTR_CLIENT_ID=\r\n") << "4|anonymous|anonymous||/f|";
    QTest::newRow("the later cookie counts")
        << "/f" << QByteArray("Cookie: VTR_CLIENT_ID=bad; VTR_CLIENT_ID=$P\r\n") << "0|anna|anna-owner||/f|$P";
    QTest::newRow("nothing") << "/f" << QByteArray() << "4|anonymous|anonymous||/f|";
}

void TestSessionValidate::decisions()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, headers);
    QFETCH(QString, expected);
    // Takes its text by value, so the row's data stays as it is. Request and expectation go
    // through the same replacement and therefore name the same ids.
    auto fill = [this](QString text) {
        return text.replace("$P", m_plain).replace("$L", m_linked).replace("$B", m_bare);
    };
    const QString reply = ask(m_server->serverPort(), fill(target), fill(QString::fromUtf8(headers)).toUtf8());
    QCOMPARE(reply, fill(expected));
}

void TestSessionValidate::endedSessionsAreDenied()
{
    const QString id = m_auth->addSessionFor("carl", 86400000, QString());
    const QByteArray cookie = "Cookie: VTR_CLIENT_ID=" + id.toUtf8() + "\r\n";
    // Shows that the cookie works first, so the denial after removeSession can only come from the
    // removal.
    QVERIFY(ask(m_server->serverPort(), "/f", cookie).startsWith("0|carl"));
    m_auth->removeSession(id);
    QVERIFY(ask(m_server->serverPort(), "/f", cookie).startsWith("4|"));
}

// A session of a link that is no longer live ends when it is presented, by
// any of the ways.
void TestSessionValidate::linkSessionsEndWithTheirLink()
{
    // The empty entry stands for the query token, which goes into the target instead of a header.
    const QStringList ways{"Authorization: token %1\r\n", "", "Referer: http://box/shared/gone\r\n",
                           "Cookie: VTR_CLIENT_ID=%1\r\n"};
    for (const QString &way : ways) {
        const QString id = QCryptographicHash::hash("gone", QCryptographicHash::Md5).toHex();
        // No row for /shared/gone exists, so the link counts as dead. The session is added anew in
        // each pass because the pass before has ended it.
        m_auth->addSessionFor("guest", 86400000, id,
                              {{"Item", "/music/b.mp3"}, {"Link", "/shared/gone"}, {"Owner", "box-owner"}});
        const QString target = way.isEmpty() ? "/f?token=" + id : QString("/f");
        QCOMPARE(ask(m_server->serverPort(), target, way.arg(id).toUtf8()).left(2), QString("4|"));
        // The default, an invalid QVariant, comes back only if the session is gone; a session
        // merely refused would still give "/shared/gone".
        QVERIFY2(!m_auth->getSessionVariable(id, "Link", QVariant()).isValid(), qPrintable(way));
    }
}

// A link session's check reads its own link's row: other links, an expired
// one and one whose file is gone, are neither read nor pruned by it. Each
// of them still ends its own sessions.
void TestSessionValidate::linkSessionCheckReadsOnlyItsLink()
{
    // This file exists, so the row for /shared/old fails on its date alone. lost.mp3 is never
    // created and its row has no expiry, so that one fails on the file alone.
    QFile old(m_dataDir.path() + "/old.mp3");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    const QString links = "tst_sessionvalidate_others";
    // A failed statement gives back an inactive query, whose next() is false; othersLeft then
    // returns -1, which cannot pass for a count.
    auto others = [&links](const QString &statement) {
        QSqlDatabase db = QSqlDatabase::database(links);
        QSqlQuery query(db);
        return query.exec(statement) ? query : QSqlQuery();
    };
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", links);
        db.setDatabaseName(m_dataDir.path() + "/share.db");
        QVERIFY(db.open());
        QSqlQuery insert(db);
        QVERIFY(insert.prepare("INSERT INTO links (linkid, link, itempath, filepath, expires, writable, discuss) "
                               "VALUES (:linkid, :link, :itempath, :filepath, :expires, 0, 0)"));
        const struct
        {
            const char *link;
            const char *item;
            QString file;
            QVariant expires;
        } rows[] = {{"/shared/old", "/music/old.mp3", old.fileName(), QString("2000-01-01 00:00:00")},
                    {"/shared/lost", "/music/lost.mp3", m_dataDir.path() + "/lost.mp3", QVariant(QVariant::String)}};
        for (const auto &row : rows) {
            insert.bindValue(":linkid", TokenCipher::stringToHash(row.item));
            insert.bindValue(":link", row.link);
            insert.bindValue(":itempath", row.item);
            insert.bindValue(":filepath", row.file);
            insert.bindValue(":expires", row.expires);
            QVERIFY(insert.exec());
        }
    }
    auto othersLeft = [&others] {
        QSqlQuery count = others("SELECT count(*) from links where link in ('/shared/old', '/shared/lost')");
        return count.next() ? count.value(0).toInt() : -1;
    };

    const QByteArray cookie = "Cookie: VTR_CLIENT_ID=" + m_linked.toUtf8() + "\r\n";
    QVERIFY(ask(m_server->serverPort(), "/f", cookie).startsWith("2|guest|"));
    // Counted before the sessions of these two links are presented below, so only the check of
    // m_linked could have removed a row.
    QCOMPARE(othersLeft(), 2);

    for (const QString &link : {QString("/shared/old"), QString("/shared/lost")}) {
        // Here the whole link is hashed, not its last part. That does no harm, as the id is
        // presented in a cookie and not looked up from a Referer.
        const QString id = QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Md5).toHex();
        m_auth->addSessionFor("guest", 86400000, id,
                              {{"Item", link == "/shared/old" ? "/music/old.mp3" : "/music/lost.mp3"},
                               {"Link", link}, {"Owner", "box-owner"}});
        QCOMPARE(ask(m_server->serverPort(), "/f", "Cookie: VTR_CLIENT_ID=" + id.toUtf8() + "\r\n").left(2),
                 QString("4|"));
    }
    // Leaves the shared database with the one live link that initTestCase put there, whether or
    // not the checks above removed these rows.
    others("DELETE from links where link in ('/shared/old', '/shared/lost')");
    QSqlDatabase::database(links).close();
    QSqlDatabase::removeDatabase(links);
}

// Connection threads validate while this thread keeps adding sessions.
void TestSessionValidate::manyThreadsWhileSessionsAreAdded()
{
    std::atomic<int> done{0};
    std::atomic<int> wrong{0};
    const quint16 port = m_server->serverPort();
    const QByteArray cookie = "Cookie: VTR_CLIENT_ID=" + m_plain.toUtf8() + "\r\n";
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        // Calls askBlocking directly, since these threads are already apart from the server's. The
        // counters are captured by reference and outlive the threads, which are joined before the
        // function returns.
        clients.emplace_back([&, port, cookie] {
            for (int i = 0; i < 15; ++i) {
                // Failures are counted and compared later in the main thread, as a QtTest macro
                // here would only return from the lambda.
                if (!askBlocking(port, "/f", cookie).startsWith("0|anna|"))
                    ++wrong;
            }
            ++done;
        });
    }
    int added = 0;
    // Each pass adds one session and then handles events, so the 60 requests (4 threads of 15) are
    // mixed with insertions. It must go on until the last client is done, or the joins below would
    // wait on requests nobody accepts.
    while (done < 4) {
        m_auth->addSessionFor(QString("user%1").arg(added++), 86400000, QString());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    for (auto &client : clients)
        client.join();
    QCOMPARE(wrong.load(), 0);
    QVERIFY(added > 0);
}

// Provides the QCoreApplication that the event handling in ask needs, without a GUI.
QTEST_GUILESS_MAIN(TestSessionValidate)
#include "tst_sessionvalidate.moc"
