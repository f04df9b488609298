#ifndef HOSTRESOURCE_H
#define HOSTRESOURCE_H

#include "rootresource.h"
#include "sharedresource.h"

// The device's tree root: the tree root with the device's host name, the
// folder of public links under "shared", and the description of the device
// (its record and its shares) that the cloud is sent.
class HostResource : public RootResource
{
public:
    HostResource(QString hostName, QString docRoot, QString themeRoot);
    ~HostResource() override;

    CloudResource *getChild(QStringList path, bool create) override;
    CloudResource *getChildClone(QStringList path, QString query, bool viaOrigin) override;
    bool removeAllChildren() override;
    ResourceData getData() const override;
    EntryData getEntryData() const override;

    int childCount();
    int cacheSize();
    QString localToRemote(QString localPath);

    // The host name is replaced when the device is renamed; readers in other
    // threads take a copy under the tree's lock.
    QString getHostName() const;
    void setHostName(const QString &name);

    QString hostName;

private:
    SharedResource sharedFolder;
};

#endif // HOSTRESOURCE_H
