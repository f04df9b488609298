#include "clientsession.h"

#include <QThread>

#include <chrono>
#include <limits>

ClientSession::ClientSession(QString userName, quint64 timeout, QObject *parent)
    : QObject(parent)
    , m_userName(std::move(userName))
    , m_timer(this)
    , m_timeout(timeout)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ClientSession::idleCheck);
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

qint64 ClientSession::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ClientSession::restartTimer()
{
    if (m_timeout == 0)
        return;
    // A use is only noted: every request would otherwise wake the session's
    // thread. The timer waits out the rest of the idle time when it fires.
    m_lastUse.store(now());
    if (QThread::currentThread() == thread() && !m_timer.isActive())
        armTimer(m_timeout);
}

void ClientSession::idleCheck()
{
    // A use noted by another thread just now may read as after this.
    const qint64 idle = qMax<qint64>(0, now() - m_lastUse.load());
    if (quint64(idle) < m_timeout) {
        armTimer(m_timeout - quint64(idle));
        return;
    }
    // Kept after its end, it ends again after another idle time.
    armTimer(m_timeout);
    emit timeout();
}

void ClientSession::armTimer(quint64 msecs)
{
    // Qt's timers may fire a little early: the check above waits out the rest.
    m_timer.start(int(qMin<quint64>(msecs, quint64(std::numeric_limits<int>::max()))));
}
