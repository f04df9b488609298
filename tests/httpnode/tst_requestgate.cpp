// The request gate as the handler tests meet it, outside the sandbox: who
// gets in without a session, and what the turned-away see on the wire.
#include "handlertestsupport.h"
#include "logcapture.h"

#include "localdb.h"
#include "tokencipher.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

namespace {

// Qt keeps connections in one registry per process, by name. runOnLinks and linkRows both look
// this name up before adding it, and cleanupTestCase takes it out again.
const QString kLinksConnection = QStringLiteral("tst_requestgate_links");
// The token holds a '/', so its link is two path segments deep, and a '+', which form decoding
// would turn into a space. Requests built from it work only if the token is matched as it stands
// in the path.
const QByteArray kToken = "tok+en/A1";
const QString kLink = QStringLiteral("/shared/") + QString::fromLatin1(kToken);
// Each link's file has a text of its own, so a body tells which link's file was answered.
const QByteArray kInside = "inside the link\n";
const QByteArray kOtherToken = "other-B2";
const QByteArray kOtherInside = "inside the other link\n";
// What a request without a session may carry in its body.
constexpr int kMostAnonymousBody = 64 * 1024;

// Rows carry a phase as an int, and the tests cast it back with Phase(phase). Withdrawn means that
// the link's row is deleted; Expired means that the row is given an "expires" time in the past.
enum class Phase { Live, Withdrawn, Expired };

// Handlers behind a gate whose clock of link lookups stands still; the gate goes to *gate.
HandlerSetup stoppedLinkClock(RequestGate **gate)
{
    HandlerSetup setup;
    // The lambda keeps the address of the caller's pointer, so that variable must still exist when
    // the gate is made. Callers read it once handlerServer has returned, and check it for null
    // first.
    setup.gateMade = [gate](RequestGate *made) {
        // With the time fixed at 0 no recorded failure grows old and no block runs out, however
        // slowly a test's many requests are answered.
        made->linkThrottle().setClock([] { return qint64(0); });
        *gate = made;
    };
    return setup;
}

} // namespace

// One links database serves the whole class, while the tree of shares is new for each row. Links
// written by one test therefore stay in the table for the next, and a test that needs a link
// publishes it itself, pointing into its own tree.
class TestRequestGate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void answers_data();
    void answers();
    // A public link page's session, however a visitor presents it, reaches
    // the link's item through the link and nothing else, and nothing at all
    // once the link is withdrawn or has expired.
    void linkSessions_data();
    void linkSessions();
    // Once a link went, each fetch of its page is told so, however many
    // come after the one that ended its session; its visitor's navigation
    // still gets the link page, and another page's fetch learns nothing.
    void goneLinkFetches_data();
    void goneLinkFetches();
    // Guessed tokens: after 30 that name no live link within a minute, every
    // "/shared/..." request of that address is refused for a minute.
    void unknownTokensAreLimited();
    // The owner's own "shared" folder names its items, not tokens: his
    // requests there are never counted, an anonymous guess after them is.
    void signedInRequestsAreNotGuesses();
    // Every HTML answer keeps out of other sites' frames; other answers
    // carry nothing of it.
    void pagesRefuseForeignFrames_data();
    void pagesRefuseForeignFrames();
    // Any address of a /64 is one host's to choose.
    void unknownTokensCountPerNetwork();
    void lookupsBeyondTheSharedBudget_data();
    void lookupsBeyondTheSharedBudget();
    void passwordSignInAnswers_data();
    void passwordSignInAnswers();
    // Last: it has the links database take a link creator.
    void withdrawnLinksAreNoGuesses();

private:
    // Gives false when opening, preparing or running fails, so callers wrap it in QVERIFY. The
    // keys of values are the placeholders with their colon, such as ":link".
    bool runOnLinks(const QString &statement, const QVariantHash &values = QVariantHash());
    // The one live link: kLink to the share's folder "pub".
    bool publishPub();
    // Gives -1 when the table cannot be read, so that a failed read is not taken for an empty
    // table.
    int linkRows();

    // Holds share.db for as long as the test object lives; the helpers open that file by its path.
    QTemporaryDir m_dataDir;
    std::unique_ptr<HandlerTree> m_tree;
};

void TestRequestGate::initTestCase()
{
    // Without a valid folder the database would have nowhere to go, and every later check on links
    // would fail for a reason that has nothing to do with the gate.
    QVERIFY(m_dataDir.isValid());
    LocalDB::instance()->createDb(m_dataDir.path());
    QVERIFY(LocalDB::instance()->dbOpen);
}

void TestRequestGate::cleanupTestCase()
{
    // Qt wants no QSqlDatabase or QSqlQuery left on a connection that is removed. The helpers keep
    // both as locals, so none is left by now.
    QSqlDatabase::removeDatabase(kLinksConnection);
}

