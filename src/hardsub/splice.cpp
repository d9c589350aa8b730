/*
 * Builds OUT's video stream from ffmpeg's encodes and ORIGINAL's GOPs. splice_gops checks an
 * encode against the planned layout, rewrites each GOP's time code, picture headers and display
 * flags, and puts ORIGINAL's sequence block before it; splice_encoded and splice_file feed it from
 * memory or from a file. splice_into walks ORIGINAL's GOPs in order: it copies the GOPs that stay,
 * each run's file written by keep, and closed_after_run's trimmed GOP after a run that borrowed
 * B-pictures. Runs must be ordered by their first GOP, since splice_into only meets the run
 * starting at the current GOP.
 */
#include "hardsub/splice.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "hardsub/vbv.hpp"
#include "platform/interrupt.hpp"

namespace quibrel::hardsub::engine {

std::span<const std::uint8_t> sequence_block(const movie& m, std::size_t g) {
    // Counts k down from g to 0 inclusive; testing before the decrement stops an unsigned index
    // without wrapping. If no GOP up to g has a sequence header, the first block is used.
    for (std::size_t k = g + 1; k-- > 0;) {
        const auto& gop = m.syntax.gops[k];
        if (gop.sequence) return m.blocks[*gop.sequence];
    }
    return m.blocks.front();
}

std::size_t gop_showing(const movie& m, std::uint64_t d) {
    // base holds each GOP's first display index in ascending order. upper_bound finds the first
    // GOP starting after d, so the GOP before it shows d. E.g. base {0, 12, 24} and d = 15 give 1;
    // a d below base[0] gives 0.
    const auto it = std::upper_bound(m.base.begin(), m.base.end(), d);
    return it == m.base.begin() ? 0 : static_cast<std::size_t>(it - m.base.begin()) - 1;
}

void put_time_code(const movie& m, std::span<std::uint8_t> es, std::size_t at,
                   std::uint64_t shown_first, bool closed) {
    const std::size_t g = gop_showing(m, shown_first);
    const auto& o = m.syntax.gops[g];
    // A GOP starting exactly where an ORIGINAL GOP starts reuses that GOP's stored time code.
    if (m.base[g] == shown_first) {
        mpeg::set_gop_header(es, at, o.drop_frame, o.hours, o.minutes, o.seconds, o.frames, closed,
                             false);
        return;
    }
    // Frames of the display before it: pictures, or where fields repeat,
    // the fields over two.
    const std::int64_t frames =
        static_cast<std::int64_t>(frames_shown_before(m, shown_first)) + m.time_code_offset;
    // A negative count, possible with a negative offset, becomes 0 before conversion.
    const mpeg::time_code t = mpeg::time_code_of(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, frames)), m.nominal_fps, o.drop_frame);
    mpeg::set_gop_header(es, at, o.drop_frame, t.hours, t.minutes, t.seconds, t.frames, closed,
                         false);
}

