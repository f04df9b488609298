#include "daemon.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.5.1013"));
    QCoreApplication::setOrganizationName(QStringLiteral("Zarnex"));
    QCoreApplication app(argc, argv);
    {
        Daemon daemon;
        app.exec();
    }
    return 0;
}