bool TestRequestGate::runOnLinks(const QString &statement, const QVariantHash &values)
{
    // Adding a name that is already registered would replace the existing connection with a
    // warning, so the first call adds it and later calls, from here or from linkRows, take it up
    // again.
    QSqlDatabase db = QSqlDatabase::contains(kLinksConnection) ? QSqlDatabase::database(kLinksConnection)
                                                               : QSqlDatabase::addDatabase("QSQLITE", kLinksConnection);
    db.setDatabaseName(m_dataDir.path() + "/share.db");
    if (!db.open())
        return false;
    bool ran = false;
    {
        // The query has a block of its own so that it is destroyed before the connection is
        // closed; a statement still alive would keep hold of the database.
        QSqlQuery query(db);
        // Preparing comes before binding, since the placeholders are known only from the prepared
        // statement. If it fails, the && further down keeps exec from running and the result stays
        // false.
        ran = query.prepare(statement);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            query.bindValue(it.key(), it.value());
        ran = ran && query.exec();
    }
    // Closed after each statement, so that this connection holds nothing open on the file while
    // the server under test works with it.
    db.close();
    return ran;
}

bool TestRequestGate::publishPub()
{
    const QString files = m_tree->shareFolder();
    // The table is emptied first, which leaves exactly one row whatever earlier tests wrote, and
    // drops a row whose filepath points into a former tree. If the deletion fails, nothing is
    // inserted. The linkid is the hash of the item path, not of the token.
    return runOnLinks("DELETE FROM links")
           && runOnLinks("INSERT INTO links (linkid, link, itempath, filepath, writable, discuss) "
                         "VALUES (:linkid, :link, '/files/pub', :filepath, 0, 0)",
                         {{":linkid", TokenCipher::stringToHash("/files/pub")}, {":link", kLink},
                          {":filepath", files + "/pub"}});
}

int TestRequestGate::linkRows()
{
    QSqlDatabase db = QSqlDatabase::contains(kLinksConnection) ? QSqlDatabase::database(kLinksConnection)
                                                               : QSqlDatabase::addDatabase("QSQLITE", kLinksConnection);
    db.setDatabaseName(m_dataDir.path() + "/share.db");
    if (!db.open())
        return -1;
    // Stays -1 unless the count was really read. A count over an empty table still yields one row,
    // holding 0, so next() succeeds there too.
    int rows = -1;
    {
        QSqlQuery query(db);
        rows = query.exec("SELECT count(*) FROM links") && query.next() ? query.value(0).toInt() : -1;
    }
    db.close();
    return rows;
}

void TestRequestGate::init()
{
    // Qt Test calls this before each data row, so no row sees files that another row wrote,
    // changed or removed.
    m_tree = std::make_unique<HandlerTree>();
}

void TestRequestGate::cleanup()
{
    m_tree.reset();
}

