#include "daemon.h"
#include "nodefactory.h"

#include "Node/src/httpnode/httpnodefactory.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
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
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.5.1013"));
    QCoreApplication::setOrganizationName(QStringLiteral("Zarnex"));
    QCoreApplication app(argc, argv);
    HttpNodeFactory nodeFactory;
    NodeFactory::install(&nodeFactory);
    {
        Daemon daemon;
        app.exec();
    }
    return 0;
}
