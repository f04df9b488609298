#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects what is logged while it lives, to show that something logs
// nothing, or a line once; messages may come from any thread.
class LogCapture
{
public:
    LogCapture()
    {
        QMutexLocker locker(&lock());
        messagesSeen().clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList messages() const
    {
        QMutexLocker locker(&lock());
        return messagesSeen();
    }

private:
    static QStringList &messagesSeen()
    {
        static QStringList messages;
        return messages;
    }
    static QMutex &lock()
    {
        static QMutex mutex;
        return mutex;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        QMutexLocker locker(&lock());
        messagesSeen().append(message);
    }

    QtMessageHandler m_previous;
};

#endif // LOGCAPTURE_H