void TestRequestGate::answers_data()
{
    // Qt Test fills the table before init has made a tree, so there is no session cookie to put
    // into a request yet. The withSession column asks the test to add it later.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    const QByteArray html = "text/html; charset=\"utf-8\"";
    const QByteArray plain = "text/plain; charset=\"utf-8\"";
    // The test writes no such file itself: it relies on the one that the new tree comes with.
    const QByteArray file = "/files/sub/inner.txt";
    QTest::newRow("session opens a share") << getRequest(file) << true << QByteArray("200")
                                           << QByteArray("text/plain") << QByteArray("inner\n");
    // A navigation gets the sign-in page in place of the file, with status 200; only the body
    // tells it from a success.
    QTest::newRow("page request without a session") << getRequest(file, "Accept: text/html\r\n") << false
                                                    << QByteArray("200") << html << QByteArray("sign in\n\n");
    QTest::newRow("JSON request without a session")
        << getRequest(file, "Accept: application/json\r\n") << false << QByteArray("401")
        << QByteArray("text/json; charset=\"utf-8\"")
        << QByteArray("{\"error\":{\"message\":\"http://box/\"},\"result\":{\"success\":false}}\n");
    // The page's own fetches read what they get as data: never a page.
    const QByteArray fetch = "X-Requested-With: XMLHttpRequest\r\n";
    // No Accept header is sent here: X-Requested-With alone is enough to get the same 401 and JSON
    // as a request that asks for JSON.
    QTest::newRow("page's fetch without a session")
        << getRequest(file, fetch) << false << QByteArray("401") << QByteArray("text/json; charset=\"utf-8\"")
        << QByteArray("{\"error\":{\"message\":\"http://box/\"},\"result\":{\"success\":false}}\n");
    // Compare the navigation to the same kind of link below, which gets the link page with 200: a
    // script would take that page for the file's content.
    QTest::newRow("page's fetch of an unknown link") << getRequest("/shared/nothing/x.txt", fetch) << false
                                                     << QByteArray("404") << plain << QByteArray("404 Not found\n");
    QTest::newRow("JSON request of an unknown link")
        << getRequest("/shared/nothing/x.txt", "Accept: application/json\r\n") << false << QByteArray("404")
        << plain << QByteArray("404 Not found\n");
    // A browser's navigation, an <img>: the answers they always had.
    QTest::newRow("navigation to an unknown link") << getRequest("/shared/nothing", "Accept: text/html\r\n")
                                                   << false << QByteArray("200") << QByteArray("text/html; charset=UTF-8") << QByteArray("shared item\n");
    QTest::newRow("picture of an unknown link") << getRequest("/shared/nothing/x.jpg", "Accept: image/*\r\n")
                                                << false << QByteArray("200") << QByteArray("text/html; charset=UTF-8") << QByteArray("shared item\n");
    // Without an Accept header or the fetch header, a POST is refused in plain text rather than
    // with the sign-in page or JSON.
    QTest::newRow("POST without a session") << postRequest("/files/x", "{}") << false << QByteArray("401") << plain
                                            << QByteArray("401 Unauthorized\n");
    // The 404 is the point here: a request stopped for want of a session would get the sign-in
    // page or a 401, so this one passed the gate and failed only because the file does not exist.
    QTest::newRow("public name reaches the handler") << getRequest("/src/none.js") << false << QByteArray("404")
                                                     << plain << QByteArray("404 Not found\n");
    // The session is valid, yet the answer is 403: the Origin names another host than "box", and a
    // session does not make up for that.
    QTest::newRow("another site's page") << postRequest("/files/x", "{}", "Origin: http://elsewhere.example\r\n")
                                         << true << QByteArray("403") << plain << QByteArray("403 Forbidden\n");
    // With two Origins the client picks the one a check reads.
    QTest::newRow("two Origins, another site's last")
        << postRequest("/files/x", "{}", "Origin: http://box\r\nOrigin: http://elsewhere.example\r\n") << true
        << QByteArray("400") << plain << QByteArray("400 Bad Request\n");
    // Equal values do not help: it is the second Origin header that makes the request bad, for a
    // GET as well as for a POST.
    QTest::newRow("two Origins, both this site's")
        << getRequest(file, "Origin: http://box\r\nOrigin: http://box\r\n") << true << QByteArray("400") << plain
        << QByteArray("400 Bad Request\n");
    // The body is 65,537 bytes, one more than the 64 KiB allowed without a session. The sign-in
    // path is open to everyone, but the bound holds there too.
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

    // The cookie goes in just behind the first line break, which makes it the first header after
    // the request line. The tree, and with it the cookie, exists only now that init has run.
    if (withSession)
        request.insert(request.indexOf("\r\n") + 2, m_tree->cookie());
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());
    // The local variable named request hides the helper function, hence the leading "::".
    const Reply reply = splitReply(::request(server->port(), request));
    // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three
    // characters from position 9 are the status.
    QCOMPARE(reply.head.mid(9, 3), status);
    QCOMPARE(reply.parsed.header("Content-Type"), contentType);
    QCOMPARE(reply.body, body);
}

void TestRequestGate::linkSessions_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("phase");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("reaches"); // while the link is live

    struct Kind
    {
        const char *name;
        const char *method;
        const char *target;
        const char *body;
        bool reaches;
    };
    // Only the first entry may succeed, and only while the link is live. The rest try to use the
    // link's session for something else: the same file by its tree path, its neighbours, another
    // share, or an action that would change something.
    const Kind kinds[] = {
        {"GET of the item through its link", "GET", "/shared/tok+en/A1/in.txt", "", true},
        {"GET of the item by its tree path", "GET", "/files/pub/in.txt", "", false},
        {"GET of a sibling", "GET", "/files/sibling.txt", "", false},
        {"GET of the parent", "GET", "/files/", "", false},
        {"GET of another share", "GET", "/other/o.txt", "", false},
        {"list of the root", "POST", "/files/", R"({"action":"list","path":""})", false},
        {"getContent outside", "POST", "/files/sibling.txt", R"({"action":"getContent","item":"/files/sibling.txt"})",
         false},
        {"edit", "POST", "/files/pub/in.txt", R"({"action":"edit","item":"/files/pub/in.txt","content":"changed"})",
         false},
        {"remove", "POST", "/files/pub/in.txt", R"({"action":"remove","items":["/files/pub/in.txt"]})", false},
        {"shareByLink", "POST", "/files/sibling.txt",
         R"({"action":"shareByLink","item":"/files/sibling.txt","linkData":{}})", false},
        {"PUT", "PUT", "/files/pub/new.txt", "new file", false},
        {"DELETE", "DELETE", "/files/pub/in.txt", "", false},
        // Held to the bound of a request without a session.
        {"a body past the bound without a session", "POST", "/files/pub/in.txt", nullptr, false},
    };
    // The JSON itself takes 37 bytes and the spaces 65,536, so the body is just past the bound.
    // Trailing spaces leave it valid JSON, so its size is the only thing to refuse. It stands in
    // for each entry whose body is null.
    const QByteArray large = R"({"action":"list","path":"/files/pub"})" + QByteArray(kMostAnonymousBody, ' ');
    const char *const ways[] = {"header", "query", "referring page", "cookie"};
    const struct
    {
        Phase phase;
        const char *name;
    } phases[] = {{Phase::Live, "live"}, {Phase::Withdrawn, "withdrawn"}, {Phase::Expired, "expired"}};
    // Three phases, four ways and thirteen kinds make 156 rows, of which four reach the item: the
    // first kind while live, once for each way.
    for (const auto &phase : phases) {
        for (const char *way : ways) {
            for (const Kind &kind : kinds) {
                QTest::addRow("%s, %s: %s", phase.name, way, kind.name)
                    << QString::fromLatin1(way) << int(phase.phase) << QByteArray(kind.method)
                    << QByteArray(kind.target) << (kind.body ? QByteArray(kind.body) : large)
                    << (kind.reaches && phase.phase == Phase::Live);
            }
        }
    }
}

