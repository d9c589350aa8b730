// The position file's writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "posfile/format.hpp"

namespace quibrel {

// Buffered writer of the position file. It remembers any failed write, so
// close() reports a failure however early it happened.
class position_file {
public:
    explicit position_file(platform::file out, std::string_view line_end = platform::line_end)
        : out_(std::move(out)), line_end_(line_end) {}

    void append(std::string_view text);
    // Hands everything buffered so far to the system.
    void flush();
    // Flushes and closes; false when any write or the close failed.
    bool close();
    std::string_view line_end() const { return line_end_; }

private:
    platform::file out_;
    std::string line_end_;
    std::string pending_;
    bool failed_ = false;
};

void write_position_header(position_file& stream, std::string_view input_name);
void write_position_entry(position_file& stream, std::string_view name, std::uint64_t start,
                          std::uint64_t end);

}  // namespace quibrel
