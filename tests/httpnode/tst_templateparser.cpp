/*
 * Checks how page text with names in braces is filled, first on a single tavori::Template and then
 * through TemplateParser. A template replaces one name in its own text. The parser combines static
 * variables, set once on it, with session variables that it asks from a SessionVariableSource by
 * session id, and returns UTF-8 bytes. Before every test row a new parser gets the start-up
 * variables and an emptied FakeSessions, so a row may change either without touching the next.
 * Rows then store session values, call parsed() and compare the whole resulting text, which also
 * catches placeholders that should have stayed.
 */
#include "template.h"
#include "templateparser.h"
#include "sessionvariablesource.h"
#include "logcapture.h"

#include <QHash>
#include <QStringList>
#include <QVariantHash>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Session variables by session id; only read once a test has filled it, so
// request threads may share it.
class FakeSessions : public SessionVariableSource
{
public:
    // Replaces everything stored for the id: a second call for "s1" drops the variables of the
    // first instead of merging them.
    void set(const QString &sessionId, const QVariantHash &variables) { m_sessions.insert(sessionId, variables); }
    void clear() { m_sessions.clear(); }

    // An unknown session and a known one that lacks the name both give defaultValue, so a caller
    // cannot tell them apart. A stored false or empty string is returned as it is.
    QVariant getSessionVariable(QString sessionId, QString name, QVariant defaultValue) override
    {
        // constFind neither adds an entry for an unknown id nor detaches the hash. A lookup with
        // operator[] on this non-const member would write to it, and the threads of
        // concurrentParses would then race.
        const auto session = m_sessions.constFind(sessionId);
        if (session == m_sessions.cend())
            return defaultValue;
        return session->value(name, defaultValue);
    }

private:
    QHash<QString, QVariantHash> m_sessions;
};

// Holds the five characters that matter in HTML text and attributes, and ends with an entity that
// is already escaped.
const QString kHostile = QStringLiteral("\"><script>alert('x')</script>&amp;");
// The trailing "&amp;" has to become "&amp;amp;": an ampersand is escaped even where it starts an
// entity. The entities made for the other characters must not be escaped a second time, so "<"
// gives "&lt;" and not "&amp;lt;".
const QString kHostileEscaped =
    QStringLiteral("&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;amp;");

// The start-up variables as the web node sets them for host "box.example".
void setStartupVars(TemplateParser &parser)
{
    parser.setStaticVar("APPTITLE", "Vantrel");
    parser.setStaticVar("COMPANY", "Tavori");
    parser.setStaticVar("SLOGAN", "Your files, at home");
    parser.setStaticVar("SERVER", "box.example");
    parser.setStaticVar("SERVERURL", "https://box.example");
    parser.setStaticVar("DOCSERVERURL", "https://box.example:8082");
    // A bare host without a scheme, so in the "all" row of staticVariables_data it gives the same
    // text as SERVER.
    parser.setStaticVar("CALLBACKURL", "box.example");
    // Passed as a bool, not as text; the pages are expected to show it as the word "false".
    parser.setStaticVar("DOCSERVERENABLED", false);
}

// Decoding the bytes again lets tests compare strings. The encoding itself is checked in
// resultIsUtf8, which calls parse() directly.
QString parsed(const TemplateParser &parser, const QString &sessionId, const QString &text)
{
    return QString::fromUtf8(parser.parse(sessionId, tavori::Template(text, "page.html")));
}

} // namespace

// Qt Test runs the private slots as tests, feeds each one from the slot of the same name ending in
// _data, and calls init() before every row, not just once for each test.
class TestTemplateParser : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void setVariable_data();
    void setVariable();
    void templateIsAString();
    void missingVariableLogsNothing();
    void missingVariableWarnsWhenAsked();

    void staticVariables_data();
    void staticVariables();
    void docServerEnabled_data();
    void docServerEnabled();
    void sessionVariables_data();
    void sessionVariables();
    void previewCard_data();
    void previewCard();
    void noSessionLeavesPlaceholders_data();
    void noSessionLeavesPlaceholders();
    void sessionCannotOverrideStatics();
    void insertedValuesAreNotExpanded_data();
    void insertedValuesAreNotExpanded();
    void hostileSessionValuesAreEscaped_data();
    void hostileSessionValuesAreEscaped();
    void hostileStaticValuesAreEscaped_data();
    void hostileStaticValuesAreEscaped();
    void bracesOfScriptsStay();
    void resultIsUtf8();
    void oneProcessParser();

    void concurrentParses();

