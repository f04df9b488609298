// The JSON file API through the handler and the HTTP engine, on a device
// tree in a temporary folder: the replies and errors of every action, what
// each leaves on disk, and that no path of a body reaches outside a share.
#include "handlertestsupport.h"

#include "dbconnection.h"
#include "dbconnectionfactory.h"
#include "localdb.h"
#include "localfilebackend.h"
#include "tokencipher.h"
#include "plainlinkcreator.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name of a QtSql connection apart from the one LocalDB uses. plantLink and linkRows open
// share.db under it to write and count rows behind the server's back, and cleanupTestCase removes
// it by the same name.
const QString kLinksConnection = QStringLiteral("tst_fileapi_links");
// Written to outside/secret.txt before each test. Searches of a reply use the trimmed text,
// because JSON writes the line end as a backslash and an n, so the raw text with its newline could
// not be found even in a reply that holds the file.
const QString kOutsideText = QStringLiteral("far away\n");
// The list reply for the folder of listingBytesArePinned.
const char kPinnedListing[] =
    "{\"folder\":{\"childCount\":20,\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":false,"
    "\"description\":\"20 files\",\"longdescr\":false,\"preview\":false,\"title\":\"kinds\"},\"date\":\"{DATE}\",\"link\":\"\","
    "\"linkData\":{},\"mimetype\":\"folder\",\"name\":\"kinds\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},"
    "\"size\":{DIRSIZE},\"token\":\"{TOKEN}\",\"type\":\"dir\"},\"list\":[{\"childCount\":0,\"customAttributes\":{\"cover\":false,"
    "\"customdescr\":false,\"customtitle\":false,\"description\":\"0 files\",\"longdescr\":false,\"preview\":false,"
    "\"title\":\"w.cover.jpg\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"folder\",\"name\":\"w.cover.jpg\","
    "\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},\"size\":{DIRSIZE},\"token\":\"{TOKEN}\",\"type\":\"dir\"},"
    "{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":false,\"description\":\"1 files\","
    "\"longdescr\":false,\"preview\":false,\"title\":\"plainfolder\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},"
    "\"mimetype\":\"folder\",\"name\":\"plainfolder\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},"
    "\"size\":{DIRSIZE},\"token\":\"{TOKEN}\",\"type\":\"dir\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,"
    "\"customdescr\":false,\"customtitle\":false,\"description\":\"application/octet-stream\",\"longdescr\":false,"
    "\"preview\":false,\"title\":\"dangling\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"inode-symlink\","
    "\"name\":\"dangling\",\"owner\":\"alice\",\"rights\":{\"readable\":false,\"writable\":false},\"size\":0,\"token\":\"{TOKEN}\","
    "\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":false,"
    "\"description\":\"application/pdf\",\"longdescr\":false,\"preview\":false,\"title\":\"w.pdf\"},\"date\":\"{DATE}\","
    "\"link\":\"\",\"linkData\":{},\"mimetype\":\"application-pdf\",\"name\":\"w.pdf\",\"owner\":\"alice\",\"rights\":{\"readable\":true,"
    "\"writable\":true},\"size\":9,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,"
    "\"customdescr\":false,\"customtitle\":false,\"description\":\"application/x-cd-image\",\"longdescr\":false,"
    "\"preview\":false,\"title\":\"huge.iso\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"application-x-cd-image\","
    "\"name\":\"huge.iso\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},\"size\":5368709120,\"token\":\"{TOKEN}\","
    "\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":false,"
    "\"description\":\"audio/mpeg\",\"longdescr\":false,\"preview\":false,\"title\":\"caf\303\251 \342\230\203 \360\237\216\265.mp3\"},\"date\":\"{DATE}\","
    "\"link\":\"\",\"linkData\":{},\"mimetype\":\"audio-mpeg\",\"name\":\"caf\303\251 \342\230\203 \360\237\216\265.mp3\",\"owner\":\"alice\",\"rights\":{\"readable\":true,"
    "\"writable\":true},\"size\":3,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,"
    "\"customdescr\":false,\"customtitle\":false,\"description\":\"inode/symlink\",\"longdescr\":false,\"preview\":false,"
    "\"title\":\"outsideLink\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"inode-symlink\",\"name\":\"outsideLink\","
    "\"owner\":\"alice\",\"rights\":{\"readable\":false,\"writable\":false},\"size\":0,\"token\":\"{TOKEN}\",\"type\":\"file\"},"
    "{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":false,\"description\":\"inode/symlink\","
    "\"longdescr\":false,\"preview\":false,\"title\":\"w.Readme.md\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},"
    "\"mimetype\":\"inode-symlink\",\"name\":\"w.Readme.md\",\"owner\":\"alice\",\"rights\":{\"readable\":false,\"writable\":false},"
    "\"size\":0,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":false,"
    "\"customtitle\":false,\"description\":\"text/plain\",\"longdescr\":false,\"preview\":false,\"title\":\"big.bin\"},"
    "\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"text-plain\",\"name\":\"big.bin\",\"owner\":\"alice\","
    "\"rights\":{\"readable\":true,\"writable\":true},\"size\":5000000,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,"
    "\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":false,\"description\":\"text/plain\","
    "\"longdescr\":false,\"preview\":false,\"title\":\"insideLink\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},"
    "\"mimetype\":\"text-plain\",\"name\":\"insideLink\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},"
    "\"size\":5,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":false,"
    "\"customtitle\":false,\"description\":\"text/plain\",\"longdescr\":false,\"preview\":false,\"title\":\"noext\"},"
    "\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"text-plain\",\"name\":\"noext\",\"owner\":\"alice\",\"rights\":{\"readable\":true,"
    "\"writable\":true},\"size\":12,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,"
    "\"customdescr\":false,\"customtitle\":true,\"description\":\"\",\"itemPath\":\"/files/kinds/published.txt\","
    "\"longdescr\":false,\"preview\":false,\"title\":\"shared\"},\"date\":\"{DATE}\",\"link\":\"/shared/published\",\"linkData\":{\"discuss\":0,"
    "\"expires\":\"\",\"meet\":\"\",\"writable\":0},\"mimetype\":\"text-plain\",\"name\":\"published.txt\",\"owner\":\"alice\","
    "\"rights\":{\"readable\":true,\"writable\":true},\"size\":7,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,"
    "\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":true,\"description\":\"\",\"longdescr\":false,"
    "\"preview\":false,\"title\":\"c\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"text-plain\",\"name\":\"control\\u0001\\u001f\177.txt\","
    "\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},\"size\":2,\"token\":\"{TOKEN}\",\"type\":\"file\"},"
    "{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":true,\"description\":\"\","
    "\"longdescr\":false,\"preview\":false,\"title\":\"q\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"text-plain\","
    "\"name\":\"quote\\\"back\\\\slash\\ttab.txt\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},"
    "\"size\":2,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":false,\"customdescr\":true,"
    "\"customtitle\":true,\"description\":\"First\",\"longdescr\":false,\"preview\":false,\"title\":\"Doc\"},\"date\":\"{DATE}\","
    "\"link\":\"\",\"linkData\":{},\"mimetype\":\"text-markdown\",\"name\":\"doc.md\",\"owner\":\"alice\",\"rights\":{\"readable\":true,"
    "\"writable\":true},\"size\":22,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":true,"
    "\"coverImage\":\"pic.png\",\"customdescr\":false,\"customtitle\":false,\"description\":\"image/png\",\"longdescr\":false,"
    "\"preview\":true,\"title\":\"pic.png\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"image-png\","
    "\"name\":\"pic.png\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},\"size\":8,\"token\":\"{TOKEN}\","
    "\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":true,\"coverImage\":\"x.cover.jpg\",\"customdescr\":true,"
    "\"customtitle\":true,\"description\":\"X words\\nmore\",\"longdescr\":false,\"preview\":true,\"title\":\"X title\"},"
    "\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"image-jpeg\",\"name\":\"x.cover.jpg\",\"owner\":\"alice\","
    "\"rights\":{\"readable\":true,\"writable\":true},\"size\":3,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,"
    "\"customAttributes\":{\"cover\":true,\"coverImage\":\"x.cover.jpg\",\"customdescr\":true,\"customtitle\":true,"
    "\"description\":\"X words\\nmore\",\"longdescr\":false,\"preview\":true,\"title\":\"X title\"},\"date\":\"{DATE}\","
    "\"link\":\"\",\"linkData\":{},\"mimetype\":\"text-markdown\",\"name\":\"x.Readme.md\",\"owner\":\"alice\",\"rights\":{\"readable\":true,"
    "\"writable\":true},\"size\":21,\"token\":\"{TOKEN}\",\"type\":\"file\"},{\"childCount\":1,\"customAttributes\":{\"cover\":true,"
    "\"coverImage\":\"x.cover.jpg\",\"customdescr\":true,\"customtitle\":true,\"description\":\"X words\\nmore\",\"longdescr\":false,"
    "\"preview\":true,\"title\":\"X title\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"text-plain\","
    "\"name\":\"x\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},\"size\":5,\"token\":\"{TOKEN}\","
    "\"type\":\"file\"},{\"childCount\":2,\"customAttributes\":{\"cover\":false,\"customdescr\":false,\"customtitle\":false,"
    "\"description\":\"2 files\",\"longdescr\":false,\"preview\":false,\"title\":\"trapfolder\"},\"date\":\"{DATE}\","
    "\"link\":\"\",\"linkData\":{},\"mimetype\":\"folder\",\"name\":\"trapfolder\",\"owner\":\"alice\",\"rights\":{\"readable\":true,"
    "\"writable\":true},\"size\":{DIRSIZE},\"token\":\"{TOKEN}\",\"type\":\"dir\"},{\"childCount\":2,\"customAttributes\":{\"cover\":true,"
    "\"coverImage\":\"folder.jpg\",\"customdescr\":true,\"customtitle\":true,\"description\":\"About it\",\"longdescr\":false,"
    "\"preview\":true,\"title\":\"Folder title\"},\"date\":\"{DATE}\",\"link\":\"\",\"linkData\":{},\"mimetype\":\"folder\","
    "\"name\":\"folder\",\"owner\":\"alice\",\"rights\":{\"readable\":true,\"writable\":true},\"size\":{DIRSIZE},\"token\":\"{TOKEN}\","
    "\"type\":\"dir\"}],\"path\":\"files/kinds\"}\n";

// One answer of the server as the tests look at it: the raw body for byte comparisons and the
// parsed object for single members. The visitor branch of listedRecordsMatchItemRecords fills it
// by position, so the order of the three fields matters.
struct JsonReply
{
    int status = 0;
    QByteArray body;
    // Empty when the body is no JSON object, such as the plain text of a 400 reply; a test that
    // reads members from it then gets default values and not a parse error.
    QJsonObject object;
};

// Empty means that the reply has no error message. That covers a reply without an error member and
// also one whose error is a number, since toObject() gives an empty object for a value of another
// kind; editorStatusTakesTheBody therefore looks at the member itself.
QString errorOf(const JsonReply &reply)
{
    return reply.object.value("error").toObject().value("message").toString();
}

