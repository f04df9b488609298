/*
 * Checks what CloudResource gives its kinds: the derived texts (ETag, permissions, boundary,
 * description), the defaults, and the copying and moving of trees. Nodes are FakeNode objects over
 * a FakeVolume, whose entries the tests fill beforehand and inspect afterwards. The volume can
 * also be told to refuse a folder or an open, to cut writes short or to protect a path. copyTo()
 * and moveTo() report through the m_errors table, keyed by node name, so a test reads both that
 * table and the volume. init() gives each run a fresh volume and a chunk size of 8 bytes, and
 * cleanup() puts the shared chunk size back.
 */
#include "fakenode.h"

#include <QRegularExpression>
#include <QtTest>

// A node whose flags are set directly, for the texts derived from them.
class FlagNode : public FakeNode
{
public:
    FlagNode(bool file, bool readable, bool writable, bool executable)
        : FakeNode(&m_volume, QStringLiteral("/n")), m_file(file), m_readable(readable),
          m_writable(writable), m_executable(executable) {}
    bool isFile() const override { return m_file; }
    // Fixed to false even for the folder rows, so the leading "d" in the permission text has to
    // come from isFile() being false.
    bool isDir() const override { return false; }
    bool isReadable() const override { return m_readable; }
    bool isWritable() const override { return m_writable; }
    bool isExecutable() const override { return m_executable; }

private:
    FakeVolume m_volume;
    bool m_file, m_readable, m_writable, m_executable;
};

class TestCloudResource : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void etagKnownDigest_data();
    void etagKnownDigest();
    void etagTakesLowByteOfSize_data();
    void etagTakesLowByteOfSize();
    void etagQuoting();

    void permissions_data();
    void permissions();
    void boundaryIsStableAndRandom();
    void describingTexts();
    void baseDefaults();

    void copyTree();
    void copyEmptyFolderAndFile();
    void copyFailures_data();
    void copyFailures();
    void copyReadsWholeChunks();
    void copyIntoItselfIsRefused();
    void moveRemovesSourceOnlyAfterFullCopy_data();
    void moveRemovesSourceOnlyAfterFullCopy();

private:
    // Declared before m_root, which takes its address, and before m_clones, so that it is
    // destroyed after the nodes that work on it.
    FakeVolume m_volume;
    FakeNode m_root{&m_volume, QString()};
    // The chunk size is a static of CloudResource and outlasts a test, hence the saved copy.
    qint64 m_savedChunk = 0;
    QHash<QString, QString> m_errors;
    // Owns the nodes handed out by node(). They stay alive until the next init(), so a test can
    // hold several raw pointers at once.
    std::vector<std::unique_ptr<CloudResource>> m_clones;

    // Makes a node for a path below the root, whether or not the volume has an entry there; copy
    // targets and missing sources depend on that. "dst/copy" becomes the parts "dst" and "copy".
    // The pointer stays good when the vector grows, because only the unique_ptr moves. The cast
    // relies on a FakeNode cloning itself as a FakeNode.
    FakeNode *node(const QString &path)
    {
        m_clones.emplace_back(m_root.getChildClone(path.split('/', Qt::SkipEmptyParts), QString(), false));
        return static_cast<FakeNode *>(m_clones.back().get());
    }
};

// QtTest calls this before each test function and also before each data row, so rows cannot affect
// one another.
void TestCloudResource::init()
{
    // Assigned in place, so the address that m_root was given stays the right one.
    m_volume = FakeVolume();
    m_clones.clear();
    m_errors.clear();
    m_savedChunk = CloudResource::m_maxFileSize;
    // Eight bytes let short literals span several chunks: 16 bytes take two reads. It must be set
    // after the old value has been saved.
    CloudResource::m_maxFileSize = 8;
}

// Runs after a failed test as well, so the small chunk size never leaks into the next one.
void TestCloudResource::cleanup()
{
    CloudResource::m_maxFileSize = m_savedChunk;
}

