#ifndef WEBCHANNELCLIENT_H
#define WEBCHANNELCLIENT_H

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketProtocol>

#include <functional>
#include <memory>
#include <optional>

// The browser's side of the web console: Qt WebChannel messages over one
// WebSocket, for tests and test tools. Synchronous: every call that waits runs
// a local event loop in the calling thread until its answer or its time is up,
// so it works under QTest and in a plain QCoreApplication alike; messages are
// read only while some call waits (or the caller's own event loop runs).
//
// What the server announces at init is kept per object; property values follow
// the property updates after it. Emissions are kept per signal, those of type-1
// messages and the notify signals carried in property updates alike, until
// clearEmissions(). Not a QObject, so a test needs no moc run for it.
class WebChannelClient
{
public:
    enum MessageType {
        Signal = 1,
        PropertyUpdate = 2,
        Init = 3,
        Idle = 4,
        Debug = 5,
        InvokeMethod = 6,
        ConnectToSignal = 7,
        DisconnectFromSignal = 8,
        SetProperty = 9,
        Response = 10,
    };

    using EmissionObserver = std::function<void(const QString &object, const QString &signal, const QJsonArray &args)>;
    using PropertyObserver = std::function<void(const QString &object, const QString &property, const QJsonValue &value)>;

    WebChannelClient() = default;
    // The socket reports its end as it goes, when the members its handlers touch are gone.
    ~WebChannelClient() { dropSocket(); }
    WebChannelClient(const WebChannelClient &) = delete;
    WebChannelClient &operator=(const WebChannelClient &) = delete;

    // Takes effect at the next open().
    void setSslConfiguration(const QSslConfiguration &configuration) { m_sslConfiguration = configuration; }
    // For a test's self-signed certificate.
    void setIgnoreSslErrors(bool ignore) { m_ignoreSslErrors = ignore; }

    // Called for each emission and each property change as it is recorded;
    // the values announced by init() are not reported here.
    void setEmissionObserver(EmissionObserver observer) { m_emissionObserver = std::move(observer); }
    void setPropertyObserver(PropertyObserver observer) { m_propertyObserver = std::move(observer); }

    // The opening handshake with the given Cookie and Origin headers, each left
    // out when empty. True once the server accepted it, even when it closed
    // right after (isOpen() tells). False when the server refuses or closes
    // instead, or the time is up; lastError() then says why (a refusal names
    // the HTTP status).
    bool open(const QUrl &url, const QByteArray &cookieHeaderValue, const QString &origin, int ms = 10000)
    {
        resetConnection();
        m_socket = std::make_unique<QWebSocket>(origin);
        QWebSocket *socket = m_socket.get();
        if (m_sslConfiguration)
            socket->setSslConfiguration(*m_sslConfiguration);
        watch(socket);
        QNetworkRequest request(url);
        if (!cookieHeaderValue.isEmpty())
            request.setRawHeader("Cookie", cookieHeaderValue);
        socket->open(request);
        const bool settled = waitFor([this] { return m_accepted || m_failed || m_closed; }, ms);
        if (m_accepted)
            return true;
        if (!settled) {
            m_lastError = QStringLiteral("no answer to the opening handshake in %1 ms").arg(ms);
            socket->abort();
        } else if (m_lastError.isEmpty()) {
            m_lastError = QStringLiteral("closed during the opening handshake");
        }
        return false;
    }

