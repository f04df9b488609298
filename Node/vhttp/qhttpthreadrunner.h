#ifndef QHTTPTHREADRUNNER_H
#define QHTTPTHREADRUNNER_H

#include <QObject>
#include <QPointer>

class QEventLoop;
class QThread;

namespace vhttp {

namespace server {
class QHttpConnection;
}

// The context object of one connection inside its thread: made for each
// connection and deleted after it, so that nothing queued to it reaches the
// next connection of a reused thread.
class QHttpThreadRunner : public QObject
{
    Q_OBJECT

public:
    // loop: the event loop that serves the connection; not owned.
    QHttpThreadRunner(QThread *thread, QEventLoop *loop);

    // All in the runner's thread.
    void setConnection(server::QHttpConnection *connection);
    server::QHttpConnection *connection() const;
    // Closes the connection, or ends the loop when there is none.
    Q_INVOKABLE void closeConnection();

private:
    QPointer<server::QHttpConnection> m_connection;
    QEventLoop *m_loop;
};

} // namespace vhttp

#endif // QHTTPTHREADRUNNER_H
