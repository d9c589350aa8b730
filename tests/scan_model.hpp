// Test support for the scanner: an input held in memory, a sink that records
// what it is given, and a plain group-by-group model of the scan rules that
// serves as the answer key for the fast scanner.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "extract/pipeline.hpp"
#include "extract/scanner.hpp"

namespace quibrel::testing {

using bytes = std::vector<std::byte>;
inline constexpr std::uint64_t no_error = std::numeric_limits<std::uint64_t>::max();

// An input in memory whose reads fail from `error_at` on: every byte before
// it is delivered, no byte at or after it.
struct memory_input {
    bytes data;
    std::uint64_t error_at = no_error;
};

// Delivers `input` from `startbyte`, in reads of at most `chunk` bytes (0: as
// many as asked), so that short reads happen wherever a test wants them.
// With a `unit` (a multiple of 4), it passes over bytes between streams as
// a raw image's sectors do: the rest of the unit it stands in when that is
// a multiple of 4 bytes, then whole units, as long as each holds no group
// sought at a multiple of 4 from its start, never at or past a read error.
class memory_source final : public byte_source {
public:
    memory_source(const memory_input& input, std::uint64_t startbyte, std::size_t chunk = 0,
                  std::size_t unit = 0)
        : input_(input), at_(startbyte), chunk_(chunk), unit_(unit) {}

    std::uint64_t pass(std::uint32_t code, std::uint64_t limit) override {
        if (unit_ == 0) return 0;
        const std::uint64_t end = std::min<std::uint64_t>(input_.data.size(), input_.error_at);
        std::uint64_t passed = 0;
        while (at_ < end) {
            const std::uint64_t to = std::min(at_ - at_ % unit_ + unit_, end);
            const std::uint64_t n = to - at_;
            if (n % 4 != 0 || passed + n > limit) break;
            for (std::uint64_t g = at_; g < to; g += 4)
                if (std::memcmp(input_.data.data() + g, &code, 4) == 0) return passed;
            passed += n;
            at_ = to;
        }
        return passed;
    }

    result read(std::span<std::byte> into) override {
        if (at_ >= input_.error_at) return {0, true};
        std::uint64_t len = input_.data.size();
        std::uint64_t avail = at_ < len ? len - at_ : 0;
        avail = std::min(avail, input_.error_at - at_);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, into.size()));
        if (chunk_ != 0) n = std::min(n, chunk_);
        if (n > 0) std::memcpy(into.data(), input_.data.data() + at_, n);
        at_ += n;
        return {n, false};
    }

private:
    const memory_input& input_;
    std::uint64_t at_;
    std::size_t chunk_;
    std::size_t unit_;
};

struct recorded_stream {
    stream_record record;
    bytes content;
    bool write_failed = false;
    bool misplaced = false;  // a piece arrived with an offset other than its place

    friend bool operator==(const recorded_stream& a, const recorded_stream& b) {
        return a.record.start == b.record.start && a.record.end == b.record.end &&
               a.record.how == b.record.how && a.content == b.content &&
               a.write_failed == b.write_failed && a.misplaced == b.misplaced;
    }
    friend std::ostream& operator<<(std::ostream& os, const recorded_stream& s) {
        return os << "{start " << s.record.start << ", end " << s.record.end << ", how "
                  << static_cast<int>(s.record.how) << ", " << s.content.size() << " bytes"
                  << (s.write_failed ? ", write failed" : "")
                  << (s.misplaced ? ", offsets wrong" : "") << "}";
    }
};

// Records every stream. Creation is refused for the start offsets in
// `refuse_create`; writing fails once the run's copied bytes would pass
// `write_budget`, and the failed stream's content is then not compared.
class recording_sink final : public stream_sink {
public:
    std::set<std::uint64_t> refuse_create;
    std::function<bool(std::uint64_t)> refuse_if;  // also refused where this is true
    std::uint64_t write_budget = std::numeric_limits<std::uint64_t>::max();
    std::vector<recorded_stream> streams;

    bool refuses(std::uint64_t start) const {
        return refuse_create.count(start) != 0 || (refuse_if && refuse_if(start));
    }
    sink_action begin_stream(std::uint64_t start) override {
        if (refuses(start)) return sink_action::skip_stream;
        streams.push_back({{start, 0, stream_end::complete}, {}, false, false});
        return sink_action::proceed;
    }
    sink_action stream_data(std::span<const std::byte> data, std::uint64_t at) override {
        // The bytes of a stream arrive in order, each piece right after the last.
        const recorded_stream& s = streams.back();
        if (at != s.record.start + s.content.size()) streams.back().misplaced = true;
        if (data.size() > write_budget - written_) {
            streams.back().write_failed = true;
            streams.back().content.clear();
            return sink_action::stop_scan;
        }
        written_ += data.size();
        streams.back().content.insert(streams.back().content.end(), data.begin(), data.end());
        return sink_action::proceed;
    }
    sink_action end_stream(const stream_record& record) override {
        if (record.how == stream_end::not_created) {
            streams.push_back({record, {}, false, false});
        } else {
            streams.back().record = record;
        }
        return sink_action::proceed;
    }

private:
    std::uint64_t written_ = 0;
};