// The first row can be checked by hand: "a", "b" and the character 'c' make "abc", whose MD5 is
// the well-known value given here.
void TestCloudResource::etagKnownDigest_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("digest");
    // The size's low byte becomes one character appended to a and b.
    QTest::newRow("ascii") << "a" << "b" << qint64('c') << "900150983cd24fb0d6963f7d28e17f72";
    // 0xC3 is the character U+00C3, which UTF-8 writes as C3 83. Hashing a single Latin-1 byte
    // instead would give a different digest.
    QTest::newRow("code above 127 is two UTF-8 bytes") << "" << "" << qint64(0xC3) << "2c3057ef28da000d411ff8541a1a0cf3";
    // 0x300 is 768, a multiple of 256, so the low byte is 0. That zero character still goes into
    // the hash; treating it as the end of the string would change the digest.
    QTest::newRow("code 0 is one zero byte") << "/a/b" << "Mon" << qint64(0x300) << "2f313cb24381cd45e25fcd9ea48046e9";
}

void TestCloudResource::etagKnownDigest()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(qint64, size);
    QFETCH(QString, digest);
    QCOMPARE(m_root.generateETag(false, a, b, size), digest);
    QCOMPARE(m_root.generateETag(true, a, b, size), '"' + digest + '"');
}

// With the same path and date, sizes that differ by a multiple of 256 share a tag: 321 - 256 = 65.
// The last row shows that the size does count when its low byte differs.
void TestCloudResource::etagTakesLowByteOfSize_data()
{
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("second");
    QTest::addColumn<bool>("same");
    QTest::newRow("0 and 256") << qint64(0) << qint64(256) << true;
    QTest::newRow("65 and 321") << qint64(65) << qint64(321) << true;
    QTest::newRow("0 and 1") << qint64(0) << qint64(1) << false;
}

void TestCloudResource::etagTakesLowByteOfSize()
{
    QFETCH(qint64, first);
    QFETCH(qint64, second);
    QFETCH(bool, same);
    // A fixed moment in UTC keeps the text independent of the clock and the time zone, and both
    // calls share it, so the size is all that differs.
    const QString date = QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC).toString(Qt::TextDate);
    QCOMPARE(m_root.generateETag(true, "/music/a.mp3", date, first)
                 == m_root.generateETag(true, "/music/a.mp3", date, second),
             same);
}

void TestCloudResource::etagQuoting()
{
    const QString unquoted = m_root.generateETag(false, "x", "y", 5);
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(unquoted).hasMatch());
    const QString quoted = m_root.generateETag(true, "x", "y", 5);
    // 32 hex digits and the two quotes.
    QCOMPARE(quoted.size(), 34);
    QCOMPARE(quoted, '"' + unquoted + '"');
}

// The rows fix how flags become text. Readable sets all three "r", writable sets the owner's "w"
// alone, and executable sets the three "x" for a folder but is ignored for a file.
void TestCloudResource::permissions_data()
{
    QTest::addColumn<bool>("file");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("text");
    QTest::newRow("open folder") << false << true << true << true << "drwxr-xr-x";
    QTest::newRow("read-only closed folder") << false << true << false << false << "dr--r--r--";
    QTest::newRow("writable file") << true << true << true << false << "-rw-r--r--";
    QTest::newRow("read-only file") << true << true << false << false << "-r--r--r--";
    QTest::newRow("executable file") << true << true << true << true << "-rw-r--r--";
    // With every flag false the text still starts with "d", since anything that is not a file is
    // written as a folder.
    QTest::newRow("missing node") << false << false << false << false << "d---------";
}

void TestCloudResource::permissions()
{
    QFETCH(bool, file);
    QFETCH(bool, readable);
    QFETCH(bool, writable);
    QFETCH(bool, executable);
    QFETCH(QString, text);
    FlagNode n(file, readable, writable, executable);
    QCOMPARE(n.getPermissions(), text);
}

void TestCloudResource::boundaryIsStableAndRandom()
{
    FakeNode a(&m_volume, "/a");
    FakeNode b(&m_volume, "/b");
    const QString first = a.getBoundary();
    QVERIFY(QRegularExpression("^vantrel:[A-Z]{16}$").match(first).hasMatch());
    // The node has to keep its boundary once made: the value that announces the parts and the one
    // that separates them must agree.
    QCOMPARE(a.getBoundary(), first);
    // Sixteen letters give 26^16 values, so two random ones being equal by chance is no practical
    // concern.
    QVERIFY(b.getBoundary() != first);
}

