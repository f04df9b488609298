#ifndef LINKTHREAD_H
#define LINKTHREAD_H

#include <QAbstractSocket>
#include <QPointer>
#include <QThread>

#include <mutex>

class LinkSocket;

// A thread that carries a link connection: code running in it (the link
// backend) asks the current thread for its socket and sends blocking
// requests on it. The socket is made, connected and deleted in this thread
// by the code that runs in it, which gives it here with setSocket; the
// thread does not own it. The socket is to be made without handleIncoming,
// so that blocking requests read their replies.
class LinkThread : public QThread
{
    Q_OBJECT

public:
    explicit LinkThread(QObject *parent = nullptr);
    // Stops the event loop and waits for run() to return.
    ~LinkThread() override;

    // The socket while it lives and is connected, else null. Safe from any
    // thread: it looks only at what the socket's signals left under the
    // lock, never at the socket itself; the socket is used in its thread.
    LinkSocket *socket() const;
    // Called in the socket's thread; null forgets the socket.
    void setSocket(LinkSocket *socket);

private:
    void noteState(LinkSocket *socket, QAbstractSocket::SocketState state);

    // A lock the thread sanitizer sees, as GuardedValue's.
    mutable std::mutex m_lock;
    // Guarded as a QObject: while the socket is being destroyed its state
    // signals still come, and it is no LinkSocket any more.
    QPointer<QObject> m_guard;
    LinkSocket *m_socket = nullptr;
    bool m_connected = false;
};

#endif // LINKTHREAD_H
