/*
 * Turns each log call into a signal, dropping file, function and line.
 */
#include "consolelogger.h"

ConsoleLogger::ConsoleLogger(QObject *parent)
    : tavori::Logger(parent)
{
}

void ConsoleLogger::log(QtMsgType type, const QString &message, const QString &, const QString &, int)
{
    emit logOutput(type, message);
}
