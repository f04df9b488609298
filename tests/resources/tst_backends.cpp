/*
 * Runs one set of checks against two storage backends, a local file and a memory buffer, and then
 * tests the memory one by itself. The shared tests receive a factory as row data and build their
 * own backend over ten known bytes, so they work through IResourceBackend alone and no row sees
 * another's state. The memory tests construct MemFileBackend directly, because they need calls
 * such as getBytes() and RefreshInfo(). Each backend has to be opened before it is read or
 * written, and content is compared after close() where writing is tested.
 */
#include "fakenode.h"
#include "localfilebackend.h"
#include "memfilebackend.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

// Every storage backend answers the same contract; a new backend adds a row
// to the factory table and runs the whole suite.
namespace {

using BackendFactory = std::function<std::unique_ptr<IResourceBackend>(const QByteArray &content)>;

// One row of the factory table: the name labels the test row, the factory builds the backend, and
// the flag selects which handle check contract() applies.
struct BackendKind
{
    const char *name;
    BackendFactory make;
    bool zeroHandle; // content held in memory opens with the valid handle 0
};

// Each byte is the digit of its own offset, so an expected result can be read off the position:
// three bytes from 2 are "234".
const QByteArray kContent("0123456789");

// A local file backend over a fresh file holding the content.
std::unique_ptr<IResourceBackend> makeLocalFile(const QByteArray &content)
{
    // Both statics last for the whole run. The directory has to outlive the backends, which open
    // their file by path and open it again after a close, and the counter gives each call a name
    // of its own.
    static QTemporaryDir dir;
    static int counter = 0;
    const QString path = dir.path() + QStringLiteral("/file%1.bin").arg(++counter);
    QFile file(path);
    // A short write counts as a failure too, so no backend is ever built over part of the content.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return nullptr;
    // Closing flushes QFile's buffer; the backend opens the path for itself and must find all the
    // bytes there.
    file.close();
    return std::unique_ptr<IResourceBackend>(new LocalFileBackend(path, QStringLiteral("/share/f"), nullptr));
}

QList<BackendKind> backendKinds()
{
    return {
        {"local file", makeLocalFile, false},
        {"memory",
         [](const QByteArray &content) {
             return std::unique_ptr<IResourceBackend>(new MemFileBackend(content, QStringLiteral("text/plain")));
         },
         true},
    };
}

} // namespace

// Lets the std::function travel through QVariant, which addColumn() and QFETCH need. The macro
// specialises a Qt template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(BackendFactory)

class TestBackends : public QObject
{
    Q_OBJECT

private slots:
    void contract_data();
    void contract();
    void positionedRead_data();
    void positionedRead();

    void memoryStorageIds();
    void memoryTruncateAndReopen();
    void memoryRefreshInfo();
    void memoryContentType();
    void memoryWriteBeyondEnd();

private:
    // Kept out of the slots section because QtTest would run a private slot as a test.
    void addKindColumns();
};

// The column names must match the QFETCH names in contract(), and their order must match the
// values streamed into each row.
void TestBackends::addKindColumns()
{
    QTest::addColumn<BackendFactory>("make");
    QTest::addColumn<bool>("zeroHandle");
}

void TestBackends::contract_data()
{
    addKindColumns();
    for (const BackendKind &kind : backendKinds())
        QTest::newRow(kind.name) << kind.make << kind.zeroHandle;
}

// Open, sequential and positioned reads, seek, close and reopen.
void TestBackends::contract()
{
    QFETCH(BackendFactory, make);
    QFETCH(bool, zeroHandle);
    auto backend = make(kContent);

    QVERIFY(!backend->isSequential());
    QVERIFY(backend->open(QIODevice::ReadOnly));
    // Handle 0 is a proper result for content in memory, so a check for "greater than zero" would
    // be wrong here; the local file has to report a handle above 100.
    if (zeroHandle)
        QCOMPARE(backend->fileHandle(), 0);
    else
        QVERIFY(backend->fileHandle() > 100);
    QCOMPARE(backend->size(), qint64(10));

    QCOMPARE(backend->read(4), QByteArray("0123"));
    QVERIFY(!backend->atEnd());
    // The first read left the position at 4. Seeking to 8 leaves two bytes, so asking for 100
    // returns "89" and reaches the end.
    QVERIFY(backend->seek(8));
    QCOMPARE(backend->pos(), qint64(8));
    QCOMPARE(backend->read(100), QByteArray("89"));
    QVERIFY(backend->atEnd());

    // A positioned read moves the shared position: it starts at 2, takes 3 bytes and leaves pos()
    // at 5, not at the 10 where the last read ended.
    QCOMPARE(backend->readFromPosition(2, 3), QByteArray("234"));
    QCOMPARE(backend->pos(), qint64(5));

    const QString storage = backend->storageID();
    QVERIFY(!storage.isEmpty());
    backend->close();
    // The ID must not depend on the backend being open.
    QCOMPARE(backend->storageID(), storage);

    // Reopening starts from offset 0 again; the position 5 from before the close must not carry
    // over, or the read would begin at "5".
    QVERIFY(backend->open(QIODevice::ReadOnly));
    QCOMPARE(backend->read(100), kContent);
    backend->close();
}