// The recording sink split for the scan on two threads: the opener answers
// the refusals on the scanning thread, and the writer records into `sink`
// on the other. The writer also checks every piece against the input, so a
// block read into again before its bytes were taken shows as `stale`, and
// can dawdle at the first piece, so that the scanner runs blocks ahead.
class recording_opener final : public stream_opener {
public:
    explicit recording_opener(const recording_sink& rules) : rules_(rules) {}
    sink_action open_stream(std::uint64_t start, opened_stream& out) override {
        if (!rules_.refuses(start)) return sink_action::proceed;
        out.failure = std::make_error_code(std::errc::permission_denied);
        return sink_action::skip_stream;
    }

private:
    const recording_sink& rules_;
};

class recording_writer final : public stream_writer {
public:
    recording_writer(recording_sink& sink, const memory_input& input,
                     std::chrono::milliseconds dawdle = {})
        : sink_(sink), input_(input), dawdle_(dawdle) {}
    sink_action begin_stream(opened_stream&& s) override {
        if (s.failure) return sink_action::proceed;  // recorded at its end
        return sink_.begin_stream(s.start);
    }
    sink_action stream_data(std::span<const std::byte> data, std::uint64_t at) override {
        if (dawdle_.count() > 0) std::this_thread::sleep_for(std::exchange(dawdle_, {}));
        if (at > input_.data.size() || data.size() > input_.data.size() - at ||
            !std::equal(data.begin(), data.end(),
                        input_.data.begin() + static_cast<std::ptrdiff_t>(at)))
            stale = true;
        return sink_.stream_data(data, at);
    }
    sink_action end_stream(const stream_record& record) override {
        return sink_.end_stream(record);
    }
    void drop_stream(opened_stream&&) override {}
    void finish() override {}

    bool stale = false;

private:
    recording_sink& sink_;
    const memory_input& input_;
    std::chrono::milliseconds dawdle_;
};

inline bool stopped(sink_action a) { return a == sink_action::stop_scan; }

// The scan rules, one group at a time, as plainly as they can be written.
// With `pieces`, a stream ends with the last group that starts before the
// end of the piece its start-code group starts in, when no end code comes
// first.
inline scan_result model_scan(const memory_input& input, stream_sink& sink, std::uint64_t startbyte,
                              std::uint64_t endbyte,
                              const std::vector<std::uint64_t>& pieces = {}) {
    const std::uint64_t len = input.data.size();
    struct group_read {
        std::uint64_t count;
        bool error;
        bytes group;
    };
    auto read_group = [&](std::uint64_t at) {
        if (at >= input.error_at) return group_read{0, true, {}};
        std::uint64_t n = at < len ? std::min<std::uint64_t>(4, len - at) : 0;
        n = std::min(n, input.error_at - at);
        bytes g(input.data.begin() + static_cast<std::ptrdiff_t>(std::min(at, len)),
                input.data.begin() + static_cast<std::ptrdiff_t>(std::min(at, len) + n));
        return group_read{n, n < 4 && at + n == input.error_at, g};
    };
    auto equals = [](const bytes& g, const group& code) {
        return g.size() == 4 && std::equal(g.begin(), g.end(), code.begin());
    };

    std::uint64_t offset = startbyte;
    while (offset <= endbyte) {
        const std::uint64_t start = offset;
        group_read r = read_group(offset);
        offset += r.count;
        if (equals(r.group, pack_start_code)) {
            const sink_action begun = sink.begin_stream(start);
            if (begun == sink_action::stop_scan) return scan_result::sink_stopped;
            if (begun == sink_action::skip_stream) {
                if (stopped(sink.end_stream({start, start + 4, stream_end::not_created})))
                    return scan_result::sink_stopped;
            } else {
                if (stopped(sink.stream_data(r.group, start))) return scan_result::sink_stopped;
                auto piece_end = std::upper_bound(pieces.begin(), pieces.end(), start);
                for (;;) {
                    if (piece_end != pieces.end() && offset >= *piece_end) {
                        if (stopped(sink.end_stream({start, offset, stream_end::end_of_piece})))
                            return scan_result::sink_stopped;
                        break;
                    }
                    group_read c = read_group(offset);
                    offset += c.count;
                    if (c.count < 4) {
                        stream_end how =
                            c.error ? stream_end::read_error : stream_end::end_of_input;
                        if (stopped(sink.end_stream({start, offset, how})))
                            return scan_result::sink_stopped;
                        return c.error ? scan_result::read_error : scan_result::finished;
                    }
                    if (stopped(sink.stream_data(c.group, offset - 4)))
                        return scan_result::sink_stopped;
                    if (equals(c.group, program_end_code)) {
                        if (stopped(sink.end_stream({start, offset, stream_end::complete})))
                            return scan_result::sink_stopped;
                        break;
                    }
                }
            }
        }
        if (r.count < 4) return r.error ? scan_result::read_error : scan_result::finished;
    }
    return scan_result::finished;
}

}  // namespace quibrel::testing
