#ifndef REMOTEBACKEND_H
#define REMOTEBACKEND_H

#include "iresourcebackend.h"

#include <QString>
#include <QVariantHash>

#include <functional>

// The storage of a node on another device: the device operations of every
// backend plus the file management the other device carries out itself.
// The tree builds remote nodes but cannot reach the link, so the library
// that can installs a factory at start-up; without one, create() gives a
// backend that reaches nothing and fails every request.
class RemoteBackend : public IResourceBackend
{
    Q_OBJECT

public:
    using Factory = std::function<RemoteBackend *(const QString &storageID, const QString &remotePath,
                                                  const QString &query)>;

    // Installed before the first remote node is made; an empty factory
    // puts the unlinked backend back.
    static void installFactory(Factory factory);
    // Never null; the caller owns the backend.
    static RemoteBackend *create(const QString &storageID, const QString &remotePath, const QString &query);

    explicit RemoteBackend(QObject *parent);

    // A connection is there to send requests on, from this thread.
    virtual bool isLinked() const = 0;
    // The other device's handle of the open file, all 64 bits; -1 after a
    // failed open, 0 when closed.
    virtual qint64 remoteHandle() const = 0;
    // Content the other device sent whole with the last description.
    virtual QByteArray bytesToCache() const = 0;

    virtual bool mkcol() = 0;
    virtual bool remove() = 0;
    // Targets are device paths of the other device.
    virtual bool rename(const QString &newName) = 0;
    virtual bool move(const QString &destPath) = 0;
    virtual bool copy(const QString &destPath) = 0;
    // Empty when the request failed.
    virtual QString getPublicLink(const QVariantHash &linkData) = 0;
    virtual void removePublicLink() = 0;
};

#endif // REMOTEBACKEND_H
