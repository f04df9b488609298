#ifndef IPCCLIENT_H
#define IPCCLIENT_H

#include <QByteArray>
#include <QLocalSocket>
#include <QMutex>
#include <QString>

class QDataStream;

// Request codes of the control socket; bare integers on the wire.
enum ServiceRequestType : qint32 {
    GetState = 0,
    AddShare = 2,
    RemoveShare = 3,
    ShowStorage = 4,
    ConnectClient = 5,
    DisconnectClient = 6,
    LinkStorage = 7,
    ParseUrl = 8,
    Quit = 9
};

enum ServiceState : qint32 {
    Started = 0
};

// Frames are a type (or state), a payload length and the payload, all
// big-endian through a version 13 data stream.
struct ServiceRequest
{
    qint32 type = GetState;
    QByteArray data;
};

struct ServiceResponse
{
    qint32 state = Started;
    QByteArray message;
};

// The first eight bytes of a request frame, read alone to learn its length.
struct MessageHead
{
    qint32 type = 0;
    qint32 size = 0;
};

// The head of a frame plus the largest payload a request may declare; every
// request carries at most a path or a share name.
constexpr int kMessageHeadSize = 8;
constexpr qint32 kMaxRequestPayload = 64 * 1024;

QDataStream &operator<<(QDataStream &stream, const ServiceRequest &request);
QDataStream &operator>>(QDataStream &stream, ServiceRequest &request);
QDataStream &operator<<(QDataStream &stream, const ServiceResponse &response);
QDataStream &operator>>(QDataStream &stream, MessageHead &head);

// Empty for the root service, "-<uid in hex>" for a user's own service.
QString getIPCSuffix(bool service);
QString getIPCSocketName(bool service);

// The second start's side: one request to the running service.
class IPCClient : public QLocalSocket
{
    Q_OBJECT

public:
    explicit IPCClient(QObject *parent = nullptr);
    ~IPCClient() override;

    void request(ServiceRequest request);

    // True when the process listening on the connected socket runs as root
    // or as this user; a socket anybody else planted is not talked to.
    bool serviceTrusted() const;

private slots:
    void responseReceived();

private:
    QMutex mutex;
    QByteArray responseBuffer;
};

#endif // IPCCLIENT_H
