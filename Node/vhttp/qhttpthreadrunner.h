#ifndef QHTTPTHREADRUNNER_H
#define QHTTPTHREADRUNNER_H

#include <QObject>
#include <QPointer>

class QThread;

namespace vhttp {

namespace server {
class QHttpConnection;
}

// The context object through which a connection's start-up work runs
// inside its own thread; it lives in that thread from its construction.
class QHttpThreadRunner : public QObject
{
    Q_OBJECT

public:
    explicit QHttpThreadRunner(QThread *thread);

    // All in the runner's thread.
    void setConnection(server::QHttpConnection *connection);
    server::QHttpConnection *connection() const;
    Q_INVOKABLE void closeConnection();

private:
    QPointer<server::QHttpConnection> m_connection;
};

} // namespace vhttp

#endif // QHTTPTHREADRUNNER_H