private:
    std::unique_ptr<TemplateParser> m_parser;
    // Outlives the parsers that point to it, as init() replaces only the parser. Values stored
    // after setSessionAuth() are still seen, because the parser asks this object during parse().
    FakeSessions m_sessions;
};

// Starts each row from the same state. Without it the TITLE that sessionCannotOverrideStatics
// makes static would hide the session titles of later tests.
void TestTemplateParser::init()
{
    m_parser = std::make_unique<TemplateParser>();
    setStartupVars(*m_parser);
    m_sessions.clear();
    m_parser->setSessionAuth(&m_sessions);
}

void TestTemplateParser::setVariable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    // How many places were replaced, which is the return value of setVariable; 0 means the name
    // was not found.
    QTest::addColumn<int>("count");

    QTest::newRow("absent") << "<p>{B}</p>" << "A" << "x" << "<p>{B}</p>" << 0;
    QTest::newRow("once") << "<p>{A}</p>" << "A" << "x" << "<p>x</p>" << 1;
    QTest::newRow("twice") << "{A} and {A}" << "A" << "x" << "x and x" << 2;
    QTest::newRow("adjacent") << "{A}{A}{A}" << "A" << "xy" << "xyxyxy" << 3;
    QTest::newRow("case-sensitive") << "{a} {A}" << "A" << "x" << "{a} x" << 1;
    QTest::newRow("empty value") << "[{A}]" << "A" << "" << "[]" << 1;
    // The inserted "<{A}>" contains the tag again, yet the count is 2, for the two tags of the
    // original text. Searching the inserted text too would never come to an end here.
    QTest::newRow("value holds the tag") << "{A}-{A}" << "A" << "<{A}>" << "<{A}>-<{A}>" << 2;
    // The tag starts at the second brace, so "{" stays and "A}" follows it. The result reads "{A}"
    // but is not searched again, hence a count of 1.
    QTest::newRow("value completes a tag") << "{{A}" << "A" << "A}" << "{A}" << 1;
    // A tag is the exact text of brace, name, brace; a space on either side of the name makes it
    // ordinary text.
    QTest::newRow("not plain placeholders") << "{ A} {A }" << "A" << "x" << "{ A} {A }" << 0;
    // The template inserts values raw. Escaping belongs to the parser, as the hostile value tests
    // below show, so code that calls setVariable directly has to escape for itself.
    QTest::newRow("value is not escaped") << "{A}" << "A" << "<b>" << "<b>" << 1;
}

void TestTemplateParser::setVariable()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QFETCH(int, count);

    tavori::Template page(text, "page.html");
    QCOMPARE(page.setVariable(name, value), count);
    // The template changes its own text in place; converting it to QString gives the filled page.
    QCOMPARE(QString(page), expected);
}

// A template can be used wherever a string is expected, while it also carries a source name that
// serves only for messages.
void TestTemplateParser::templateIsAString()
{
    tavori::Template page("<title>{APPTITLE}</title>", "login");
    QCOMPARE(page.sourceName(), QString("login"));
    // Warnings are off unless asked for, which missingVariableLogsNothing relies on.
    QVERIFY(!page.warningsEnabled());
    QVERIFY(page.startsWith("<title>"));
    const QString copy = page;
    QCOMPARE(copy, QString("<title>{APPTITLE}</title>"));
}