void TestCloudResource::describingTexts()
{
    m_volume.addFile("/song.mp3", "abc");
    FakeNode *file = node("song.mp3");
    QCOMPARE(file->toString(), QString("ID: fake:/song.mp3, Name: song.mp3, Exists: 1, isDir: 0, isFile: 1"));
    QCOMPARE(file->getResourceType(), int(File));
    QCOMPARE(file->getResourceTypeString(), QString("file"));

    // A node with no entry behind it is still reported as a file; the type alone does not say that
    // something exists.
    FakeNode *missing = node("nothing");
    QCOMPARE(missing->getResourceType(), int(File));
    QCOMPARE(missing->getResourceTypeString(), QString("file"));

    m_volume.addDir("/folder");
    QCOMPARE(node("folder")->getResourceType(), int(Dir));
    QCOMPARE(node("folder")->getResourceTypeString(), QString("dir"));
}

// What a kind gets when it does not supply its own version.
void TestCloudResource::baseDefaults()
{
    // A local kind that sends remove() straight to the base class, past FakeNode's own version;
    // the other calls go through FakeNode as it is.
    class Bare : public FakeNode
    {
    public:
        using FakeNode::FakeNode;
        bool remove() override { return CloudResource::remove(); }
    };
    m_volume.addFile("/f", "x");
    Bare n(&m_volume, "/f");
    // The default refuses and changes nothing, so the entry must still be there afterwards.
    QVERIFY(!n.remove());
    QVERIFY(m_volume.has("/f"));
    QVERIFY(n.getPublicLink().isEmpty());
    QVERIFY(n.getPublicLink(QVariantHash{{"expires", 1}}).isEmpty());
    // Returns nothing to compare; the call only has to be harmless on a node without a link.
    n.removePublicLink();
    QVERIFY(n.getCustomAttributes().isEmpty());
    QVERIFY(n.getLinkData().isEmpty());
    QVERIFY(!n.copy("/tmp/x"));
    QVERIFY(!n.move("/tmp/x"));
    QVERIFY(!n.rename("/tmp/x"));
    QVERIFY(n.sessionId().isEmpty());
    n.setSessionId("{session}");
    QCOMPARE(n.sessionId(), QString("{session}"));
}

void TestCloudResource::copyTree()
{
    m_volume.addDir("/src");
    m_volume.addDir("/src/sub");
    m_volume.addDir("/src/sub/deeper");
    // 32 bytes, so four chunks of 8: the pieces must be joined in order and without gaps.
    m_volume.addFile("/src/a.txt", "hello world, more than one chunk");
    // The explicit length keeps the leading zero byte, which would otherwise end the literal at
    // once.
    m_volume.addFile("/src/sub/deeper/b.bin", QByteArray("\0\1\2", 3));
    m_volume.addDir("/dst");

    // "/dst" exists but "/dst/copy" does not: the copy makes the target folder itself and then the
    // levels below it.
    node("src")->copyTo(node("dst/copy"), &m_errors);

    QVERIFY2(m_errors.isEmpty(), qPrintable(QStringList(m_errors.keys()).join(',')));
    QVERIFY(m_volume.entries.value("/dst/copy").dir);
    QVERIFY(m_volume.entries.value("/dst/copy/sub/deeper").dir);
    QCOMPARE(m_volume.entries.value("/dst/copy/a.txt").bytes, QByteArray("hello world, more than one chunk"));
    QCOMPARE(m_volume.entries.value("/dst/copy/sub/deeper/b.bin").bytes, QByteArray("\0\1\2", 3));
    QVERIFY(m_volume.has("/src/a.txt"));
}

