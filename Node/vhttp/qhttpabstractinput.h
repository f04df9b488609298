#ifndef QHTTPABSTRACTINPUT_H
#define QHTTPABSTRACTINPUT_H

#include "theaderhash.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace vhttp {

// An incoming message: its head, and its body either collected or handed
// on piece by piece.
class QHttpAbstractInput : public QObject
{
    Q_OBJECT

public:
    explicit QHttpAbstractInput(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    virtual const THeaderHash &headers() const = 0;
    virtual const QString &httpVersion() const = 0;
    virtual bool isSuccessful() const = 0;
    virtual void collectData(int capacity) = 0;
    virtual void stopCollectData() = 0;
    virtual const QByteArray &collectedData() const = 0;

signals:
    // A piece of the body that is not being collected.
    void data(QByteArray data);
    // The message is complete.
    void end();
};

} // namespace vhttp

#endif // QHTTPABSTRACTINPUT_H
