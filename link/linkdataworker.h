#ifndef LINKDATAWORKER_H
#define LINKDATAWORKER_H

#include <QObject>

#include <functional>

class HostResource;

// One data connection of the cloud link, served in a thread of its own.
// The link client makes one through the installed factory for every data
// connection the cloud asks for, moves it into a new thread and drives it
// through these slots; the remote file service implements it, since it sits
// above the link. The worker has no Qt parent; the link client deletes it
// once its thread has finished.
class LinkDataWorker : public QObject
{
    Q_OBJECT

public:
    // Builds a worker for the device's tree root; null when it can not.
    using Factory = std::function<LinkDataWorker *(HostResource *host)>;

    explicit LinkDataWorker(QObject *parent = nullptr);
    ~LinkDataWorker() override;

    // Installed in the main thread before the link client is made.
    static void installFactory(Factory factory);
    // Null when no factory is installed or it made none.
    static LinkDataWorker *create(HostResource *host);

signals:
    // The data connection's TLS handshake is complete.
    void linkConnected();
    // The data connection failed or ended, once per worker; its open files
    // have been ended.
    void linkDropped();

public slots:
    // Ends the worker's thread; from any thread.
    virtual void stop() = 0;
    // The worker's thread has started: connect the data connection.
    virtual void threadStarted() = 0;
    // The worker's thread is ending: release the connection and open files.
    virtual void threadCompleted() = 0;
};

#endif // LINKDATAWORKER_H