// Neither source has anything to transfer, yet both targets must appear: a loop that created the
// file on its first chunk would miss "/zero2".
void TestCloudResource::copyEmptyFolderAndFile()
{
    m_volume.addDir("/empty");
    m_volume.addFile("/zero", QByteArray());
    node("empty")->copyTo(node("empty2"), &m_errors);
    node("zero")->copyTo(node("zero2"), &m_errors);
    QVERIFY(m_errors.isEmpty());
    QVERIFY(m_volume.entries.value("/empty2").dir);
    // Asserted first because value() returns a default entry for a missing path, which would
    // satisfy the two checks below it.
    QVERIFY(m_volume.has("/zero2"));
    QVERIFY(!m_volume.entries.value("/zero2").dir);
    QVERIFY(m_volume.entries.value("/zero2").bytes.isEmpty());
}

// The name in the table tells which side failed: the target's name when the target cannot be made,
// opened or fully written, the source's when the source cannot be opened. A writeLimit of -1
// leaves writes uncut.
void TestCloudResource::copyFailures_data()
{
    QTest::addColumn<QString>("refusedMkcol");
    QTest::addColumn<QString>("refusedOpen");
    QTest::addColumn<qint64>("writeLimit");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<QStringList>("absent");

    // One refused folder gives one error: its children are not tried, so "f" and "g" add no
    // entries of their own.
    QTest::newRow("folder destination cannot be made")
        << "/out" << "" << qint64(-1) << "dir" << "out" << QStringList{"out"} << QStringList{"/out", "/out/f"};
    QTest::newRow("file destination cannot be opened")
        << "" << "/out" << qint64(-1) << "dir/f" << "out" << QStringList{"out"} << QStringList{"/out"};
    // "/out" must not exist afterwards, so a source that cannot be opened may not leave an empty
    // target behind.
    QTest::newRow("source cannot be opened")
        << "" << "/dir/f" << qint64(-1) << "dir/f" << "out" << QStringList{"f"} << QStringList{"/out"};
    QTest::newRow("missing source")
        << "" << "" << qint64(-1) << "nothing" << "out" << QStringList{"nothing"} << QStringList{"/out"};
    // The limit of 5 is below the first chunk of 8. The list of absent paths is empty, so the row
    // leaves open what remains of the target.
    QTest::newRow("short write")
        << "" << "" << qint64(5) << "dir/f" << "out" << QStringList{"out"} << QStringList{};
    // The failure of "f" must not end the walk over the folder: "g" is still expected in "/out".
    QTest::newRow("one failed entry, the others still copied")
        << "" << "/out/f" << qint64(-1) << "dir" << "out" << QStringList{"f"} << QStringList{"/out/f"};
}

void TestCloudResource::copyFailures()
{
    QFETCH(QString, refusedMkcol);
    QFETCH(QString, refusedOpen);
    QFETCH(qint64, writeLimit);
    QFETCH(QString, source);
    QFETCH(QString, dest);
    QFETCH(QStringList, failed);
    QFETCH(QStringList, absent);

    m_volume.addDir("/dir");
    m_volume.addFile("/dir/f", "0123456789abcdef");
    m_volume.addFile("/dir/g", "ok");
    m_volume.refuseMkcol.insert(refusedMkcol);
    m_volume.refuseOpen.insert(refusedOpen);
    m_volume.writeLimit = writeLimit;

    FakeNode *from = node(source);
    from->copyTo(node(dest), &m_errors);

    // The count together with the named entries rules out extra errors that the row does not list.
    QCOMPARE(m_errors.size(), failed.size());
    for (const QString &name : failed)
        QCOMPARE(m_errors.value(name), QString("HTTP/1.1 403 Forbidden"));
    for (const QString &path : absent)
        QVERIFY2(!m_volume.has(path), qPrintable(path));
    // The source has to be closed on the failing paths too, not just after a full copy.
    QVERIFY(!from->isOpen());
    if (source == "dir" && m_volume.has("/out"))
        QCOMPARE(m_volume.entries.value("/out/g").bytes, QByteArray("ok"));
}

// The file is exactly two chunks, 16 bytes. Two reads are expected, so the loop has to notice the
// end by itself; one that stops on an empty read would count three.
void TestCloudResource::copyReadsWholeChunks()
{
    m_volume.addFile("/f", QByteArray(int(2 * CloudResource::m_maxFileSize), 'x'));
    node("f")->copyTo(node("g"), &m_errors);
    QVERIFY(m_errors.isEmpty());
    QCOMPARE(m_volume.reads, 2);
    QCOMPARE(m_volume.entries.value("/g").bytes, m_volume.entries.value("/f").bytes);
}

