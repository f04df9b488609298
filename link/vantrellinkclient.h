#ifndef VANTRELLINKCLIENT_H
#define VANTRELLINKCLIENT_H

#include "guardedvalue.h"

#include <QObject>
#include <QString>

// The device's client of the cloud relay.
class VantrelLinkClient : public QObject
{
    Q_OBJECT

public:
    // Host of the relay and of its REST service; the main thread changes it,
    // data-connection threads read it.
    static GuardedValue<QString> cloudHost;
    static const QString kDefaultCloudHost;
};

#endif // VANTRELLINKCLIENT_H
