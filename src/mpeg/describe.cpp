#include "mpeg/describe.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "mpeg/group_search.hpp"
#include "mpeg/system_layer.hpp"

namespace quibrel::mpeg {
namespace {

constexpr std::uint64_t window = std::uint64_t{1} << 20;  // read at each end of a stream
// The buffer that carries each window: it stays in the cache, and a process
// that describes one stream touches few fresh pages.
constexpr std::size_t piece = std::size_t{128} << 10;
constexpr std::uint64_t back_step = 64 * 1024;
constexpr std::size_t stamps_kept = 16;

// The end of the stream inside its slot: the slot less the zeros at its
// end, when the group just before them (counted from the slot's start) is
// the program end code; otherwise the slot's end. A slot of at most one
// piece is read whole into `buffer`, once, and the rest is read from there;
// a larger one is read back from its end until a byte that is not zero.
std::error_code stream_end(const image::reader& f, std::uint64_t start, std::uint64_t end,
                           std::byte* buffer, std::uint64_t& out) {
    out = end;
    std::uint64_t at = end;         // everything from `at` to `end` is zeros
    std::uint64_t read_from = end;  // `buffer` holds the bytes from here up to `end`
    while (at > start) {
        const std::uint64_t n =
            end - start <= piece ? end - start : std::min(back_step, at - start);
        read_from = at - n;
        if (std::error_code e = f.read_exactly_at(read_from, {buffer, static_cast<std::size_t>(n)}))
            return e;
        std::uint64_t k = n;
        while (k > 0 && buffer[k - 1] == std::byte{0}) --k;
        at -= n - k;
        if (k > 0) break;
    }
    if (at == end || at - start < 4 || (at - start) % 4 != 0) return {};
    group last{};
    if (at - 4 >= read_from) {
        std::copy_n(buffer + (at - 4 - read_from), 4, last.begin());
    } else if (std::error_code e = f.read_exactly_at(at - 4, last)) {
        return e;
    }
    if (last == program_end_code) out = at;
    return {};
}

// Walks [from, to) of `f` a piece at a time through `buffer`, which holds
// those bytes already when `held`.
std::error_code walk_range(const image::reader& f, std::uint64_t from, std::uint64_t to,
                           std::byte* buffer, bool held, window_walk& walk) {
    std::uint64_t at = from;  // where buffer[0] lies
    std::size_t have = held ? static_cast<std::size_t>(to - from) : 0;
    for (;;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece - have, to - at - have));
        if (n > 0) {
            if (std::error_code e = f.read_exactly_at(at + have, {buffer + have, n})) return e;
            have += n;
        }
        const bool last = at + have == to;
        const std::size_t used = walk.feed({buffer, have}, last);
        if (last) return {};
        if (used == 0) {  // a piece holds a whole packet, so this is no stream
            walk.feed({buffer, have}, true);
            return {};
        }
        std::memmove(buffer, buffer + used, have - used);
        at += used;
        have -= used;
    }
}

// The earliest stamp of `first` and the latest of `last`, as a difference
// taken the shorter way round, in 90 kHz ticks.
std::optional<std::int64_t> stamp_span(const std::vector<std::uint64_t>& first,
                                       const std::vector<std::uint64_t>& last) {
    if (first.empty() || last.empty()) return std::nullopt;
    const std::uint64_t origin = first.front();
    std::int64_t earliest = 0, latest = 0;
    bool any = false;
    for (std::uint64_t s : first) earliest = std::min(earliest, stamp_difference(origin, s));
    for (std::uint64_t s : last) {
        const std::int64_t d = stamp_difference(origin, s);
        latest = any ? std::max(latest, d) : d;
        any = true;
    }
    return latest - earliest;
}

}  // namespace

std::error_code describe_slot(const image::reader& f, stream_row& row) {
    row.size = row.end - row.start;
    std::unique_ptr<std::byte[]> buffer(new std::byte[piece]);
    std::uint64_t end = row.end;
    if (std::error_code e = stream_end(f, row.start, row.end, buffer.get(), end)) return e;
    row.stream = end - row.start;
    // A slot of one piece is in the buffer already, and so is its stream.
    const bool held = row.size <= piece;

    // The head of the stream.
    walk_options first;
    first.keep = stamps_kept;
    window_walk head_walk(first);
    if (std::error_code e = walk_range(f, row.start, row.start + std::min(window, row.stream),
                                       buffer.get(), held, head_walk))
        return e;
    const window_facts& head = head_walk.facts();

    // Its tail, from the first pack in the last window.
    walk_options last;
    last.keep = stamps_kept;
    last.keep_first = false;
    last.video_id = head.video_id;
    const std::uint64_t tail_start = end - std::min(window, row.stream);
    last.from_a_pack = tail_start != row.start;
    window_walk tail_walk(last);
    if (std::error_code e = walk_range(f, tail_start, end, buffer.get(), held, tail_walk)) return e;
    const window_facts& tail = tail_walk.facts();

    if (head.version == system_version::mpeg1) row.mpeg = "MPEG-1";
    if (head.version == system_version::mpeg2) row.mpeg = "MPEG-2";
    std::optional<double> frame_period;
    if (head.video) {
        row.width = head.video->width;
        row.height = head.video->height;
        if (head.video->mpeg_version)
            row.video_mpeg = *head.video->mpeg_version == 2 ? "MPEG-2" : "MPEG-1";
        if (head.video->rate_num != 0) {
            const double rate = static_cast<double>(head.video->rate_num) / head.video->rate_den;
            row.frame_rate = rate;
            frame_period = 1.0 / rate;
        }
    }
    // The duration: from the video's presentation stamps (the pictures are
    // stored out of display order, hence the earliest of the first few and
    // the latest of the last few), or else from the packs' clock.
    if (!head.video_stamps.empty()) {
        std::optional<std::int64_t> ticks = stamp_span(head.video_stamps, tail.video_stamps);
        if (ticks && *ticks >= 0 && frame_period)
            row.duration = static_cast<double>(*ticks) / 90000.0 + *frame_period;
    } else if (!head.clocks.empty() && !tail.clocks.empty()) {
        constexpr std::uint64_t wrap = (std::uint64_t{1} << 33) * 300;
        const std::uint64_t a = head.clocks.front() % wrap, b = tail.clocks.back() % wrap;
        const std::uint64_t d = b >= a ? b - a : b + wrap - a;
        if (d > 0 && d < wrap / 2) row.duration = static_cast<double>(d) / 27e6;
    }
    if (row.duration && *row.duration > 0) {
        row.bitrate = static_cast<double>(row.stream) * 8 / *row.duration / 1000;
        row.budget = std::floor(static_cast<double>(row.size) * 8 / *row.duration) / 1000;
    } else {
        row.duration.reset();
    }
    for (unsigned id = 0; id < 256; ++id) {
        if (head.ids[id] || tail.ids[id]) {
            const char* kind = stream_kind(static_cast<std::uint8_t>(id));
            if (kind != nullptr) row.streams.push_back({static_cast<std::uint8_t>(id), kind});
        }
    }
    return {};
}

}  // namespace quibrel::mpeg
