/*
 * Draws and erases the single status line of progress_line. bytes_done in the header throttles by
 * bytes moved, tick throttles by time and builds the text, and clear erases it. drawn_length_ is
 * the shared record of what is on screen: 0 means nothing, which tick sets and clear resets.
 */
#include "cli/common/progress.hpp"

#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quibrel {
namespace {

// Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives "1.5 KiB", 1000
// gives "1000 B" with no decimals, and a larger amount stays in TiB.
std::string amount(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    DWORD mode = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
#else
    return ::isatty(::fileno(stream)) == 1;
#endif
}

progress_line::progress_line(std::FILE* out, bool enabled, const char* program, std::uint64_t total,
                             std::function<std::uint64_t()> streams)
    : out_(out),
      enabled_(enabled),
      program_(program),
      total_(total),
      streams_(std::move(streams)) {}

void progress_line::tick(std::uint64_t total) {
    using namespace std::chrono;
    const clock::time_point now = clock::now();
    // Nothing is drawn during the first second after construction (start_) or within 250 ms of the
    // last draw. drawn_at_ starts at the clock's epoch, so the first check after one second draws.
    if (now - start_ < seconds(1) || now - drawn_at_ < milliseconds(250)) return;
    drawn_at_ = now;
    // At least one second has passed here, so the rate below never divides by zero.
    const double seconds_run = duration<double>(now - start_).count();
    std::string line = std::string(program_) + ": " + amount(static_cast<double>(total));
    // An unknown total (0) leaves out the "of" part and the percentage, so there is no division by
    // zero. For example, 50 MiB done of 200 MiB adds " of 200.0 MiB (25%)".
    if (total_ != 0) {
        char percent[16];
        std::snprintf(percent, sizeof percent, " (%.0f%%)",
                      100.0 * static_cast<double>(total) / static_cast<double>(total_));
        line += " of " + amount(static_cast<double>(total_)) + percent;
    }
    line += ", " + amount(static_cast<double>(total) / seconds_run) + "/s";
    if (streams_) {
        const std::uint64_t found = streams_();
        line += ", " + std::to_string(found) + (found == 1 ? " stream" : " streams");
    }
#ifdef _WIN32
    // The console may not take escape sequences: spaces erase what is left.
    std::string pad =
        line.size() < drawn_length_ ? std::string(drawn_length_ - line.size(), ' ') : "";
    std::fprintf(out_, "\r%s%s", line.c_str(), pad.c_str());
#else
    // \x1b[K erases from the cursor to the end of the line, so a shorter line leaves nothing of
    // the longer one behind.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
#endif
    std::fflush(out_);
    drawn_length_ = line.size();
}

void progress_line::clear() {
    if (drawn_length_ == 0) return;
#ifdef _WIN32
    std::fprintf(out_, "\r%s\r", std::string(drawn_length_, ' ').c_str());
#else
    std::fprintf(out_, "\r\x1b[K");
#endif
    std::fflush(out_);
    drawn_length_ = 0;
}

}  // namespace quibrel
