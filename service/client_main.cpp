#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.5.1013"));
    QCoreApplication::setOrganizationName(QStringLiteral("Zarnex"));
    QCoreApplication app(argc, argv);

    // Start-up and the service itself are not built yet.
    QTextStream(stderr) << QCoreApplication::applicationName() << ' '
                        << QCoreApplication::applicationVersion()
                        << ": the service is not built yet; nothing to run\n";
    return 0;
}
