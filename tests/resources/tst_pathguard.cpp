/*
 * Checks path confinement at three levels against one real folder tree. initTestCase builds a
 * share beside an outside folder, with links between them, and the later tests read that tree
 * through m_share and m_outside. Name and path checks are called directly. LocalResource is then
 * walked by lists of names: malformed names must give no node, while a well-formed path through a
 * link gives a node whose operations must fail. Last, LocalFileBackend is given a side file that
 * is not a plain file.
 */
#include "localresource.h"
#include "pathguard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Escape attempts against a share: names that climb, and symbolic links
// inside the share that lead out of it.
class TestPathGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void names_data();
    void names();
    void resolves_data();
    void resolves();
    void walkRefusesEscapes_data();
    void walkRefusesEscapes();
    void linkedItemsCannotBeUsed_data();
    void linkedItemsCannotBeUsed();
    void sideFilesMustBePlain_data();
    void sideFilesMustBePlain();

private:
    // Holds the whole tree for the life of the test object and deletes it afterwards. The tests
    // share it, so one that changed secret.txt or a link would upset those after it.
    QTemporaryDir m_dir;
    QString m_share;
    QString m_outside;
};

void TestPathGuard::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_share = m_dir.path() + "/share";
    m_outside = m_dir.path() + "/outside";
    QVERIFY(QDir().mkpath(m_share + "/inner"));
    QVERIFY(QDir().mkpath(m_outside));
    // The QFile destructor closes the file, so the bytes are written out by the time the lambda
    // returns.
    auto writeFile = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    writeFile(m_outside + "/secret.txt", "secret");
    writeFile(m_share + "/inner/ok.txt", "ok");
    QVERIFY(QFile::link(m_outside, m_share + "/out"));
    QVERIFY(QFile::link(m_outside + "/secret.txt", m_share + "/secret-link.txt"));
    QVERIFY(QFile::link(m_share + "/inner/ok.txt", m_share + "/ok-link.txt"));
    // A symbolic link may be made to a target that does not exist, which is what this case needs.
    QVERIFY(QFile::link(m_outside + "/missing", m_share + "/dangling"));
    QVERIFY(QFile::link("../outside", m_share + "/inner/up"));
}

void TestPathGuard::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "photo.jpg" << true;
    QTest::newRow("dots inside") << "a..b" << true;
    QTest::newRow("hidden") << ".cover.jpg" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("leading slash") << "/etc" << false;
    // The NUL is added as a QChar because a C string literal would end there, leaving just "a".
    QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << false;
}

void TestPathGuard::names()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(PathGuard::isSafeName(name), safe);
    // "music" is acceptable by itself, so the verdict hangs on the second element: one bad name
    // must spoil the path.
    QCOMPARE(PathGuard::isSafePath({"music", name}), safe);
}

void TestPathGuard::resolves_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("inside");
    QTest::newRow("the share itself") << "" << true;
    QTest::newRow("a file inside") << "/inner/ok.txt" << true;
    QTest::newRow("not yet on disk") << "/inner/new/deeper.txt" << true;
    QTest::newRow("link to a file inside") << "/ok-link.txt" << true;
    QTest::newRow("climbing text") << "/inner/../../outside/secret.txt" << false;
    QTest::newRow("link to a folder outside") << "/out/secret.txt" << false;
    QTest::newRow("new file below an outside link") << "/out/new.txt" << false;
    QTest::newRow("link to a file outside") << "/secret-link.txt" << false;
    QTest::newRow("relative link climbing") << "/inner/up/secret.txt" << false;
    QTest::newRow("dangling link") << "/dangling" << false;
    // Gives ".../share-other/x", which begins with the text of the share's path but is not below
    // it. A bare prefix comparison would wrongly accept it.
    QTest::newRow("sibling with a common prefix") << "-other/x" << false;
    // 20000 times "n/" is 40000 characters, more than a single system call takes as a path. The
    // answer must still follow from where the path leads, so this row is inside and the next,
    // below a link, is not.
    QTest::newRow("far past the path limit") << "/inner/" + QString("n/").repeated(20000) + "x" << true;
    QTest::newRow("far past the limit below an outside link") << "/out/" + QString("n/").repeated(20000) + "x" << false;
}

void TestPathGuard::resolves()
{
    QFETCH(QString, relative);
    QFETCH(bool, inside);
    // Joined without a separator: rows bring their own slash, and the sibling row relies on having
    // none.
    QCOMPARE(PathGuard::resolvesInside(m_share + relative, m_share), inside);
}

