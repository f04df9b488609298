#ifndef LINKTHREADTASK_H
#define LINKTHREADTASK_H

#include <QObject>
#include <QString>

// A unit of work: started with DoWork, asked to stop, and reporting a result
// code. The per-request HTTP handler is one.
class LinkThreadTask : public QObject
{
    Q_OBJECT

public:
    explicit LinkThreadTask(QObject *parent = nullptr);
    ~LinkThreadTask() override;

    virtual int returnCode() const = 0;
    // A task that cannot be interrupted ignores it.
    virtual void stop();

public slots:
    virtual void DoWork() = 0;

signals:
    void linkError(QString linkID);
    void taskCompleted();
};

#endif // LINKTHREADTASK_H
