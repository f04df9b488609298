#ifndef DBCONNECTIONFACTORY_H
#define DBCONNECTIONFACTORY_H

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <mutex>

class DBConnection;

// Hands every caller an account-database connection of its own, cloned in
// the caller's thread from the installed prototype.
class DBConnectionFactory : public QObject
{
    Q_OBJECT

public:
    static DBConnectionFactory *factory();

    // Not owned. nullptr uninstalls; a prototype being destroyed uninstalls
    // itself.
    void setPrototype(DBConnection *prototype);
    DBConnection *prototype() const;

    // Never empty: without a prototype the connection answers every
    // operation with failure.
    QSharedPointer<DBConnection> dbConnection();

signals:
    void deviceAquired(QString deviceId, QString userId);

private:
    DBConnectionFactory() = default;

    void forgetPrototype(DBConnection *prototype);

    // Held while a clone copies the prototype, so it cannot go meanwhile.
    mutable std::mutex m_mutex;
    DBConnection *m_prototype = nullptr;

    friend class DBConnection;
};

#endif // DBCONNECTIONFACTORY_H