void TestPathGuard::walkRefusesEscapes_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::newRow("dot dot") << QStringList{".."};
    QTest::newRow("dot dot deeper") << QStringList{"inner", "..", "..", "outside"};
    QTest::newRow("dot") << QStringList{"."};
    QTest::newRow("empty name") << QStringList{"inner", ""};
    QTest::newRow("separator in a name") << QStringList{"inner/../../outside"};
    QTest::newRow("NUL in a name") << QStringList{QString("ok.txt") + QChar(0)};
}

void TestPathGuard::walkRefusesEscapes()
{
    QFETCH(QStringList, names);
    LocalResource share(m_share, "share", QString(), false, nullptr);
    QVERIFY(!share.getChild(names, true));
    QVERIFY(!share.getChildClone(names, QString(), false));
    // A refused walk must leave nothing attached, even where the first name, "inner", is a real
    // folder.
    QCOMPARE(share.childCount(), 0);
}

void TestPathGuard::linkedItemsCannotBeUsed_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::newRow("file behind a link") << QStringList{"secret-link.txt"};
    QTest::newRow("file in a linked folder") << QStringList{"out", "secret.txt"};
    QTest::newRow("relative link") << QStringList{"inner", "up", "secret.txt"};
}

// The walk may describe a linked item, but never open, list, write, copy,
// move, rename or remove what lies outside the share.
void TestPathGuard::linkedItemsCannotBeUsed()
{
    QFETCH(QStringList, names);
    LocalResource share(m_share, "share", QString(), false, nullptr);
    CloudResource *node = share.getChildClone(names, QString(), false);
    // The names are well formed, so the walk succeeds here; refusal is expected only when the node
    // is used.
    QVERIFY(node);
    QCOMPARE(node->openResource(QIODevice::ReadOnly), qint64(-1));
    QCOMPARE(node->openResource(QIODevice::WriteOnly), qint64(-1));
    QVERIFY(!node->copy(m_share + "/copied.txt"));
    QVERIFY(!node->move(m_share + "/moved.txt"));
    QVERIFY(!node->rename(m_share + "/renamed.txt"));
    QVERIFY(!node->remove());
    QVERIFY(!QFile::exists(m_share + "/copied.txt"));
    // Read by its direct path, since a write-only open could have emptied the file even while
    // reporting failure.
    QFile secret(m_outside + "/secret.txt");
    QVERIFY(secret.open(QIODevice::ReadOnly));
    QCOMPARE(secret.readAll(), QByteArray("secret"));

    CloudResource *folder = share.getChildClone({"out"}, QString(), false);
    // The folder does hold secret.txt, so an empty list means the listing was refused.
    QVERIFY(folder->entryList().isEmpty());
    CloudResource *fresh = share.getChildClone({"out", "made-here"}, QString(), false);
    QVERIFY(!fresh->mkcol());
    QVERIFY(!QFileInfo::exists(m_outside + "/made-here"));
    delete node;
    delete folder;
    delete fresh;
}

void TestPathGuard::sideFilesMustBePlain_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file outside") << "link";
    QTest::newRow("FIFO") << "fifo";
}

// A readme that is a link or a FIFO is not read: the folder keeps its
// default title, and a listing never blocks on a FIFO.
void TestPathGuard::sideFilesMustBePlain()
{
    QFETCH(QString, kind);
    const QString folder = m_share + "/side-" + kind;
    QVERIFY(QDir().mkpath(folder));
    const QString readme = folder + "/Readme.md";
    // Neither a link nor a FIFO can be created over an existing name.
    QFile::remove(readme);
    if (kind == "link")
        QVERIFY(QFile::link(m_outside + "/secret.txt", readme));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(readme).constData(), 0600), 0);

    LocalFileBackend backend(folder, "/share/side-" + kind, nullptr);
    // The root is the share, not the side folder, and is set before any attributes are read.
    backend.setConfinementRoot(m_share);
    const QVariantHash attributes = backend.genCustomAttributes(backend.fileInfo(), -1);
    QCOMPARE(attributes.value("title").toString(), "side-" + kind);
    // Shows that the title came from the folder's name, not from the readme.
    QCOMPARE(attributes.value("customtitle").toBool(), false);
    backend.getEntryData(); // returns: nothing waits on the FIFO
}

QTEST_GUILESS_MAIN(TestPathGuard)
#include "tst_pathguard.moc"