// The first entry of that name, or an empty object. Members of an empty object read as "", 0 or
// false, so a check that expects such a value also passes when the entry is absent; a test that
// depends on the entry being there has to compare its name or another filled member.
QJsonObject recordNamed(const QJsonArray &list, const QString &name)
{
    for (const QJsonValue &value : list) {
        if (value.toObject().value("name").toString() == name)
            return value.toObject();
    }
    return QJsonObject();
}

// Every entry below folder with its bytes (folders and links as names only).
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> entries;
    // Subdirectories without FollowSymlinks names a link to a folder but does not walk into it, so
    // the outside folder behind "out" stays out of the snapshot. Without QDir::System, FIFOs and
    // broken links are not seen.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // isFile() looks through a link, so the second test is needed to keep a link from being
        // recorded with its target's bytes. The keys are paths relative to the folder, and QMap
        // keeps them in order, so two snapshots of one folder compare with a plain ==.
        entries.insert(QDir(folder).relativeFilePath(path),
                       info.isFile() && !info.isSymLink() ? readFile(path) : QByteArray("<entry>"));
    }
    return entries;
}

// The list reply with its entries in the order of their bytes: a folder's
// order is the walk's, the bytes of each entry are what counts.
QByteArray sortedEntries(const QByteArray &body)
{
    // The walk starts behind this opening and splits the text by hand, since parsing and writing
    // it again would lose the very bytes under test. Without a list in the body the text is
    // returned as it came.
    const QByteArray open = ",\"list\":[";
    const int start = body.indexOf(open);
    if (start < 0)
        return body;
    QList<QByteArray> entries;
    // Depth counts the braces and brackets open inside the current entry. For
    // [{"a":[1,2]},{"b":3}] it goes 1, 2, 1, 0, and only the comma met at 0 divides the entries;
    // the one between 1 and 2 is met at depth 2.
    int depth = 0;
    bool quoted = false;
    int from = start + open.size();
    int at = from;
    for (; at < body.size(); ++at) {
        const char c = body.at(at);
        if (quoted) {
            if (c == '\\')
                ++at;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || (c == ']' && depth > 0)) {
            // A closing bracket at depth 0 does not come here: it is the end of the list itself
            // and falls to the next branch.
            --depth;
        } else if (depth == 0 && (c == ',' || c == ']')) {
            // Nothing is added for an empty list, where the closing bracket stands right at the
            // start of the entry.
            if (at > from)
                entries.append(body.mid(from, at - from));
            from = at + 1;
            // Leaves at on the closing bracket, so the last line can add everything from there on,
            // the bracket and the path member included. Had the loop moved on, the bracket would
            // be lost.
            if (c == ']')
                break;
        }
    }
    std::sort(entries.begin(), entries.end());
    QByteArray sorted = body.left(start + open.size());
    // The commas were left out when the entries were cut, so they are put back between them, none
    // before the first.
    for (int i = 0; i < entries.size(); ++i)
        sorted += (i ? "," : "") + entries.at(i);
    return sorted + body.mid(at);
}

// The names in sorted order, because a folder's listing comes in the order of the walk. Duplicates
// stay, so an entry listed twice makes a comparison fail.
QStringList namesOf(const QJsonArray &list)
{
    QStringList names;
    for (const QJsonValue &value : list)
        names.append(value.toObject().value("name").toString());
    names.sort();
    return names;
}

} // namespace

// Each test, and each row of a test with data, runs between init and cleanup on a fresh device
// tree and server, while share.db in m_dataDir lasts for the whole run, so rows planted by one
// test are still there in the next. QtTest runs the slots in the order of declaration, which
// linksWithoutCreator relies on: it has to come before the first test that makes a link creator.
class TestFileApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void listRecords();
    void linksOutAreShownAsLinks();
    // A visitor of a published folder reaches what lies beneath it: links
    // inside that lead elsewhere in the share are not followed for them,
    // whatever the request; the owner's view of the folder is unchanged.
    void visitorStaysBeneathThePublishedFolder_data();
    void visitorStaysBeneathThePublishedFolder();
    void specialFilesAreRefused();
    void linkGetReadsNoFolder_data();
    void linkGetReadsNoFolder();
    void listedRecordsMatchItemRecords_data();
    void listedRecordsMatchItemRecords();
    void entrySwappedForLinkOutIsShownAsLink();
    void listingBytesArePinned();
    void bigListingGoesOutInPieces();
    void bigListingToHttp10EndsWithTheConnection();
    void listPaths_data();
    void listPaths();
    void getContent_data();
    void getContent();
    void getAttributes();
    void fileActions_data();
    void fileActions();
    void editReplacesByRename();
    void membersOfAnotherKind_data();
    void membersOfAnotherKind();
    void unknownActions_data();
    void unknownActions();
    void editorStatusTakesTheBody_data();
    void editorStatusTakesTheBody();
    // Before any link creator exists: the database refuses, and says so.
    void linksWithoutCreator();
    void publishAndWithdraw();
    void withdrawAfterWalks_data();
    void withdrawAfterWalks();
    // A token is the item's name and one random byte: 256 items of one name
    // leave none for the next.
    void nameWithNoTokenLeft();
    void profileActionsOutsideServerMode();

private:
    // extra holds further header lines, each with its own line end, to go behind the session
    // cookie.
    JsonReply call(const QByteArray &json, const QByteArray &extra = QByteArray());
    // Paths here start at the tree's top folder, above the share, so "files/x" is in the share,
    // and "outside/x", "docs/x" and "secret.txt" are beside it.
    QString at(const QString &relative) const { return m_tree->dir.path() + '/' + relative; }
    int linkRows(const QString &itemPath);
    void makeKinds();
    // expires: a date and time as the table keeps it; empty: never.
    bool plantLink(const QString &itemPath, const QString &relative, const QString &link,
                   const QString &expires = QString());

    // Holds share.db, and accounts.db in the last test. It belongs to the test object and not to a
    // single test, since LocalDB is opened once.
    QTemporaryDir m_dataDir;
    std::unique_ptr<HandlerTree> m_tree;
    // Works on the tree by a plain pointer. Declared after m_tree, it is also destroyed before it
    // if cleanup did not run.
    std::unique_ptr<TestServer> m_server;
};

// Opens the one LocalDB of the process before any server exists. The folder is checked first,
// because createDb has nowhere to write without it, and a failure here makes QtTest skip the tests
// that follow.
void TestFileApi::initTestCase()
{
    QVERIFY(m_dataDir.isValid());
    LocalDB::instance()->createDb(m_dataDir.path());
    QVERIFY(LocalDB::instance()->dbOpen);
}

// QtSql wants no QSqlDatabase copy alive when a connection is removed. plantLink and linkRows keep
// theirs as locals, so none is left by now.
void TestFileApi::cleanupTestCase()
{
    QSqlDatabase::removeDatabase(kLinksConnection);
}

// Runs before every row too, so a row may delete or overwrite what it likes. Adds to the stock
// tree a file with a NUL in it, an empty folder and a link that leads out of the share. The _data
// functions run before this, when there is no tree yet.
void TestFileApi::init()
{
    m_tree = std::make_unique<HandlerTree>();
    // The length is given because a QByteArray made from a bare C string would stop at the NUL.
    // The file has five bytes, of which getContent is expected to show "ab".
    writeFile(m_tree->shareFolder() + "/nul.txt", QByteArray("ab\0cd", 5));
    QVERIFY(QDir().mkpath(m_tree->shareFolder() + "/emptydir"));
    writeFile(at("outside/secret.txt"), kOutsideText.toUtf8());
    // An absolute link to a folder beside the share. The path /files/out/secret.txt would reach a
    // real, readable file if the server followed it, so a refusal there cannot come from the file
    // being absent.
    QVERIFY(::symlink(qPrintable(at("outside")), qPrintable(m_tree->shareFolder() + "/out")) == 0);
    m_server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(m_server->isListening());
}

void TestFileApi::cleanup()
{
    // The server goes first, since it was given a plain pointer to the tree; the tree's folder is
    // then removed with nothing serving from it.
    m_server.reset();
    m_tree.reset();
}

// Sends one action as the signed-in owner and parses the answer. The body is parsed as it arrived,
// without undoing chunks, so a listing long enough to be chunked must be fetched as
// bigListingGoesOutInPieces does it.
JsonReply TestFileApi::call(const QByteArray &json, const QByteArray &extra)
{
    // The URL names some item; the actions take their paths from the body only.
    const Reply reply = splitReply(request(m_server->port(), postRequest("/files/data.bin", json,
                                                                          m_tree->cookie() + extra)));
    JsonReply result;
    result.status = reply.parsed.status();
    result.body = reply.body;
    result.object = QJsonDocument::fromJson(reply.body).object();
    return result;
}

// Writes a link row straight into share.db, so a test has a published item without a link creator
// and with a link text of its own choice. Returns false when the database can't be opened or the
// statement fails. The item need not exist on disk.
bool TestFileApi::plantLink(const QString &itemPath, const QString &relative, const QString &link,
                            const QString &expires)
{
    // Taken again by name after the first use, because adding a connection under a name in use
    // would replace the old one with a warning.
    QSqlDatabase db = QSqlDatabase::contains(kLinksConnection) ? QSqlDatabase::database(kLinksConnection)
                                                               : QSqlDatabase::addDatabase("QSQLITE", kLinksConnection);
    db.setDatabaseName(m_dataDir.path() + "/share.db");
    if (!db.open())
        return false;
    // The inner block ends the query's life before close(), as a live query would still hold the
    // connection's statement.
    bool planted = false;
    {
        QSqlQuery insert(db);
        // OR REPLACE lets a row with a key that is already there take the old one's place. It is
        // needed because the database outlives a test: makeKinds plants the same item again for
        // each row, and listedRecordsMatchItemRecords plants it once more with an expiry.
        planted = insert.prepare("INSERT OR REPLACE INTO links (linkid, link, itempath, filepath, expires, "
                                 "writable, discuss) VALUES (:linkid, :link, :itempath, :filepath, :expires, 0, 0)");
        insert.bindValue(":link", link);
        // An item without an end gets SQL NULL here and not an empty text, which would be a value.
        insert.bindValue(":expires", expires.isEmpty() ? QVariant(QVariant::String) : QVariant(expires));
        insert.bindValue(":linkid", TokenCipher::stringToHash(itemPath));
        insert.bindValue(":itempath", itemPath);
        insert.bindValue(":filepath", m_tree->shareFolder() + '/' + relative);
        // Not run when prepare failed, so false stands for either failure.
        planted = planted && insert.exec();
    }
    db.close();
    return planted;
}

// Counts the rows kept for an item path, looking at the table and not at what the server says of
// it. Gives -1 when the database or the query fails, so a test that expects 0 does not pass on a
// failure. A published folder's path is kept with a slash at its end, as withdrawAfterWalks asks
// for it.
int TestFileApi::linkRows(const QString &itemPath)
{
    QSqlDatabase db = QSqlDatabase::contains(kLinksConnection) ? QSqlDatabase::database(kLinksConnection)
                                                               : QSqlDatabase::addDatabase("QSQLITE", kLinksConnection);
    db.setDatabaseName(m_dataDir.path() + "/share.db");
    if (!db.open())
        return -1;
    QSqlQuery query(db);
    query.prepare("SELECT count(*) FROM links WHERE itempath = :itempath");
    query.bindValue(":itempath", itemPath);
    const int rows = query.exec() && query.next() ? query.value(0).toInt() : -1;
    // The query lives until the function returns, so it is told to let go of its statement before
    // the connection closes.
    query.finish();
    db.close();
    return rows;
}

