#include "core/stoppablethread.h"

#include <QtTest>
#include <atomic>

namespace {

// A loop that polls the stop request the way the worker loops do, counting its rounds.
class CountingThread : public StoppableThread
{
public:
    explicit CountingThread(const QString& name) : StoppableThread(name) {}
    ~CountingThread() override { StopAndWait(); }
    std::atomic<int> rounds{0};

protected:
    void run() override
    {
        while (!StopRequested()) {
            rounds.fetch_add(1, std::memory_order_relaxed);
            QThread::msleep(StopPollMs);
        }
        MarkStopped();
    }
};

} // namespace

class Tst_StoppableThread : public QObject
{
    Q_OBJECT
private slots:
    void stopsARunningLoopAndJoinsIt()
    {
        CountingThread thread(QStringLiteral("UDPRX 5004"));
        QCOMPARE(thread.objectName(), QStringLiteral("UDPRX 5004"));
        thread.start();
        QTRY_VERIFY(thread.rounds.load() > 0);
        QVERIFY(!thread.IsStopped());
        thread.StopAndWait();
        QVERIFY(thread.IsStopped());
        QVERIFY(thread.isFinished());
    }

    void stopsAThreadThatNeverStarted()
    {
        // A stream whose construction failed after the thread object was made is stopped and
        // deleted without ever running: that must not hang.
        CountingThread thread{QString()};
        thread.StopAndWait();
        QVERIFY(thread.StopRequested());
        QVERIFY(!thread.IsStopped());
        QVERIFY(!thread.isRunning());
    }

    void stopRequestedBeforeStartEndsTheLoopAtOnce()
    {
        CountingThread thread(QStringLiteral("UDPTX 0"));
        thread.RequestStop();
        thread.start();
        thread.StopAndWait();
        QVERIFY(thread.IsStopped());
        QCOMPARE(thread.rounds.load(), 0);
    }
};

QTEST_GUILESS_MAIN(Tst_StoppableThread)
#include "tst_stoppablethread.moc"
