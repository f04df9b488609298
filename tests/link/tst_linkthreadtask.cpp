#include "linkthreadtask.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Counts its runs; keeps the base's stop().
class CountingTask : public LinkThreadTask
{
    Q_OBJECT

public:
    int returnCode() const override { return m_runs; }
    void DoWork() override
    {
        ++m_runs;
        emit taskCompleted();
    }

private:
    int m_runs = 0;
};

} // namespace

class TestLinkThreadTask : public QObject
{
    Q_OBJECT

private slots:
    void workRunsThroughTheMetaObject();
    void stopIsIgnoredUnlessOverridden();
};

void TestLinkThreadTask::workRunsThroughTheMetaObject()
{
    CountingTask task;
    QSignalSpy completed(&task, &LinkThreadTask::taskCompleted);
    QVERIFY(QMetaObject::invokeMethod(&task, "DoWork"));
    QCOMPARE(task.returnCode(), 1);
    QCOMPARE(completed.count(), 1);
}

void TestLinkThreadTask::stopIsIgnoredUnlessOverridden()
{
    CountingTask task;
    task.stop();
    task.DoWork();
    task.stop();
    QCOMPARE(task.returnCode(), 1);
}

QTEST_GUILESS_MAIN(TestLinkThreadTask)
#include "tst_linkthreadtask.moc"