// Covers the three ways to fill a page: one variable, a set of variables, and the parser. Pages
// normally use only some of the variables on offer, so each way has to stay silent about the rest.
void TestTemplateParser::missingVariableLogsNothing()
{
    LogCapture log;
    tavori::Template page("<p>{USER}</p>", "login");
    QCOMPARE(page.setVariable("TITLE", "x"), 0);
    QCOMPARE(page.setVariables({{"TITLE", "x"}}), 0);
    QCOMPARE(parsed(*m_parser, QString(), "<p>{USER}</p>"), QString("<p>{USER}</p>"));
    QCOMPARE(log.messages(), QStringList());
}

void TestTemplateParser::missingVariableWarnsWhenAsked()
{
    LogCapture log;
    tavori::Template page("<p>{USER}</p>", "login");
    page.setWarningsEnabled(true);
    QCOMPARE(page.setVariable("TITLE", "x"), 0);
    // A name that is found adds no line, so the log below holds just the one for TITLE.
    QCOMPARE(page.setVariable("USER", "x"), 1);
    // The message quotes the tag with its braces and the source name given to the constructor, so
    // the page can be found from the log.
    QCOMPARE(log.messages(), QStringList{"Template: missing variable {TITLE} in login"});
}

void TestTemplateParser::staticVariables_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("title twice") << "<title>{APPTITLE}</title><h1>{APPTITLE}</h1>"
                                 << "<title>Vantrel</title><h1>Vantrel</h1>";
    QTest::newRow("all") << "{APPTITLE}|{COMPANY}|{SLOGAN}|{SERVER}|{SERVERURL}|{DOCSERVERURL}|{CALLBACKURL}|"
                            "{DOCSERVERENABLED}"
                         << "Vantrel|Tavori|Your files, at home|box.example|https://box.example|"
                            "https://box.example:8082|box.example|false";
    // Names nobody set stay visible in the page, and "{apptitle}" counts as such a name because
    // case matters.
    QTest::newRow("unknown stays") << "{APPTITLE} {NOPE} {apptitle}" << "Vantrel {NOPE} {apptitle}";
    QTest::newRow("unclosed stays") << "{APPTITLE" << "{APPTITLE";
    // Only the inner "{APPTITLE}" is a tag; the outer braces are kept around its value.
    QTest::newRow("brace before") << "{{APPTITLE}}" << "{Vantrel}";
    QTest::newRow("no placeholders") << "<p>plain</p>" << "<p>plain</p>";
    QTest::newRow("empty page") << "" << "";
}

// Each text is parsed without a session and then with one, and must come out the same. So "{NOPE}"
// also survives when a session is there to be asked.
void TestTemplateParser::staticVariables()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    QCOMPARE(parsed(*m_parser, QString(), text), expected);
    m_sessions.set("s1", {{"Owner", "ann"}});
    QCOMPARE(parsed(*m_parser, "s1", text), expected);
}

void TestTemplateParser::docServerEnabled_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QString>("expected");

    QTest::newRow("off") << QVariant(false) << "false";
    QTest::newRow("on") << QVariant(true) << "true";
}

// init() has already set this variable to false, so the "on" row also shows that setting a name
// again replaces its value. The text has to be a bare true or false, as the page uses it as a
// script literal.
void TestTemplateParser::docServerEnabled()
{
    QFETCH(QVariant, setting);
    QFETCH(QString, expected);

    m_parser->setStaticVar("DOCSERVERENABLED", setting);
    QCOMPARE(parsed(*m_parser, QString(), "var docs = {DOCSERVERENABLED};"), "var docs = " + expected + ";");
}

void TestTemplateParser::sessionVariables_data()
{
    QTest::addColumn<QVariantHash>("variables");
    QTest::addColumn<QString>("expected");

    QTest::newRow("all") << QVariantHash{{"Owner", "ann"},
                                         {"Link", "k3Yz"},
                                         {"Item", "/Photos/2024"},
                                         {"LinkUrl", "https://box.example/k3Yz"},
                                         {"title", "Summer"},
                                         {"description", "Twelve photos"}}
                         << "ann|k3Yz|/Photos/2024|https://box.example/k3Yz|Summer|Twelve photos";
    // With a session, a known placeholder whose variable is missing becomes empty, unlike an
    // unknown name, which stays. Here USER is "ann", the next three are empty, TITLE is "Summer"
    // and DESCRIPTION is empty.
    QTest::newRow("missing ones are empty") << QVariantHash{{"Owner", "ann"}, {"title", "Summer"}}
                                            << "ann||||Summer|";
    QTest::newRow("none") << QVariantHash{} << "|||||";
    // The session is asked for its own names, such as "Owner" for {USER} and "title" for {TITLE}.
    // Entries stored under the placeholder's name are ignored.
    QTest::newRow("placeholder names are not variables")
        << QVariantHash{{"USER", "ann"}, {"TITLE", "Summer"}} << "|||||";
}

