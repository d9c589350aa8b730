#include "extract/extractor.hpp"

#include <cerrno>
#include <cinttypes>
#include <utility>

#include "platform/copy.hpp"
#include "platform/interrupt.hpp"

namespace quibrel {

std::string extracted_name(std::uint64_t index) {
    char text[32];
    std::snprintf(text, sizeof text, "%08" PRIu64 ".pss", index);
    return text;
}

stream_extractor::stream_extractor(std::vector<platform::file_identity> protected_files,
                                   position_file& positions, extract_reporter& reporter,
                                   platform::file* input)
    : protected_(protected_files.begin(), protected_files.end()),
      positions_(positions),
      reporter_(reporter),
      input_(input) {}

bool stream_extractor::is_protected(const platform::file_identity& id) const {
    return protected_.count(id) != 0;
}

sink_action stream_extractor::fail_output(std::error_code cause) {
    failed_ = true;
    reporter_.could_not_write(name_, cause);
    out_.abandon();
    return sink_action::stop_scan;
}

sink_action stream_extractor::begin_stream(std::uint64_t) {
    if (platform::interrupted()) return sink_action::stop_scan;
    for (;; ++stream_index) {
        name_ = extracted_name(stream_index);
        // The name is opened without emptying it, and checked on the open
        // file: the input, the position file and every file written earlier
        // in this run are never written, whatever links lead to them. An
        // older file of that name is written over from its start and cut to
        // the stream's length when the stream is complete.
        std::error_code error;
        platform::file f = platform::file::open_for_writing(name_, error);
        std::optional<platform::file_identity> id =
            f.is_open() ? f.identity() : platform::identity_of(name_);
        if (id && is_protected(*id)) continue;  // the number is skipped
        if (f.is_open() && !id) error = std::make_error_code(std::errc::io_error);
        if (f.is_open() && id) {
            out_regular_ = f.is_regular();
            out_ = platform::partial_output(std::move(f), name_);
            out_identity_ = *id;
            out_written_ = 0;
            ++stream_index;
            return sink_action::proceed;
        }
        failed_ = true;
        // A long stream can offer the same name at every pack: say it once.
        if (name_ != last_create_failure_) {
            reporter_.could_not_create(name_, error);
            last_create_failure_ = name_;
        }
        return sink_action::skip_stream;
    }
}

sink_action stream_extractor::stream_data(std::span<const std::byte> bytes, std::uint64_t at) {
    if (platform::interrupted()) {
        out_.abandon();
        return sink_action::stop_scan;
    }
    // Whole blocks that lie on block boundaries in both files are shared
    // with the input where the file system can (no byte copied, no space
    // taken); the rest is written from the scanner's buffer.
    constexpr std::uint64_t block = platform::share_block_size;
    if (input_ != nullptr && out_regular_ && at % block == out_written_ % block) {
        const std::uint64_t head = (block - at % block) % block;
        const std::uint64_t whole = bytes.size() > head ? (bytes.size() - head) / block * block : 0;
        if (whole > 0) {
            if (head > 0) {
                if (std::error_code e = out_.write_all(bytes.first(static_cast<std::size_t>(head))))
                    return fail_output(e);
                out_written_ += head;
            }
            std::error_code e =
                platform::share_blocks(*input_, at + head, out_.handle(), out_written_, whole);
            if (!e) {
                out_written_ += whole;
                if ((e = out_.handle().seek(out_written_))) return fail_output(e);
                bytes = bytes.subspan(static_cast<std::size_t>(head + whole));
            } else {
                if (e != std::errc::not_supported) return fail_output(e);
                input_ = nullptr;  // this file system can't share: write from now on
                bytes = bytes.subspan(static_cast<std::size_t>(head));
            }
        }
    }
    std::error_code error = out_.write_all(bytes);
    if (error) return fail_output(error);
    out_written_ += bytes.size();
    return sink_action::proceed;
}

sink_action stream_extractor::end_stream(const stream_record& record) {
    if (record.how != stream_end::not_created) {
        // A stream cut by the interrupt is not a stream of the input.
        if (record.how == stream_end::read_error && platform::interrupted()) {
            out_.abandon();
            return sink_action::stop_scan;
        }
        if (std::error_code error = out_.handle().cut_to(out_written_)) return fail_output(error);
        if (std::error_code error = out_.commit()) return fail_output(error);
        protected_.insert(out_identity_);
        ++files_written_;
    }
    // After a complete stream, what the position file holds so far goes to
    // the system before this stream's entry line is added.
    if (record.how == stream_end::complete) positions_.flush();
    write_position_entry(positions_, name_, record.start, record.end);
    return sink_action::proceed;
}

}  // namespace quibrel
