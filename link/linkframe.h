#ifndef LINKFRAME_H
#define LINKFRAME_H

#include <QByteArray>
#include <QtGlobal>

class LinkMessage;

// One LinkMessage on the wire: a signed 64-bit length that counts the whole
// frame, its own 8 bytes included, then type, result, payload, data, entry
// data and error text, in QDataStream version 16 big-endian encodings. No
// magic, version or checksum; frames follow each other directly.
class LinkFrame
{
public:
    static constexpr int kStreamVersion = 16; // QDataStream::Qt_5_4
    static constexpr qint64 kLengthSize = 8;
    // Largest frame beyond one chunk of file bytes.
    static constexpr qint64 kFrameAllowance = 16 * 1024 * 1024;

    // Largest frame a socket accepts unasked: the allowance plus the
    // process-wide chunk size.
    static qint64 maxIncomingLength();
    // Largest reply to a blocking request: twice the above.
    static qint64 maxReplyLength();
    static bool lengthAccepted(qint64 length, qint64 maxLength);

    // The length field at the start of bytes (at least kLengthSize long).
    static qint64 lengthOf(const QByteArray &bytes);

    static QByteArray encode(const LinkMessage &message);
    // Decodes one whole frame, length field included, from its own bytes.
    // Fields the frame ends before take their empty values; a field cut
    // inside, a count beyond the frame, nesting too deep or a variant type
    // the link does not carry makes it invalid (false; message unchanged).
    static bool decode(const QByteArray &frame, LinkMessage *message);
    // The same, the payload made of the frame's own storage rather than a
    // copy of it: a large frame is in memory once.
    static bool decode(QByteArray &&frame, LinkMessage *message);

private:
    // Every field but the payload, whose place it gives (size -1: null).
    static bool decodeFields(const QByteArray &frame, LinkMessage *message, qint64 *payloadOffset,
                             qint64 *payloadSize);
};

#endif // LINKFRAME_H