void TestTemplateParser::sessionVariables()
{
    QFETCH(QVariantHash, variables);
    QFETCH(QString, expected);

    m_sessions.set("s1", variables);
    // A second session with other values, so that a parser taking them from the wrong id would
    // show "bob" or "Winter".
    m_sessions.set("other", {{"Owner", "bob"}, {"title", "Winter"}});
    QCOMPARE(parsed(*m_parser, "s1", "{USER}|{LINK}|{ITEMPATH}|{LINKURL}|{TITLE}|{DESCRIPTION}"), expected);
}

// One boolean decides three placeholders together: width, height and card type. A session without
// it is treated as if it were false.
void TestTemplateParser::previewCard_data()
{
    QTest::addColumn<QVariantHash>("variables");
    QTest::addColumn<QString>("expected");

    QTest::newRow("preview") << QVariantHash{{"preview", true}} << "1200x628 summary_large_image";
    QTest::newRow("no preview") << QVariantHash{{"preview", false}} << "240x240 summary";
    QTest::newRow("preview missing") << QVariantHash{{"title", "x"}} << "240x240 summary";
    QTest::newRow("unknown session") << QVariantHash{} << "240x240 summary";
}

void TestTemplateParser::previewCard()
{
    QFETCH(QVariantHash, variables);
    QFETCH(QString, expected);

    // The empty row stores nothing, so "s1" is an id the source does not know, which differs from
    // a known session without variables.
    if (!variables.isEmpty())
        m_sessions.set("s1", variables);
    QCOMPARE(parsed(*m_parser, "s1", "{IMG_WIDTH}x{IMG_HEIGHT} {CARD}"), expected);
}

void TestTemplateParser::noSessionLeavesPlaceholders_data()
{
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<bool>("withAuth");

    QTest::newRow("empty session id") << "" << true;
    QTest::newRow("no session authority") << "s1" << false;
}

void TestTemplateParser::noSessionLeavesPlaceholders()
{
    QFETCH(QString, sessionId);
    QFETCH(bool, withAuth);

    m_sessions.set("s1", {{"Owner", "ann"}, {"title", "Summer"}, {"preview", true}});
    // Values are stored under the empty id as well. The placeholders therefore stay because the
    // parser does not ask for an empty id, not because a lookup found nothing.
    m_sessions.set("", {{"Owner", "ann"}, {"title", "Summer"}, {"preview", true}});
    if (!withAuth)
        m_parser->setSessionAuth(nullptr);
    // APPTITLE is still filled: a missing session holds back the session placeholders only.
    const QString page = "{APPTITLE}: {USER} {LINK} {ITEMPATH} {LINKURL} {TITLE} {DESCRIPTION} "
                         "{IMG_WIDTH} {IMG_HEIGHT} {CARD}";
    QCOMPARE(parsed(*m_parser, sessionId, page),
             QString("Vantrel: {USER} {LINK} {ITEMPATH} {LINKURL} {TITLE} {DESCRIPTION} "
                     "{IMG_WIDTH} {IMG_HEIGHT} {CARD}"));
}

// A static variable fills its placeholder before any session variable could.
void TestTemplateParser::sessionCannotOverrideStatics()
{
    m_parser->setStaticVar("TITLE", "Fixed");
    m_sessions.set("s1", {{"title", "Summer"}, {"Owner", "ann"}});
    // {USER} still comes from the session, so a static variable blocks its own name and no other.
    QCOMPARE(parsed(*m_parser, "s1", "{TITLE} {USER}"), QString("Fixed ann"));
}