    bool isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState && !m_closed; }
    QString lastError() const { return m_lastError; }

    // Sends a close frame; the peer's answer is read by waitClosed().
    void close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal)
    {
        if (m_socket)
            m_socket->close(code);
    }
    bool waitClosed(int ms)
    {
        return waitFor([this] { return !m_socket || m_closed || m_socket->state() == QAbstractSocket::UnconnectedState; },
                       ms);
    }
    // Meaningful once closed: the code of the close frame, or 1006 for a
    // connection that ended without one.
    int closeCode() const { return m_closeCode; }
    QString closeReason() const { return m_closeReason; }

    // Text messages received since open(), valid JSON or not.
    int messageCount() const { return m_messageCount; }
    QList<QJsonObject> received() const { return m_received; }

    // Asks for the published objects, then tells the server this client is
    // idle, as the browser's library does, so property updates may follow.
    bool init(int ms = 10000)
    {
        const int id = nextId();
        QJsonObject message{{QStringLiteral("type"), Init}, {QStringLiteral("id"), id}};
        if (!sendMessage(message))
            return false;
        bool ok = false;
        const QJsonValue data = waitForResponse(id, ms, &ok);
        if (!ok || !data.isObject())
            return false;
        m_objects.clear();
        const QJsonObject objects = data.toObject();
        for (auto it = objects.begin(); it != objects.end(); ++it)
            m_objects.insert(it.key(), parseObject(it.value().toObject()));
        return sendIdle();
    }

    QStringList objects() const { return m_objects.keys(); }
    // In the order init listed them.
    QStringList properties(const QString &object) const { return m_objects.value(object).propertyOrder; }
    bool hasProperty(const QString &object, const QString &name) const
    {
        return m_objects.value(object).propertyIndexes.contains(name);
    }
    bool hasMethod(const QString &object, const QString &name) const
    {
        return m_objects.value(object).methodIndexes.contains(name);
    }
    bool hasSignal(const QString &object, const QString &name) const
    {
        return m_objects.value(object).signalIndexes.contains(name);
    }
    QJsonValue property(const QString &object, const QString &name) const
    {
        return m_objects.value(object).values.value(name, QJsonValue(QJsonValue::Undefined));
    }
    QJsonObject enums(const QString &object) const { return m_objects.value(object).enums; }

    bool connectToSignal(const QString &object, const QString &name)
    {
        return sendSignalSubscription(ConnectToSignal, object, name);
    }
    bool disconnectFromSignal(const QString &object, const QString &name)
    {
        return sendSignalSubscription(DisconnectFromSignal, object, name);
    }

    QList<QJsonArray> emissions(const QString &object, const QString &signal) const
    {
        return m_emissions.value(emissionKey(object, signal));
    }
    bool waitForEmissions(const QString &object, const QString &signal, int count, int ms)
    {
        const QString key = emissionKey(object, signal);
        return waitFor([this, key, count] { return m_emissions.value(key).size() >= count; }, ms);
    }
    void clearEmissions() { m_emissions.clear(); }

    // A method's index, or a signal's: the console's clients may emit a signal
    // by invoking it. Returns the response's "data"; *ok false when the name is
    // unknown or no response came.
    QJsonValue invoke(const QString &object, const QString &name, const QJsonArray &args, bool *ok = nullptr,
                      int ms = 10000)
    {
        if (ok)
            *ok = false;
        const ObjectInfo info = m_objects.value(object);
        const int index = info.methodIndexes.value(name, info.signalIndexes.value(name, -1));
        if (index < 0)
            return QJsonValue();
        const int id = nextId();
        const QJsonObject message{{QStringLiteral("type"), InvokeMethod},
                                  {QStringLiteral("id"), id},
                                  {QStringLiteral("object"), object},
                                  {QStringLiteral("method"), index},
                                  {QStringLiteral("args"), args}};
        if (!sendMessage(message))
            return QJsonValue();
        return waitForResponse(id, ms, ok);
    }

    // The protocol has no answer to this: watch the property for the change.
    bool setProperty(const QString &object, const QString &name, const QJsonValue &value)
    {
        const int index = m_objects.value(object).propertyIndexes.value(name, -1);
        if (index < 0)
            return false;
        return sendMessage(QJsonObject{{QStringLiteral("type"), SetProperty},
                                       {QStringLiteral("object"), object},
                                       {QStringLiteral("property"), index},
                                       {QStringLiteral("value"), value}});
    }

    // As it is, for messages the protocol does not allow.
    bool sendText(const QString &raw)
    {
        if (!isOpen())
            return false;
        if (m_socket->sendTextMessage(raw) != raw.toUtf8().size())
            return false;
        // Out to the kernel now: a caller may block next and read nothing for a while.
        m_socket->flush();
        return true;
    }

    // Reads messages until done() holds or the time is up; false then.
    bool waitFor(const std::function<bool()> &done, int ms)
    {
        const QDeadlineTimer deadline(qMax(ms, 0));
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QEventLoop loop;
            QEventLoop *outer = m_wake;
            m_wake = &loop;
            QTimer::singleShot(int(deadline.remainingTime()), &loop, &QEventLoop::quit);
            loop.exec();
            m_wake = outer;
        }
        return true;
    }

