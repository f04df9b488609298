#ifndef DEVICEKEYLOG_H
#define DEVICEKEYLOG_H

#include <QString>

// The device id is the sign-in key of key-login mode, so the log shows no
// more than its first characters, wherever it stands: the link client says
// which key is current, and the log's scrubber cuts it from every line.
// Thread-safe.
namespace DeviceKeyLog {

// The short form of a key the log writes: its first characters and "...".
QString shortForm(const QString &key);

// The key to cut from log lines; empty while the device has none.
void setKey(const QString &key);
QString key();

} // namespace DeviceKeyLog

#endif // DEVICEKEYLOG_H
