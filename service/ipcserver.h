#ifndef IPCSERVER_H
#define IPCSERVER_H

#include "ipcclient.h"

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalSocket;

// The running service's end of the control socket: cuts each client's bytes
// into request frames and turns them into signals, in arrival order. It never
// waits on a client: replies are queued on the client's socket, and a client
// that leaves too many of them unread is dropped.
class IPCServer : public QObject
{
    Q_OBJECT

public:
    explicit IPCServer(bool service, QObject *parent = nullptr);
    ~IPCServer() override;

    // False when the socket could not be taken: another service holds it.
    bool isListening() const;

    // Queues one reply; may drop the client, so callers look it up afterwards.
    void sendResponse(QLocalSocket *socket, ServiceResponse response);
    void handleServiceRequest(QLocalSocket *socket, ServiceRequest request);

public slots:
    // Stores the state every GetState answers and tells every client. Not
    // to be called while a request is being handled (the mutex is held then):
    // connect it queued.
    void publishState(qint32 state, QString message);

signals:
    void addShare(QString share);
    void removeShare(QString share);
    void showStorage();
    void showCloud();
    void showShare(QString share);
    void connectClient();
    void parseUrl(QString share);
    void disconnectClient();
    void linkStorage();
    void quit();

private slots:
    void serviceRequested();
    void broadcastResponse(ServiceResponse response);
    void setState(ServiceState state, QString message);
    void clientDisconnected();
    void clientConnected();

private:
    void dropClient(QLocalSocket *socket);
    bool mayCommand(QLocalSocket *socket, qint32 type) const;

    QLocalServer server;
    QList<QLocalSocket *> clients;
    QMap<QLocalSocket *, QByteArray> buffers;
    // The user each client connected as; only commands of trusted users run.
    QMap<QLocalSocket *, uid_t> peers;
    QMutex mutex;
    ServiceState state = Started;
    QString message;
    QString socketName;
};

#endif // IPCSERVER_H
