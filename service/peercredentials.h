#ifndef PEERCREDENTIALS_H
#define PEERCREDENTIALS_H

#include <QtGlobal>

#include <sys/types.h>

// Who is at the other end of a local socket, as the kernel saw it connect.
namespace PeerCredentials {

bool peerUid(qintptr socketDescriptor, uid_t *uid);

// Root, or the user this process runs as.
bool isTrusted(uid_t uid);

} // namespace PeerCredentials

#endif // PEERCREDENTIALS_H
