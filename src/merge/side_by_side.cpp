#include "side_by_side.h"

#include <sys/stat.h>

#include <exception>
#include <system_error>
#include <thread>

#include "thread_count.h"

namespace sheetmerge {

void run_first_then_second(const std::function<void()>& first, const std::function<void()>& second,
                           bool second_may_start_early) {
    if (!second_may_start_early || usable_threads() < 2) {
        first();
        second();
        return;
    }
    std::exception_ptr second_failure;
    std::thread beside;
    try {
        beside = std::thread([&] {
            try {
                second();
            } catch (...) {
                second_failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {  // no thread to be had: one after the other, as planned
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
    beside.join();
    if (first_failure) std::rethrow_exception(first_failure);
    if (second_failure) std::rethrow_exception(second_failure);
}

bool reads_without_effect(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace sheetmerge
