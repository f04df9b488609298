#ifndef LOGGER_H
#define LOGGER_H

#include "logmessage.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadStorage>
#include <QtGlobal>

#include <atomic>

namespace tavori {

// Base of the loggers behind the process-wide Qt message handler. The base
// writes formatted lines to standard error, optionally keeping a per-thread
// backlog of messages below the minimum level.
class Logger : public QObject
{
    Q_OBJECT

public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    // Makes this logger the target of every Qt message of the process.
    void installMsgHandler();

    static void msgHandler5(QtMsgType type, const QMessageLogContext &context, const QString &message);
    static void msgHandler(QtMsgType type, const QString &message, const QString &file,
                           const QString &function, int line);

    QString msgFormat = QStringLiteral("{timestamp} {type} {msg}");
    QString timestampFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");
    QtMsgType minLevel = QtDebugMsg;
    int bufferSize = 0;

public slots:
    virtual void log(QtMsgType type, const QString &message, const QString &file,
                     const QString &function, int line);
    virtual void clear(bool buffer, bool variables);

protected:
    virtual void write(const LogMessage *logMessage);

private:
    QThreadStorage<QList<LogMessage> *> threadBuffers;

    // Read by every thread that logs.
    static std::atomic<Logger *> defaultLogger;
    static QMutex mutex;
    static QThreadStorage<QHash<QString, QString> *> logVars;
};

} // namespace tavori

#endif // LOGGER_H
