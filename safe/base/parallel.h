// Independent pieces of work spread over threads started for them.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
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