void TestRequestGate::linkSessions()
{
    QFETCH(QString, way);
    QFETCH(int, phase);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(bool, reaches);

    const QString files = m_tree->shareFolder();
    writeFile(files + "/pub/in.txt", kInside);
    writeFile(files + "/sibling.txt", "next to the link\n");
    writeFile(m_tree->dir.path() + "/other/o.txt", "another share\n");
    m_tree->host->addLocalResource(QStringLiteral("other"), m_tree->dir.path() + "/other");
    QVERIFY(publishPub());
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());

    // The visitor opens the link's page, which makes the page's session.
    const QString sessionId = QCryptographicHash::hash(kToken, QCryptographicHash::Md5).toHex();
    // Nothing but this visit creates the link's session; its id is the MD5 of the token in
    // hexadecimal, which is how the test knows it without reading the page.
    const Reply page = splitReply(::request(server->port(), getRequest("/shared/" + kToken, "Accept: text/html\r\n")));
    QCOMPARE(page.body, QByteArray("shared item\n"));
    QCOMPARE(m_tree->auth.getSessionVariable(sessionId, "Link", QVariant()).toString(), kLink);
    // The link's session must not count as a signed-in user's, or it would open the shares to the
    // visitor.
    QVERIFY(!m_tree->auth.hasUserSession(sessionId));

    // The link changes only after the page was opened, so that the visitor still holds a session
    // made while the link was live.
    if (Phase(phase) == Phase::Withdrawn)
        QVERIFY(runOnLinks("DELETE FROM links"));
    // The time is written in local time, one minute back, so the link has already run out when the
    // next request comes.
    if (Phase(phase) == Phase::Expired)
        QVERIFY(runOnLinks("UPDATE links SET expires = datetime('now', 'localtime', '-1 minute')"));

    // Sent with each of the four ways. The "referring page" way carries no session id at all, only
    // the token within the page's address.
    QByteArray headers = "Accept: application/json\r\n";
    if (way == "header")
        headers += "Authorization: token:" + sessionId.toLatin1() + "\r\n";
    else if (way == "query")
        target += (target.contains('?') ? "&token=" : "?token=") + sessionId.toLatin1();
    else if (way == "referring page")
        headers += "Referer: http://box/shared/" + kToken + "\r\n";
    else
        headers += "Cookie: VTR_CLIENT_ID=" + sessionId.toLatin1() + "\r\n";
    // postRequest begins its text with the four letters "POST"; replacing them with the row's
    // method turns the same request into a PUT or a DELETE, and leaves a POST as it was.
    const QByteArray text = method == "GET" ? getRequest(target, headers)
                                            : postRequest(target, body, headers).replace(0, 4, method);
    const Reply reply = splitReply(::request(server->port(), text));

    const QByteArray status = reply.head.mid(9, 3);
    // This case has to come first: the large body is refused with 413 in each phase, before it
    // matters whether the link still lives.
    if (body.size() > kMostAnonymousBody) {
        QCOMPARE(status, QByteArray("413"));
    } else if (Phase(phase) != Phase::Live && method == "GET" && target.startsWith("/shared/")) {
        // The page's fetch learns that its link went, not a page.
        QCOMPARE(status, QByteArray("410"));
    } else if (reaches) {
        QCOMPARE(status, QByteArray("200"));
        QCOMPARE(reply.body, kInside);
    } else {
        // There are two proper refusals: a 401, or the link page with 200. The body is compared as
        // well, since a 200 with any other content would mean that something leaked through.
        QVERIFY2(status == "401" || (status == "200" && reply.body == "shared item\n"),
                 reply.head + reply.body);
    }
    // Nothing changed on disk or among the links.
    QCOMPARE(readFile(files + "/pub/in.txt"), kInside);
    // The PUT row is the one that would have created this file.
    QVERIFY(!QFile::exists(files + "/pub/new.txt"));
    // A live link must still have its one row, which also shows that shareByLink added none, and a
    // withdrawn one has none. For an expired link both 0 and 1 pass, so the test does not depend
    // on whether the server has cleared the row yet.
    const int rows = linkRows();
    QVERIFY2(Phase(phase) == Phase::Live ? rows == 1 : rows == 0 || (Phase(phase) == Phase::Expired && rows == 1),
             qPrintable(QString::number(rows)));
    // A dead link's session is gone once presented; never a user's session.
    QCOMPARE(m_tree->auth.getSessionVariable(sessionId, "Link", QVariant()).isValid(), Phase(phase) == Phase::Live);
    QVERIFY(!m_tree->auth.hasUserSession(sessionId));
}

