/*
 * Pins the bytes that control messages take on the wire and the names of the service's sockets.
 * Requests and responses go through their stream operators and are compared with fixed hex, so a
 * change in field order, width or byte order shows up here. The reading side is then fed whole,
 * empty and damaged streams. Most tests take their cases from a data function that Qt Test runs
 * first, one run per row.
 */
#include "ipcclient.h"

#include <QBuffer>
#include <QDataStream>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

class TestIpcProtocol : public QObject
{
    Q_OBJECT

private slots:
    void frameBytes_data();
    void frameBytes();
    void responseBytes();
    void roundTrip_data();
    void roundTrip();
    void emptyStreamLeavesRequest();
    void hostileLengthAllocatesNothing();
    void socketNames_data();
    void socketNames();
};

static QByteArray writeRequest(qint32 type, const QByteArray &data)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << ServiceRequest{type, data};
    return bytes;
}

void TestIpcProtocol::frameBytes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("wire");
    // The type is 2 and the length 6, each as four big-endian bytes, then the six bytes of the
    // path without a closing zero.
    QTest::newRow("add share") << int(AddShare) << QByteArray("/srv/a")
                               << QByteArray::fromHex("00000002000000062f7372762f61");
    // A null array must go out as length 0. QDataStream's own operator for QByteArray would write
    // ffffffff for it.
    QTest::newRow("quit, empty payload") << int(Quit) << QByteArray()
                                         << QByteArray::fromHex("0000000900000000");
    QTest::newRow("negative type") << -1 << QByteArray("x") << QByteArray::fromHex("ffffffff0000000178");
}

void TestIpcProtocol::frameBytes()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);
    QCOMPARE(writeRequest(type, payload), wire);
}

void TestIpcProtocol::responseBytes()
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // A stream at another version or order must not change the wire.
    stream.setVersion(QDataStream::Qt_5_15);
    // Started is 0 on the wire and the text has 15 bytes, hence 00000000 0000000f before it.
    stream << ServiceResponse{Started, QByteArray("Service started")};
    QCOMPARE(bytes, QByteArray::fromHex("000000000000000f") + QByteArray("Service started"));
}

void TestIpcProtocol::roundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty") << int(GetState) << QByteArray();
    QTest::newRow("path") << int(AddShare) << QByteArray("music:/srv/Müsik");
    // The explicit length 4 keeps both zero bytes; without it the array would end after "a".
    QTest::newRow("zero bytes inside") << int(ParseUrl) << QByteArray("a\0b\0", 4);
}

void TestIpcProtocol::roundTrip()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QByteArray bytes = writeRequest(type, payload);
    QDataStream in(bytes);
    ServiceRequest request;
    in >> request;
    QCOMPARE(request.type, type);
    QCOMPARE(request.data, payload);
    // Exactly one head and its payload were consumed, so a following frame would be read from its
    // start.
    QVERIFY(in.atEnd());

    QDataStream headIn(bytes);
    MessageHead head;
    headIn >> head;
    QCOMPARE(head.type, type);
    QCOMPARE(head.size, payload.size());
}

void TestIpcProtocol::emptyStreamLeavesRequest()
{
    QDataStream in(QByteArray{});
    // The fields are preset to values that differ from an empty request, so a reader that clears
    // them before it finds data fails.
    ServiceRequest request{Quit, "kept"};
    in >> request;
    QCOMPARE(request.type, qint32(Quit));
    QCOMPARE(request.data, QByteArray("kept"));

    MessageHead head{7, 9};
    in >> head;
    QCOMPARE(head.type, 7);
    QCOMPARE(head.size, 9);
}

void TestIpcProtocol::hostileLengthAllocatesNothing()
{
    // A 2 GiB declared payload over eight bytes of stream.
    QDataStream in(QByteArray::fromHex("000000027fffffff"));
    ServiceRequest request;
    in >> request;
    QVERIFY(request.data.isEmpty());
    // The status must show that the length itself was rejected, which differs from ReadPastEnd for
    // a stream that merely ran out.
    QCOMPARE(in.status(), QDataStream::ReadCorruptData);

    // fffffff8 is -8 as a signed length, and eight payload bytes do follow it.
    QDataStream negative(QByteArray::fromHex("00000002fffffff8") + "abcdefgh");
    negative >> request;
    QVERIFY(request.data.isEmpty());
}

void TestIpcProtocol::socketNames_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("own");
    // The suffix is the user id in hex without padding: 1000 gives 3e8, 65534 gives fffe.
    QTest::newRow("root") << 0u << "/tmp/vtrservice-0";
    QTest::newRow("first user") << 1000u << "/tmp/vtrservice-3e8";
    QTest::newRow("nobody") << 65534u << "/tmp/vtrservice-fffe";
}

// Names depend on the real user id: each row is computed in a child that
// becomes that user.
void TestIpcProtocol::socketNames()
{
    QFETCH(uint, uid);
    QFETCH(QString, own);
    // Without root only the row of the current user can run, since setuid to one's own id
    // succeeds.
    if (getuid() != 0 && getuid() != uid)
        QSKIP("needs root to take other user ids");

    int fds[2];
    QVERIFY(pipe(fds) == 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(fds[0]);
        if (setuid(uid) != 0)
            _exit(1);
        const QByteArray names = (getIPCSocketName(true) + '\n' + getIPCSocketName(false)).toUtf8();
        const bool written = write(fds[1], names.constData(), size_t(names.size())) == names.size();
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test.
        _exit(written ? 0 : 2);
    }
    // The parent has to give up its write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    QByteArray names;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        names.append(buffer, int(n));
    close(fds[0]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QCOMPARE(QString::fromUtf8(names), QStringLiteral("/tmp/vtrservice\n") + own);
}

QTEST_GUILESS_MAIN(TestIpcProtocol)
#include "tst_ipcprotocol.moc"
