// Work side by side: each task on a thread of its own (the first on the
// caller's), every one joined, and the failure of the first task that
// failed, in the tasks' order, rethrown. So a caller says which fault is
// told first by the order it gives the tasks.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace quibrel::platform {

inline void side_by_side(const std::vector<std::function<void()>>& tasks) {
    std::vector<std::exception_ptr> failed(tasks.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < tasks.size(); ++k)
        threads.emplace_back([&, k] {
            try {
                tasks[k]();
            } catch (...) {
                failed[k] = std::current_exception();
            }
        });
    if (!tasks.empty()) {
        try {
            tasks[0]();
        } catch (...) {
            failed[0] = std::current_exception();
        }
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failed)
        if (f) std::rethrow_exception(f);
}

}  // namespace quibrel::platform
