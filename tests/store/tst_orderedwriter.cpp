/*
 * Tests OrderedWriter, which runs posted writes in order on a thread of its own. The first test
 * blocks the writer with a Once write that waits on a promise. It then posts every write of a data
 * row, releases the writer and compares the Journal with the order the row expects. In that order
 * only the newest Notes and the newest SyncState survive, each in the queue slot of the first
 * write of its kind. The second test shows that destroying a writer runs every write posted to it
 * first.
 */
#include "store/OrderedWriter.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

using namespace Qt::StringLiterals;
using Kind = OrderedWriter::Kind;

class TestOrderedWriter final : public QObject
{
    Q_OBJECT

private slots:
    void writesInOrderAndKeepsOnlyTheLastSnapshot_data();
    void writesInOrderAndKeepsOnlyTheLastSnapshot();
    void everyWriteHandedOverIsDoneBeforeTheEnd();
};

namespace {

// What ran, in order, as the writer ran it.
struct Journal
{
    // Guards entries and writerThread, because the writes fill them on the writer's thread while
    // the test reads them on its own.
    std::mutex mutex;
    std::vector<QString> entries;
    // Thread of the latest entry, compared at the end with the test's thread to show the writes
    // ran elsewhere.
    std::thread::id writerThread;

    std::function<void()> entry(const QString &name)
    {
        // Captures this as a pointer, so the Journal must outlive every write posted with one of
        // these closures.
        return [this, name] {
            const std::lock_guard lock(mutex);
            writerThread = std::this_thread::get_id();
            entries.push_back(name);
        };
    }
    [[nodiscard]] QStringList names()
    {
        const std::lock_guard lock(mutex);
        // Copied under the lock, so the caller gets a snapshot that later writes cannot change.
        return {entries.begin(), entries.end()};
    }
};

} // namespace

void TestOrderedWriter::writesInOrderAndKeepsOnlyTheLastSnapshot_data()
{
    // Kinds travel as ints in the table; the test casts them back to Kind before posting.
    QTest::addColumn<QList<int>>("kinds"); // Kind per write, named w0, w1...
    QTest::addColumn<QStringList>("written");

    const int notes = int(Kind::Notes);
    const int state = int(Kind::SyncState);
    const int once = int(Kind::Once);
    QTest::newRow("one of each") << QList<int>{notes, state, once}
                                 << QStringList{u"w0"_s, u"w1"_s, u"w2"_s};
    // w0 is replaced by w2 and then by w3, which runs in w0's slot ahead of w1; w2 never runs.
    QTest::newRow("the last notes, where the first stood")
        << QList<int>{notes, state, notes, notes} << QStringList{u"w3"_s, u"w1"_s};
    // The newer SyncState w2 takes the slot of w0 and the newer Notes w3 takes the slot of w1, so
    // one kind never replaces the other.
    QTest::newRow("each kind on its own")
        << QList<int>{state, notes, state, notes} << QStringList{u"w2"_s, u"w3"_s};
    // Both Once writes run in their own slots, while w3 replaces w1 in between: w0, w3, w2.
    QTest::newRow("once is never replaced")
        << QList<int>{once, notes, once, notes} << QStringList{u"w0"_s, u"w3"_s, u"w2"_s};
}

// The writer is held busy while the writes are handed over, so they all wait together.
void TestOrderedWriter::writesInOrderAndKeepsOnlyTheLastSnapshot()
{
    QFETCH(QList<int>, kinds);
    QFETCH(QStringList, written);

    Journal journal;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    OrderedWriter writer;
    // busy is set once the writer thread is inside this write; released, copied into the closure,
    // keeps it there until the test lets go.
    writer.post(Kind::Once, [&busy, released] {
        busy.set_value();
        released.wait();
    });
    // Waiting here means the blocking write has already left the queue, so none of the writes
    // posted below can replace it.
    busy.get_future().wait();
    QVERIFY(!writer.isIdle());
    for (qsizetype i = 0; i < kinds.size(); ++i)
        writer.post(Kind(kinds.at(i)), journal.entry(u"w"_s + QString::number(i)));
    // Nothing has run yet, because the writer is still held by the first write.
    QVERIFY(journal.names().isEmpty());

    release.set_value();
    // Called after the release; before it, the writer could never finish.
    writer.waitForDone();
    QVERIFY(writer.isIdle());
    QCOMPARE(journal.names(), written);
    QVERIFY(journal.writerThread != std::this_thread::get_id());
}

// Quitting waits for the last write, even one handed over just before.
void TestOrderedWriter::everyWriteHandedOverIsDoneBeforeTheEnd()
{
    Journal journal;
    {
        // Destroyed at the closing brace; the comparison after the block shows that destruction
        // ran all three writes.
        OrderedWriter writer;
        writer.post(Kind::Notes, [&journal] {
            // Keeps the first write running, so the other two are still queued when the writer is
            // destroyed.
            QThread::msleep(50);
            // entry() returns a closure, which is called here at once inside the slow write.
            journal.entry(u"slow"_s)();
        });
        writer.post(Kind::SyncState, journal.entry(u"state"_s));
        writer.post(Kind::Once, journal.entry(u"last"_s));
    }
    QCOMPARE(journal.names(), (QStringList{u"slow"_s, u"state"_s, u"last"_s}));

    // A writer never used starts no thread and ends at once.
    {
        OrderedWriter unused;
    }
}

QTEST_GUILESS_MAIN(TestOrderedWriter)
#include "tst_orderedwriter.moc"
