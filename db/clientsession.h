#ifndef CLIENTSESSION_H
#define CLIENTSESSION_H

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <atomic>

// One signed-in browser session, in memory only: its id, user, variables and
// the inactivity timer that ends it. Lives in the thread of SessionAuth,
// which owns it and guards its fields.
class ClientSession : public QObject
{
    Q_OBJECT

public:
    ClientSession(QString userName, quint64 timeout, QObject *parent = nullptr);
    ~ClientSession() override;

    QString sessionID() const;
    void setSessionID(const QString &id);
    QString userName() const;
    void setUserName(const QString &userName);
    QVariant getVar(QString name, QVariant defaultValue) const;
    void addVar(QString name, QVariant value);

public slots:
    // A use, from any thread: the session ends a whole idle time after
    // the last one.
    void restartTimer();

signals:
    void timeout();

private:
    static qint64 now();
    void idleCheck();
    void armTimer(quint64 msecs);

    QHash<QString, QVariant> m_variables;
    QString m_sessionId;
    QString m_userName;
    QTimer m_timer;
    quint64 m_timeout;
    // When it was last used, on the steady clock in milliseconds.
    std::atomic<qint64> m_lastUse{0};
};

#endif // CLIENTSESSION_H
