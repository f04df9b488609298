#ifndef SHAREDRESOURCE_H
#define SHAREDRESOURCE_H

#include "localresource.h"

#include <QMap>
#include <QStringList>
#include <mutex>

class RootResource;

// The folder "shared": every item of the tree that has a public link, under
// its own name, rebuilt from the link database on each refresh.
class SharedResource : public LocalResource
{
public:
    explicit SharedResource(RootResource *root);
    SharedResource(SharedResource *source, RootResource *root);
    ~SharedResource() override;

    QStringList entryList() override;
    void refresh() override;
    CloudResource *getChild(QStringList path, bool create) override;
    CloudResource *getChildClone(QStringList path, QString query, bool viaOrigin) override;
    void LoadEntryData(EntryData entries) override;
    ResourceData getData() const override;
    EntryData getEntryData() const override;

    // Withdraws the links a rebuild found to be of missing items. The caller
    // runs it after letting go of every tree lock: a withdrawal waits for the
    // main thread, which may itself be waiting for those locks.
    void withdrawMissing();

private:
    static void releaseNode(CloudResource *node);

    RootResource *m_root;
    QMap<QString, CloudResource *> m_entries;
    QMap<QString, CloudResource *> m_itemNodes;
    QStringList m_toWithdraw;
    std::mutex m_mutex;
};

#endif // SHAREDRESOURCE_H