void splice_gops(const movie& m, const layout& l, const video_syntax& v, std::uint64_t size,
                 const std::function<bytes(std::size_t, std::size_t)>& read,
                 const std::function<void(std::span<const std::uint8_t>)>& put,
                 const std::string& name, bool delays, std::vector<std::size_t>* gop_at) {
    const auto& s = *m.sequence;
    if (v.sequences.empty() || !mpeg::decodes_alike(s, v.sequences.front()))
        refuse(name,
               "ffmpeg's encoder output has other decoding values than ORIGINAL's (size, "
               "frame rate, MPEG version, chroma, progressive or quantiser matrices)");
    // Where each GOP's I-picture is shown, from the encode's first picture.
    std::vector<std::uint64_t> shown_first(v.gops.size());
    std::uint64_t before = 0;
    // keys holds each planned GOP's I-picture display index. The encode's I-picture shows at its
    // GOP's start plus its temporal reference, so every GOP must land on its planned key.
    bool keys_match = v.gops.size() == l.keys.size();
    for (std::size_t k = 0; k < v.gops.size(); ++k) {
        shown_first[k] = before;
        const auto& i = v.pictures[v.gops[k].first_picture];
        if (keys_match && before + i.temporal_reference != l.keys[k]) keys_match = false;
        before += v.gops[k].pictures;
    }
    if (v.pictures.size() != l.frames || !keys_match)
        refuse(name, "ffmpeg's encoder made " + std::to_string(v.gops.size()) + " GOPs of " +
                         std::to_string(v.pictures.size()) + " pictures where " +
                         std::to_string(l.keys.size()) + " GOPs of " + std::to_string(l.frames) +
                         " with I-pictures as ORIGINAL's were planned");
    // Display flags to keep: an interlaced movie's, and repeated fields.
    const bool fields = s.mpeg2 && (!s.progressive || m.repeats);
    std::uint64_t written = 0;
    for (std::size_t k = 0; k < v.gops.size(); ++k) {
        const std::size_t from = v.gops[k].at;
        std::size_t to = mpeg::gop_bytes_start(v, k + 1, static_cast<std::size_t>(size));
        for (std::size_t e : v.sequence_ends)
            if (e >= from && e < to) to = e;  // ffmpeg's end code is left out
        bytes seg = read(from, to);
        const std::uint64_t shown = l.shown_from + shown_first[k];
        put_time_code(m, seg, 0, shown, v.gops[k].closed);
        const auto block = sequence_block(m, gop_showing(m, shown));
        // This offset counts the sequence block inserted before seg, so delay_by_rate sees where
        // each picture's bytes land in OUT.
        const std::uint64_t seg_at = written + block.size();  // where seg lands in OUT's pieces
        for (std::size_t n = v.gops[k].first_picture;
             n < v.gops[k].first_picture + v.gops[k].pictures; ++n) {
            const auto& p = v.pictures[n];
            unsigned delay = 0xFFFF;
            // The computed delay is clamped into [0, most_delay(m)].
            if (delays)
                delay = static_cast<unsigned>(std::clamp<std::int64_t>(
                    delay_by_rate(m, 0, m.syntax.pictures[0].vbv_delay, seg_at + (p.at - from), n),
                    0, most_delay(m)));
            mpeg::set_picture_header(seg, p.at - from, p.temporal_reference, delay);
            // coding_extension is an offset, 0 where a picture has none. Such pictures keep their
            // flags.
            if (!fields || p.coding_extension == 0) continue;
            // ORIGINAL's display entry for this picture is the run's first shown index, plus its
            // GOP's start, plus the picture's temporal reference.
            const auto& o = m.shown[l.shown_from + shown_first[p.gop] + p.temporal_reference];
            // A frame coded with frame DCT and prediction alone may be shown
            // as ORIGINAL shows it; one coded interlaced is an interlaced
            // frame.
            const bool progressive = p.frame_pred_frame_dct && o.progressive;
            mpeg::set_display_flags(seg, p.coding_extension - from, o.top_first,
                                    progressive && o.repeat, progressive, s.chroma_format == 1);
        }
        // Recorded before the block is put, so each entry marks where that GOP's sequence block
        // begins.
        if (gop_at != nullptr) gop_at->push_back(written);
        put(block);
        put(seg);
        written += block.size() + seg.size();
    }
    // The final entry is the total length, so each pair of neighbouring entries bounds one GOP.
    if (gop_at != nullptr) gop_at->push_back(written);
}