// An inserted value is final text, whatever braces it holds. Otherwise an owner's name or a title
// could pull other variables into the page.
void TestTemplateParser::insertedValuesAreNotExpanded_data()
{
    QTest::addColumn<QString>("staticTitle");
    QTest::addColumn<QVariantHash>("variables");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("title holds user") << "Vantrel" << QVariantHash{{"title", "{USER}"}, {"Owner", "ann"}}
                                      << "{TITLE} by {USER}" << "{USER} by ann";
    QTest::newRow("user holds title") << "Vantrel" << QVariantHash{{"Owner", "{TITLE}"}, {"title", "Summer"}}
                                      << "{USER}: {TITLE}" << "{TITLE}: Summer";
    QTest::newRow("user holds static") << "Vantrel" << QVariantHash{{"Owner", "{APPTITLE}"}}
                                       << "{USER}" << "{APPTITLE}";
    // The static value "{USER}" is in the page before session values are filled in, so a plain
    // second pass over the result would turn it into "ann". Only the "{USER}" of the original text
    // may change.
    QTest::newRow("static holds session") << "{USER}" << QVariantHash{{"Owner", "ann"}}
                                          << "{APPTITLE} {USER}" << "{USER} ann";
    QTest::newRow("static holds static") << "{SERVER}" << QVariantHash{}
                                         << "{APPTITLE}" << "{SERVER}";
    // The first brace of the page and the value "TITLE}" join to "{TITLE}", which must not become
    // "Summer".
    QTest::newRow("value completes a tag") << "Vantrel" << QVariantHash{{"Owner", "TITLE}"}, {"title", "Summer"}}
                                           << "{{USER}" << "{TITLE}";
    QTest::newRow("value holds itself") << "Vantrel" << QVariantHash{{"Owner", "{USER}{USER}"}}
                                        << "{USER}" << "{USER}{USER}";
}

void TestTemplateParser::insertedValuesAreNotExpanded()
{
    QFETCH(QString, staticTitle);
    QFETCH(QVariantHash, variables);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    m_parser->setStaticVar("APPTITLE", staticTitle);
    m_sessions.set("s1", variables);
    QCOMPARE(parsed(*m_parser, "s1", text), expected);
}

void TestTemplateParser::hostileSessionValuesAreEscaped_data()
{
    QTest::addColumn<QString>("placeholder");
    QTest::addColumn<QString>("variable");

    QTest::newRow("USER") << "USER" << "Owner";
    QTest::newRow("LINK") << "LINK" << "Link";
    QTest::newRow("ITEMPATH") << "ITEMPATH" << "Item";
    QTest::newRow("LINKURL") << "LINKURL" << "LinkUrl";
    QTest::newRow("TITLE") << "TITLE" << "title";
    QTest::newRow("DESCRIPTION") << "DESCRIPTION" << "description";
}

void TestTemplateParser::hostileSessionValuesAreEscaped()
{
    QFETCH(QString, placeholder);
    QFETCH(QString, variable);

    m_sessions.set("s1", {{variable, kHostile}});
    // arg() replaces both %1, so the value is tried inside a quoted attribute, which a raw quote
    // would end, and as element text, where a raw "<" would open a tag.
    const QString page = QString("<meta property=\"og:x\" content=\"{%1}\"><p>{%1}</p>").arg(placeholder);
    QCOMPARE(parsed(*m_parser, "s1", page),
             QString("<meta property=\"og:x\" content=\"%1\"><p>%1</p>").arg(kHostileEscaped));
}

void TestTemplateParser::hostileStaticValuesAreEscaped_data()
{
    QTest::addColumn<QString>("name");

    for (const char *name : {"APPTITLE", "COMPANY", "SLOGAN", "SERVER", "SERVERURL", "DOCSERVERURL", "CALLBACKURL",
                             "DOCSERVERENABLED"})
        QTest::newRow(name) << name;
}