// Each kind gets six rows around the edges of ten bytes. Offset 10 is the first one past the
// content, and a bad position is answered with no bytes, not with a clamped read: -1 with length 4
// must not give "012".
void TestBackends::positionedRead_data()
{
    QTest::addColumn<BackendFactory>("make");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("len");
    QTest::addColumn<QByteArray>("expected");
    for (const BackendKind &kind : backendKinds()) {
        const QByteArray name(kind.name);
        QTest::newRow(name + ": within") << kind.make << qint64(0) << qint64(3) << QByteArray("012");
        QTest::newRow(name + ": longer than the rest") << kind.make << qint64(4) << qint64(100) << QByteArray("456789");
        QTest::newRow(name + ": at the end") << kind.make << qint64(10) << qint64(1) << QByteArray();
        QTest::newRow(name + ": beyond the end") << kind.make << qint64(11) << qint64(1) << QByteArray();
        QTest::newRow(name + ": negative") << kind.make << qint64(-1) << qint64(4) << QByteArray();
        QTest::newRow(name + ": nothing asked") << kind.make << qint64(3) << qint64(0) << QByteArray();
    }
}

void TestBackends::positionedRead()
{
    QFETCH(BackendFactory, make);
    QFETCH(qint64, pos);
    QFETCH(qint64, len);
    QFETCH(QByteArray, expected);
    auto backend = make(kContent);
    QVERIFY(backend->open(QIODevice::ReadOnly));
    // A null and an empty QByteArray compare equal, so the rows do not settle which of them a
    // backend returns.
    QCOMPARE(backend->readFromPosition(pos, len), expected);
}

void TestBackends::memoryStorageIds()
{
    MemFileBackend first;
    MemFileBackend second;
    const QRegularExpression form("^RAM_\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
    QVERIFY(form.match(first.storageID()).hasMatch());
    QVERIFY(form.match(second.storageID()).hasMatch());
    // "RAM_" is 4 characters, the braces 2 and the UUID with its hyphens 36, which makes 42.
    QCOMPARE(first.storageID().size(), 42);
    QVERIFY(first.storageID() != second.storageID());
}

void TestBackends::memoryTruncateAndReopen()
{
    MemFileBackend backend(kContent, "text/plain");
    QVERIFY(backend.open(QIODevice::ReadOnly));
    backend.close();
    QVERIFY(backend.isOpen()); // the device stays open; only the buffer closes
    QCOMPARE(backend.getBytes(), kContent);

    const QByteArray before = backend.getBytes();
    // Truncating takes effect at open, before anything is written. The open also has to succeed on
    // a device that still reports itself open.
    QVERIFY(backend.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(backend.getBytes().isEmpty());
    QCOMPARE(backend.write("new"), qint64(3));
    QCOMPARE(before, kContent); // an earlier copy does not change
    backend.close();
    QCOMPARE(backend.getBytes(), QByteArray("new"));

    // Append must start behind the "new" that is already there; starting at offset 0 would leave
    // "erw".
    QVERIFY(backend.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(backend.write("er"), qint64(2));
    backend.close();
    QCOMPARE(backend.getBytes(), QByteArray("newer"));
}

void TestBackends::memoryRefreshInfo()
{
    MemFileBackend backend(kContent, "image/jpeg");
    QVERIFY(!backend.RefreshInfo(nullptr));
    QVERIFY(!backend.RefreshAllInfo(nullptr));

    FakeVolume volume;
    FakeNode node(&volume, "/n");
    // Seeds a size that the refresh does not supply. The count of four below shows that it does
    // not survive into the record.
    node.m_loaded.insert("size", qlonglong(77));
    QVERIFY(backend.RefreshInfo(&node));

    const ResourceData record = node.getData();
    QCOMPARE(record.value("isFile"), QVariant(true));
    QCOMPARE(record.value("isDir"), QVariant(false));
    QCOMPARE(record.value("isReadable"), QVariant(true));
    QCOMPARE(record.value("contentType"), QVariant(QString("image/jpeg")));
    QCOMPARE(record.size(), 4); // a partial record: nothing else is named
    QVERIFY(ResourceRecord::wireTypeViolations(record).isEmpty());

    // Emptied so that the second refresh has to supply the record itself and the comparison cannot
    // pass on values left over from the first.
    node.m_loaded.clear();
    QVERIFY(backend.RefreshAllInfo(&node));
    QCOMPARE(node.getData(), record);
}

void TestBackends::memoryContentType()
{
    MemFileBackend backend;
    // Without a type the answer is a null string, which isNull() tells apart from an empty one.
    QVERIFY(backend.getContentType().isNull());
    QCOMPARE(backend.size(), qint64(0));
    backend.setContentType("text/html");
    QCOMPARE(backend.getContentType(), QString("text/html"));
}

// A writable buffer grows with zero bytes to a position past its end.
void TestBackends::memoryWriteBeyondEnd()
{
    MemFileBackend backend(QByteArray("ab"), "application/octet-stream");
    QVERIFY(backend.open(QIODevice::ReadWrite));
    // Reading past the end yields nothing and must not grow the buffer; the growth comes with the
    // write at 4.
    QVERIFY(backend.readFromPosition(4, 1).isEmpty());
    QVERIFY(backend.seek(4));
    QCOMPARE(backend.write("z"), qint64(1));
    backend.close();
    // The length is spelled out because the text holds zero bytes; without it the literal would
    // end after "ab".
    QCOMPARE(backend.getBytes(), QByteArray("ab\0\0z", 5));
}

QTEST_GUILESS_MAIN(TestBackends)
#include "tst_backends.moc"
