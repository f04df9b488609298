#include "vantrelfileworker.h"

#include "linkmessage.h"

#include <QThread>

VantrelFileWorker::VantrelFileWorker(HostResource *host, QObject *parent)
    : LinkDataWorker(nullptr)
    , host(host)
{
    Q_UNUSED(parent)
}

VantrelFileWorker::~VantrelFileWorker() = default;

void VantrelFileWorker::stop()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "stop", Qt::QueuedConnection);
        return;
    }
    thread()->quit();
}

void VantrelFileWorker::threadStarted()
{
}

void VantrelFileWorker::threadCompleted()
{
}

void VantrelFileWorker::messageRecieved(LinkSocket *serverSocket, LinkMessage *message)
{
    Q_UNUSED(serverSocket)
    message->deleteLater();
}

void VantrelFileWorker::socketConnected()
{
}

void VantrelFileWorker::onSslError(QList<QSslError> errorList)
{
    Q_UNUSED(errorList)
}