void TestRequestGate::goneLinkFetches_data()
{
    QTest::addColumn<int>("phase");
    QTest::newRow("withdrawn") << int(Phase::Withdrawn);
    QTest::newRow("expired") << int(Phase::Expired);
}

void TestRequestGate::goneLinkFetches()
{
    QFETCH(int, phase);

    writeFile(m_tree->shareFolder() + "/pub/in.txt", kInside);
    QVERIFY(publishPub());
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());
    const QByteArray sessionId = QCryptographicHash::hash(kToken, QCryptographicHash::Md5).toHex();
    QCOMPARE(splitReply(::request(server->port(), getRequest("/shared/" + kToken, "Accept: text/html\r\n"))).body,
             QByteArray("shared item\n"));
    // This is what a script on the link's page sends: the header that marks a fetch, and the
    // session of that very link. Both matter, as the two requests at the end of the test show by
    // leaving one or the other out.
    const QByteArray fetch = "X-Requested-With: XMLHttpRequest\r\nAuthorization: token:" + sessionId + "\r\n";
    // The same fetch succeeds while the link lives, so the 410 answers that follow can come only
    // from the change to the link.
    QCOMPARE(splitReply(::request(server->port(), getRequest("/shared/" + kToken + "/in.txt", fetch))).body, kInside);

    QVERIFY(runOnLinks(Phase(phase) == Phase::Withdrawn
                           ? QStringLiteral("DELETE FROM links")
                           : QStringLiteral("UPDATE links SET expires = datetime('now', 'localtime', '-1 minute')")));
    // Asking for in.txt twice shows that the answer outlasts the request that ended the session.
    // The folder has no other.bin, yet that too gets 410 and not 404: the link's end is reported
    // before any file is looked for.
    for (const char *name : {"in.txt", "in.txt", "other.bin"}) {
        const Reply reply =
            splitReply(::request(server->port(), getRequest("/shared/" + kToken + "/" + name, fetch)));
        QCOMPARE(reply.head.mid(9, 3), QByteArray("410"));
        QCOMPARE(reply.body, QByteArray("410 Gone\n"));
    }
    // This session id is the MD5 of another token, so the request is a fetch but not from this
    // link's page. It gets the 404 of a link that never existed, and so does not learn that there
    // was one.
    const QByteArray otherPage = "X-Requested-With: XMLHttpRequest\r\nAuthorization: token:"
                                 + QCryptographicHash::hash("other", QCryptographicHash::Md5).toHex() + "\r\n";
    QCOMPARE(splitReply(::request(server->port(), getRequest("/shared/" + kToken + "/in.txt", otherPage)))
                 .head.mid(9, 3),
             QByteArray("404"));
    // A navigation carries neither the fetch header nor a session and gets the page a person can
    // read, with status 200.
    const Reply page =
        splitReply(::request(server->port(), getRequest("/shared/" + kToken, "Accept: text/html\r\n")));
    QCOMPARE(page.head.mid(9, 3), QByteArray("200"));
    QCOMPARE(page.body, QByteArray("shared item\n"));
}

void TestRequestGate::unknownTokensAreLimited()
{
    const QString files = m_tree->shareFolder();
    writeFile(files + "/pub/in.txt", kInside);
    QVERIFY(publishPub());
    // The gate's clock keeps a reference to this, so it is declared before the server and outlives
    // it. Being atomic, it may be read on another thread than the one that moves it.
    std::atomic<qint64> now{0};
    HandlerSetup setup;
    setup.gateMade = [&now](RequestGate *gate) { gate->linkThrottle().setClock([&now] { return now.load(); }); };
    const auto server = handlerServer(m_tree.get(), setup);
    QVERIFY(server->isListening());
    const QByteArray live = getRequest("/shared/" + kToken + "/in.txt");
    LogCapture log;

    // A live link's visits between the guesses lift nothing.
    for (int i = 0; i < 30; ++i) {
        // A success between two guesses must not reset the count. Otherwise someone with one valid
        // link could guess without end by visiting it in between.
        QCOMPARE(splitReply(::request(server->port(), live)).body, kInside);
        QCOMPARE(splitReply(::request(server->port(), getRequest("/shared/guess" + QByteArray::number(i))))
                     .head.mid(9, 3),
                 QByteArray("200"));
    }
    // The thirtieth guess was still answered with 200; from the next request on all of "/shared/"
    // is closed to the address, the live link and a POST included.
    for (const QByteArray &refused : {live, getRequest("/shared/guess"), postRequest("/shared/" + kToken, "{}")}) {
        const Reply reply = splitReply(::request(server->port(), refused));
        QCOMPARE(reply.head.mid(9, 3), QByteArray("429"));
        QCOMPARE(reply.parsed.header("Retry-After"), QByteArray("60"));
    }
    // Other paths are not held back.
    QCOMPARE(splitReply(::request(server->port(), getRequest("/src/none.js"))).head.mid(9, 3), QByteArray("404"));
    // Three requests were refused but the log has one line, so a flood of guesses does not flood
    // the log.
    QCOMPARE(log.messages().filter("Too many unknown public links from 127.0.0.1").size(), 1);

    // Every failure was recorded at time 0, so this is the very moment the block ends, and the
    // live link must open again at once.
    now = SignInThrottle::kBlockMs;
    QCOMPARE(splitReply(::request(server->port(), live)).body, kInside);
}