// A folder copied into itself would keep finding its own copy to descend into, and a file opened
// as its own target could lose its bytes before they are read. Both are refused before the volume
// changes.
void TestCloudResource::copyIntoItselfIsRefused()
{
    m_volume.addDir("/dir");
    m_volume.addFile("/dir/f", "keep me");
    // Taken before the three attempts, so that any folder or file they create shows up as a
    // difference.
    const auto before = m_volume.entries.keys();

    node("dir")->copyTo(node("dir/inner"), &m_errors);
    QCOMPARE(m_errors.value("inner"), QString("HTTP/1.1 403 Forbidden"));
    node("dir")->copyTo(node("dir"), &m_errors);
    node("dir/f")->copyTo(node("dir/f"), &m_errors);
    QCOMPARE(m_errors.value("f"), QString("HTTP/1.1 403 Forbidden"));

    QCOMPARE(m_volume.entries.keys(), before);
    QCOMPARE(m_volume.entries.value("/dir/f").bytes, QByteArray("keep me"));
}

// The source may go only when the error table is empty after the copy.
void TestCloudResource::moveRemovesSourceOnlyAfterFullCopy_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<qint64>("writeLimit");
    QTest::addColumn<bool>("protect");
    QTest::addColumn<bool>("earlierError");
    QTest::addColumn<bool>("sourceRemoved");
    QTest::addColumn<int>("errorCount");

    QTest::newRow("complete move") << "dir" << "moved" << qint64(-1) << false << false << true << 0;
    QTest::newRow("short write keeps the source") << "dir/f" << "moved" << qint64(3) << false << false << false << 1;
    // Here the copy succeeds and the removal does not. The source stays and the table stays empty,
    // so a caller cannot learn of a failed removal from m_errors.
    QTest::newRow("protected source is copied and kept") << "dir" << "moved" << qint64(-1) << true << false << false << 0;
    // The one error is the unrelated entry put in beforehand. Any entry keeps the source, so a
    // caller that shares one table between moves keeps the later sources as well.
    QTest::newRow("earlier error in the table keeps the source") << "dir/f" << "moved" << qint64(-1) << false << true << false << 1;
    QTest::newRow("onto itself keeps the file") << "dir/f" << "dir/f" << qint64(-1) << false << false << false << 1;
}

void TestCloudResource::moveRemovesSourceOnlyAfterFullCopy()
{
    QFETCH(QString, source);
    QFETCH(QString, dest);
    QFETCH(qint64, writeLimit);
    QFETCH(bool, protect);
    QFETCH(bool, earlierError);
    QFETCH(bool, sourceRemoved);
    QFETCH(int, errorCount);

    m_volume.addDir("/dir");
    m_volume.addFile("/dir/f", "the whole content");
    m_volume.writeLimit = writeLimit;
    if (protect)
        m_volume.protectedPaths.insert('/' + source);
    if (earlierError)
        m_errors.insert("other", "HTTP/1.1 403 Forbidden");

    node(source)->moveTo(node(dest), &m_errors);

    QCOMPARE(m_errors.size(), errorCount);
    QCOMPARE(!m_volume.has('/' + source), sourceRemoved);
    // Looks at the file even when the source is the folder, so a protected folder that lost its
    // content would be noticed.
    if (!sourceRemoved)
        QCOMPARE(m_volume.entries.value("/dir/f").bytes, QByteArray("the whole content"));
    // Covers the complete move and the protected source, which both need a full copy. A moved
    // folder keeps its child at "/moved/f"; a moved file would be "/moved" itself.
    if (errorCount == 0) {
        const QString copied = source == "dir" ? "/moved/f" : "/moved";
        QCOMPARE(m_volume.entries.value(copied).bytes, QByteArray("the whole content"));
    }
}

QTEST_GUILESS_MAIN(TestCloudResource)
#include "tst_cloudresource.moc"
