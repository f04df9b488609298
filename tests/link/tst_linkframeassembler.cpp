/*
 * Checks that LinkFrameAssembler cuts a byte stream back into whole frames however the bytes
 * arrive, and that it never buffers past its bound. framesOf() plays the socket: it asks next()
 * for frames until more bytes are needed, then appends as much as the assembler takes. Further
 * tests probe the limits of the length field, the room left at each stage, and the bounds
 * LinkFrame derives from the configured chunk size.
 */
#include "cloudresource.h"
#include "linkframe.h"
#include "linkframeassembler.h"
#include "linkmessage.h"

#include <QtTest>

#include <limits>

namespace {

// The largest frame length the assemblers here accept. The sample messages stay well below it.
constexpr qint64 kBound = 4096;

QByteArray lengthField(qint64 length)
{
    QByteArray field(8, '\0');
    qToBigEndian<qint64>(length, field.data());
    return field;
}

// The caller must keep the owner alive for as long as it uses the returned pointers.
QList<LinkMessage *> sampleMessages(QObject *owner)
{
    auto *ping = new LinkMessage(owner);
    ping->setMessageType(LinkMessage::Ping);
    auto *read = new LinkMessage(owner);
    read->setMessageType(LinkMessage::FileRead);
    read->setResultCode(LinkMessage::OK);
    read->setPayLoad(QByteArray(300, 'r'));
    read->insertDataValue("handle", 7);
    auto *empty = new LinkMessage(owner);
    return {ping, read, empty};
}

// Feeds the pieces as a socket would hand them over, taking only what the
// assembler has room for; returns the decoded messages, or none on a fault.
QList<QByteArray> framesOf(const QList<QByteArray> &pieces, LinkFrameAssembler *assembler, bool *broken)
{
    QList<QByteArray> frames;
    *broken = false;
    for (const QByteArray &piece : pieces) {
        qint64 offset = 0;
        // next() comes before append(), because a finished frame has to be taken out before there
        // is room for more. The piece is done once next() wants more and no byte of it is left.
        for (;;) {
            QByteArray frame;
            const LinkFrameAssembler::Status status = assembler->next(&frame);
            if (status == LinkFrameAssembler::BadLength) {
                *broken = true;
                // Frames found before the bad length are still returned; the flag tells the caller
                // that the stream stopped there.
                return frames;
            }
            if (status == LinkFrameAssembler::FrameReady) {
                frames.append(frame);
                continue;
            }
            if (offset == piece.size())
                break;
            // append() may take fewer bytes than offered, so the offset moves by what it returns.
            offset += assembler->append(piece.constData() + offset, piece.size() - offset);
            // Too much in the buffer ends the run with an empty list, which the caller notices by
            // the number of frames.
            if (assembler->buffered() > kBound)
                return {};
        }
    }
    return frames;
}

// Cuts are offsets from the start of the stream, in rising order, and n cuts give n + 1 pieces:
// {3} gives the first three bytes and the rest.
QList<QByteArray> cutAt(const QByteArray &stream, const QList<int> &cuts)
{
    QList<QByteArray> pieces;
    int start = 0;
    for (int cut : cuts) {
        pieces.append(stream.mid(start, cut - start));
        start = cut;
    }
    pieces.append(stream.mid(start));
    return pieces;
}

} // namespace

class TestLinkFrameAssembler : public QObject
{
    Q_OBJECT

private slots:
    void everySplitGivesTheSameMessages_data();
    void everySplitGivesTheSameMessages();
    void lengthOutsideTheBoundBreaksTheStream_data();
    void lengthOutsideTheBoundBreaksTheStream();
    void neverHoldsMoreThanOneFrame();
    void boundsFollowTheChunkSize();
};

void TestLinkFrameAssembler::everySplitGivesTheSameMessages_data()
{
    QTest::addColumn<QString>("split");
    QTest::newRow("glued") << "glued";
    QTest::newRow("one byte at a time") << "bytes";
    QTest::newRow("cut in the first length field") << "length";
    QTest::newRow("cut in the second length field") << "second length";
    QTest::newRow("cut in the middle of a frame") << "middle";
    QTest::newRow("frame by frame") << "frames";
}

