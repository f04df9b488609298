#include "logger.h"

#include "logmessage.h"

#include <QMutexLocker>
#include <QRecursiveMutex>

#include <cstdio>
#include <cstdlib>

namespace tavori {

namespace {

void writeToStandardError(const QString &text)
{
    fputs(text.toLocal8Bit().constData(), stderr);
    fflush(stderr);
}

} // namespace

std::atomic<Logger *> Logger::defaultLogger{nullptr};
QMutex Logger::mutex;
QThreadStorage<QHash<QString, QString> *> Logger::logVars;

Logger::Logger(QObject *parent)
    : QObject(parent)
{
}

Logger::~Logger()
{
    Logger *self = this;
    if (defaultLogger.compare_exchange_strong(self, nullptr))
        qInstallMessageHandler(nullptr);
    // Only the destroying thread's backlog can be reached; others go with
    // their threads.
    if (threadBuffers.hasLocalData())
        threadBuffers.setLocalData(nullptr);
}

void Logger::installMsgHandler()
{
    defaultLogger.store(this);
    qInstallMessageHandler(&Logger::msgHandler5);
}

void Logger::msgHandler5(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    msgHandler(type, message, QString::fromUtf8(context.file), QString::fromUtf8(context.function),
               context.line);
}

void Logger::msgHandler(QtMsgType type, const QString &message, const QString &file,
                        const QString &function, int line)
{
    // One thread at a time; the inner mutex marks the thread that is inside
    // the logger, whose further messages must not recurse into it.
    static QRecursiveMutex outer;
    static QMutex inner;

    outer.lock();
    Logger *logger = defaultLogger.load();
    if (logger && inner.tryLock()) {
        logger->log(type, message, file, function, line);
        inner.unlock();
    } else {
        writeToStandardError(message);
    }
    // The console may never show it: the reason the process ends is also
    // left where an administrator looks.
    if (type == QtFatalMsg) {
        if (logger)
            writeToStandardError(message + QLatin1Char('\n'));
        abort();
    }
    outer.unlock();
}

void Logger::log(QtMsgType type, const QString &message, const QString &file,
                 const QString &function, int line)
{
    QMutexLocker locker(&mutex);
    const QHash<QString, QString> *vars = logVars.hasLocalData() ? logVars.localData() : nullptr;

    if (type < minLevel) {
        if (bufferSize <= 0)
            return;
        // Waits for the next message that is written, oldest dropped first.
        if (!threadBuffers.hasLocalData())
            threadBuffers.setLocalData(new QList<LogMessage>());
        QList<LogMessage> *backlog = threadBuffers.localData();
        backlog->append(LogMessage(type, message, vars, file, function, line));
        if (backlog->size() > bufferSize)
            backlog->removeFirst();
        return;
    }

    if (threadBuffers.hasLocalData()) {
        QList<LogMessage> *backlog = threadBuffers.localData();
        while (!backlog->isEmpty()) {
            const LogMessage waiting = backlog->takeFirst();
            write(&waiting);
        }
    }
    const LogMessage record(type, message, vars, file, function, line);
    write(&record);
}

void Logger::clear(bool buffer, bool variables)
{
    QMutexLocker locker(&mutex);
    if (buffer && threadBuffers.hasLocalData())
        threadBuffers.localData()->clear();
    if (variables && logVars.hasLocalData())
        logVars.localData()->clear();
}

void Logger::write(const LogMessage *logMessage)
{
    writeToStandardError(logMessage->toString(msgFormat, timestampFormat));
}

} // namespace tavori
