#include "linkframe.h"

#include "cloudresource.h"
#include "linkmessage.h"
#include "linkvariantreader.h"

#include <QBuffer>
#include <QDataStream>
#include <QtEndian>

qint64 LinkFrame::maxIncomingLength()
{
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
    stream << qint64(0) << qint32(message.getMessageType()) << qint32(message.getResultCode())
           << message.getPayLoad() << message.getData() << message.getEntryData() << message.getErrorMsg();
    buffer.close();
    qToBigEndian<qint64>(frame.size(), frame.data());
    return frame;
}

bool LinkFrame::decode(const QByteArray &frame, LinkMessage *message)
{
    if (frame.size() < kLengthSize || lengthOf(frame) != frame.size())
        return false;
    LinkVariantReader reader(frame, int(kLengthSize));
    qint32 type = 0;
    qint32 result = 0;
    QByteArray payload;
    LinkMessage::DataHash data;
    LinkMessage::EntryHash entryData;
    QString errorMsg;
    // Each field is read only when the frame goes on to it.
    const auto present = [&reader](auto read) { return reader.atEnd() || read(); };
    const bool valid = present([&] { return reader.readInt32(&type); })
        && present([&] { return reader.readInt32(&result); })
        && present([&] { return reader.readByteArray(&payload); })
        && present([&] { return reader.readDataHash(&data); })
        && present([&] { return reader.readEntryHash(&entryData); })
        && present([&] { return reader.readString(&errorMsg); });
    if (!valid)
        return false;
    message->setMessageType(LinkMessage::LinkMessageType(type));
    message->setResultCode(LinkMessage::LinkMessageResult(result));
    message->setPayLoad(payload);
    message->setData(data);
    message->setEntryData(entryData);
    message->setErrorMsg(errorMsg);
    return true;
}