void TestLinkFrameAssembler::everySplitGivesTheSameMessages()
{
    QFETCH(QString, split);
    QObject owner;
    const QList<LinkMessage *> messages = sampleMessages(&owner);
    QByteArray stream;
    QList<int> frameEnds;
    for (const LinkMessage *message : messages) {
        stream += LinkFrame::encode(*message);
        // The running size after a message is the offset where its frame ends, which places the
        // cuts below relative to frame borders.
        frameEnds.append(stream.size());
    }
    QList<QByteArray> pieces;
    if (split == "glued") {
        pieces = {stream};
    } else if (split == "bytes") {
        for (char byte : stream)
            pieces.append(QByteArray(1, byte));
    } else if (split == "length") {
        pieces = cutAt(stream, {3});
    } else if (split == "second length") {
        pieces = cutAt(stream, {frameEnds.at(0) + 5});
    } else if (split == "middle") {
        // The first cut falls inside the 300 byte payload of the second frame, the other one byte
        // into the third frame's length field.
        pieces = cutAt(stream, {frameEnds.at(0) + 100, frameEnds.at(1) + 1});
    } else {
        pieces = cutAt(stream, {frameEnds.at(0), frameEnds.at(1)});
    }

    LinkFrameAssembler assembler(kBound);
    // Starts as true, so that the check below passes only if framesOf() cleared it.
    bool broken = true;
    const QList<QByteArray> frames = framesOf(pieces, &assembler, &broken);
    QVERIFY(!broken);
    QCOMPARE(frames.size(), messages.size());
    for (int i = 0; i < frames.size(); ++i) {
        LinkMessage decoded;
        QVERIFY(LinkFrame::decode(frames.at(i), &decoded));
        QCOMPARE(decoded.getMessageType(), messages.at(i)->getMessageType());
        QCOMPARE(decoded.getResultCode(), messages.at(i)->getResultCode());
        QCOMPARE(decoded.getPayLoad(), messages.at(i)->getPayLoad());
        QCOMPARE(decoded.getData(), messages.at(i)->getData());
    }
    // The stream ends on a frame border, so nothing may be left over.
    QCOMPARE(assembler.buffered(), 0);
}

void TestLinkFrameAssembler::lengthOutsideTheBoundBreaksTheStream_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("zero") << qint64(0) << false;
    QTest::newRow("minus one") << qint64(-1) << false;
    QTest::newRow("most negative") << std::numeric_limits<qint64>::min() << false;
    QTest::newRow("seven") << qint64(7) << false;
    // The length counts its own field, so 8 is the smallest possible frame and 7 cannot be one.
    QTest::newRow("eight") << qint64(8) << true;
    // The bound itself is allowed: 4096 passes, 4097 does not.
    QTest::newRow("the bound") << kBound << true;
    QTest::newRow("one past the bound") << kBound + 1 << false;
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << false;
}

void TestLinkFrameAssembler::lengthOutsideTheBoundBreaksTheStream()
{
    QFETCH(qint64, length);
    QFETCH(bool, accepted);
    LinkFrameAssembler assembler(kBound);
    const QByteArray field = lengthField(length);
    QCOMPARE(assembler.append(field.constData(), field.size()), qint64(8));
    QByteArray frame;
    const LinkFrameAssembler::Status status = assembler.next(&frame);
    if (!accepted) {
        QCOMPARE(status, LinkFrameAssembler::BadLength);
        QCOMPARE(assembler.buffered(), 0);
        QCOMPARE(assembler.room(), 0);
        // A broken stream takes nothing more and stays broken.
        QCOMPARE(assembler.append("more", 4), qint64(0));
        QCOMPARE(assembler.next(&frame), LinkFrameAssembler::BadLength);
        return;
    }
    // A length of 8 is a complete frame at once, and the room returns to the eight bytes of the
    // next length field. For 4096 the remaining 4088 bytes are awaited.
    QCOMPARE(status, length == 8 ? LinkFrameAssembler::FrameReady : LinkFrameAssembler::NeedMore);
    QCOMPARE(assembler.room(), length == 8 ? qint64(8) : length - 8);
}

void TestLinkFrameAssembler::neverHoldsMoreThanOneFrame()
{
    LinkFrameAssembler assembler(kBound);
    const QByteArray frame = LinkFrame::encode(LinkMessage());
    const QByteArray stream = frame + frame + frame;
    // 96 bytes are offered, but until a length is known there is room only for the length field.
    QCOMPARE(assembler.append(stream.constData(), stream.size()), qint64(8));
    QByteArray taken;
    QCOMPARE(assembler.next(&taken), LinkFrameAssembler::NeedMore);
    // next() has now seen the length 32, so 24 of the 88 bytes offered are taken and the following
    // frames stay with the caller.
    QCOMPARE(assembler.append(stream.constData() + 8, stream.size() - 8), qint64(frame.size() - 8));
    QCOMPARE(assembler.room(), 0);
    QCOMPARE(assembler.next(&taken), LinkFrameAssembler::FrameReady);
    QCOMPARE(taken, frame);
}

void TestLinkFrameAssembler::boundsFollowTheChunkSize()
{
    // The limit is a static shared by the whole process. It is put back before the comparisons,
    // since a failing QCOMPARE returns at once and would leave it at 1000.
    const qint64 saved = CloudResource::m_maxFileSize;
    CloudResource::m_maxFileSize = 1000;
    const qint64 incoming = LinkFrame::maxIncomingLength();
    const qint64 reply = LinkFrame::maxReplyLength();
    CloudResource::m_maxFileSize = saved;
    // 16777216 + 1000 = 16778216 for incoming frames, and twice that, 33556432, for replies.
    QCOMPARE(incoming, qint64(16 * 1024 * 1024 + 1000));
    QCOMPARE(reply, 2 * incoming);
}

QTEST_GUILESS_MAIN(TestLinkFrameAssembler)
#include "tst_linkframeassembler.moc"
