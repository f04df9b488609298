#ifndef LOGSCRUBBER_H
#define LOGSCRUBBER_H

#include <QString>

// The line as the console may show it: session ids and long hexadecimal
// keys cut to the short prefix the log uses elsewhere, so are the tokens of
// public links in "/shared/" paths and the device key wherever it stands,
// values of tokens and of the session cookies replaced by "...", and query
// strings of paths and URLs removed. Lines without any of these come back
// unchanged.
// Thread-safe.
QString scrubLogLine(const QString &line);

#endif // LOGSCRUBBER_H
