#include "daemon.h"
#include "nodefactory.h"
#include "vantrelversion.h"

#include "heaptrim.h"
#include "httpnodefactory.h"

#include <QCoreApplication>

#include <cstdlib>

int main(int argc, char *argv[])
{
    fixMappedBlockSize();
    // Every connection thread makes an event dispatcher; GLib's aborts the
    // process when it cannot get a descriptor, and costs more per thread.
    // Nothing in the service needs GLib.
    qputenv("QT_NO_GLIB", "1");
    // Without TZ the C library reads the zone file anew at every local-time
    // conversion, under a process-wide lock: every request describing a file
    // queued behind it. The same zone, named once.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication::setApplicationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTREL_VERSION));
    QCoreApplication::setOrganizationName(QStringLiteral("Zarnex"));
    QCoreApplication app(argc, argv);
    HttpNodeFactory nodeFactory;
    NodeFactory::install(&nodeFactory);
    Daemon daemon;
    const int exitCode = daemon.start();
    if (exitCode != Daemon::kRunService)
        return exitCode;
    // A stop asked for by the control socket always ends with status 0.
    app.exec();
    return EXIT_SUCCESS;
}
