#ifndef SESSIONVARIABLESOURCE_H
#define SESSIONVARIABLESOURCE_H

#include <QString>
#include <QVariant>

// Answers lookups of a session's variables. The page filler depends on this
// rather than on the session authority itself, which implements it.
// Request threads call it concurrently, so implementations must allow that.
class SessionVariableSource
{
public:
    virtual ~SessionVariableSource() = default;

    // The variable's value, or defaultValue when the session or the
    // variable does not exist.
    virtual QVariant getSessionVariable(QString sessionId, QString name, QVariant defaultValue) = 0;
};

#endif // SESSIONVARIABLESOURCE_H
