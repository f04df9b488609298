/*
 * Holds the fields of one link message, handed in and out by value, and turns type and result
 * codes into text for display.
 */
#include "linkmessage.h"

#include <QMetaEnum>

namespace {

template <typename Enum>
QString enumeratorName(int value)
{
    // valueToKey gives null for a number without an enumerator, which can happen because LinkFrame
    // casts whatever number arrives. Such a code is shown as its decimal digits.
    const char *key = QMetaEnum::fromType<Enum>().valueToKey(value);
    return key ? QString::fromLatin1(key) : QString::number(value);
}

} // namespace

LinkMessage::LinkMessage(QObject *parent)
    : QObject(parent)
{
}

// QObject cannot be copied, so the base is built anew: the copy gets the same parent, which will
// delete it too, but none of the signal connections.
LinkMessage::LinkMessage(const LinkMessage &other)
    : QObject(other.parent())
    , m_type(other.m_type)
    , m_data(other.m_data)
    , m_entryData(other.m_entryData)
    , m_result(other.m_result)
    , m_errorMsg(other.m_errorMsg)
    , m_senderId(other.m_senderId)
    , m_payload(other.m_payload)
{
}

LinkMessage::~LinkMessage()
{
    Clear();
}

// The sender id is not reset and outlives the call.
void LinkMessage::Clear()
{
    m_data = DataHash();
    m_entryData = EntryHash();
    m_payload = QByteArray();
    m_errorMsg = QLatin1String("");
    m_type = Null;
    m_result = NotYethandled;
}

LinkMessage::LinkMessageType LinkMessage::getMessageType() const
{
    return m_type;
}

void LinkMessage::setMessageType(const LinkMessageType &type)
{
    m_type = type;
}

LinkMessage::LinkMessageResult LinkMessage::getResultCode() const
{
    return m_result;
}

void LinkMessage::setResultCode(const LinkMessageResult &result)
{
    m_result = result;
}

LinkMessage::DataHash LinkMessage::getData() const
{
    // The caller gets its own copy; changes to it reach the message only through setData.
    return m_data;
}

void LinkMessage::setData(const DataHash &data)
{
    m_data = data;
}

void LinkMessage::insertDataValue(QString key, QVariant value)
{
    m_data.insert(key, value);
}

LinkMessage::EntryHash LinkMessage::getEntryData() const
{
    return m_entryData;
}

void LinkMessage::setEntryData(const EntryHash &entryData)
{
    m_entryData = entryData;
}

QString LinkMessage::getErrorMsg() const
{
    return m_errorMsg;
}

void LinkMessage::setErrorMsg(const QString &errorMsg)
{
    m_errorMsg = errorMsg;
}

QString LinkMessage::getSenderID() const
{
    return m_senderId;
}

void LinkMessage::setSenderID(const QString &senderId)
{
    m_senderId = senderId;
}

QByteArray LinkMessage::getPayLoad() const
{
    return m_payload;
}

void LinkMessage::setPayLoad(const QByteArray &payload)
{
    // QByteArray shares its storage until one side writes, so a large payload is handed over
    // without copying its bytes.
    m_payload = payload;
}

QString LinkMessage::typeName(int type)
{
    return enumeratorName<LinkMessageType>(type);
}

QString LinkMessage::resultName(int result)
{
    return enumeratorName<LinkMessageResult>(result);
}
