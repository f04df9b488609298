/*
 * Turns a LinkMessage into one length-prefixed frame and back. encode writes the fields in a fixed
 * order and decodeFields reads them in that same order, so the two must change together. Both
 * decode overloads rely on decodeFields and differ in how they cut the payload out of the frame.
 */
#include "linkframe.h"

#include "cloudresource.h"
#include "linkmessage.h"
#include "linkvariantreader.h"

#include <QBuffer>
#include <QDataStream>
#include <QtEndian>

qint64 LinkFrame::maxIncomingLength()
{
    // A negative chunk size counts as 0, so the limit never falls below the allowance. A chunk of
    // 4 MiB gives 20 MiB here and 40 MiB for a reply.
    return kFrameAllowance + qMax<qint64>(0, CloudResource::m_maxFileSize);
}

qint64 LinkFrame::maxReplyLength()
{
    return 2 * maxIncomingLength();
}

bool LinkFrame::lengthAccepted(qint64 length, qint64 maxLength)
{
    return length >= kLengthSize && length <= maxLength;
}

qint64 LinkFrame::lengthOf(const QByteArray &bytes)
{
    Q_ASSERT(bytes.size() >= kLengthSize);
    return qFromBigEndian<qint64>(bytes.constData());
}

QByteArray LinkFrame::encode(const LinkMessage &message)
{
    QByteArray frame;
    QBuffer buffer(&frame);
    if (!buffer.open(QIODevice::WriteOnly))
        return QByteArray();
    QDataStream stream(&buffer);
    stream.setVersion(kStreamVersion);
    // The total is not known yet, so a zero holds the place of the length field.
    stream << qint64(0) << qint32(message.getMessageType()) << qint32(message.getResultCode())
           << message.getPayLoad() << message.getData() << message.getEntryData() << message.getErrorMsg();
    buffer.close();
    qToBigEndian<qint64>(frame.size(), frame.data());
    return frame;
}

bool LinkFrame::decodeFields(const QByteArray &frame, LinkMessage *message, qint64 *payloadOffset,
                             qint64 *payloadSize)
{
    // The size is tested first because lengthOf needs eight bytes to read. A frame with bytes
    // missing or left over fails the second test.
    if (frame.size() < kLengthSize || lengthOf(frame) != frame.size())
        return false;
    LinkVariantReader reader(frame, int(kLengthSize));
    qint32 type = 0;
    qint32 result = 0;
    LinkMessage::DataHash data;
    LinkMessage::EntryHash entryData;
    QString errorMsg;
    *payloadOffset = 0;
    *payloadSize = -1;
    // Each field is read only when the frame goes on to it.
    const auto present = [&reader](auto read) { return reader.atEnd() || read(); };
    // At the end of the frame the read is skipped and counts as success, so the field keeps its
    // default. A 12-byte frame gives only the type: the result stays 0 and the payload size -1.
    const bool valid = present([&] { return reader.readInt32(&type); })
        && present([&] { return reader.readInt32(&result); })
        && present([&] { return reader.skipByteArray(payloadOffset, payloadSize); })
        && present([&] { return reader.readDataHash(&data); })
        && present([&] { return reader.readEntryHash(&entryData); })
        && present([&] { return reader.readString(&errorMsg); });
    if (!valid)
        return false;
    // Nothing is stored before every field has been read, so a bad frame leaves the message as it
    // was.
    message->setMessageType(LinkMessage::LinkMessageType(type));
    message->setResultCode(LinkMessage::LinkMessageResult(result));
    message->setData(data);
    message->setEntryData(entryData);
    message->setErrorMsg(errorMsg);
    return true;
}

bool LinkFrame::decode(const QByteArray &frame, LinkMessage *message)
{
    qint64 offset = 0;
    qint64 size = -1;
    if (!decodeFields(frame, message, &offset, &size))
        return false;
    // Empty but not null, as the peer sent it.
    message->setPayLoad(size < 0 ? QByteArray() : size == 0 ? QByteArray("") : frame.mid(int(offset), int(size)));
    return true;
}

bool LinkFrame::decode(QByteArray &&frame, LinkMessage *message)
{
    qint64 offset = 0;
    qint64 size = -1;
    if (!decodeFields(frame, message, &offset, &size))
        return false;
    if (size <= 0) {
        message->setPayLoad(size < 0 ? QByteArray() : QByteArray(""));
        return true;
    }
    // The payload moves to the front of the frame's storage, in place.
    QByteArray payload = std::move(frame);
    // With offset 20 and size 5, the first 20 bytes go, then everything after the next 5.
    payload.remove(0, int(offset));
    payload.truncate(int(size));
    message->setPayLoad(payload);
    return true;
}
