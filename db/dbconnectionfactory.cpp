#include "dbconnectionfactory.h"

#include "dbconnection.h"

#include <QDebug>
#include <QUuid>

DBConnectionFactory *DBConnectionFactory::factory()
{
    static DBConnectionFactory instance;
    return &instance;
}

void DBConnectionFactory::setPrototype(DBConnection *prototype)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_prototype = prototype;
}

DBConnection *DBConnectionFactory::prototype() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_prototype;
}

void DBConnectionFactory::forgetPrototype(DBConnection *prototype)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (m_prototype == prototype)
        m_prototype = nullptr;
}

QSharedPointer<DBConnection> DBConnectionFactory::dbConnection()
{
    // Plain delete when the last pointer goes: request threads may have no
    // event loop, and the connection must go in the thread that made it.
    QSharedPointer<DBConnection> connection(new DBConnection());
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (!m_prototype) {
            qWarning() << "No account database installed";
            return connection;
        }
        connection->cloneFrom(*m_prototype, QUuid::createUuid().toString());
    }
    // Outside the lock: opening may take a while and needs nothing of the
    // prototype.
    connection->openClone();
    return connection;
}
