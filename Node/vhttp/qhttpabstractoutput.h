#ifndef QHTTPABSTRACTOUTPUT_H
#define QHTTPABSTRACTOUTPUT_H

#include "theaderhash.h"

#include <QByteArray>
#include <QMultiHash>
#include <QObject>
#include <QString>

namespace vhttp {

// An outgoing message: a head, then the body in pieces.
class QHttpAbstractOutput : public QObject
{
    Q_OBJECT

public:
    explicit QHttpAbstractOutput(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    virtual void setVersion(const QString &version) = 0;
    virtual void addHeader(const QByteArray &field, const QByteArray &value) = 0;
    virtual void addHeaders(const QMultiHash<QByteArray, QByteArray> &headers) = 0;
    virtual THeaderHash &headers() = 0;
    virtual bool write(const QByteArray &data) = 0;
    virtual bool waitForBytesWritten(int msecs) = 0;
    virtual void end(const QByteArray &data = QByteArray()) = 0;

signals:
    // The socket wrote bytes and none are left queued.
    void allBytesWritten();
    // The socket wrote bytes (emitted on every progress, queued or not, so a
    // producer waiting for room is never left without a call).
    void bytesWritten();
    void done(bool wasTheLastPacket);
};

} // namespace vhttp

#endif // QHTTPABSTRACTOUTPUT_H
