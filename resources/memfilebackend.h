#ifndef MEMFILEBACKEND_H
#define MEMFILEBACKEND_H

#include "iresourcebackend.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <mutex>

// Content held in memory: derived content of a local node (resized images,
// covers, filled pages) and content received over the cloud link.
class MemFileBackend : public IResourceBackend
{
    Q_OBJECT

public:
    explicit MemFileBackend(QObject *parent = nullptr);
    MemFileBackend(QByteArray bytes, QString contentType, QObject *parent = nullptr);
    ~MemFileBackend() override;

    bool isSequential() const override;
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

    QByteArray readFromPosition(qint64 pos, qint64 len) override;
    bool RefreshInfo(CloudResource *node) override;
    bool RefreshAllInfo(CloudResource *node) override;
    QString storageID() override;
    int fileHandle() override;

    QByteArray getBytes() const;
    QString getContentType() const;
    void setContentType(const QString &contentType);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    QByteArray m_bytes;
    QBuffer m_buffer;
    // Set once, under the flag.
    std::once_flag m_storageOnce;
    QString m_storageID;
    QString m_contentType;
};

#endif // MEMFILEBACKEND_H