// Static values are escaped like session values. The attribute here stands in single quotes, so
// the escaped apostrophe counts as well. DOCSERVERENABLED gets a string in its row, which shows
// that the name does not exempt it.
void TestTemplateParser::hostileStaticValuesAreEscaped()
{
    QFETCH(QString, name);

    m_parser->setStaticVar(name, kHostile);
    const QString page = QString("<meta name=\"x\" content='{%1}'>").arg(name);
    QCOMPARE(parsed(*m_parser, QString(), page), QString("<meta name=\"x\" content='%1'>").arg(kHostileEscaped));
}

void TestTemplateParser::bracesOfScriptsStay()
{
    m_sessions.set("s1", {{"title", "Summer"}});
    // Scripts and styles are full of braces that are not placeholders, among them nested ones; the
    // last "{" of the page has nothing after it at all.
    const QString page = "<script>function f(){ if (a) { return {x: 1}; } }</script>"
                         "<style>p{color:red}</style>{TITLE}{";
    QCOMPARE(parsed(*m_parser, "s1", page),
             QString("<script>function f(){ if (a) { return {x: 1}; } }</script>"
                     "<style>p{color:red}</style>Summer{"));
}

void TestTemplateParser::resultIsUtf8()
{
    m_sessions.set("s1", {{"Owner", QString::fromUtf8("Zoë")}});
    const QByteArray bytes = m_parser->parse("s1", tavori::Template(QString::fromUtf8("Grüße, {USER}"), "page.html"));
    // The literal is split before "e", since a hex escape takes every hex digit that follows and
    // would read "\x9fe" as one number.
    QCOMPARE(bytes, QByteArray("Gr\xc3\xbc\xc3\x9f" "e, Zo\xc3\xab"));
}

// Repeated calls give the same object, and it has no QObject parent that would delete it.
void TestTemplateParser::oneProcessParser()
{
    TemplateParser *parser = TemplateParser::instance();
    QVERIFY(parser);
    QCOMPARE(TemplateParser::instance(), parser);
    QVERIFY(!parser->parent());
}

// Request threads fill pages at once, each for its own session; each must
// get exactly its own values.
void TestTemplateParser::concurrentParses()
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    // All sessions are stored before the first thread starts; from then on the shared hash is only
    // read.
    for (int t = 0; t < kThreads; ++t) {
        m_sessions.set(QString("s%1").arg(t), {{"Owner", QString("owner%1").arg(t)},
                                               {"title", QString("<title %1>").arg(t)},
                                               {"preview", t % 2 == 0}});
    }
    const QString text = "<title>{APPTITLE}</title><meta content=\"{TITLE}\">{USER} {IMG_WIDTH} {CARD}";

    // Sized in advance, so each thread appends to its own element and the vector never moves while
    // they run. No lock is needed.
    std::vector<QStringList> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. text and wrong may be captured by
        // reference, as the threads are joined before either goes out of scope.
        threads.emplace_back([this, t, &text, &wrong] {
            const QString sessionId = QString("s%1").arg(t);
            const QString expected = QString("<title>Vantrel</title><meta content=\"&lt;title %1&gt;\">owner%1 %2")
                                         .arg(t)
                                         .arg(t % 2 == 0 ? "1200 summary_large_image" : "240 summary");
            for (int round = 0; round < kRounds; ++round) {
                // Rounds 0, 3, 6 and so on use no session, so pages with and without session
                // values are parsed at the same time.
                const bool withSession = round % 3 != 0;
                const QString result = parsed(*m_parser, withSession ? sessionId : QString(), text);
                const QString want = withSession
                    ? expected
                    : QString("<title>Vantrel</title><meta content=\"{TITLE}\">{USER} {IMG_WIDTH} {CARD}");
                if (result != want)
                    wrong[t].append(result);
            }
        });
    }
    // Joined before any QCOMPARE: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the program.
    for (std::thread &thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t)
        QCOMPARE(wrong[t], QStringList());
}

QTEST_GUILESS_MAIN(TestTemplateParser)
#include "tst_templateparser.moc"
