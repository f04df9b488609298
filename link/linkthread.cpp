#include "linkthread.h"

#include "linksocket.h"


LinkThread::LinkThread(QObject *parent)
    : QThread(parent)
{
    // The name the system shows for the thread; without one, Qt asks the
    // object's class from the new thread as it starts.
    setObjectName(QStringLiteral("LinkThread"));
}

LinkThread::~LinkThread()
{
    quit();
    wait();
}

LinkSocket *LinkThread::socket() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_guard && m_connected ? m_socket : nullptr;
}

void LinkThread::setSocket(LinkSocket *socket)
{
    LinkSocket *previous = nullptr;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        previous = m_guard ? m_socket : nullptr;
        m_guard = socket;
        m_socket = socket;
        m_connected = socket && socket->isValid() && socket->state() == QAbstractSocket::ConnectedState;
    }
    if (previous && previous != socket)
        previous->disconnect(this);
    if (!socket || previous == socket)
        return;
    // Direct: the state is noted in the socket's thread as it changes, so
    // socket() never has to ask the socket from another thread.
    connect(socket, &QAbstractSocket::stateChanged, this,
            [this, socket](QAbstractSocket::SocketState state) { noteState(socket, state); }, Qt::DirectConnection);
    connect(socket, &QObject::destroyed, this,
            [this, socket] { noteState(socket, QAbstractSocket::UnconnectedState); }, Qt::DirectConnection);
}

void LinkThread::noteState(LinkSocket *socket, QAbstractSocket::SocketState state)
{
    std::lock_guard<std::mutex> locker(m_lock);
    if (socket == m_socket)
        m_connected = m_guard && state == QAbstractSocket::ConnectedState;
}