// Checks the members of a file's record one by one, then the few that differ for a folder and for
// the listed folder itself. The path comes back without its leading slash.
void TestFileApi::listRecords()
{
    const JsonReply reply = call(R"({"action":"list","path":"/files"})");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.object.value("path").toString(), QString("files"));
    const QJsonArray list = reply.object.value("list").toArray();
    // The names from init are among them: emptydir, nul.txt and out. The link out is listed like
    // the others; linksOutAreShownAsLinks checks how.
    QCOMPARE(namesOf(list), QStringList({"a b.txt", "data.bin", "empty.bin", "emptydir", "nul.txt", "out", "sub"}));

    const QJsonObject file = recordNamed(list, "a b.txt");
    QCOMPARE(file.value("type").toString(), QString("file"));
    // The text "spaced name\n" has 6 + 1 + 4 + 1 = 12 bytes.
    QCOMPARE(file.value("size").toDouble(), 12.0);
    QCOMPARE(file.value("childCount").toInt(), 1);
    QCOMPARE(file.value("mimetype").toString(), QString("text-plain"));
    QCOMPARE(file.value("owner").toString(), QString("alice"));
    // Each record carries the session id of the request as its token, which is why
    // listingBytesArePinned has to blank it out.
    QCOMPARE(file.value("token").toString(), m_tree->sessionId);
    QCOMPARE(file.value("link").toString(), QString());
    QCOMPARE(file.value("rights").toObject(), QJsonObject({{"readable", true}, {"writable", true}}));
    QVERIFY(file.value("customAttributes").isObject());
    QCOMPARE(file.value("linkData").toObject(), QJsonObject());
    // The date is the file's time of change in local time, so it is compared with what Qt formats
    // on the same machine.
    QCOMPARE(file.value("date").toString(),
             QFileInfo(m_tree->shareFolder() + "/a b.txt").lastModified().toString("yyyy-MM-dd hh:mm:ss"));

    const QJsonObject folder = recordNamed(list, "sub");
    QCOMPARE(folder.value("type").toString(), QString("dir"));
    QCOMPARE(folder.value("mimetype").toString(), QString("folder"));
    QCOMPARE(reply.object.value("folder").toObject().value("name").toString(), QString("files"));
    QCOMPARE(reply.object.value("folder").toObject().value("type").toString(), QString("dir"));
}

// A link out of the share must look the same whether it leads to a folder (out, from init) or to a
// file (outfile): size 0, no rights, and nothing told of the target. The link to sub inside the
// share shows that links as such are not barred.
void TestFileApi::linksOutAreShownAsLinks()
{
    QVERIFY(::symlink(qPrintable(at("outside/secret.txt")), qPrintable(m_tree->shareFolder() + "/outfile")) == 0);
    QVERIFY(::symlink("sub", qPrintable(m_tree->shareFolder() + "/insub")) == 0);
    const JsonReply reply = call(R"({"action":"list","path":"/files"})");
    const QJsonArray list = reply.object.value("list").toArray();
    for (const char *name : {"out", "outfile"}) {
        const QJsonObject link = recordNamed(list, name);
        QCOMPARE(link.value("mimetype").toString(), QString("inode-symlink"));
        QCOMPARE(link.value("size").toDouble(), 0.0);
        QCOMPARE(link.value("childCount").toInt(), 1);
        QCOMPARE(link.value("rights").toObject(), QJsonObject({{"readable", false}, {"writable", false}}));
    }
    // A link that stays inside is its target.
    QCOMPARE(recordNamed(list, "insub").value("type").toString(), QString("dir"));
    // The one child is sub's inner.txt, counted through the link.
    QCOMPARE(recordNamed(list, "insub").value("childCount").toInt(), 1);
}

// Requests by the link /shared/pubtok, most of them through links inside the folder that lead to
// the private folder beside it. They cover plain reads, ranges, pictures, side files and the JSON
// actions, as each may open a file by a way of its own. The last rows are the counterpart: what
// must still be shown.
void TestFileApi::visitorStaysBeneathThePublishedFolder_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("shown"); // what the reply must hold; empty: anything but the private files

    // Without a Cookie header the request is a visitor's.
    const auto get = [](const QByteArray &target, const QByteArray &headers = QByteArray()) {
        return getRequest(target, headers);
    };
    const auto json = [](const QByteArray &body) { return postRequest("/shared/pubtok", body); };
    QTest::newRow("GET of a file link") << get("/shared/pubtok/lnk") << QByteArray();
    // The first seven bytes of "private text\n" are the word "private", so even this short piece
    // would be found by the search in the test.
    QTest::newRow("range of a file link") << get("/shared/pubtok/lnk", "Range: bytes=0-6\r\n") << QByteArray();
    QTest::newRow("GET through a folder link") << get("/shared/pubtok/lnkdir/secret.txt") << QByteArray();
    QTest::newRow("resize of a picture link")
        << get("/shared/pubtok/lnkpic?resize=true&width=8&height=8") << QByteArray();
    QTest::newRow("icon of a picture link") << get("/shared/pubtok/lnkpic?getIcon=24") << QByteArray();
    QTest::newRow("icon through a folder link") << get("/shared/pubtok/lnkdir/photo.jpg?getIcon=24") << QByteArray();
    QTest::newRow("readme that is a link") << get("/shared/pubtok?readme") << QByteArray();
    QTest::newRow("cover through a folder link") << get("/shared/pubtok/lnkdir?cover") << QByteArray();
    // Must be an empty list, not just one without the private names.
    QTest::newRow("list of a folder link")
        << json(R"({"action":"list","path":"/shared/pubtok/lnkdir"})") << QByteArray("\"list\":[]");
    QTest::newRow("getContent of a file link")
        << json(R"({"action":"getContent","item":"/shared/pubtok/lnk"})") << QByteArray();
    QTest::newRow("getContent through a folder link")
        << json(R"({"action":"getContent","item":"/shared/pubtok/lnkdir/secret.txt"})") << QByteArray();
    QTest::newRow("getAttributes through a folder link")
        << json(R"({"action":"getAttributes","item":"/shared/pubtok/lnkdir/secret.txt"})") << QByteArray();
    QTest::newRow("a link inside the folder is followed") << get("/shared/pubtok/inlnk") << QByteArray("published\n");
    QTest::newRow("list shows the inside") << json(R"({"action":"list","path":"/shared/pubtok"})")
                                           << QByteArray("\"name\":\"in.txt\"");
    // The tree is not made yet when the rows are, so the session cookie can't be written here; the
    // test puts it in place of $COOKIE.
    QTest::newRow("the owner still follows links in the share")
        << get("/files/demo/pub/lnk", "Cookie: $COOKIE\r\n") << QByteArray("private text\n");
}

// Builds demo/pub, which is published, and demo/private, which is not, sends the row's request and
// looks for traces of the private files in the reply. The status is not compared: what counts is
// what the body holds.
void TestFileApi::visitorStaysBeneathThePublishedFolder()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, shown);

    const QString demo = m_tree->shareFolder() + "/demo";
    writeFile(demo + "/pub/in.txt", "published\n");
    writeFile(demo + "/private/secret.txt", "private text\n");
    writeFile(demo + "/private/photo.jpg", jpegBytes(40, 30));
    writeFile(demo + "/private/cover.jpg", jpegBytes(40, 30));
    writeFile(demo + "/private/Readme.md", "private readme\n");
    // The links are relative and resolved from demo/pub, so they leave the published folder but
    // stay in the share. The owner may follow them, which sets this test apart from the ones on
    // links out of the share.
    QVERIFY(::symlink("../private/secret.txt", qPrintable(demo + "/pub/lnk")) == 0);
    QVERIFY(::symlink("../private", qPrintable(demo + "/pub/lnkdir")) == 0);
    QVERIFY(::symlink("../private/photo.jpg", qPrintable(demo + "/pub/lnkpic")) == 0);
    QVERIFY(::symlink("../private/secret.txt", qPrintable(demo + "/pub/Readme.md")) == 0);
    QVERIFY(::symlink("in.txt", qPrintable(demo + "/pub/inlnk")) == 0);
    QVERIFY(plantLink("/files/demo/pub", "demo/pub", "/shared/pubtok"));

    // cookie() is a whole header line. This cuts off the 8 characters of "Cookie: " in front and
    // the line end behind, hence size less 10, and leaves the bare value. A row without $COOKIE is
    // not changed.
    request.replace("$COOKIE", m_tree->cookie().mid(8, m_tree->cookie().size() - 10));
    // The fetched variable hides the helper of the same name, so the helper needs the leading
    // colons.
    const Reply reply = splitReply(::request(m_server->port(), request));
    const QByteArray all = reply.head + reply.body;
    if (!shown.isEmpty())
        QVERIFY2(all.contains(shown), all.constData());
    // The owner's row expects the private text and is left out of the search for it.
    if (shown != "private text\n") {
        // The first 20 bytes would betray the picture sent as it is. A resized copy has other
        // bytes, but each JPEG starts with FF D8 FF, so the last pattern finds one that was made
        // anew.
        const QByteArray jpeg = jpegBytes(40, 30);
        for (const QByteArray &secret : {QByteArray("private"), QByteArray("secret.txt"), QByteArray("photo.jpg"),
                                         jpeg.left(20), QByteArray("\xFF\xD8\xFF")}) {
            QVERIFY2(!reply.body.contains(secret), all.constData());
        }
    }
}

void TestFileApi::linkGetReadsNoFolder_data()
{
    QTest::addColumn<QByteArray>("before"); // a GET by the owner first, or none
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("owner");
    QTest::addColumn<int>("folders");       // folders whose entries are read
    QTest::addColumn<int>("readmes");       // readmes looked for

    QTest::newRow("file by link") << QByteArray() << QByteArray("/shared/bulktok/f7.bin") << false << 0 << 0;
    // The owner's request goes before the count starts and leaves the folder known to the server;
    // the visitor's must read no folder in that state either.
    QTest::newRow("file by link, folder kept by the owner's walk")
        << QByteArray("/files/bulk/f1.bin") << QByteArray("/shared/bulktok/f7.bin") << false << 0 << 0;
    QTest::newRow("file in a folder below by link")
        << QByteArray() << QByteArray("/shared/bulktok/deeper/d.bin") << false << 0 << 0;
    QTest::newRow("file by session") << QByteArray() << QByteArray("/files/bulk/f7.bin") << true << 0 << 0;
    // The page shows the folder's title and count: one look each.
    QTest::newRow("link page") << QByteArray() << QByteArray("/shared/bulktok") << false << 1 << 1;
}

