// Independent pieces of work spread over threads started for them.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

// The processors this process may run on (taskset counts, as nproc does): more threads
// than those only wait for each other. One call, where the machine's count is a file
// to read (std::thread::hardware_concurrency).
inline unsigned UsableProcessors() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int count = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    return static_cast<unsigned>(std::max(1, count));
}

// Calls each(k) once for every k below count, on this thread and on up to threads - 1
// others at once, in no set order; returns when every call has returned.
template <typename Each>
void ForEachOnThreads(size_t count, unsigned threads, const Each& each) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < count; k = next++) each(k);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min<size_t>(threads, count); ++t) helpers.emplace_back(work);
    work();
    for (std::thread& h : helpers) h.join();
}

// Threads that stay for the whole run and help hash whichever track asks, instead of
// new threads (with their stacks and buffers) for every pass over every track.
class HashPool {
public:
    // Never destroyed: its threads wait for work until the process ends.
    static HashPool& Shared() {
        static HashPool* pool = new HashPool;
        return *pool;
    }

    // Runs work on this thread and on up to helpers threads of the pool at once, and
    // returns when every one of those runs has returned. work must end only when
    // nothing is left to do, so that a helper that joins late finds nothing.
    void Run(const std::function<void()>& work, unsigned helpers) {
        Task task{&work, helpers, 0};
        if (helpers > 0) {
            std::lock_guard<std::mutex> hold(lock_);
            for (; idle_ < helpers; ++idle_) std::thread([this] { Serve(); }).detach();
            queue_.push_back(&task);
        }
        wake_.notify_all();
        work();
        std::unique_lock<std::mutex> hold(lock_);
        if (task.wanted > 0) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), &task));
            task.wanted = 0;
        }
        done_.wait(hold, [&] { return task.running == 0; });
    }

private:
    struct Task {
        const std::function<void()>* work;
        unsigned wanted;   // helpers that may still join
        unsigned running;  // helpers running it now
    };

    void Serve() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return !queue_.empty(); });
            Task* task = queue_.front();
            if (--task->wanted == 0) queue_.pop_front();
            ++task->running;
            --idle_;
            hold.unlock();
            (*task->work)();
            hold.lock();
            ++idle_;
            if (--task->running == 0) done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<Task*> queue_;  // tasks that want more helpers
    unsigned idle_ = 0;        // pool threads not running a task
};
