// The status line of a long scan, on a terminal only. A successful run
// prints nothing, and that stays true whenever standard error is not a
// terminal. On a terminal, once the run has lasted a second, one line on
// standard error shows the bytes scanned and the total, the percentage, the
// rate and the streams found so far, redrawn in place at most about four
// times a second, and erased before any message and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "extract/file_source.hpp"

namespace quibrel {

// True when `stream` is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

class progress_line final : public read_observer {
public:
    using clock = std::chrono::steady_clock;

    // `total` is the number of bytes the scan will read at most, 0 when
    // unknown; `streams` tells how many streams were found so far. A
    // disabled line draws nothing.
    progress_line(std::FILE* out, bool enabled, std::uint64_t total,
                  std::function<std::uint64_t()> streams);
    ~progress_line() { clear(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Called after every read; looks at the clock only every few MiB.
    void bytes_read(std::uint64_t total) override {
        if (!enabled_ || total - checked_at_ < check_every) return;
        checked_at_ = total;
        tick(total);
    }
    // Erases the line, if it is drawn.
    void clear();

private:
    static constexpr std::uint64_t check_every = std::uint64_t{8} << 20;
    void tick(std::uint64_t total);

    std::FILE* out_;
    bool enabled_;
    std::uint64_t total_;
    std::function<std::uint64_t()> streams_;
    clock::time_point start_ = clock::now();
    clock::time_point drawn_at_{};
    std::uint64_t checked_at_ = 0;
    std::size_t drawn_length_ = 0;  // 0: nothing on the screen
};

}  // namespace quibrel