// Serving one file of a published folder must cost the same however many files lie beside it. The
// test takes the backend's counters before and after a single GET and compares the difference with
// the row.
void TestFileApi::linkGetReadsNoFolder()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, target);
    QFETCH(bool, owner);
    QFETCH(int, folders);
    QFETCH(int, readmes);

    const QString bulk = m_tree->shareFolder() + "/bulk";
    // The count of files is not what is measured: a single look at the folder would already raise
    // the counter from 0 to 1.
    for (int i = 0; i < 40; ++i)
        writeFile(bulk + QStringLiteral("/f%1.bin").arg(i), "file bytes\n");
    writeFile(bulk + "/Readme.md", "# Bulk\n\nMany files\n");
    writeFile(bulk + "/deeper/d.bin", "deeper\n");
    QVERIFY(plantLink("/files/bulk/", "bulk", "/shared/bulktok"));
    // Has to come before the first reading of the counters, or its own folder reads would be
    // charged to the request under test.
    if (!before.isEmpty())
        QCOMPARE(splitReply(request(m_server->port(), getRequest(before, m_tree->cookie()))).parsed.status(), 200);

    // The counters can be read here because the server runs in this process. They have been
    // running since earlier tests, so only the difference says something.
    const LocalFileBackend::DiskReads start = LocalFileBackend::diskReads();
    const Reply reply = splitReply(request(m_server->port(), getRequest(target, owner ? m_tree->cookie() : "")));
    const LocalFileBackend::DiskReads end = LocalFileBackend::diskReads();
    QCOMPARE(reply.parsed.status(), 200);
    QCOMPARE(int(end.folders - start.folders), folders);
    QCOMPARE(int(end.readmes - start.readmes), readmes);
}

// A FIFO in the share must be turned down by each action that would open it, without the server
// hanging. The refusals come as status 200 with an error message, as for other failed actions.
void TestFileApi::specialFilesAreRefused()
{
    const QString pipe = m_tree->shareFolder() + "/pipe";
    QVERIFY(::mkfifo(qPrintable(pipe), 0600) == 0);
    // Each would wait for a writer for ever if the FIFO were opened to read.
    const QByteArray calls[] = {
        R"({"action":"getContent","item":"/files/pipe"})",
        R"({"action":"edit","item":"/files/pipe","content":"x"})",
        R"({"action":"copy","items":["/files/pipe"],"newPath":"/files/sub"})",
        R"({"action":"copy","items":["/files/pipe"],"newPath":"/files","singleFilename":"pipe2"})",
    };
    for (const QByteArray &json : calls) {
        const JsonReply reply = call(json);
        QCOMPARE(reply.status, 200);
        QVERIFY2(!errorOf(reply).isEmpty(), json.constData());
    }
    // lstat looks at the name itself: the edit must not have put a regular file in the FIFO's
    // place. The two checks below make sure that neither copy left a file or a second pipe.
    struct stat st;
    QVERIFY(::lstat(qPrintable(pipe), &st) == 0 && S_ISFIFO(st.st_mode));
    QVERIFY(!QFileInfo::exists(m_tree->shareFolder() + "/sub/pipe"));
    QVERIFY(!QFileInfo::exists(m_tree->shareFolder() + "/pipe2"));
}

// A folder with an item of every kind a listing tells apart; each listed
// record must say what the item's own record says.
void TestFileApi::listedRecordsMatchItemRecords_data()
{
    // Rows for an owner first, then a few for a visitor who comes by a link of the whole folder.
    // The names are those makeKinds creates, so a new kind has to be added in both places.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("visitor");
    for (const char *name : {"x", "x.Readme.md", "x.cover.jpg", "doc.md", "pic.png", "noext", "w.pdf", "w.Readme.md",
                             "w.cover.jpg", "folder", "plainfolder", "trapfolder", "insideLink", "outsideLink",
                             "dangling", "published.txt"})
        QTest::newRow(name) << QString(name) << false;
    // Through a link of the folder: a visitor learns when an item's own link ends.
    for (const char *name : {"x", "folder", "published.txt"})
        QTest::addRow("%s, for a visitor", name) << QString(name) << true;
}

// Fills the folder kinds. A name such as x gets its title and cover from side files beside it
// (x.Readme.md, x.cover.jpg), a folder from files inside it. The items called w and trapfolder
// have side files that must not count. listingBytesArePinned pins the records of what is made
// here, so a change of a byte changes sizes or titles there.
void TestFileApi::makeKinds()
{
    const QString kinds = m_tree->shareFolder() + "/kinds/";
    writeFile(kinds + "x", "body\n");
    // The first line becomes the title and the rest the description, "X words\nmore"; its 21 bytes
    // are the size in the pinned listing.
    writeFile(kinds + "x.Readme.md", "X title\nX words\nmore\n");
    writeFile(kinds + "x.cover.jpg", "\xff\xd8\xff");
    // A heading underlined in Markdown: the title is Doc, and the description ends before the next
    // heading, so it is just First.
    writeFile(kinds + "doc.md", "Doc\n===\nFirst\n\n# next\n");
    // The eight bytes of the PNG signature and no picture behind them: enough for the type
    // image/png, and the item then counts as its own cover.
    writeFile(kinds + "pic.png", "\x89PNG\r\n\x1a\n");
    writeFile(kinds + "noext", "plain words\n");
    writeFile(kinds + "w.pdf", "%PDF-1.4\n");
    writeFile(kinds + "published.txt", "shared\n");
    writeFile(kinds + "folder/Readme.md", "Folder title\nAbout it\n");
    writeFile(kinds + "folder/folder.jpg", "\xff\xd8\xff");
    writeFile(kinds + "plainfolder/one.txt", "1\n");
    // A folder with the name of a cover file. w.pdf must not take it for its cover, and it is
    // listed as an entry of its own.
    QVERIFY(QDir().mkpath(kinds + "w.cover.jpg"));
    QVERIFY(QDir().mkpath(kinds + "trapfolder"));
    // Side files that lead out of the share are none.
    QVERIFY(::symlink(qPrintable(at("outside/secret.txt")), qPrintable(kinds + "w.Readme.md")) == 0);
    QVERIFY(::symlink(qPrintable(at("outside/secret.txt")), qPrintable(kinds + "trapfolder/Readme.md")) == 0);
    QVERIFY(::symlink(qPrintable(at("outside/secret.txt")), qPrintable(kinds + "trapfolder/folder.jpg")) == 0);
    // Shown as its target, text of 5 bytes, but under the link's own name as title.
    QVERIFY(::symlink("x", qPrintable(kinds + "insideLink")) == 0);
    QVERIFY(::symlink(qPrintable(at("outside/secret.txt")), qPrintable(kinds + "outsideLink")) == 0);
    // The target does not exist, so the record can be filled from the link alone.
    QVERIFY(::symlink("nowhere", qPrintable(kinds + "dangling")) == 0);
    // Planted again on each call; the earlier row gives way. It has no expiry until the visitor's
    // rows set one.
    QVERIFY(plantLink("/files/kinds/published.txt", "kinds/published.txt", "/shared/published"));
}

// Reads an item's record twice, once as an entry of its folder's list and once as the folder
// member of a list asked for the item's own path, and compares them. The two may be put together
// by different ways in the server, and a client must not see a difference.
void TestFileApi::listedRecordsMatchItemRecords()
{
    QFETCH(QString, name);
    QFETCH(bool, visitor);
    makeKinds();
    const QByteArray folder = visitor ? "/shared/kindstok" : "/files/kinds";
    // The same question asked as the owner or, for a visitor, without a cookie and at the address
    // of the folder's link.
    const auto list = [&](const QByteArray &path) {
        const QByteArray json = R"({"action":"list","path":")" + path + "\"}";
        if (!visitor)
            return call(json);
        const Reply reply = splitReply(request(m_server->port(), postRequest(folder, json)));
        return JsonReply{reply.parsed.status(), reply.body, QJsonDocument::fromJson(reply.body).object()};
    };
    // Has to follow makeKinds, which plants published.txt without an expiry and would take this
    // one away again.
    if (visitor) {
        QVERIFY(plantLink("/files/kinds", "kinds", "/shared/kindstok"));
        QVERIFY(plantLink("/files/kinds/published.txt", "kinds/published.txt", "/shared/published",
                          "2099-01-02 03:04:05"));
    }

    const JsonReply listing = list(folder);
    QCOMPARE(listing.status, 200);
    const QJsonObject listed = recordNamed(listing.object.value("list").toArray(), name);
    // Makes sure that the entry was found, since the comparisons below would also hold between two
    // empty objects.
    QCOMPARE(listed.value("name").toString(), name);
    const JsonReply own = list(folder + '/' + name.toUtf8());
    const QJsonObject item = own.object.value("folder").toObject();
    // A visitor learns the expiry of an item's own link but not the link: the link member stays
    // empty and linkData has the one member. Items without a link have an empty linkData.
    if (visitor) {
        QVERIFY2(!item.isEmpty(), own.body.constData());
        const QJsonObject shown = name == QLatin1String("published.txt")
            ? QJsonObject{{"expires", "2099-01-02 03:04:05"}}
            : QJsonObject();
        QCOMPARE(listed.value("linkData").toObject(), shown);
        QCOMPARE(item.value("linkData").toObject(), shown);
        QCOMPARE(listed.value("link").toString(), QString());
        return;
    }
    // A path that gets no record of its own leaves item empty, and then there is nothing to
    // compare member by member.
    if (!item.isEmpty()) {
        for (const char *key : {"type", "date", "size", "link", "mimetype", "rights", "customAttributes", "linkData"})
            QVERIFY2(listed.value(key) == item.value(key), key);
    }
    // A link to nothing has no record of its own to compare with.
    const JsonReply attributes = call(R"({"action":"getAttributes","item":"/files/kinds/)" + name.toUtf8() + "\"}");
    if (errorOf(attributes).isEmpty())
        QCOMPARE(listed.value("customAttributes").toObject(), attributes.object.value("result").toObject());
    // The contents of the outside file must not turn up by way of a title or description, which
    // are otherwise taken from a file's first lines.
    QVERIFY(!listing.body.contains(kOutsideText.trimmed().toUtf8()));
    if (name == QLatin1String("published.txt"))
        QVERIFY(!listed.value("link").toString().isEmpty());
}

