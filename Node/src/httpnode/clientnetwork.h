#ifndef CLIENTNETWORK_H
#define CLIENTNETWORK_H

#include <QHostAddress>

// What one client is, when counting what it holds: an IPv4 address (also
// written IPv6-mapped), or an IPv6 address's /64, any address of which one
// client may choose.
QHostAddress clientNetwork(const QHostAddress &address);

#endif // CLIENTNETWORK_H
