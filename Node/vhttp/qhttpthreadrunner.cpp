#include "qhttpthreadrunner.h"
#include "qhttpconnection.h"

#include <QThread>

namespace vhttp {

QHttpThreadRunner::QHttpThreadRunner(QThread *thread)
    : QObject(nullptr)
{
    moveToThread(thread);
}

void QHttpThreadRunner::setConnection(server::QHttpConnection *connection)
{
    m_connection = connection;
}

server::QHttpConnection *QHttpThreadRunner::connection() const
{
    return m_connection.data();
}

void QHttpThreadRunner::closeConnection()
{
    if (m_connection)
        m_connection->close();
    else
        thread()->quit();
}

} // namespace vhttp
