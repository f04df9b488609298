#ifndef LINKMESSAGE_H
#define LINKMESSAGE_H

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

// The one record of the cloud link: every request, reply and notice is a
// LinkMessage, carried as one frame (LinkFrame). A message a frame reader
// emits has no parent and belongs to the receiver of the signal; messages
// built for sending are plain values owned by their builder. The sender id
// is filled by the reader from its connection and is not part of a frame.
class LinkMessage : public QObject
{
    Q_OBJECT

public:
    // The values are what the frame carries.
    enum LinkMessageType {
        Null = -1,
        BadCertificate = 0,
        SwitchPort = 1,
        Ping = 2,
        PingReply = 3,
        ConnectDataSockets = 4,
        MkDir = 5,
        Remove = 6,
        FileInfo = 7,
        FileOpen = 8,
        FileClose = 9,
        FilePos = 10,
        FileSeek = 11,
        FileRead = 12,
        FileWrite = 13,
        AddShare = 14,
        RemoveShare = 15,
        FuseMounted = 16,
        CollectionChanged = 17,
        ManageStorage = 18,
        UpdateShare = 19,
        GetPublicLink = 20,
        RemovePublicLink = 21,
        Copy = 22,
        Move = 23,
        Rename = 24
    };
    Q_ENUM(LinkMessageType)

    enum LinkMessageResult {
        NotYethandled = -1,
        OK = 0,
        BadData = 1,
        CantHandle = 2,
        UnknownRequest = 3,
        UnknownClient = 4,
        // Made by the requesting side: no connection, write failure,
        // time-out or the connection closed.
        LinkError = 5
    };
    Q_ENUM(LinkMessageResult)

    using DataHash = QHash<QString, QVariant>;
    using EntryHash = QHash<QString, DataHash>;

    explicit LinkMessage(QObject *parent = nullptr);
    // Copies all fields; the copy gets the same parent as other.
    LinkMessage(const LinkMessage &other);
    ~LinkMessage() override;

    // Empties data, entry data and payload, makes the error text empty (not
    // null) and resets type and result; the sender id stays.
    void Clear();

    LinkMessageType getMessageType() const;
    void setMessageType(const LinkMessageType &type);
    LinkMessageResult getResultCode() const;
    void setResultCode(const LinkMessageResult &result);

    DataHash getData() const;
    void setData(const DataHash &data);
    // One value per key: a present key gets the new value.
    void insertDataValue(QString key, QVariant value);
    EntryHash getEntryData() const;
    void setEntryData(const EntryHash &entryData);

    QString getErrorMsg() const;
    void setErrorMsg(const QString &errorMsg);
    QString getSenderID() const;
    void setSenderID(const QString &senderId);
    QByteArray getPayLoad() const;
    void setPayLoad(const QByteArray &payload);

    // Enumerator names for log lines; a value outside the enumeration
    // reads as its number.
    static QString typeName(int type);
    static QString resultName(int result);

private:
    LinkMessageType m_type = Null;
    DataHash m_data;
    EntryHash m_entryData;
    LinkMessageResult m_result = NotYethandled;
    QString m_errorMsg;
    QString m_senderId;
    QByteArray m_payload;
};

#endif // LINKMESSAGE_H
