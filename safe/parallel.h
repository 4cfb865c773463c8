// Independent pieces of work spread over threads started for them.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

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
