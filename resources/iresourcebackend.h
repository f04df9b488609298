#ifndef IRESOURCEBACKEND_H
#define IRESOURCEBACKEND_H

#include <QIODevice>

class CloudResource;

// The storage behind a tree node: a Qt device with a positioned read and the
// ways of handing its node a fresh description.
class IResourceBackend : public QIODevice
{
    Q_OBJECT

public:
    explicit IResourceBackend(QObject *parent);

    bool isSequential() const override = 0;
    bool open(QIODevice::OpenMode mode) override = 0;
    void close() override = 0;
    qint64 size() const override = 0;
    bool seek(qint64 pos) override = 0;
    bool atEnd() const override = 0;

    // Positions the device at pos and reads up to len bytes; empty when pos
    // cannot be reached.
    virtual QByteArray readFromPosition(qint64 pos, qint64 len) = 0;
    // Reads the storage's description afresh and hands it to node's LoadData;
    // a null node refreshes only the backend's own cache.
    virtual bool RefreshInfo(CloudResource *node) = 0;
    // RefreshInfo, and for a folder also the listing through LoadEntryData.
    virtual bool RefreshAllInfo(CloudResource *node) = 0;
    virtual QString storageID() = 0;
    virtual int fileHandle() = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override = 0;
    qint64 writeData(const char *data, qint64 len) override = 0;
};

#endif // IRESOURCEBACKEND_H
