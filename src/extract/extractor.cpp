#include "extract/extractor.hpp"

#include <algorithm>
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

std::uint64_t identity_set::device_key(const platform::file_identity& id) {
    // Device numbers leave the top bits free for the kind of file.
    std::uint64_t device = id.device & (~std::uint64_t{0} >> 2);
    if (id.device_node) device |= std::uint64_t{1} << 63;
    if (id.block) device |= std::uint64_t{1} << 62;
    return device;
}

namespace {

// Merges the sorted `from` into the sorted `into`, in place from the back.
template <class Into>
void merge_into(Into& into, const std::vector<std::uint64_t>& from) {
    std::size_t i = into.size(), j = from.size();
    into.resize(i + j);
    std::size_t k = into.size();
    while (j > 0) {
        if (i > 0 && into[i - 1] > from[j - 1])
            into[--k] = into[--i];
        else
            into[--k] = from[--j];
    }
}

}  // namespace

void identity_set::inodes::insert(std::uint64_t inode) {
    tail.push_back(inode);
    if (tail.size() < 64) return;
    std::sort(tail.begin(), tail.end());
    merge_into(small, tail);
    tail.clear();
    if (small.size() * 16 < large.size() || small.size() < 4096) return;
    merge_into(large, small);
    small.clear();
}

bool identity_set::inodes::contains(std::uint64_t inode) const {
    return std::binary_search(large.begin(), large.end(), inode) ||
           std::binary_search(small.begin(), small.end(), inode) ||
           std::find(tail.begin(), tail.end(), inode) != tail.end();
}

void identity_set::insert(const platform::file_identity& id) {
    const std::uint64_t device = device_key(id);
    for (auto& d : devices_) {
        if (d.device == device) {
            d.insert(id.inode);
            return;
        }
    }
    devices_.emplace_back();
    devices_.back().device = device;
    devices_.back().insert(id.inode);
}

bool identity_set::contains(const platform::file_identity& id) const {
    const std::uint64_t device = device_key(id);
    for (const auto& d : devices_)
        if (d.device == device) return d.contains(id.inode);
    return false;
}

output_opener::output_opener(std::vector<platform::file_identity> protected_files,
                             bool note_created)
    : note_created_(note_created) {
    for (const auto& id : protected_files) protected_.insert(id);
}

sink_action output_opener::open_stream(std::uint64_t, opened_stream& out) {
    if (platform::interrupted()) return sink_action::stop_scan;
    for (;; ++stream_index_) {
        std::string name = extracted_name(stream_index_);
        // The name is opened without emptying it, and checked on the open
        // file: the input, the position file and every file opened earlier
        // in this run are never written, whatever links lead to them. An
        // older file of that name is written over from its start and cut to
        // the stream's length when the stream is complete.
        std::error_code error;
        bool created = false;
        platform::file f =
            platform::file::open_for_writing(name, error, note_created_ ? &created : nullptr);
        std::optional<platform::file_identity> id =
            f.is_open() ? f.identity() : platform::identity_of(name);
        if (id && protected_.contains(*id)) continue;  // the number is skipped
        if (f.is_open() && !id) error = std::make_error_code(std::errc::io_error);
        if (f.is_open() && id) {
            protected_.insert(*id);
            out.name = std::move(name);
            out.file = std::move(f);
            out.created = created;
            ++stream_index_;
            return sink_action::proceed;
        }
        failed_ = true;
        // A long stream can offer the same name at every pack: say it once.
        out.failure = error;
        out.report_failure = name != last_create_failure_;
        last_create_failure_ = name;
        out.name = std::move(name);
        return sink_action::skip_stream;
    }
}

output_writer::output_writer(position_file& positions, extract_reporter& reporter,
                             platform::file* input)
    : positions_(positions), reporter_(reporter), input_(input) {}

sink_action output_writer::fail_output(std::error_code cause) {
    failed_ = true;
    reporter_.could_not_write(name_, cause);
    out_.abandon();
    return sink_action::stop_scan;
}

sink_action output_writer::begin_stream(opened_stream&& stream) {
    name_ = std::move(stream.name);
    if (!stream.file.is_open()) {
        if (stream.report_failure) reporter_.could_not_create(name_, stream.failure);
        return sink_action::proceed;
    }
    out_regular_ = stream.file.is_regular();
    out_ = platform::partial_output(std::move(stream.file), name_);
    out_written_ = 0;
    pending_length_ = 0;
    positioned_writes_ = false;
    return sink_action::proceed;
}

