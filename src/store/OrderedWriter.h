#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs writes one at a time, in the order they were handed over, on a thread of its own, so
// the GUI thread never waits for a disk. A write that has not started yet is replaced by a
// newer one of the same kind, where it stands in the queue: of a file's snapshots only the
// last counts, and writing it early is never older than what was queued there.
class OrderedWriter final
{
public:
    enum class Kind { Notes, SyncState, Once };

    OrderedWriter() = default;
    // Every write handed over is carried out first: nothing is dropped at the end.
    ~OrderedWriter();
    OrderedWriter(const OrderedWriter &) = delete;
    OrderedWriter &operator=(const OrderedWriter &) = delete;

    // A write of kind Once is never replaced. The thread starts with the first write.
    void post(Kind kind, std::function<void()> write);
    // Blocks until every write handed over so far has been carried out. Never from a write.
    void waitForDone();
    [[nodiscard]] bool isIdle();

private:
    struct Entry
    {
        Kind kind;
        std::function<void()> write;
    };
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake; // a write was handed over, or the end came
    std::condition_variable m_done; // the queue ran dry
    std::deque<Entry> m_queue;
    bool m_writing = false;
    bool m_ending = false;
    std::thread m_thread;
};
