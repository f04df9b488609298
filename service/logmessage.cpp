/*
 * Captures a log record when it is created and turns it into a line of text later. The constructor
 * takes the time and copies the variables, so a record that waits in a backlog still shows the
 * moment it was logged. toString() then fills the template by successive replacements.
 */
#include "logmessage.h"

namespace tavori {

LogMessage::LogMessage(QtMsgType type, const QString &message, const QHash<QString, QString> *logVars,
                       const QString &file, const QString &function, int line)
    : timestamp(QDateTime::currentDateTime())
    , type(type)
    , threadId(QThread::currentThreadId())
    , message(message)
    , file(file)
    , function(function)
    , line(line)
{
    // Copied, since the caller's hash may change before the record is formatted; null means no
    // variables.
    if (logVars)
        this->logVars = *logVars;
}

QString LogMessage::levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG   ");
    case QtWarningMsg:
        return QStringLiteral("WARNING ");
    case QtCriticalMsg:
        return QStringLiteral("CRITICAL");
    case QtFatalMsg:
        return QStringLiteral("FATAL   ");
    case QtInfoMsg:
        return QStringLiteral("INFO    ");
    }
    // Reached only by a value outside the five cases.
    return QString::number(int(type));
}

QString LogMessage::toString(const QString &msgFormat, const QString &timestampFormat) const
{
    // Each step works on the text of the one before, as the template reads.
    QString text = msgFormat + QLatin1Char('\n');
    text.replace(QLatin1String("{msg}"), message);
    if (text.contains(QLatin1String("{timestamp}")))
        text.replace(QLatin1String("{timestamp}"), timestamp.toString(timestampFormat));
    // Not a severity scale: Qt numbers QtInfoMsg 4, after QtFatalMsg with 3.
    text.replace(QLatin1String("{typeNr}"), QString::number(int(type)));
    text.replace(QLatin1String("{type}"), levelWord(type));
    text.replace(QLatin1String("{file}"), file);
    text.replace(QLatin1String("{function}"), function);
    text.replace(QLatin1String("{line}"), QString::number(line));
    text.replace(QLatin1String("{thread}"),
                 QString::number(quintptr(QThread::currentThreadId())));
    // Runs last, so a variable named like a built-in placeholder finds that one in the template
    // already replaced.
    if (text.contains(QLatin1Char('{')) && !logVars.isEmpty()) {
        for (auto it = logVars.constBegin(); it != logVars.constEnd(); ++it)
            text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    }
    return text;
}

} // namespace tavori