void output_writer::drop_stream(opened_stream&& stream) {
    stream.file.close();
    if (stream.created) platform::remove_file(stream.name);
}

void output_writer::finish() {
    if (out_.is_open()) out_.abandon();
}

void output_writer::block_scanned() {
    if (block_observer_) block_observer_();
}

std::error_code output_writer::write_out(std::span<const std::byte> bytes) {
    // Once blocks of this stream are shared, the file position no longer
    // follows the bytes: writes name their offset.
    std::error_code e = positioned_writes_ ? out_.handle().write_all_at(out_written_, bytes)
                                           : out_.write_all(bytes);
    if (!e) out_written_ += bytes.size();
    return e;
}

std::error_code output_writer::share_pending() {
    if (pending_length_ == 0) return {};
    const std::uint64_t length = std::exchange(pending_length_, 0);
    std::error_code e =
        platform::share_blocks(*input_, pending_in_, out_.handle(), pending_out_, length);
    // Refused after all: the kernel copies the bytes from the input instead.
    if (e == std::errc::not_supported)
        e = platform::copy_bytes(*input_, pending_in_, out_.handle(), pending_out_, length);
    return e;
}

sink_action output_writer::stream_data(std::span<const std::byte> bytes, std::uint64_t at) {
    if (platform::interrupted()) {
        out_.abandon();
        return sink_action::stop_scan;
    }
    // Whole blocks that lie on block boundaries in both files are shared
    // with the input where the file system can (no byte copied, no space
    // taken); the rest is written from the scanner's buffer. Once sharing
    // has worked, a stream's shared blocks are gathered and shared in one
    // call when it ends.
    constexpr std::uint64_t block = platform::share_block_size;
    if (input_ != nullptr && out_regular_ && at % block == out_written_ % block) {
        const std::uint64_t head = (block - at % block) % block;
        const std::uint64_t whole = bytes.size() > head ? (bytes.size() - head) / block * block : 0;
        if (whole > 0) {
            if (std::error_code e = write_out(bytes.first(static_cast<std::size_t>(head))))
                return fail_output(e);
            const std::uint64_t from = at + head;
            if (sharing_works_) {
                if (pending_length_ > 0 && pending_in_ + pending_length_ == from &&
                    pending_out_ + pending_length_ == out_written_) {
                    pending_length_ += whole;
                } else {
                    if (std::error_code e = share_pending()) return fail_output(e);
                    pending_in_ = from;
                    pending_out_ = out_written_;
                    pending_length_ = whole;
                }
                positioned_writes_ = true;
                out_written_ += whole;
                bytes = bytes.subspan(static_cast<std::size_t>(head + whole));
            } else {
                std::error_code e =
                    platform::share_blocks(*input_, from, out_.handle(), out_written_, whole);
                if (!e) {
                    sharing_works_ = true;
                    positioned_writes_ = true;
                    out_written_ += whole;
                    bytes = bytes.subspan(static_cast<std::size_t>(head + whole));
                } else {
                    if (e != std::errc::not_supported) return fail_output(e);
                    input_ = nullptr;  // this file system can't share: write from now on
                    bytes = bytes.subspan(static_cast<std::size_t>(head));
                }
            }
        }
    }
    if (std::error_code e = write_out(bytes)) return fail_output(e);
    return sink_action::proceed;
}

sink_action output_writer::end_stream(const stream_record& record) {
    if (record.how != stream_end::not_created) {
        // A stream cut by the interrupt is not a stream of the input.
        if (record.how == stream_end::read_error && platform::interrupted()) {
            out_.abandon();
            return sink_action::stop_scan;
        }
        if (std::error_code error = share_pending()) return fail_output(error);
        if (std::error_code error = out_.handle().cut_to(out_written_)) return fail_output(error);
        if (std::error_code error = out_.commit()) return fail_output(error);
        ++files_written_;
    }
    // After a complete stream, what the position file holds so far goes to
    // the system before this stream's entry line is added.
    if (record.how == stream_end::complete) positions_.flush();
    write_position_entry(positions_, name_, record.start, record.end);
    return sink_action::proceed;
}

}  // namespace quibrel