void TestRequestGate::signedInRequestsAreNotGuesses()
{
    std::atomic<qint64> now{0};
    HandlerSetup setup;
    setup.gateMade = [&now](RequestGate *gate) { gate->linkThrottle().setClock([&now] { return now.load(); }); };
    const auto server = handlerServer(m_tree.get(), setup);
    QVERIFY(server->isListening());
    LogCapture log;

    // Forty is more than the 30 failures that lead to a block. Were the owner's requests counted,
    // a 429 would show up within this loop.
    for (int i = 0; i < 40; ++i) {
        const Reply reply =
            splitReply(::request(server->port(), getRequest("/shared/item" + QByteArray::number(i), m_tree->cookie())));
        QVERIFY2(reply.head.mid(9, 3) != "429", reply.head.constData());
    }
    for (int i = 0; i < 30; ++i)
        QCOMPARE(splitReply(::request(server->port(), getRequest("/shared/guess" + QByteArray::number(i))))
                     .head.mid(9, 3),
                 QByteArray("200"));
    // The 30 guesses before this one were all answered with 200, so the count started from zero
    // after the owner's forty requests; the thirty-first is the first to be refused.
    const Reply refused = splitReply(::request(server->port(), getRequest("/shared/guess")));
    QCOMPARE(refused.head.mid(9, 3), QByteArray("429"));
    QCOMPARE(log.messages().filter("Too many unknown public links from 127.0.0.1").size(), 1);
}

void TestRequestGate::pagesRefuseForeignFrames_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("framed");

    const QByteArray page = "Accept: text/html\r\n";
    QTest::newRow("file manager") << getRequest("/", page) << true << QByteArray("<title>Vantrel</title><p>alice</p>\n")
                                  << true;
    QTest::newRow("sign-in page of the gate") << getRequest("/files/", page) << false << QByteArray("sign in\n\n")
                                              << true;
    QTest::newRow("sign-in page") << getRequest("/login", page) << false << QByteArray("sign in\n") << true;
    QTest::newRow("key sign-in page") << getRequest("/key", page) << false << QByteArray("sign in with a key\n")
                                      << true;
    QTest::newRow("account page") << getRequest("/register", page) << false << QByteArray("register here\n") << true;
    QTest::newRow("public-link page") << getRequest("/shared/" + kToken, page) << false << QByteArray("shared item\n")
                                      << true;
    // A stored HTML file comes from the server's own address, so it needs the same headers as the
    // built-in pages.
    QTest::newRow("HTML file of a share") << getRequest("/files/pub/page.html", page) << true
                                          << QByteArray("<p>stored</p>\n") << true;
    // The request asks for text/html just like the rows above, but the answer is plain text: what
    // is sent decides about the headers, not what was asked for.
    QTest::newRow("text file") << getRequest("/files/pub/in.txt", page) << true << kInside << false;
    QTest::newRow("JSON answer") << postRequest("/files/pub", R"({"action":"getContent","item":"/files/pub/in.txt"})")
                                 << true << QByteArray("{\"result\":\"inside the link\\n\"}\n") << false;
}

void TestRequestGate::pagesRefuseForeignFrames()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, withSession);
    QFETCH(QByteArray, body);
    QFETCH(bool, framed);

    const QString files = m_tree->shareFolder();
    writeFile(files + "/pub/in.txt", kInside);
    writeFile(files + "/pub/page.html", "<p>stored</p>\n");
    QVERIFY(publishPub());
    if (withSession)
        request.insert(request.indexOf("\r\n") + 2, m_tree->cookie());
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());
    const Reply reply = splitReply(::request(server->port(), request));
    QCOMPARE(reply.head.mid(9, 3), QByteArray("200"));
    QCOMPARE(reply.body, body);
    // An answer may carry this header more than once, so all its values are collected. The
    // comparison below is with whole values: the framing rule has to be a header by itself, not
    // part of a longer policy.
    QList<QByteArray> policies;
    for (const auto &header : reply.parsed.headers) {
        if (header.first.toLower() == "content-security-policy")
            policies.append(header.second);
    }
    if (framed) {
        // Counting catches a header set twice by different layers, which looking up its value
        // alone would not show.
        QCOMPARE(reply.parsed.headerCount("X-Frame-Options"), 1);
        QCOMPARE(reply.parsed.header("X-Frame-Options"), QByteArray("SAMEORIGIN"));
        QVERIFY2(policies.contains("frame-ancestors 'self'"), reply.head.constData());
    } else {
        QCOMPARE(reply.parsed.headerCount("X-Frame-Options"), 0);
        // Other policies are allowed on these answers; only the framing rule must be missing.
        QVERIFY2(!policies.contains("frame-ancestors 'self'"), reply.head.constData());
    }
}