// The listing's exact bytes for a folder of every kind, names that JSON
// must escape included: how the text is made may change, never the text.
void TestFileApi::listingBytesArePinned()
{
    makeKinds();
    const QString kinds = m_tree->shareFolder() + "/kinds/";
    writeFile(kinds + "quote\"back\\slash\ttab.txt", "q\n");
    writeFile(kinds + QString::fromUtf8("caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x8e\xb5.mp3"), "ID3");
    writeFile(kinds + "control\x01\x1f\x7f.txt", "c\n");
    writeFile(kinds + "big.bin", QByteArray(5000000, 'b'));
    // Past 32 bits, without the disk space.
    QFile huge(kinds + "huge.iso");
    // 5 * 2^30 = 5368709120 bytes, which is the size the pinned text expects. Kept in 32 bits it
    // would come out as 1073741824.
    QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(Q_INT64_C(5) << 30));
    // Closed before the times are set, so that nothing written late can change them again.
    huge.close();
    // Fixed times, so the dates are known.
    const qint64 stamp = 1700000000;
    // QDir::System is needed for the broken link: without it the iterator passes it over, it keeps
    // the time of its making, and its date would not be replaced below.
    QDirIterator it(m_tree->shareFolder() + "/kinds", QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    // The first is the time of access, the second the time of change, which is the one shown.
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    QStringList paths;
    while (it.hasNext())
        paths.append(it.next());
    // The folder has a record in the reply as well. Setting the times of an entry does not change
    // its folder's, so the order of the paths does not matter.
    paths.append(m_tree->shareFolder() + "/kinds");
    // NOFOLLOW sets the time of a link itself. Following it would change the file outside and fail
    // for the link to nothing.
    for (const QString &path : qAsConst(paths))
        QVERIFY(::utimensat(AT_FDCWD, qPrintable(path), times, AT_SYMLINK_NOFOLLOW) == 0);
    // Made in local time as the listing does it, so the test does not depend on the time zone.
    const QByteArray date = QDateTime::fromSecsSinceEpoch(stamp).toString("yyyy-MM-dd hh:mm:ss").toUtf8();

    const JsonReply listing = call(R"({"action":"list","path":"/files/kinds"})");
    QCOMPARE(listing.status, 200);
    // Sorted before the replacements. The order is settled early in each entry: childCount comes
    // first, so the empty folder w.cover.jpg with 0 leads, and then the customAttributes count.
    // Session, date and folder sizes stand further back and do not decide it.
    QByteArray body = sortedEntries(listing.body);
    body.replace(m_tree->sessionId.toUtf8(), "{TOKEN}").replace(date, "{DATE}");
    // A folder's size is its file system's.
    body = QString::fromUtf8(body)
               .replace(QRegularExpression(R"("size":\d+(,"token":"\{TOKEN\}","type":"dir"))"), R"("size":{DIRSIZE}\1)")
               .toUtf8();
    // The control characters are hard to make out in QtTest's own message, so a mismatch is also
    // printed as hex.
    if (body != kPinnedListing)
        qDebug() << "listed as hex:" << body.toHex();
    QCOMPARE(body, QByteArray(kPinnedListing));
}

// A folder whose listing is larger than a piece: chunks of bounded size,
// the same JSON text (Qt's compact form of what it holds), every entry.
void TestFileApi::bigListingGoesOutInPieces()
{
    // Enough records to make the text longer than 256 KiB; the HTTP/1.0 test below checks that
    // size with the same number of files.
    const int files = 1500;
    const QString big = m_tree->shareFolder() + "/big/";
    // The number is padded to five digits, so file 7 is file-00007.txt and the names have one
    // length.
    for (int i = 0; i < files; ++i)
        writeFile(big + QStringLiteral("file-%1.txt").arg(i, 5, 10, QLatin1Char('0')), "x\n");
    // Sent without call(), because the head is looked at here and the body has to be put together
    // from its chunks before it is JSON.
    const Reply reply = splitReply(request(m_server->port(), postRequest("/files/big", R"({"action":"list","path":"/files/big"})",
                                                                          m_tree->cookie())));
    QCOMPARE(reply.parsed.status(), 200);
    QCOMPARE(reply.parsed.header("Transfer-Encoding"), QByteArray("chunked"));
    // HTTP does not allow a length beside chunks.
    QCOMPARE(reply.parsed.headerCount("Content-Length"), 0);
    // The rest of the head is a small listing's.
    const Reply small = splitReply(request(m_server->port(), postRequest("/files", R"({"action":"list","path":"/files/sub"})",
                                                                          m_tree->cookie())));
    // Shows that the small reply really went the other way, with a length; otherwise the
    // comparison of the heads would be between two of a kind.
    QVERIFY(small.parsed.headerCount("Content-Length") == 1);
    for (const char *name : {"Content-Type", "Access-Control-Allow-Origin", "Server", "Connection"})
        QCOMPARE(reply.parsed.header(name), small.parsed.header(name));
    const Chunks chunks = dechunk(reply.body);
    QVERIFY(chunks.ok);
    QVERIFY(chunks.sizes.size() >= 2);
    // 256 * 1024 + 4096 = 266240 bytes. The allowance lets a piece run a little past 256 KiB, but
    // a listing sent as one chunk or a buffer that keeps growing would exceed it.
    for (int size : chunks.sizes)
        QVERIFY2(size <= 256 * 1024 + 4096, qPrintable(QString::number(size)));
    const QJsonDocument document = QJsonDocument::fromJson(chunks.payload);
    QCOMPARE(document.object().value("list").toArray().size(), files);
    // Parsing and writing the text again must give the same bytes. That catches keys out of order,
    // stray blanks and numbers or escapes written in another way, where a mere parse would pass.
    QCOMPARE(chunks.payload, document.toJson(QJsonDocument::Compact) + '\n');
    QCOMPARE(document.object().value("path").toString(), QString("files/big"));
}

// HTTP/1.0 has no chunks: the same listing goes out bare, and the server's
// close of the connection ends it.
void TestFileApi::bigListingToHttp10EndsWithTheConnection()
{
    const int files = 1500;
    const QString big = m_tree->shareFolder() + "/big/";
    for (int i = 0; i < files; ++i)
        writeFile(big + QStringLiteral("file-%1.txt").arg(i, 5, 10, QLatin1Char('0')), "x\n");
    // Built as an HTTP/1.1 request and then turned into 1.0 by its first line; the JSON body does
    // not contain that text.
    QByteArray text = postRequest("/files/big", R"({"action":"list","path":"/files/big"})", m_tree->cookie());
    text.replace(" HTTP/1.1\r\n", " HTTP/1.0\r\n");
    QTcpSocket socket;
    QVERIFY(connectTo(socket, m_server->port()));
    socket.write(text);
    QByteArray received;
    // Waits for the server to close the connection, as nothing in the head tells where the body
    // ends. The waiting runs the event loop, so the sockets go on working meanwhile, and the text
    // is collected on each turn.
    QVERIFY(QTest::qWaitFor([&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 60000));
    // Takes what may have arrived since the last turn of the wait.
    received += socket.readAll();
    const Reply reply = splitReply(received);
    QCOMPARE(reply.parsed.status(), 200);
    QCOMPARE(reply.parsed.headerCount("Transfer-Encoding"), 0);
    QCOMPARE(reply.parsed.headerCount("Content-Length"), 0);
    QCOMPARE(reply.parsed.header("Connection"), QByteArray("close"));
    // The text has to be longer than 256 KiB, or the reply would not have had to go out in pieces
    // and the test would say nothing.
    QVERIFY(reply.body.size() > 256 * 1024);
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    QCOMPARE(document.object().value("list").toArray().size(), files);
    // With no length to check, the complete JSON text and its final newline are the proof that the
    // connection did not end early.
    QCOMPARE(reply.body, document.toJson(QJsonDocument::Compact) + '\n');
}

// What a listing read before does not carry over: an entry that became a
// link out of the share is shown as a link, its target never read.
void TestFileApi::entrySwappedForLinkOutIsShownAsLink()
{
    const QString entry = m_tree->shareFolder() + "/sub/notes.txt";
    // The title of a text file is its first line, so the first listing makes the server read the
    // contents, and anything it keeps of the entry is then out of date.
    writeFile(entry, "My notes\n");
    const JsonReply before = call(R"({"action":"list","path":"/files/sub"})");
    QCOMPARE(recordNamed(before.object.value("list").toArray(), "notes.txt").value("customAttributes").toObject()
                 .value("title").toString(), QString("My notes"));

    // The link takes the same name as the file, so something kept by path would still be found for
    // it.
    QVERIFY(QFile::remove(entry));
    QVERIFY(::symlink(qPrintable(at("outside/secret.txt")), qPrintable(entry)) == 0);
    const JsonReply after = call(R"({"action":"list","path":"/files/sub"})");
    const QJsonObject link = recordNamed(after.object.value("list").toArray(), "notes.txt");
    QCOMPARE(link.value("mimetype").toString(), QString("inode-symlink"));
    QCOMPARE(link.value("size").toDouble(), 0.0);
    // The name stands in as the title: neither the old one, My notes, nor the first line of the
    // outside file.
    QCOMPARE(link.value("customAttributes").toObject().value("title").toString(), QString("notes.txt"));
    QVERIFY(!after.body.contains(kOutsideText.trimmed().toUtf8()));
}

// A path is echoed as it was sent, less one leading slash, even where it leads nowhere:
// "files//sub/" keeps its doubled slash and the one at its end. An unknown or climbing path is
// answered with status 200 and an empty list.
void TestFileApi::listPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("echoed");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("root with slash") << QByteArray("/") << QString() << QStringList{"files"};
    QTest::newRow("root without") << QByteArray("") << QString() << QStringList{"files"};
    QTest::newRow("doubled slashes") << QByteArray("files//sub/") << QString("files//sub/") << QStringList{"inner.txt"};
    QTest::newRow("missing folder") << QByteArray("/files/missing") << QString("files/missing") << QStringList();
    QTest::newRow("climbing") << QByteArray("/files/../..") << QString("files/../..") << QStringList();
    // Described as an entry of its share, but never listed.
    QTest::newRow("through a link out") << QByteArray("/files/out") << QString("files/out") << QStringList();
}

void TestFileApi::listPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, echoed);
    QFETCH(QStringList, names);
    const JsonReply reply = call(R"({"action":"list","path":")" + path + "\"}");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.object.value("path").toString(), echoed);
    QCOMPARE(namesOf(reply.object.value("list").toArray()), names);
    // A path that names nothing has no folder record either. The link out is the exception, as its
    // own record is shown, and so it is left out of this check.
    if (names.isEmpty() && !path.endsWith("out"))
        QCOMPARE(reply.object.value("folder").toObject(), QJsonObject());
    QVERIFY(!reply.body.contains("secret.txt"));
}

// The size column says how large a big.txt the test writes before the call; 0 writes none.
// Missing, climbing and linked-out paths must give the same "Not found", so that the error does
// not tell whether the file outside exists.
void TestFileApi::getContent_data()
{
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("error");

    const QString boo = QStringLiteral("Server made a boo-boo :( [%1]");
    QTest::newRow("text") << QByteArray("/files/a b.txt") << 0 << QString("spaced name\n") << QString();
    // The file is longer: its five bytes have a NUL in third place, and the text ends there.
    QTest::newRow("ends at NUL") << QByteArray("/files/nul.txt") << 0 << QString("ab") << QString();
    QTest::newRow("empty file") << QByteArray("files/empty.bin") << 0 << QString("") << QString();
    QTest::newRow("missing") << QByteArray("/files/missing.txt") << 0 << QString() << QString("Not found");
    QTest::newRow("folder") << QByteArray("/files/sub") << 0 << QString() << boo.arg("Can not open file sub");
    QTest::newRow("climbing") << QByteArray("/files/../secret.txt") << 0 << QString() << QString("Not found");
    QTest::newRow("through a link out") << QByteArray("/files/out/secret.txt") << 0 << QString()
                                        << QString("Not found");
    // The limit itself is allowed. 2097152 bytes are shown in full, and one byte more is refused
    // with the limit in the message.
    QTest::newRow("at the limit") << QByteArray("/files/big.txt") << 2097152 << QString(2097152, 'x') << QString();
    QTest::newRow("above the limit") << QByteArray("/files/big.txt") << 2097153 << QString()
                                     << QString("File is too large to show: big.txt. Limit is 2097152 bytes");
}

