/*
 * Reads a local socket peer's user id from the kernel, and accepts root or this process's
 * effective user.
 */
#include "peercredentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace PeerCredentials {

bool peerUid(qintptr socketDescriptor, uid_t *uid)
{
    if (socketDescriptor < 0)
        return false;
    struct ucred credentials = {};
    socklen_t length = sizeof(credentials);
    // A short answer fails too, leaving *uid untouched.
    if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return false;
    *uid = credentials.uid;
    return true;
}

bool isTrusted(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

} // namespace PeerCredentials