bytes splice_encoded(const movie& m, const layout& l, const bytes& encoded, const std::string& name,
                     std::vector<std::size_t>* gop_at) {
    const video_syntax v = mpeg::parse_video(encoded);
    bytes out;
    // An eighth extra leaves room for the inserted sequence blocks; it is only a capacity hint.
    out.reserve(encoded.size() + encoded.size() / 8);
    splice_gops(
        m, l, v, encoded.size(),
        [&](std::size_t from, std::size_t to) {
            return bytes(encoded.begin() + static_cast<std::ptrdiff_t>(from),
                         encoded.begin() + static_cast<std::ptrdiff_t>(to));
        },
        [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, name,
        false, gop_at);
    return out;
}

std::uint64_t splice_file(const movie& m, const layout& l, const std::string& from,
                          const std::string& into, const std::string& name, bool delays,
                          bool end_code, std::vector<std::size_t>* gop_at) {
    std::uint64_t size = 0;
    platform::file in = open_sized(from, size);
    const video_syntax v = parse_file(in, size, from);
    file_writer out(into);
    splice_gops(
        m, l, v, size,
        [&](std::size_t begin, std::size_t end) { return read_range(in, begin, end, from); },
        [&](std::span<const std::uint8_t> b) { out.put(b); }, name, delays, gop_at);
    // An end code is appended only when ORIGINAL's last one is its final four bytes.
    if (end_code && !m.syntax.sequence_ends.empty() &&
        m.syntax.sequence_ends.back() + 4 == m.es_size) {
        const std::uint8_t end[4] = {0, 0, 1, 0xB7};
        out.put(end);
    }
    return out.close();
}

bytes splice_run(const movie& m, const planned_run& r, bytes encoded, const std::string& name,
                 std::vector<std::size_t>* gop_at) {
    return splice_encoded(m, layout_of(m, r), std::move(encoded), name, gop_at);
}

void keep(planned_run& r, std::span<const std::uint8_t> es, const std::string& folder) {
    r.file = run_file(folder, r);
    write_whole(r.file, es);
    r.bytes = es.size();
}

bytes closed_after_run(const movie& m, std::size_t g) {
    // The segment may start before the GOP header, hence the header's offset gop.at - from.
    const std::size_t from = segment_start(m, g), to = segment_start(m, g + 1);
    bytes seg = es_range(m, from, to);
    const auto& gop = m.syntax.gops[g];
    const unsigned taken = leading_b(m, g);
    // The GOP now first shows base[g] + taken, so its time code moves on by the pictures taken.
    put_time_code(m, seg, gop.at - from, m.base[g] + taken, true);
    std::vector<std::pair<std::size_t, std::size_t>> cut;  // leading B-pictures, relative
    for (std::size_t k = gop.first_picture; k < gop.first_picture + gop.pictures; ++k) {
        const auto& p = m.syntax.pictures[k];
        // Leading B-pictures have references below taken and are marked for removal; the rest drop
        // by taken, e.g. with taken = 2 a reference of 2 becomes 0.
        if (p.temporal_reference < taken)
            cut.emplace_back(p.at - from, p.end - from);
        else
            mpeg::set_picture_header(seg, p.at - from, p.temporal_reference - taken, p.vbv_delay);
    }
    // Erasing the last range first keeps the earlier ranges' offsets valid.
    for (auto it = cut.rbegin(); it != cut.rend(); ++it)
        seg.erase(seg.begin() + static_cast<std::ptrdiff_t>(it->first),
                  seg.begin() + static_cast<std::ptrdiff_t>(it->second));
    return seg;
}

// OUT's video, written to `into` a piece at a time: ORIGINAL's GOPs that
// stay, copied in pieces, and each run's bytes from its file. A
// constant-rate movie's I-picture decoded later after a run that took its
// leading B-pictures gets its vbv_delay by the rate. Its size.

std::uint64_t splice_into(const movie& m, const std::vector<planned_run>& runs,
                          const std::string& into) {
    file_writer out(into);
    constexpr std::uint64_t piece = std::uint64_t{1} << 20;
    auto copy = [&](const std::string& name, platform::file& from, std::uint64_t begin,
                    std::uint64_t end) {
        for (std::uint64_t k = begin; k < end; k += piece)
            out.put(read_range(from, k, std::min(end, k + piece), name));
    };
    std::size_t g = 0;
    std::size_t next_run = 0;
    const planned_run* borrowed = nullptr;  // the run that took the next GOP's B-pictures
    while (g < m.syntax.gops.size()) {
        check_interrupt(into);
        // A run stands in for GOPs first through last: its file is copied whole, then the walk
        // jumps past them.
        if (next_run < runs.size() && runs[next_run].first == g) {
            const planned_run& r = runs[next_run++];
            std::error_code error;
            platform::file f = platform::file::open_for_reading(r.file, error);
            if (error) refuse(r.file, "cannot open it", error);
            copy(r.file, f, 0, r.bytes);
            // The end code is written only when carries_end_code finds ORIGINAL's end code right
            // at the run's end.
            if (carries_end_code(m, r)) {
                const std::uint8_t end[4] = {0, 0, 1, 0xB7};
                out.put(end);
            }
            // Only the GOP straight after a borrowing run is rebuilt, because borrowed is reset
            // after every other GOP.
            borrowed = r.borrows ? &r : nullptr;
            g = r.last + 1;
            continue;
        }
        if (borrowed != nullptr) {
            bytes seg = closed_after_run(m, g);
            // For a constant-rate movie, the I-picture now has temporal reference 0 and takes
            // moved_delay's value, clamped to the header's range.
            if (m.constant_rate) {
                const auto& i = first_of(m, g);
                const std::int64_t d =
                    std::clamp<std::int64_t>(moved_delay(m, *borrowed), 0, most_delay(m));
                mpeg::set_picture_header(seg, i.at - segment_start(m, g), 0,
                                         static_cast<unsigned>(d));
            }
            out.put(seg);
        } else {
            copy(m.es_name, *m.es_file, segment_start(m, g), segment_start(m, g + 1));
        }
        borrowed = nullptr;
        ++g;
    }
    return out.close();
}

bool carries_end_code(const movie& m, const planned_run& r) {
    // An end code counts only if its four bytes end exactly where the GOP after the run starts.
    const std::size_t to = segment_start(m, r.last + 1);
    for (std::size_t e : m.syntax.sequence_ends)
        if (e + 4 == to) return true;
    return false;
}

}  // namespace quibrel::hardsub::engine
