/*
 * Decides whether this process becomes the service or only hands its command line to one already
 * running. start() parses the options, tries the control sockets and, if a service answers,
 * forwards one request and returns. Otherwise it opens the database, creates its own control
 * socket, has the installed factory build the node, and joins the two by signals. It returns
 * kRunService when the caller should enter the event loop; other values are exit statuses.
 */
#include "daemon.h"

#include "ipcclient.h"
#include "ipcserver.h"
#include "nodefactory.h"
#include "vtrnode.h"

#include "localdb.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QStandardPaths>

#include <cstdlib>
#include <unistd.h>

namespace {

const QString kConfigFile = QStringLiteral("/etc/vantrel/vantrel.conf");
const QString kRootDataDir = QStringLiteral("/etc/vantrel");
// Applies to each socket tried, so a start by an ordinary user with no service running can wait up
// to 500 ms.
constexpr int kConnectWaitMs = 250;

// A share's path is forwarded absolute: the service runs elsewhere. A name
// before a colon stays as given.
QString absoluteShare(const QString &share)
{
    if (share.isEmpty())
        return share;
    const int colon = share.indexOf(QLatin1Char(':'));
    // A colon in first place names nothing, so such a text is handled as a plain path below.
    // Started in /srv, "m:music" becomes "m:/srv/music", while "m:" is passed on unchanged.
    if (colon > 0) {
        const QString path = share.mid(colon + 1);
        return share.left(colon + 1) + (path.isEmpty() ? path : QFileInfo(path).absoluteFilePath());
    }
    QString path = QFileInfo(share).absoluteFilePath();
    // Keep a trailing slash: it tells the service to take the folder's name.
    if (share.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

// Connects to a running service and checks that root or this user runs it;
// a socket somebody else planted is treated as no service at all.
bool reachService(IPCClient &client, bool root)
{
    client.connectToServer(getIPCSocketName(root), QIODevice::ReadWrite);
    if (!client.waitForConnected(kConnectWaitMs))
        return false;
    if (client.serviceTrusted())
        return true;
    qWarning() << "Ignoring" << client.serverName() << ": it is not run by root or by this user";
    // Drops the connection, so that start() can use the same client object for the next socket.
    client.abort();
    return false;
}

} // namespace

bool isService()
{
    // Goes by the real user id, not the effective one.
    return getuid() == 0;
}

// The member isService hides the function of that name, hence the leading :: in the initialiser.
Daemon::Daemon(QObject *parent)
    : QObject(parent)
    , isService(::isService())
{
}

Daemon::~Daemon()
{
    // A start that only forwarded its command line built nothing to stop and says nothing.
    if (ipcServer || node)
        stop();
}

int Daemon::start()
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate("main", "Vantrel client filesystem access service"));
    const QCommandLineOption addShare({QStringLiteral("a"), QStringLiteral("add-share")},
                                      QCoreApplication::translate("main", "Add share."),
                                      QCoreApplication::translate("main", "path"));
    const QCommandLineOption removeShare({QStringLiteral("r"), QStringLiteral("remove-share")},
                                         QCoreApplication::translate("main", "Remove share."),
                                         QCoreApplication::translate("main", "path"));
    const QCommandLineOption disconnect({QStringLiteral("d"), QStringLiteral("disconnect")},
                                        QCoreApplication::translate("main", "Disconnect."));
    const QCommandLineOption connectOption({QStringLiteral("c"), QStringLiteral("connect")},
                                           QCoreApplication::translate("main", "Connect."));
    const QCommandLineOption quitOption({QStringLiteral("q"), QStringLiteral("quit")},
                                        QCoreApplication::translate("main", "Quit."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(addShare);
    parser.addOption(removeShare);
    parser.addOption(disconnect);
    parser.addOption(connectOption);
    parser.addOption(quitOption);
    // process() ends the program itself for help, version and unknown options, so nothing below
    // runs for those.
    parser.process(QCoreApplication::arguments());

    {
        IPCClient client;
        // The service run by root is preferred. A user's own service is tried only when that one
        // does not answer and this process is not root.
        bool connected = reachService(client, true);
        if (!connected && !isService)
            connected = reachService(client, false);

        if (connected) {
            // One request is sent per start, chosen in this order: with both an add and a quit on
            // the command line, only the add is forwarded.
            if (parser.isSet(addShare)) {
                const QString share = absoluteShare(parser.value(addShare));
                qDebug() << "Adding" << share;
                client.request({AddShare, share.toUtf8()});
            } else if (parser.isSet(removeShare)) {
                // Sent as typed, unlike an added share, which is made absolute first.
                const QString share = parser.value(removeShare);
                qDebug() << "Removing" << share;
                client.request({RemoveShare, share.toUtf8()});
            } else if (parser.isSet(connectOption)) {
                qDebug() << "Connecting";
                client.request({ConnectClient, QByteArray()});
            } else if (parser.isSet(disconnect)) {
                qDebug() << "Disconnecting";
                client.request({DisconnectClient, QByteArray()});
            } else if (parser.isSet(quitOption)) {
                qDebug() << "Quit application";
                client.request({Quit, QByteArray()});
            } else {
                qWarning() << "Vantrel"
                           << "is running\nRun with -h for help";
            }
            return EXIT_SUCCESS;
        }
    }

    // No service answered, so there is nothing to quit. Returning here keeps a quit request from
    // creating a database or starting a service.
    if (parser.isSet(quitOption)) {
        qDebug() << "Quit requested";
        return EXIT_SUCCESS;
    }

    // The user's folder is derived by Qt from the organization and application names, so main()
    // has to set those before it calls start().
    dataDir = isService ? kRootDataDir : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    qInfo() << "Starting" << "Vantrel";
    qInfo() << "Version:" << QCoreApplication::applicationVersion();
    qInfo() << "Profile:" << dataDir;

    const QString configFile = QFileInfo(kConfigFile).absoluteFilePath();
    // A missing file is only reported; the start goes on.
    if (!QFile::exists(configFile))
        qWarning() << configFile << "not found, default settings will be used";
    qInfo() << "System config:" << configFile;
    qInfo() << "SSL Support: " << (QSslSocket::supportsSsl() ? "true" : "false");
    qInfo() << "Qt compiled with: " << QSslSocket::sslLibraryBuildVersionString();
    qInfo() << "Runtime: " << QSslSocket::sslLibraryVersionString();

    LocalDB::instance()->createDb(dataDir);
    // From here on an early return leaves ipcServer set, so the destructor calls stop().
    ipcServer = new IPCServer(isService);
    // The exit status of exit(-1), as before.
    if (!ipcServer->isListening())
        return kNoControlSocket;
    // The factory has to be installed before start() is called, as main() does; without one the
    // start fails.
    NodeFactory *factory = NodeFactory::installed();
    if (!factory) {
        qCritical() << "No web node to build";
        return EXIT_FAILURE;
    }
    node = factory->createNode(configFile);

    // Requests from later command lines arrive as signals of the control server and go on to the
    // same node members that the start options use further down.
    connect(ipcServer, &IPCServer::addShare, node, &VantrelNode::addShare);
    connect(ipcServer, &IPCServer::removeShare, node, &VantrelNode::removeShare);
    connect(ipcServer, &IPCServer::connectClient, node, &VantrelNode::connectCloud);
    connect(ipcServer, &IPCServer::disconnectClient, node, &VantrelNode::disconnectCloud);
    connect(ipcServer, &IPCServer::quit, node, &VantrelNode::quit);
    // Queued: a control request that changes the state is handled with the
    // server's mutex held.
    connect(node, &VantrelNode::linkStateChanged, ipcServer, &IPCServer::publishState, Qt::QueuedConnection);

    const QString startShare = parser.value(addShare);
    const QString startRemoval = parser.value(removeShare);
    // An add wins over a removal when both are given, and an empty value is skipped. The path is
    // made absolute here too, so both ways of adding a share give the node the same form.
    if (parser.isSet(addShare) && !startShare.isEmpty()) {
        const QString share = absoluteShare(startShare);
        emit node->addShare(share);
        qDebug() << "Adding" << share;
        emit node->showShare(share);
    } else if (parser.isSet(removeShare) && !startRemoval.isEmpty()) {
        qDebug() << "Removing" << startRemoval;
        emit node->removeShare(startRemoval);
    }
    qInfo() << "Starting Vantrel Daemon.";
    // Tells main() to run the event loop instead of using the value as an exit status.
    return kRunService;
}

void Daemon::stop()
{
    qInfo() << "Stopping Vantrel Daemon.";
    if (ipcServer) {
        ipcServer->deleteLater();
        // Cleared so that a second call, for instance from the destructor, does not touch the
        // object again.
        ipcServer = nullptr;
    }
    if (node) {
        // The factory closes the node while it is still whole; only then is its deletion
        // scheduled.
        if (NodeFactory *factory = NodeFactory::installed())
            factory->closeNode(node);
        node->deleteLater();
        node = nullptr;
    }
}
