// The status line of a long run, on a terminal only. A successful run
// prints nothing, and that stays true whenever standard error is not a
// terminal. On a terminal, once the run has lasted a second, one line on
// standard error shows the bytes done and the total, the percentage, the
// rate and (for a scan) the streams found so far, redrawn in place at most
// about four times a second, and erased before any message and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace quibrel {

// True when `stream` is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

class progress_line final {
public:
    using clock = std::chrono::steady_clock;

    // `program` begins the line; `total` is the number of bytes the run will
    // move at most, 0 when unknown; `streams`, when given, tells how many
    // streams were found so far. A disabled line draws nothing.
    progress_line(std::FILE* out, bool enabled, const char* program, std::uint64_t total,
                  std::function<std::uint64_t()> streams = {});
    ~progress_line() { clear(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Called as the work goes on with the bytes done so far; looks at the
    // clock only every few MiB.
    void bytes_done(std::uint64_t total) {
        if (!enabled_ || total - checked_at_ < check_every) return;
        checked_at_ = total;
        tick(total);
    }
    // A new phase of the run: the count starts again, towards `total`.
    void restart(std::uint64_t total) {
        total_ = total;
        checked_at_ = 0;
    }
    // Erases the line, if it is drawn.
    void clear();

private:
    static constexpr std::uint64_t check_every = std::uint64_t{8} << 20;
    void tick(std::uint64_t total);

    std::FILE* out_;
    bool enabled_;
    const char* program_;
    std::uint64_t total_;
    std::function<std::uint64_t()> streams_;
    clock::time_point start_ = clock::now();
    clock::time_point drawn_at_{};
    std::uint64_t checked_at_ = 0;
    std::size_t drawn_length_ = 0;  // 0: nothing on the screen
};

}  // namespace quibrel
