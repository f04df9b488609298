#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects what is logged while it lives, to show that something logs nothing.
class LogCapture
{
public:
    LogCapture()
    {
        messagesSeen().clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList messages() const { return messagesSeen(); }

private:
    static QStringList &messagesSeen()
    {
        static QStringList messages;
        return messages;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        messagesSeen().append(message);
    }

    QtMessageHandler m_previous;
};

#endif // LOGCAPTURE_H