private:
    struct ObjectInfo
    {
        QHash<QString, int> methodIndexes;
        QHash<QString, int> signalIndexes;
        QHash<int, QString> signalNames;
        QHash<QString, int> propertyIndexes;
        QHash<int, QString> propertyNames;
        QStringList propertyOrder;
        QHash<QString, QJsonValue> values;
        QJsonObject enums;
    };

    static QString emissionKey(const QString &object, const QString &signal) { return object + QLatin1Char('.') + signal; }

    // A name listed again (an overload) keeps the first index seen.
    static void addMember(const QJsonValue &entry, QHash<QString, int> *indexes, QHash<int, QString> *names = nullptr)
    {
        const QJsonArray pair = entry.toArray();
        const QString name = pair.at(0).toString();
        const int index = pair.at(1).toInt(-1);
        if (name.isEmpty() || index < 0)
            return;
        if (!indexes->contains(name))
            indexes->insert(name, index);
        if (names && !names->contains(index))
            names->insert(index, name);
    }

    // The notify entry is [name, index], with 1 in place of the name when it
    // is the property's own plus "Changed"; a bare index is taken as well.
    static void addNotifySignal(const QString &property, const QJsonValue &notify, ObjectInfo *info)
    {
        const QJsonArray entry = notify.isArray() ? notify.toArray() : QJsonArray{notify};
        const int index = entry.last().toInt(-1);
        if (index < 0)
            return;
        const QString name = entry.size() >= 2 && entry.first().isString() ? entry.first().toString()
                                                                            : property + QStringLiteral("Changed");
        if (!info->signalIndexes.contains(name))
            info->signalIndexes.insert(name, index);
        info->signalNames.insert(index, name);
    }

    static ObjectInfo parseObject(const QJsonObject &data)
    {
        ObjectInfo info;
        for (const QJsonValue &entry : data.value(QStringLiteral("methods")).toArray())
            addMember(entry, &info.methodIndexes);
        for (const QJsonValue &entry : data.value(QStringLiteral("signals")).toArray())
            addMember(entry, &info.signalIndexes, &info.signalNames);
        for (const QJsonValue &entry : data.value(QStringLiteral("properties")).toArray()) {
            const QJsonArray property = entry.toArray();
            const int index = property.at(0).toInt(-1);
            const QString name = property.at(1).toString();
            if (index < 0 || name.isEmpty())
                continue;
            info.propertyIndexes.insert(name, index);
            info.propertyNames.insert(index, name);
            info.propertyOrder.append(name);
            info.values.insert(name, property.at(3));
            if (!property.at(2).isNull() && !property.at(2).isUndefined())
                addNotifySignal(name, property.at(2), &info);
        }
        info.enums = data.value(QStringLiteral("enums")).toObject();
        return info;
    }

    void watch(QWebSocket *socket)
    {
        QObject::connect(socket, &QWebSocket::connected, socket, [this] {
            m_accepted = true;
            wake();
        });
        // Comes with a close frame, the peer's or ours, and never when the
        // connection just drops.
        QObject::connect(socket, &QWebSocket::aboutToClose, socket, [this] { m_closing = true; });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
            m_closed = true;
            // QWebSocket would say 1000 for a dropped connection too.
            m_closeCode = m_closing ? int(socket->closeCode()) : int(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
            m_closeReason = socket->closeReason();
            wake();
        });
        QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
                         [this, socket](QAbstractSocket::SocketError) {
                             m_lastError = socket->errorString();
                             m_failed = true;
                             wake();
                         });
        QObject::connect(socket, &QWebSocket::sslErrors, socket, [this, socket](const QList<QSslError> &) {
            if (m_ignoreSslErrors)
                socket->ignoreSslErrors();
        });
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [this](const QString &text) { handleText(text); });
    }

    void dropSocket()
    {
        if (!m_socket)
            return;
        m_socket->disconnect();
        m_socket.reset();
    }

    void resetConnection()
    {
        dropSocket();
        m_objects.clear();
        m_emissions.clear();
        m_responses.clear();
        m_received.clear();
        m_messageCount = 0;
        m_accepted = false;
        m_failed = false;
        m_closing = false;
        m_closed = false;
        m_closeCode = QWebSocketProtocol::CloseCodeNormal;
        m_closeReason.clear();
        m_lastError.clear();
    }

    void wake()
    {
        if (m_wake)
            m_wake->quit();
    }

    int nextId() { return ++m_lastId; }

    bool sendMessage(const QJsonObject &message)
    {
        return sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    bool sendIdle() { return sendMessage(QJsonObject{{QStringLiteral("type"), Idle}}); }

    bool sendSignalSubscription(MessageType type, const QString &object, const QString &name)
    {
        const int index = m_objects.value(object).signalIndexes.value(name, -1);
        if (index < 0)
            return false;
        return sendMessage(QJsonObject{{QStringLiteral("type"), type},
                                       {QStringLiteral("object"), object},
                                       {QStringLiteral("signal"), index}});
    }

    QJsonValue waitForResponse(int id, int ms, bool *ok)
    {
        const bool answered = waitFor([this, id] { return m_responses.contains(id) || m_closed; }, ms);
        if (ok)
            *ok = answered && m_responses.contains(id);
        return m_responses.take(id);
    }

    void handleText(const QString &text)
    {
        ++m_messageCount;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        if (document.isObject())
            handleMessage(document.object());
        wake();
    }

    void handleMessage(const QJsonObject &message)
    {
        m_received.append(message);
        switch (message.value(QStringLiteral("type")).toInt()) {
        case Signal:
            handleSignal(message);
            break;
        case PropertyUpdate:
            handlePropertyUpdate(message.value(QStringLiteral("data")));
            // The server holds further updates back until the client says it is idle.
            sendIdle();
            break;
        case Response:
            m_responses.insert(message.value(QStringLiteral("id")).toInt(), message.value(QStringLiteral("data")));
            break;
        default:
            break;
        }
    }

    void handleSignal(const QJsonObject &message)
    {
        const QString object = message.value(QStringLiteral("object")).toString();
        const int index = message.value(QStringLiteral("signal")).toInt(-1);
        recordEmission(object, index, message.value(QStringLiteral("args")).toArray());
    }

    void handlePropertyUpdate(const QJsonValue &data)
    {
        const QJsonArray updates = data.isArray() ? data.toArray() : QJsonArray{data};
        for (const QJsonValue &entry : updates) {
            const QJsonObject update = entry.toObject();
            const QString object = update.value(QStringLiteral("object")).toString();
            auto info = m_objects.find(object);
            if (info == m_objects.end())
                continue;
            // Values first, so that an observer of the notify signal reads the new ones.
            const QJsonObject values = update.value(QStringLiteral("properties")).toObject();
            for (auto it = values.begin(); it != values.end(); ++it) {
                const QString name = info->propertyNames.value(it.key().toInt(), it.key());
                info->values.insert(name, it.value());
                if (m_propertyObserver)
                    m_propertyObserver(object, name, it.value());
            }
            const QJsonObject signalArgs = update.value(QStringLiteral("signals")).toObject();
            for (auto it = signalArgs.begin(); it != signalArgs.end(); ++it)
                recordEmission(object, it.key().toInt(), it.value().toArray());
        }
    }

    void recordEmission(const QString &object, int index, const QJsonArray &args)
    {
        const QString signal = m_objects.value(object).signalNames.value(index, QString::number(index));
        m_emissions[emissionKey(object, signal)].append(args);
        if (m_emissionObserver)
            m_emissionObserver(object, signal, args);
    }

    std::unique_ptr<QWebSocket> m_socket;
    std::optional<QSslConfiguration> m_sslConfiguration;
    bool m_ignoreSslErrors = false;
    EmissionObserver m_emissionObserver;
    PropertyObserver m_propertyObserver;
    QEventLoop *m_wake = nullptr;

    QMap<QString, ObjectInfo> m_objects;
    QHash<QString, QList<QJsonArray>> m_emissions;
    QHash<int, QJsonValue> m_responses;
    QList<QJsonObject> m_received;
    int m_messageCount = 0;
    int m_lastId = 0;
    bool m_accepted = false;
    bool m_failed = false;
    bool m_closing = false;
    bool m_closed = false;
    int m_closeCode = QWebSocketProtocol::CloseCodeNormal;
    QString m_closeReason;
    QString m_lastError;
};

#endif // WEBCHANNELCLIENT_H
