/*
 * Stores a new id, then gives the log the same one.
 */
#include "deviceid.h"

#include "devicekeylog.h"

void DeviceId::set(const QString &id)
{
    m_value.set(id);
    DeviceKeyLog::setKey(id);
}
