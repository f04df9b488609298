#ifndef CONSOLELOGGER_H
#define CONSOLELOGGER_H

#include "logger.h"

// Passes every message on, bare, to the web console.
class ConsoleLogger : public tavori::Logger
{
    Q_OBJECT

public:
    explicit ConsoleLogger(QObject *parent = nullptr);

    void log(QtMsgType type, const QString &message, const QString &file,
             const QString &function, int line) override;

signals:
    // Emitted in the thread that produced the message.
    void logOutput(QtMsgType type, QString message);
};

#endif // CONSOLELOGGER_H
