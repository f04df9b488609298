#include "qhttpthreadrunner.h"
#include "qhttpconnection.h"

#include <QEventLoop>
#include <QThread>

namespace vhttp {

QHttpThreadRunner::QHttpThreadRunner(QThread *thread, QEventLoop *loop)
    : QObject(nullptr)
    , m_loop(loop)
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
    // Not QThread::quit(): that would also end every later loop of a
    // reused thread at once.
    if (m_connection)
        m_connection->close();
    else
        m_loop->quit();
}

} // namespace vhttp