void TestFileApi::getContent()
{
    QFETCH(QByteArray, item);
    QFETCH(int, size);
    QFETCH(QString, result);
    QFETCH(QString, error);
    if (size > 0)
        writeFile(m_tree->shareFolder() + "/big.txt", QByteArray(size, 'x'));
    const JsonReply reply = call(R"({"action":"getContent","item":")" + item + "\"}");
    QCOMPARE(reply.status, 200);
    QCOMPARE(errorOf(reply), error);
    // On an error the expected result is empty and is not compared; the error text above has
    // decided the row.
    if (error.isEmpty())
        QCOMPARE(reply.object.value("result").toString(), result);
    QVERIFY(!reply.body.contains("far away"));
}

// The title comes from the folder's own Readme.md, and an item that is not there gives an error.
void TestFileApi::getAttributes()
{
    writeFile(m_tree->shareFolder() + "/sub/Readme.md", "Holiday\nPictures of the summer\n");
    JsonReply reply = call(R"({"action":"getAttributes","item":"/files/sub"})");
    const QJsonObject attributes = reply.object.value("result").toObject();
    QVERIFY2(!attributes.isEmpty(), reply.body.constData());
    QVERIFY2(reply.body.contains("Holiday"), reply.body.constData());
    reply = call(R"({"action":"getAttributes","item":"/files/none"})");
    QCOMPARE(errorOf(reply), QString("Not found"));
}

// Each row sends one action to a fresh tree and names the error and what the disk must hold
// afterwards. The rows that fail list the untouched files too, since an error message alone does
// not show that nothing was changed.
void TestFileApi::fileActions_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    // Paths below the tree's folder: "x" exists, "x=text" holds exactly text.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    // The frame put around some errors; the text in the brackets differs from row to row, and it
    // names the item without its path.
    const QString boo = QStringLiteral("Server made a boo-boo :( [%1]");
    const QString forbidden = QStringLiteral("HTTP/1.1 403 Forbidden");
    const QString secret = QStringLiteral("outside/secret.txt=") + kOutsideText;
    // A page of the server's own web folder. Its path, /router.html, can be asked for like a
    // share's, but no action may write or remove it.
    const QString page = QStringLiteral("docs/router.html=<title>{APPTITLE}</title><p>{USER}</p>\n");

    // edit
    QTest::newRow("edit: new file") << QByteArray(R"({"action":"edit","item":"/files/new.txt","content":"hello"})")
                                    << QString() << QStringList{"files/new.txt=hello"} << QStringList();
    QTest::newRow("edit: replaces") << QByteArray(R"({"action":"edit","item":"/files/a b.txt","content":"grün"})")
                                    << QString() << QStringList{"files/a b.txt=grün"} << QStringList();
    // An empty content is a legal edit and leaves a file of no bytes; the "=" with nothing behind
    // it says so.
    QTest::newRow("edit: empty content") << QByteArray(R"({"action":"edit","item":"/files/a b.txt","content":""})")
                                         << QString() << QStringList{"files/a b.txt="} << QStringList();
    QTest::newRow("edit: a folder") << QByteArray(R"({"action":"edit","item":"/files/sub","content":"x"})")
                                    << boo.arg("Can not open file sub") << QStringList{"files/sub/inner.txt=inner\n"}
                                    << QStringList();
    // The folder in between is not made on the way. The same holds for createFolder below.
    QTest::newRow("edit: missing folder")
        << QByteArray(R"({"action":"edit","item":"/files/nowhere/x.txt","content":"x"})")
        << boo.arg("Can not open file x.txt") << QStringList() << QStringList{"files/nowhere"};
    QTest::newRow("edit: web page") << QByteArray(R"({"action":"edit","item":"/router.html","content":"x"})")
                                    << boo.arg("Can not open file router.html") << QStringList{page} << QStringList();
    QTest::newRow("edit: climbing") << QByteArray(R"({"action":"edit","item":"/files/../secret.txt","content":"x"})")
                                    << QString("Not found") << QStringList{"secret.txt=outside every share\n"}
                                    << QStringList();
    QTest::newRow("edit: through a link out")
        << QByteArray(R"({"action":"edit","item":"/files/out/secret.txt","content":"x"})")
        << boo.arg("Can not open file secret.txt") << QStringList{secret} << QStringList();

    // createFolder
    QTest::newRow("mkcol: new") << QByteArray(R"({"action":"createFolder","newPath":"/files/new"})") << QString()
                                << QStringList{"files/new"} << QStringList();
    QTest::newRow("mkcol: existing") << QByteArray(R"({"action":"createFolder","newPath":"/files/sub"})")
                                     << boo.arg("Directory already exists: sub") << QStringList{"files/sub/inner.txt"}
                                     << QStringList();
    QTest::newRow("mkcol: below a missing folder")
        << QByteArray(R"({"action":"createFolder","newPath":"/files/no/such"})")
        << boo.arg("Can not create directory such") << QStringList() << QStringList{"files/no"};
    // The three refusals after this differ from one another only in their wording; the climbing
    // one has a colon before the name.
    QTest::newRow("mkcol: outside the shares") << QByteArray(R"({"action":"createFolder","newPath":"/newdir"})")
                                               << boo.arg("Can not create directory newdir") << QStringList()
                                               << QStringList{"docs/newdir"};
    QTest::newRow("mkcol: climbing") << QByteArray(R"({"action":"createFolder","newPath":"/files/../x"})")
                                     << boo.arg("Can not create directory: x") << QStringList() << QStringList{"x"};
    QTest::newRow("mkcol: through a link out")
        << QByteArray(R"({"action":"createFolder","newPath":"/files/out/new"})")
        << boo.arg("Can not create directory new") << QStringList() << QStringList{"outside/new"};

    // remove
    QTest::newRow("remove: second of three missing")
        << QByteArray(R"({"action":"remove","items":["/files/data.bin","/files/missing","/files/empty.bin"]})")
        << QString("Not found") << QStringList{"files/empty.bin"} << QStringList{"files/data.bin"};
    QTest::newRow("remove: empty folder") << QByteArray(R"({"action":"remove","items":["/files/emptydir"]})")
                                          << QString() << QStringList() << QStringList{"files/emptydir"};
    // A folder is removed only when it is empty; this one keeps its file.
    QTest::newRow("remove: folder with files") << QByteArray(R"({"action":"remove","items":["/files/sub"]})")
                                               << QString("Can not remove sub") << QStringList{"files/sub/inner.txt"}
                                               << QStringList();
    QTest::newRow("remove: the share") << QByteArray(R"({"action":"remove","items":["/files"]})")
                                       << QString("Can not remove files") << QStringList{"files/data.bin"}
                                       << QStringList();
    QTest::newRow("remove: web page") << QByteArray(R"({"action":"remove","items":["/router.html"]})")
                                      << QString("Can not remove router.html") << QStringList{page} << QStringList();
    QTest::newRow("remove: through a link out")
        << QByteArray(R"({"action":"remove","items":["/files/out/secret.txt"]})")
        << QString("Not found") << QStringList{secret} << QStringList();
    QTest::newRow("remove: climbing") << QByteArray(R"({"action":"remove","items":["files/../../secret.txt"]})")
                                      << QString("Not found") << QStringList{"secret.txt"} << QStringList();
    // No items means nothing to do, which counts as success.
    QTest::newRow("remove: nothing") << QByteArray(R"({"action":"remove","items":[]})") << QString() << QStringList()
                                     << QStringList();
    QTest::newRow("remove: not a path") << QByteArray(R"({"action":"remove","items":[7]})")
                                        << QString("Invalid member: items") << QStringList{"files/data.bin"}
                                        << QStringList();

    // rename
    QTest::newRow("rename: file")
        << QByteArray(R"({"action":"rename","item":"/files/a b.txt","newItemPath":"/files/renamed.txt"})")
        << QString() << QStringList{"files/renamed.txt=spaced name\n"} << QStringList{"files/a b.txt"};
    QTest::newRow("rename: folder with files")
        << QByteArray(R"({"action":"rename","item":"/files/sub","newItemPath":"/files/moved"})") << QString()
        << QStringList{"files/moved/inner.txt=inner\n"} << QStringList{"files/sub"};
    // Rename does not write over an existing file; both keep their contents.
    QTest::newRow("rename: onto an existing name")
        << QByteArray(R"({"action":"rename","item":"/files/a b.txt","newItemPath":"/files/sub/inner.txt"})")
        << forbidden << QStringList{"files/a b.txt=spaced name\n", "files/sub/inner.txt=inner\n"} << QStringList();
    QTest::newRow("rename: missing")
        << QByteArray(R"({"action":"rename","item":"/files/none","newItemPath":"/files/other"})")
        << QString("Not found") << QStringList() << QStringList{"files/other"};
    QTest::newRow("rename: out of the shares")
        << QByteArray(R"({"action":"rename","item":"/files/a b.txt","newItemPath":"/stolen.txt"})") << forbidden
        << QStringList{"files/a b.txt"} << QStringList{"docs/stolen.txt"};
    QTest::newRow("rename: through a link out")
        << QByteArray(R"({"action":"rename","item":"/files/a b.txt","newItemPath":"/files/out/x.txt"})")
        << forbidden << QStringList{"files/a b.txt"} << QStringList{"outside/x.txt"};
    QTest::newRow("rename: the share")
        << QByteArray(R"({"action":"rename","item":"/files","newItemPath":"/files2"})") << forbidden
        << QStringList{"files/data.bin"} << QStringList{"docs/files2"};
    // The new path lies below the folder that is to be moved, which no rename can do.
    QTest::newRow("rename: folder into itself")
        << QByteArray(R"({"action":"rename","item":"/files/sub","newItemPath":"/files/sub/deeper"})") << forbidden
        << QStringList{"files/sub/inner.txt"} << QStringList{"files/sub/deeper"};

    // move
    QTest::newRow("move: two items")
        << QByteArray(R"({"action":"move","items":["/files/a b.txt","/files/empty.bin"],"newPath":"/files/sub"})")
        << QString() << QStringList{"files/sub/a b.txt=spaced name\n", "files/sub/empty.bin"}
        << QStringList{"files/a b.txt", "files/empty.bin"};
    // The first item can't go into itself, yet the second one is moved. The reply reports the
    // failure, so an error does not mean that nothing happened.
    QTest::newRow("move: one of two fails")
        << QByteArray(R"({"action":"move","items":["/files/sub","/files/a b.txt"],"newPath":"/files/sub"})")
        << forbidden << QStringList{"files/sub/inner.txt", "files/sub/a b.txt"} << QStringList{"files/a b.txt"};
    QTest::newRow("move: to a missing folder")
        << QByteArray(R"({"action":"move","items":["/files/a b.txt"],"newPath":"/files/nowhere"})")
        << QString("Not found") << QStringList{"files/a b.txt"} << QStringList{"files/nowhere"};
    QTest::newRow("move: out of the shares")
        << QByteArray(R"({"action":"move","items":["/files/a b.txt"],"newPath":"/"})") << QString("Not found")
        << QStringList{"files/a b.txt"} << QStringList{"docs/a b.txt"};

    // copy
    QTest::newRow("copy: one under a new name")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt"],"newPath":"/files/sub","singleFilename":"b.txt"})")
        << QString() << QStringList{"files/sub/b.txt=spaced name\n", "files/a b.txt"} << QStringList();
    QTest::newRow("copy: several keep their names")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt","/files/nul.txt"],"newPath":"/files/sub"})")
        << QString() << QStringList{"files/sub/a b.txt=spaced name\n", "files/sub/nul.txt"} << QStringList();
    QTest::newRow("copy: a folder")
        << QByteArray(R"({"action":"copy","items":["/files/sub"],"newPath":"/files","singleFilename":"sub copy"})")
        << QString() << QStringList{"files/sub copy/inner.txt=inner\n", "files/sub/inner.txt"} << QStringList();
    QTest::newRow("copy: one without a name keeps its own")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt"],"newPath":"/files/sub"})") << QString()
        << QStringList{"files/sub/a b.txt=spaced name\n", "files/a b.txt"} << QStringList();
    QTest::newRow("copy: one with an empty name keeps its own")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt"],"newPath":"/files/sub","singleFilename":""})")
        << QString() << QStringList{"files/sub/a b.txt=spaced name\n", "files/a b.txt"} << QStringList();
    // A folder copied into itself would find its own copy among its entries again and again.
    QTest::newRow("copy: into itself")
        << QByteArray(R"({"action":"copy","items":["/files/sub"],"newPath":"/files/sub","singleFilename":"again"})")
        << forbidden << QStringList() << QStringList{"files/sub/again"};
    // From /files the name would lead to b.txt at the top of the tree, beside the share. A new
    // name is checked like a path and not just appended.
    QTest::newRow("copy: a name that climbs")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt"],"newPath":"/files","singleFilename":"../b.txt"})")
        << QString("Not found") << QStringList() << QStringList{"b.txt"};
    QTest::newRow("copy: from a link out")
        << QByteArray(R"({"action":"copy","items":["/files/out/secret.txt"],"newPath":"/files","singleFilename":"leak.txt"})")
        << QString("Not found") << QStringList() << QStringList{"files/leak.txt"};
    QTest::newRow("copy: out of the shares")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt"],"newPath":"/","singleFilename":"a.txt"})")
        << QString("Not found") << QStringList() << QStringList{"docs/a.txt"};
}

