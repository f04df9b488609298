#ifndef DEVICEID_H
#define DEVICEID_H

#include "guardedvalue.h"

#include <QString>

// The device id, read in connection threads while the main thread may
// replace it. In key-login mode it is the sign-in key, so the log is told
// of every new one and cuts it from its lines.
class DeviceId
{
public:
    QString get() const { return m_value.get(); }
    void set(const QString &id);

private:
    GuardedValue<QString> m_value;
};

#endif // DEVICEID_H
