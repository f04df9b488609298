#ifndef WEBSOCKETTRANSPORT_H
#define WEBSOCKETTRANSPORT_H

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QWebChannelAbstractTransport>
#include <QWebSocket>

// The WebChannel transport of one console client: text frames in, JSON
// objects to the channel; the channel's objects out as text frames. It is a
// child of its socket and goes when the socket disconnects; deleting it
// schedules the socket for deletion. Main thread only.
//
// What a client can make it hold is bounded: incoming messages and frames
// to kMostIncomingBytes, unsent bytes to kMostBacklogBytes (beyond that the
// client is closed). Messages marked droppable (the log lines) are not
// queued past kMostDroppableBacklogBytes; they are counted instead, and one
// "… N lines dropped" line takes their place once the client catches up.
class WebSocketTransport : public QWebChannelAbstractTransport
{
    Q_OBJECT

public:
    static constexpr quint64 kMostIncomingBytes = 64 * 1024;
    static constexpr qint64 kMostDroppableBacklogBytes = 256 * 1024;
    static constexpr qint64 kMostBacklogBytes = 4 * 1024 * 1024;

    explicit WebSocketTransport(QWebSocket *socket);
    ~WebSocketTransport() override;

    void sendMessage(const QJsonObject &message) override;

    QWebSocket *socket() const { return m_socket; }
    // Signal messages of this object and signal index may be dropped for a
    // client that reads too slowly.
    void setDroppableSignal(const QString &object, int signalIndex);
    qint64 droppedMessages() const { return m_droppedTotal; }

signals:
    void disconnected();

public slots:
    void textMessageReceived(const QString &message);

private slots:
    void socketDrained();

private:
    bool isDroppable(const QJsonObject &message) const;
    void sendText(const QJsonObject &message);
    void sendDropNotice();

    QPointer<QWebSocket> m_socket;
    QString m_droppableObject;
    int m_droppableSignal = -1;
    qint64 m_dropped = 0;
    qint64 m_droppedTotal = 0;
    // The last dropped message, the shape of the notice that replaces them.
    QJsonObject m_droppedShape;
};

#endif // WEBSOCKETTRANSPORT_H
