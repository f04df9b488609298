/*
 * Hands out the backends of remote nodes through a factory that can be swapped at run time.
 * installFactory() stores it and create() calls it with the node's storage, path and query. With
 * no factory, or one that returns null, create() falls back to a backend that answers every
 * request at once with failure or an empty value, so callers need no null check.
 */
#include "remotebackend.h"

#include <mutex>

namespace {

// What a remote node has while nothing that reaches other devices is built in.
class UnlinkedBackend : public RemoteBackend
{
public:
    explicit UnlinkedBackend(QString storageID)
        : RemoteBackend(nullptr)
        , m_storageID(std::move(storageID))
    {
    }

    bool isSequential() const override { return false; }
    bool open(QIODevice::OpenMode) override { return false; }
    // open() fails without opening the base device, so closing has no handle of its own to
    // release.
    void close() override { QIODevice::close(); }
    qint64 size() const override { return 0; }
    bool seek(qint64) override { return false; }
    bool atEnd() const override { return true; }
    QByteArray readFromPosition(qint64, qint64) override { return QByteArray(); }
    bool RefreshInfo(CloudResource *) override { return false; }
    bool RefreshAllInfo(CloudResource *) override { return false; }
    QString storageID() override { return m_storageID; }
    int fileHandle() override { return -1; }

    bool isLinked() const override { return false; }
    qint64 remoteHandle() const override { return -1; }
    QByteArray bytesToCache() const override { return QByteArray(); }
    bool mkcol() override { return false; }
    bool remove() override { return false; }
    bool rename(const QString &) override { return false; }
    bool move(const QString &) override { return false; }
    bool copy(const QString &) override { return false; }
    QString getPublicLink(const QVariantHash &) override { return QString(); }
    void removePublicLink() override {}

protected:
    // -1 is QIODevice's error result; 0 would mean that nothing was read for now.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QString m_storageID;
};

std::mutex factoryLock;
RemoteBackend::Factory installedFactory;

} // namespace

RemoteBackend::RemoteBackend(QObject *parent)
    : IResourceBackend(parent)
{
}

void RemoteBackend::installFactory(Factory factory)
{
    std::lock_guard<std::mutex> locker(factoryLock);
    installedFactory = std::move(factory);
}

RemoteBackend *RemoteBackend::create(const QString &storageID, const QString &remotePath, const QString &query)
{
    // The factory is copied under the lock and called after it is released: a slow factory holds
    // up no other thread, and one that itself calls create() or installFactory() does not
    // deadlock.
    Factory factory;
    {
        std::lock_guard<std::mutex> locker(factoryLock);
        factory = installedFactory;
    }
    RemoteBackend *backend = factory ? factory(storageID, remotePath, query) : nullptr;
    return backend ? backend : new UnlinkedBackend(storageID);
}
