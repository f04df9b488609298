#ifndef DAEMON_H
#define DAEMON_H

#include <QObject>
#include <QString>

class IPCServer;
class VantrelNode;

// True when the process runs as root.
bool isService();

// Decides the role of this start: the one-shot command-line client of a
// running service, or the service itself, which it then builds.
class Daemon : public QObject
{
    Q_OBJECT

public:
    // What start() returns when the service is built and the event loop is to run.
    static constexpr int kRunService = -1;
    // Another service holds the control socket.
    static constexpr int kNoControlSocket = 255;

    explicit Daemon(QObject *parent = nullptr);
    ~Daemon() override;

    // Forwards the command line to a running service and returns the exit
    // code of this process, or builds the service and returns kRunService.
    int start();
    void stop();

private:
    bool isService;
    QString dataDir;
    IPCServer *ipcServer = nullptr;
    // Made by the installed NodeFactory: the web node.
    VantrelNode *node = nullptr;
};

#endif // DAEMON_H