// Checks the reply first and then the disk. Failures of an action come with status 200; the error
// text and the success flag have to agree.
void TestFileApi::fileActions()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    const JsonReply reply = call(json);
    QCOMPARE(reply.status, 200);
    QCOMPARE(errorOf(reply), error);
    QCOMPARE(reply.object.value("result").toObject().value("success").toBool(), error.isEmpty());
    for (const QString &entry : present) {
        // An entry is divided at its first "=": the path stands before it, and everything behind
        // it is the content, further "=" signs included. Without one the file's being there is
        // enough.
        const QString path = entry.section('=', 0, 0);
        QVERIFY2(QFileInfo::exists(at(path)), qPrintable(path));
        if (entry.contains('='))
            QCOMPARE(QString::fromUtf8(readFile(at(path))), entry.section('=', 1));
    }
    for (const QString &path : absent)
        QVERIFY2(!QFileInfo::exists(at(path)), qPrintable(path));
    // No temporary file is left beside anything written.
    const QStringList entries = QDir(m_tree->shareFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // The share's names have at most one dot and none in front. A hidden file, or one with
    // something added behind its extension such as a.txt.tmp, would show up here.
    for (const QString &name : entries)
        QVERIFY2(!name.startsWith('.') && name.count('.') <= 1, qPrintable(name));
}

void TestFileApi::editReplacesByRename()
{
    // A second name of the old file keeps the old content: the new one was
    // written elsewhere and renamed into place, never over the old bytes.
    const QString file = m_tree->shareFolder() + "/a b.txt";
    // A hard link: two names for the same bytes on disk. Writing into the file would change both
    // names, while a rename over the first leaves the second with the old bytes.
    QVERIFY(::link(qPrintable(file), qPrintable(at("old-name.txt"))) == 0);
    const JsonReply reply = call(R"({"action":"edit","item":"/files/a b.txt","content":"new text"})");
    // The whole body is compared once here, so the other tests can look at single members.
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"success\":true}}\n"));
    QCOMPARE(readFile(file), QByteArray("new text"));
    QCOMPARE(readFile(at("old-name.txt")), QByteArray("spaced name\n"));
}

// Bodies whose members have the right names but values of the wrong JSON kind. Qt's toString() and
// toArray() would turn such values into empty ones without a word, and the action would then work
// on something the client did not ask for.
void TestFileApi::membersOfAnotherKind_data()
{
    QTest::addColumn<QByteArray>("json");
    // The member the error names; none when the body is to be taken.
    QTest::addColumn<QString>("member");

    QTest::newRow("remove: items a string") << QByteArray(R"({"action":"remove","items":"/files/data.bin"})")
                                            << QString("items");
    // The first item is valid and comes before the bad one, so the list has to be checked as a
    // whole before anything is removed.
    QTest::newRow("remove: items holding a number")
        << QByteArray(R"({"action":"remove","items":["/files/data.bin",7]})") << QString("items");
    QTest::newRow("remove: items an object") << QByteArray(R"({"action":"remove","items":{"0":"/files/data.bin"}})")
                                             << QString("items");
    QTest::newRow("move: items holding an array")
        << QByteArray(R"({"action":"move","items":[["/files/a b.txt"]],"newPath":"/files/sub"})") << QString("items");
    QTest::newRow("move: newPath an object")
        << QByteArray(R"({"action":"move","items":["/files/a b.txt"],"newPath":{"path":"/files/sub"}})")
        << QString("newPath");
    QTest::newRow("copy: items a string")
        << QByteArray(R"({"action":"copy","items":"/files/a b.txt","newPath":"/files/sub","singleFilename":"b.txt"})")
        << QString("items");
    QTest::newRow("copy: singleFilename a number")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt"],"newPath":"/files/sub","singleFilename":2})")
        << QString("singleFilename");
    QTest::newRow("rename: item a number") << QByteArray(R"({"action":"rename","item":1,"newItemPath":"/files/x"})")
                                           << QString("item");
    QTest::newRow("rename: newItemPath an array")
        << QByteArray(R"({"action":"rename","item":"/files/a b.txt","newItemPath":["/files/x"]})")
        << QString("newItemPath");
    // Read as empty, the content would empty the file.
    QTest::newRow("edit: content a number") << QByteArray(R"({"action":"edit","item":"/files/a b.txt","content":5})")
                                            << QString("content");
    QTest::newRow("edit: item an object")
        << QByteArray(R"({"action":"edit","item":{"path":"/files/a b.txt"},"content":"x"})") << QString("item");
    QTest::newRow("getContent: item an array") << QByteArray(R"({"action":"getContent","item":["/files/a b.txt"]})")
                                               << QString("item");
    QTest::newRow("createFolder: newPath a number") << QByteArray(R"({"action":"createFolder","newPath":12})")
                                                    << QString("newPath");
    QTest::newRow("list: path a boolean") << QByteArray(R"({"action":"list","path":true})") << QString("path");
    QTest::newRow("shareByLink: linkData an array")
        << QByteArray(R"({"action":"shareByLink","item":"/files/a b.txt","linkData":[]})") << QString("linkData");
    // Missing and null members read as empty, as they always did.
    QTest::newRow("remove: items null") << QByteArray(R"({"action":"remove","items":null})") << QString();
    QTest::newRow("copy: singleFilename null")
        << QByteArray(R"({"action":"copy","items":["/files/a b.txt","/files/nul.txt"],"newPath":"/files/sub",)"
                      R"("singleFilename":null})")
        << QString();
}

// For a refused body the share must be the same byte for byte, and the error must name the member.
// The snapshot is taken before the call for that comparison.
void TestFileApi::membersOfAnotherKind()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, member);
    const QMap<QString, QByteArray> before = snapshot(m_tree->shareFolder());
    const JsonReply reply = call(json);
    QCOMPARE(reply.status, 200);
    // A body that is taken may change the share, as the copy with a null name does, so the
    // comparison of the snapshots is skipped.
    if (member.isEmpty()) {
        QCOMPARE(reply.object.value("result").toObject().value("success").toBool(), true);
        return;
    }
    QCOMPARE(snapshot(m_tree->shareFolder()), before);
    QCOMPARE(reply.body, "{\"error\":{\"message\":\"Invalid member: " + member.toUtf8()
                             + "\"},\"result\":{\"success\":false}}\n");
}

// A request that names no known action is answered according to its Accept header: plain text with
// status 400, or, for a client that takes JSON, status 200 with the error in the body. Names of
// actions are told apart by case.
void TestFileApi::unknownActions_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("accept");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    const QByteArray text = "400 Bad Request\r\nWrong request\n";
    const QByteArray json = "{\"error\":{\"message\":\"Bad request [Wrong path]\"},\"result\":{\"success\":false}}\n";
    QTest::newRow("no action") << QByteArray("{}") << QByteArray() << 400 << text;
    QTest::newRow("other case") << QByteArray(R"({"action":"List"})") << QByteArray() << 400 << text;
    QTest::newRow("not JSON") << QByteArray("action=list") << QByteArray() << 400 << text;
    QTest::newRow("an array") << QByteArray(R"(["list"])") << QByteArray() << 400 << text;
    // Refused whole, before the parser (which would leak the first value).
    QTest::newRow("a member named twice")
        << QByteArray(R"({"action":"remove","items":["/files/empty.bin"],"items":["/files/data.bin"]})") << QByteArray()
        << 400 << text;
    QTest::newRow("named twice, once escaped")
        << QByteArray(R"({"action":"remove","items":["/files/empty.bin"],"items":{}})") << QByteArray() << 400
        << text;
    QTest::newRow("JSON accepted") << QByteArray(R"({"action":"delete"})")
                                   << QByteArray("Accept: application/json, text/plain\r\n") << 200 << json;
}

void TestFileApi::unknownActions()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, accept);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const JsonReply reply = call(json, accept);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.body, body);
    // The rows with a member named twice ask for the removal of one of these two files each time,
    // so both must still be there, whichever of the values a parser would have picked.
    QVERIFY(QFileInfo::exists(m_tree->shareFolder() + "/empty.bin"));
    QVERIFY(QFileInfo::exists(m_tree->shareFolder() + "/data.bin"));
}

// A whole, non-negative status marks the body as a message of the document editor, and the action
// in it is not carried out. With any of the last three values the body is an ordinary request, and
// the file is removed.
void TestFileApi::editorStatusTakesTheBody_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("removes");
    QTest::newRow("saved version") << QByteArray("2") << false;
    QTest::newRow("other status") << QByteArray("1") << false;
    QTest::newRow("zero") << QByteArray("0") << false;
    QTest::newRow("minus one") << QByteArray("-1") << true;
    QTest::newRow("fraction") << QByteArray("2.5") << true;
    QTest::newRow("text") << QByteArray("\"2\"") << true;
}

void TestFileApi::editorStatusTakesTheBody()
{
    QFETCH(QByteArray, status);
    QFETCH(bool, removes);
    // The status is put in as raw JSON text, so a row can hold a number, a fraction or a quoted
    // string. It stands in front of a removal whose effect can be seen on disk.
    const JsonReply reply = call(R"({"status":)" + status + R"(,"action":"remove","items":["/files/data.bin"]})");
    QCOMPARE(reply.status, 200);
    QCOMPARE(QFileInfo::exists(m_tree->shareFolder() + "/data.bin"), !removes);
    // The editor's answer has a number as its error, where the file actions have an object with a
    // message; that tells which of the two took the body.
    if (!removes)
        QVERIFY2(reply.object.contains("error") && reply.object.value("error").isDouble(), reply.body.constData());
}

