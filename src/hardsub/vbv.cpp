/*
 * Computes MPEG video buffer delays for a constant-rate movie from its bit rate and ORIGINAL's
 * layout, and writes them into picture headers. delay_by_rate does the core computation; the other
 * functions choose its anchor picture, byte offset and decoding place, and set_delays clamps its
 * results to most_delay before writing.
 */
#include "hardsub/vbv.hpp"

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

#include "mpeg/vbv.hpp"

namespace quibrel::hardsub::engine {

std::int64_t delay_by_rate(const movie& m, std::size_t anchor, std::int64_t anchor_delay,
                           std::uint64_t at, std::uint64_t decoded) {
    const auto& a = m.syntax.pictures[anchor];
    // The frames between the anchor and the picture become 90 kHz ticks, so 10 frames at 25/1 give
    // 36000; the byte distance is measured from the anchor's offset.
    const double frames = static_cast<double>(decoded) - static_cast<double>(anchor);
    return mpeg::vbv_delay_from(anchor_delay, frames * 90000.0 * m.rate_den / m.rate_num,
                                static_cast<double>(at) - static_cast<double>(a.at), m.bit_rate);
}

std::int64_t deviation_of(const movie& m) {
    // A movie that is not constant-rate gives 0. Otherwise the result is the largest gap between a
    // picture's stored delay and picture 0's rate trajectory, plus 1.
    if (!m.constant_rate) return 0;
    std::int64_t most = 0;
    for (std::size_t k = 0; k < m.syntax.pictures.size(); ++k) {
        const std::int64_t d =
            delay_by_rate(m, 0, m.syntax.pictures[0].vbv_delay, m.syntax.pictures[k].at, k);
        most =
            std::max(most, std::abs(d - static_cast<std::int64_t>(m.syntax.pictures[k].vbv_delay)));
    }
    return most + 1;
}

std::int64_t most_delay(const movie& m) { return mpeg::most_vbv_delay(m.vbv_bits, m.bit_rate); }

void set_delays(const movie& m, bytes& es, const video_syntax& v, std::size_t from, std::size_t to,
                std::size_t anchor, std::uint64_t shift, std::size_t place) {
    const std::int64_t most = most_delay(m);
    for (std::size_t k = from; k < to && k < v.pictures.size(); ++k) {
        const auto& p = v.pictures[k];
        // The picture's offset in OUT is its offset in es plus shift, and its decoding place is k
        // + place; the result is clamped to 0..most.
        const std::int64_t d =
            delay_by_rate(m, anchor, m.syntax.pictures[anchor].vbv_delay, p.at + shift, k + place);
        // ORIGINAL's own rounding is allowed past the range's ends.
        mpeg::set_picture_header(es, p.at, p.temporal_reference,
                                 static_cast<unsigned>(std::clamp<std::int64_t>(d, 0, most)));
    }
}

std::uint64_t fullness_at(const movie& m, std::size_t g) {
    // The bits already buffered: 45000 ticks (half a second) at 8,000,000 bit/s give 4,000,000
    // bits. Then 8 bits are added for each header byte between the segment's start and the
    // picture.
    const std::uint64_t bits = std::uint64_t{first_of(m, g).vbv_delay} * m.bit_rate / 90000;
    return bits + 8 * (first_of(m, g).at - segment_start(m, g));
}

std::int64_t moved_delay(const movie& m, const planned_run& r) {
    const std::size_t anchor = m.syntax.gops[r.first].first_picture;
    const auto& i = first_of(m, r.last + 1);
    const std::size_t place = m.syntax.gops[r.last + 1].first_picture + leading_b(m, r.last + 1);
    // The I-picture's offset is the run's start, plus the run's original bytes, plus its own
    // offset within its segment; its place counts the leading B-pictures the run took.
    return delay_by_rate(
        m, anchor, m.syntax.pictures[anchor].vbv_delay,
        segment_start(m, r.first) + r.original_bytes + (i.at - segment_start(m, r.last + 1)),
        place);
}

}  // namespace quibrel::hardsub::engine
