#ifndef VANTRELFILEWORKER_H
#define VANTRELFILEWORKER_H

#include "linkdataworker.h"

#include <QHash>
#include <QList>
#include <QSslError>
#include <QString>

class CloudResource;
class HostResource;
class LinkMessage;
class LinkSocket;

// Serves one cloud data connection in a thread of its own: the TLS
// connection to the relay, the cloud's file requests carried out on the
// device's tree, one reply each, in arrival order, and the files the cloud
// has opened on this connection.
class VantrelFileWorker : public LinkDataWorker
{
    Q_OBJECT

public:
    // parent is not handed to QObject: the creator moves the worker into its thread.
    VantrelFileWorker(HostResource *host, QObject *parent = nullptr);
    ~VantrelFileWorker() override;

public slots:
    void stop() override;
    void threadStarted() override;
    void threadCompleted() override;
    void messageRecieved(LinkSocket *serverSocket, LinkMessage *message);
    void socketConnected();
    void onSslError(QList<QSslError> errorList);

private:
    HostResource *host;
};

#endif // VANTRELFILEWORKER_H