// Without a link creator both publishing and withdrawing must fail with a message and leave the
// table as it is. Reading needs none: the planted link is still shown in the listing. The test
// depends on its place in the class, because publishAndWithdraw makes a creator that stays.
void TestFileApi::linksWithoutCreator()
{
    // A row made by an earlier run; the database is not connected to a
    // link creator yet, so it can neither publish nor withdraw.
    QVERIFY(plantLink("/files/data.bin", "data.bin", "/shared/planted"));

    JsonReply reply = call(R"({"action":"shareByLink","item":"/files/a b.txt","linkData":{}})");
    QCOMPARE(errorOf(reply), QString("Can not create a link for a b.txt"));
    QCOMPARE(linkRows("/files/a b.txt"), 0);

    reply = call(R"({"action":"unshareByLink","item":"/files/data.bin"})");
    QCOMPARE(errorOf(reply), QString("Can not remove the link of data.bin"));
    QCOMPARE(linkRows("/files/data.bin"), 1);

    reply = call(R"({"action":"list","path":"/files"})");
    QCOMPARE(recordNamed(reply.object.value("list").toArray(), "data.bin").value("link").toString(),
             QString("/shared/planted"));
}

void TestFileApi::publishAndWithdraw()
{
    // Nothing here calls the object: that it exists is what lets the server make links from now
    // on. It belongs to the test object and so stays for the later tests.
    auto *creator = new PlainLinkCreator("c3RvcmFnZQ==", 0x1234567890ABCDEFULL, this);
    Q_UNUSED(creator)

    JsonReply reply = call(R"({"action":"shareByLink","item":"/files/a b.txt","linkData":{"writable":true}})");
    QCOMPARE(reply.object.value("success").toBool(), true);
    const QString link = reply.object.value("result").toObject().value("link").toString();
    // "/shared/" has 8 characters, so a longer link has a token behind it.
    QVERIFY2(link.startsWith("/shared/") && link.size() > 8, reply.body.constData());
    QCOMPARE(linkRows("/files/a b.txt"), 1);

    reply = call(R"({"action":"list","path":"/files"})");
    const QJsonObject record = recordNamed(reply.object.value("list").toArray(), "a b.txt");
    QCOMPARE(record.value("link").toString(), link);
    // Read by way of QVariant, so that 1 and true both count; the listing writes the flag as a
    // number, as the pinned text shows with its 0.
    QCOMPARE(record.value("linkData").toObject().value("writable").toVariant().toBool(), true);
    // Published items are listed together under /shared, with the names they have in the share.
    reply = call(R"({"action":"list","path":"/shared"})");
    QVERIFY2(namesOf(reply.object.value("list").toArray()).contains("a b.txt"), reply.body.constData());

    reply = call(R"({"action":"shareByLink","item":"/files/missing.txt"})");
    QCOMPARE(errorOf(reply), QString("Not found"));

    reply = call(R"({"action":"unshareByLink","item":"/files/a b.txt"})");
    QCOMPARE(reply.body, QByteArray("{\"success\":true}\n"));
    // The reply alone would not do: the row must be gone from the table and the item from the list
    // of published ones.
    QCOMPARE(linkRows("/files/a b.txt"), 0);
    reply = call(R"({"action":"list","path":"/shared"})");
    QVERIFY2(!namesOf(reply.object.value("list").toArray()).contains("a b.txt"), reply.body.constData());
    // Withdrawing what has no link leaves nothing behind either.
    reply = call(R"({"action":"unshareByLink","item":"/files/a b.txt"})");
    QCOMPARE(reply.body, QByteArray("{\"success\":true}\n"));
}

void TestFileApi::withdrawAfterWalks_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QByteArray>("walk");
    QTest::addColumn<int>("rounds");
    // A walk through a published folder keeps the folder's node, link and
    // all; the withdrawal's look at the item afterwards starts from it.
    QTest::newRow("folder walked through") << "/files/sub" << QByteArray("/files/sub/inner.txt") << 1;
    QTest::newRow("folder published again") << "/files/sub" << QByteArray("/files/sub/inner.txt") << 2;
    QTest::newRow("file, nothing kept") << "/files/data.bin" << QByteArray("/files/data.bin") << 2;
}

// Publishes an item, walks through it and withdraws the link, with the table and the listing
// checked after each round. The second round shows that nothing kept from the first one stands in
// the way of publishing again.
void TestFileApi::withdrawAfterWalks()
{
    QFETCH(QString, item);
    QFETCH(QByteArray, walk);
    QFETCH(int, rounds);
    // This creator lives on the stack and goes with the test, before cleanup stops the server.
    PlainLinkCreator creator("c3RvcmFnZQ==", 0x1234567890ABCDEFULL);
    // The table keeps a folder with a slash at its end: /files/sub is looked up as /files/sub/,
    // and /files/data.bin as it is. Of the rows' items only the file ends in .bin.
    const QString itemPath = item + (item.endsWith(".bin") ? "" : "/");
    const QString name = item.section('/', -1);
    for (int round = 0; round < rounds; ++round) {
        JsonReply reply = call(QStringLiteral(R"({"action":"shareByLink","item":"%1","linkData":{}})").arg(item).toUtf8());
        QVERIFY2(reply.object.value("success").toBool(), reply.body.constData());
        QCOMPARE(linkRows(itemPath), 1);
        // The walk has to fall between publishing and withdrawing, because the server then keeps
        // what it has read while the link was there.
        QCOMPARE(splitReply(request(m_server->port(), getRequest(walk, m_tree->cookie()))).parsed.status(), 200);

        reply = call(QStringLiteral(R"({"action":"unshareByLink","item":"%1"})").arg(item).toUtf8());
        QVERIFY2(reply.object.value("success").toBool(), reply.body.constData());
        QCOMPARE(linkRows(itemPath), 0);
        // The row being gone is not enough: a kept copy of the item could still show its old link
        // in a listing.
        reply = call(R"({"action":"list","path":"/files"})");
        QCOMPARE(recordNamed(reply.object.value("list").toArray(), name).value("link").toString(), QString());
    }
}

// Takes up every token that the name a b.txt can have, then asks for one more. The request must
// fail with a reason and must not loop for ever or take over another item's token.
void TestFileApi::nameWithNoTokenLeft()
{
    const QString storageId = QStringLiteral("c3RvcmFnZQ==");
    const quint64 key = 0x1234567890ABCDEFULL;
    PlainLinkCreator creator(storageId, key);
    // Has the same key as the creator and is fed the same kind of text, the storage id, a colon
    // and the name, so the tokens drawn here are those the creator could draw.
    const TokenCipher cipher(key);
    QSet<QString> tokens;
    // Drawn at random until each of the 256 has come up. With even chances that takes about 1570
    // draws on average, so 100000 is just a bound that keeps a fault from running on for ever.
    for (int draw = 0; draw < 100000 && tokens.size() < 256; ++draw)
        tokens.insert(LocalDB::trimLink("/shared/" + cipher.encryptToString(storageId + ":a b.txt")));
    QCOMPARE(tokens.size(), 256);
    int folder = 0;
    for (const QString &token : qAsConst(tokens)) {
        // Each token goes to an item of the same name in a folder of its own, taken1 to taken256.
        // Only the rows are made, the files do not exist.
        const QString relative = QStringLiteral("taken%1/a b.txt").arg(++folder);
        QVERIFY(plantLink("/files/" + relative, relative, token));
    }

    const JsonReply reply = call(R"({"action":"shareByLink","item":"/files/a b.txt","linkData":{}})");
    QCOMPARE(errorOf(reply),
             QString("Can not create a link for a b.txt: another published item named a b.txt holds its token"));
    QCOMPARE(linkRows("/files/a b.txt"), 0);
    // Another name is published as ever.
    const JsonReply other = call(R"({"action":"shareByLink","item":"/files/data.bin","linkData":{}})");
    QVERIFY2(other.object.value("success").toBool(), other.body.constData());
    QCOMPARE(call(R"({"action":"unshareByLink","item":"/files/data.bin"})").status, 200);
    // The rows would outlast this test in share.db, so they are taken out by the same numbering
    // they were planted with.
    folder = 0;
    for (int i = 0; i < tokens.size(); ++i)
        LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/files/taken%1/a b.txt").arg(++folder));
}

// The replies must come out as on a device without accounts, although a database with a matching
// one is connected. The account has the language de, so a profile read from it could be told from
// the device's own, which says en.
void TestFileApi::profileActionsOutsideServerMode()
{
    // An account database is there, with the signed-in name in it: outside
    // server mode no action may read or change it.
    DBConnection::Config config;
    config.driver = QStringLiteral("QSQLITE");
    config.databaseName = m_dataDir.path() + "/accounts.db";
    auto prototype = std::make_unique<DBConnection>(config);
    QVERIFY(prototype->createTables());
    // The factory is given a plain pointer, while the unique_ptr here stays the owner. The pointer
    // therefore has to be taken back before this function ends.
    DBConnectionFactory::factory()->setPrototype(prototype.get());
    QString activation;
    {
        // The connection is let go at the end of the block, before the server handles the first
        // action.
        QSharedPointer<DBConnection> db = DBConnectionFactory::factory()->dbConnection();
        QVERIFY(db->createUser("alice", "anon@example.org", "secret", "Anon", "de", QString(), activation));
    }

    JsonReply reply = call(R"({"action":"getProfileData","user":""})");
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"message\":\"Device profile.\",\"profile\":{\"device\":true,"
                                    "\"displayname\":\"alice\",\"email\":\"\",\"lang\":\"en\",\"password\":"
                                    "\"*******\",\"user\":\"alice\"},\"success\":true}}\n"));
    // Asks for fr. That the reply refuses is half of the check; the other half is the account's
    // language, read back below.
    reply = call(R"({"action":"updateProfileData","profile":{"user":"alice","lang":"fr"}})");
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"message\":\"Profile not found.\",\"success\":false}}\n"));
    reply = call(R"({"action":"connectDevice","deviceId":"dev-1"})");
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"message\":\"Storage not found or already connected.\","
                                    "\"success\":false}}\n"));
    reply = call(R"({"action":"createProfile","profile":{"user":"bob","email":"bob@example.org","newPassword1":"pw"}})");
    QCOMPARE(reply.body, QByteArray("{\"result\":{\"message\":\"Error creating account.\",\"success\":false}}\n"));

    {
        // Reads the accounts past the server: alice still has de, and bob was not made.
        QSharedPointer<DBConnection> db = DBConnectionFactory::factory()->dbConnection();
        bool found = false;
        QCOMPARE(db->getProfileData("alice", found).value("lang").toString(), QString("de"));
        QVERIFY(found);
        bool bobFound = false;
        db->getProfileData("bob", bobFound);
        QVERIFY(!bobFound);
    }
    // Must happen before prototype is destroyed at the end of the function, or the factory would
    // keep a pointer to a dead object.
    DBConnectionFactory::factory()->setPrototype(nullptr);
}

// Runs with a QCoreApplication: the sockets need its event loop, but no display is needed. The moc
// file is included because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestFileApi)
#include "tst_fileapi.moc"
