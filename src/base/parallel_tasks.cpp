/*
 * Spreads work over short-lived threads, with the calling thread always taking a share, so the
 * work still gets done when the system grants no thread. Indexed tasks are handed out through one
 * shared counter, while a pair of steps runs side by side or in order. Threads are joined before
 * either function returns.
 */
#include "parallel_tasks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "thread_count.h"

namespace sheetmerge {
namespace {

// Up to `count` threads running `work`, joined when they go; fewer when the system refuses one.
std::vector<std::jthread> start_threads(std::size_t count, const std::function<void()>& work) {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    return threads;
}

}  // namespace

void run_tasks(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    const std::function<void()> work = [&] {
        // Each index goes to exactly one thread; a thread that draws `count` or more stops.
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    // The caller is one of the threads: 10 tasks on 4 threads need 3 helpers, and 0 tasks need
    // none.
    const std::size_t helpers = std::min<std::size_t>(count, std::max(1u, threads)) - (count > 0 ? 1 : 0);
    // Declared after `next` and `work`, so the helpers are joined before what they use is
    // destroyed.
    const std::vector<std::jthread> workers = start_threads(helpers, work);
    work();
}

void run_first_then_second(const std::function<void()>& first, const std::function<void()>& second,
                           bool second_may_start_early) {
    if (!second_may_start_early || usable_threads() < 2) {
        first();
        second();
        return;
    }
    std::exception_ptr second_failure;
    std::vector<std::jthread> beside = start_threads(1, [&] {
        try {
            second();
        } catch (...) {
            second_failure = std::current_exception();
        }
    });
    if (beside.empty()) {  // no thread to be had: one after the other, as planned
        first();
        second();
        return;
    }
    std::exception_ptr first_failure;
    try {
        first();
    } catch (...) {
        first_failure = std::current_exception();
    }
    // The join must come before second_failure is read, as the other thread writes it.
    beside.clear();  // joins it
    if (first_failure) std::rethrow_exception(first_failure);
    if (second_failure) std::rethrow_exception(second_failure);
}

}  // namespace sheetmerge