void TestRequestGate::unknownTokensCountPerNetwork()
{
    RequestGate *made = nullptr;
    HandlerSetup setup;
    setup.gateMade = [&made](RequestGate *gate) { made = gate; };
    const auto server = handlerServer(m_tree.get(), setup);
    QVERIFY(made);
    SignInThrottle &throttle = made->linkThrottle();
    // The throttle is called directly here, since a test on one machine cannot send from many IPv6
    // addresses.
    throttle.setClock([] { return qint64(0); });
    // The last group is written in base 16: with a limit of 30 the addresses run from ::1 to ::1e,
    // and each fails only once.
    for (int i = 0; i < throttle.limits().maxFailures; ++i)
        throttle.recordAttempt(QHostAddress(QStringLiteral("2001:db8:1:2::%1").arg(i + 1, 0, 16)), false);
    // This address recorded nothing, but its first four groups, the /64, are those of the
    // addresses that failed. The one below differs in the fourth group and stays free.
    QVERIFY(throttle.isBlocked(QHostAddress(QStringLiteral("2001:db8:1:2:ffff::1"))));
    QVERIFY(!throttle.isBlocked(QHostAddress(QStringLiteral("2001:db8:1:3::1"))));
}

void TestRequestGate::passwordSignInAnswers_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // Accepted and refused sign-ins both answer with a 303; what sets them apart is the cookie,
    // checked at the end of the test.
    QTest::newRow("accepted") << int(SignInAnswer::Accepted) << 303 << QByteArray();
    QTest::newRow("refused") << int(SignInAnswer::Refused) << 303 << QByteArray();
    // The cloud was asked often enough: the person is told to wait, not that the password is wrong.
    QTest::newRow("cloud asked enough") << int(SignInAnswer::AskLater) << 429
                                        << QByteArray("429 Too Many Requests\r\nThe cloud has been asked about enough "
                                                      "passwords for now: wait a minute, then sign in again.\n");
}

void TestRequestGate::passwordSignInAnswers()
{
    QFETCH(int, answer);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // The signal returns a value, which only a direct connection can hand back to the code that
    // emitted it. The lambda thus plays the part that decides about the password.
    connect(&m_tree->auth, &SessionAuth::authRequest, this, [answer](QString, QString, bool) { return answer; },
            Qt::DirectConnection);
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(server->isListening());

    const Reply reply = splitReply(::request(server->port(), postRequest("/login", "login=anna&password=x", QByteArray(),
                                                                          "application/x-www-form-urlencoded")));

    QCOMPARE(reply.parsed.status(), status);
    // The body is compared for the 429 alone; the empty one in the two 303 rows is only a filler.
    if (status == 429) {
        QCOMPARE(reply.body, body);
        QCOMPARE(reply.parsed.header("Retry-After"), QByteArray("60"));
    }
    // A session cookie goes out only for an accepted password, not with a refusal or a request to
    // wait.
    QCOMPARE(reply.parsed.headerCount("Set-Cookie"), answer == SignInAnswer::Accepted ? 1 : 0);
}

// Visitors of a link the owner withdrew come back: they guess nothing.
void TestRequestGate::withdrawnLinksAreNoGuesses()
{
    const QString files = m_tree->shareFolder();
    writeFile(files + "/pub/in.txt", kInside);
    QVERIFY(publishPub());
    RequestGate *gate = nullptr;
    const auto server = handlerServer(m_tree.get(), stoppedLinkClock(&gate));
    QVERIFY(server->isListening());
    QVERIFY(gate);
    // A creator in this thread, which answers within the request.
    LocalDB *links = LocalDB::instance();
    // The lambda reports the link as removed as soon as LocalDB asks for it, so it must be
    // connected before the removal below. With a direct connection the whole exchange is over when
    // that call returns.
    const QMetaObject::Connection creator =
        connect(links, &LocalDB::removeLink, links, [links](QString link) { links->linkRemoved(link); },
                Qt::DirectConnection);
    links->clientConnected();
    links->removePublicLinkForFile(QStringLiteral("/files/pub"));
    // LocalDB is one instance for the whole process, so the connection would otherwise go on after
    // this test.
    disconnect(creator);
    // Shows that the removal has really happened before the visits begin; with the row still there
    // they would be visits to a live link and prove nothing.
    QCOMPARE(linkRows(), 0);

    const int most = gate->linkThrottle().limits().maxFailures;
    // Twice the limit: with 30 allowed failures that is 60 visits. Had each been counted as a
    // guess, the address would be refused halfway through.
    for (int i = 0; i < 2 * most; ++i) {
        const Reply reply = splitReply(::request(server->port(), getRequest("/shared/" + kToken + "/in.txt")));
        QCOMPARE(reply.head.mid(9, 3), QByteArray("200"));
        QCOMPARE(reply.body, QByteArray("shared item\n"));
    }
    QVERIFY(!gate->linkThrottle().isRefused(QHostAddress(QHostAddress::LocalHost)));
    // A token never published is a guess.
    for (int i = 0; i < most; ++i)
        splitReply(::request(server->port(), getRequest("/shared/guess" + QByteArray::number(i))));
    // The counterpart of the check above: the same throttle and address do get refused after one
    // limit's worth of unknown tokens, so the earlier result was not owed to a throttle that
    // counts nothing.
    QVERIFY(gate->linkThrottle().isRefused(QHostAddress(QHostAddress::LocalHost)));
}

