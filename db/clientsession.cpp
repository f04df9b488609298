#include "clientsession.h"

#include <QThread>

#include <limits>

ClientSession::ClientSession(QString userName, quint64 timeout, QObject *parent)
    : QObject(parent)
    , m_userName(std::move(userName))
    , m_timer(this)
    , m_timeout(timeout)
{
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &ClientSession::timeout);
    restartTimer();
}

ClientSession::~ClientSession()
{
    m_variables.clear();
}

QString ClientSession::sessionID() const
{
    return m_sessionId;
}

void ClientSession::setSessionID(const QString &id)
{
    m_sessionId = id;
}

QString ClientSession::userName() const
{
    return m_userName;
}

void ClientSession::setUserName(const QString &userName)
{
    m_userName = userName;
}

QVariant ClientSession::getVar(QString name, QVariant defaultValue) const
{
    const auto it = m_variables.constFind(name);
    return it != m_variables.constEnd() ? it.value() : defaultValue;
}

void ClientSession::addVar(QString name, QVariant value)
{
    m_variables.insert(name, value);
}

void ClientSession::restartTimer()
{
    if (QThread::currentThread() == thread()) {
        _restartTimer();
        return;
    }
    // The timer belongs to the session's thread; a deleted session drops
    // the queued call with its other posted events. One call waiting there
    // restarts it for every use until it runs: each request of a busy
    // session need not post another.
    if (!m_restartQueued.exchange(true))
        QMetaObject::invokeMethod(this, &ClientSession::queuedRestart, Qt::QueuedConnection);
}

void ClientSession::queuedRestart()
{
    // Cleared first: a use that still saw it set comes before this restart.
    m_restartQueued.store(false);
    _restartTimer();
}

void ClientSession::_restartTimer()
{
    if (m_timeout == 0)
        return;
    m_timer.stop();
    m_timer.start(int(qMin<quint64>(m_timeout, quint64(std::numeric_limits<int>::max()))));
}
