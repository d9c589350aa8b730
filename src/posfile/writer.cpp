/*
 * Buffers position-file text and hands it over once 64 KiB gather, or at flush or close; any
 * failed write is remembered for close to report.
 */
#include "posfile/writer.hpp"

#include <cstddef>
#include <span>

namespace quibrel {
namespace {

constexpr std::size_t flush_threshold = 64 * 1024;

}  // namespace

void position_file::append(std::string_view text) {
    pending_.append(text);
    if (pending_.size() >= flush_threshold) flush();
}

void position_file::flush() {
    if (pending_.empty()) return;
    // After a failure, later text is discarded rather than written, yet still cleared so the
    // buffer does not keep growing.
    if (!failed_ && out_.write_all(std::as_bytes(std::span(pending_.data(), pending_.size())))) {
        failed_ = true;
    }
    pending_.clear();
}

bool position_file::close() {
    flush();
    if (out_.close()) failed_ = true;
    return !failed_;
}

void write_position_header(position_file& stream, std::string_view input_name) {
    stream.append(format_position_header(input_name, stream.line_end()));
}

void write_position_entry(position_file& stream, std::string_view name, std::uint64_t start,
                          std::uint64_t end) {
    stream.append(format_position_entry(name, start, end, stream.line_end()));
}

}  // namespace quibrel