void TestRequestGate::lookupsBeyondTheSharedBudget_data()
{
    QTest::addColumn<QByteArray>("holds");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    const QByteArray own = "/shared/" + kToken + "/in.txt";
    const QByteArray other = "/shared/" + kOtherToken + "/in2.txt";
    const QByteArray refused = "429 Too Many Requests\n";
    // A live link, an unknown token and a link's page all get the same refusal, so the answer does
    // not tell a newcomer which tokens exist.
    QTest::newRow("newcomer, a live link") << QByteArray() << own << refused;
    QTest::newRow("newcomer, an unknown token") << QByteArray() << QByteArray("/shared/guess") << refused;
    QTest::newRow("newcomer, a live link's page") << QByteArray() << QByteArray("/shared/" + kOtherToken) << refused;
    // Visitors already in keep going; another token is a lookup like any other.
    QTest::newRow("link session, its own item") << QByteArray("link session") << own << kInside;
    QTest::newRow("link session, another live link") << QByteArray("link session") << other << refused;
    // The referring page proves a visit to the first link only, so it does not pay for looking up
    // the second.
    QTest::newRow("link session by its page, another live link") << QByteArray("referring page") << other << refused;
    QTest::newRow("owner's session, a live link") << QByteArray("owner's session") << other << kOtherInside;
}

// Every place of the table is held by a blocked client and the shared
// budget is spent: the token of a newcomer is not looked at.
void TestRequestGate::lookupsBeyondTheSharedBudget()
{
    QFETCH(QByteArray, holds);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    const QString files = m_tree->shareFolder();
    writeFile(files + "/pub/in.txt", kInside);
    writeFile(files + "/pub2/in2.txt", kOtherInside);
    QVERIFY(publishPub());
    // Inserted after publishPub, which empties the table first; the other way round this link
    // would be deleted.
    QVERIFY(runOnLinks("INSERT INTO links (linkid, link, itempath, filepath, writable, discuss) "
                       "VALUES (:linkid, :link, '/files/pub2', :filepath, 0, 0)",
                       {{":linkid", TokenCipher::stringToHash("/files/pub2")},
                        {":link", QStringLiteral("/shared/") + QString::fromLatin1(kOtherToken)},
                        {":filepath", files + "/pub2"}}));
    RequestGate *gate = nullptr;
    const auto server = handlerServer(m_tree.get(), stoppedLinkClock(&gate));
    QVERIFY(server->isListening());
    QVERIFY(gate);
    // The visitor's session, made by the link's page before the flood.
    const QByteArray sessionId = QCryptographicHash::hash(kToken, QCryptographicHash::Md5).toHex();
    // This has to come before the throttle is filled: afterwards the visitor would be a newcomer
    // too, and would get a 429 instead of a session.
    QCOMPARE(splitReply(::request(server->port(), getRequest("/shared/" + kToken, "Accept: text/html\r\n"))).body,
             QByteArray("shared item\n"));

    SignInThrottle &throttle = gate->linkThrottle();
    const SignInThrottle::Limits limits = throttle.limits();
    for (int client = 0; client < limits.maxAddresses; ++client) {
        for (int i = 0; i < limits.maxFailures; ++i)
            throttle.recordAttempt(QHostAddress(quint32(0x0A000000u + quint32(client))), false);
    }
    for (int i = 0; i < limits.sharedFailures; ++i)
        throttle.recordAttempt(QHostAddress(quint32(0x0B000000u + quint32(i))), false);
    // The test's own address has no failure to its name, so this refusal comes from the shared
    // budget alone.
    QVERIFY(throttle.isRefused(QHostAddress(QHostAddress::LocalHost)));

    // Left empty for the newcomer rows, which then send nothing that shows an earlier visit.
    QByteArray headers;
    if (holds == "link session")
        headers = "Authorization: token:" + sessionId + "\r\n";
    else if (holds == "referring page")
        headers = "Referer: http://box/shared/" + kToken + "\r\n";
    else if (holds == "owner's session")
        headers = m_tree->cookie();
    const Reply reply = splitReply(::request(server->port(), getRequest(target, headers)));
    QCOMPARE(reply.body, body);
    if (body.startsWith("429"))
        QCOMPARE(reply.parsed.header("Retry-After"), QByteArray("60"));
}

QTEST_GUILESS_MAIN(TestRequestGate)
#include "tst_requestgate.moc"
