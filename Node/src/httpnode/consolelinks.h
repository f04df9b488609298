#ifndef CONSOLELINKS_H
#define CONSOLELINKS_H

#include <QObject>
#include <QString>
#include <QVariantHash>

class LocalDB;

// What the console may see of the public-links database: the links as they
// are published, and failures. The database's own callable methods answer
// pending publications for the link creator and stay inside the service, so
// the database itself is never published. Main thread.
class ConsoleLinks : public QObject
{
    Q_OBJECT

public:
    explicit ConsoleLinks(LocalDB *links, QObject *parent = nullptr);

signals:
    void publicLinkAdded(QString itemPath, QString link, QVariantHash linkData);
    void error(QString item);
};

#endif // CONSOLELINKS_H
