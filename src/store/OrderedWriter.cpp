/*
 * Writes are posted from any thread and run one by one, first in first out, on a worker thread
 * that post starts with the first write. The destructor marks the end and joins only once the
 * queue is drained. waitForDone and isIdle both read the same queue and m_writing flag under the
 * one mutex.
 */
#include "store/OrderedWriter.h"

#include <algorithm>

OrderedWriter::~OrderedWriter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void OrderedWriter::post(Kind kind, std::function<void()> write)
{
    {
        const std::lock_guard lock(m_mutex);
        // A Kind::Once write always appends; for other kinds, a waiting entry takes the new write
        // and keeps its place in the queue.
        const auto waiting =
            kind == Kind::Once
                ? m_queue.end()
                : std::find_if(m_queue.begin(), m_queue.end(),
                               [kind](const Entry &entry) { return entry.kind == kind; });
        if (waiting != m_queue.end())
            waiting->write = std::move(write);
        else
            m_queue.push_back({kind, std::move(write)});
        // Started under the lock, so two first posts cannot both start a thread.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

void OrderedWriter::waitForDone()
{
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

bool OrderedWriter::isIdle()
{
    const std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_writing;
}

void OrderedWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_ending || !m_queue.empty(); });
        if (m_queue.empty()) // and so ending: what was queued before the end is written
            return;
        std::function<void()> write = std::move(m_queue.front().write);
        m_queue.pop_front();
        m_writing = true;
        // Unlocked while writing, so post can queue more meanwhile.
        lock.unlock();
        write();
        write = nullptr; // what it held goes here, not under the lock
        lock.lock();
        m_writing = false;
        // Waiters wake only when a write leaves the queue empty, matching their predicate.
        if (m_queue.empty())
            m_done.notify_all();
    }
}
