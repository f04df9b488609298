#ifndef LOGMESSAGE_H
#define LOGMESSAGE_H

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QThread>
#include <QtGlobal>

namespace tavori {

// One log record, formatted on demand with a line template.
class LogMessage
{
public:
    LogMessage(QtMsgType type, const QString &message, const QHash<QString, QString> *logVars,
               const QString &file, const QString &function, int line);

    QString toString(const QString &msgFormat, const QString &timestampFormat) const;

    QtMsgType getType() const { return type; }
    QString getMessage() const { return message; }

    // The eight-character level word of a type, or its number for others.
    static QString levelWord(QtMsgType type);

private:
    QHash<QString, QString> logVars;
    QDateTime timestamp;
    QtMsgType type;
    Qt::HANDLE threadId;
    QString message;
    QString file;
    QString function;
    int line;
};

} // namespace tavori

#endif // LOGMESSAGE_H
