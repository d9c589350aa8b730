/*
 * Turns the max size and the movie's sizes into run shares, bitrate bounds, buffer figures and
 * cuts. The arithmetic is done in doubles, and each fractional result comes back as a count
 * through whole_count, clamped to [0, most_bytes]; times saturates products of counts the same
 * way. The functions share no state and can be called in any order.
 */
#include "hardsub/rate.hpp"

#include <algorithm>
#include <cmath>

namespace quibrel::hardsub::engine {

std::uint64_t whole_count(double v) {
    if (!(v > 0)) return 0;  // below 0, or not a number
    if (v >= static_cast<double>(most_bytes)) return most_bytes;
    return static_cast<std::uint64_t>(v);
}

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    // Checks for overflow before multiplying. With a = 12, any b above most_bytes / 12 would wrap
    // around, so the result saturates at most_bytes instead.
    if (a != 0 && b > most_bytes / a) return most_bytes;
    return std::min(a * b, most_bytes);
}

std::uint64_t run_share(std::uint64_t own, std::uint64_t all, double extra, double carried) {
    // With no runs' bytes to divide by, the share is the run's own bytes, still capped by what can
    // be carried.
    if (all == 0) return whole_count(std::min(static_cast<double>(own), carried));
    const double share = static_cast<double>(own) +
                         extra * pack_payload * static_cast<double>(own) / static_cast<double>(all);
    return whole_count(std::min(share, carried));
}

double whole_target(std::uint64_t es_size, std::uint64_t max_size, std::uint64_t base) {
    return static_cast<double>(es_size) +
           (static_cast<double>(max_size) - static_cast<double>(base)) * pack_payload;
}

std::uint64_t bound_fill(std::uint64_t largest_i, std::uint64_t vbv_bits, std::uint64_t share) {
    return std::min({times(12, largest_i), vbv_bits, times(4, share)});
}

double bound_rate(double share, std::uint64_t fill, double seconds, double ceiling) {
    if (!(seconds > 0)) return ceiling;
    // Eight bits a byte. E.g. a share of 1,000,000 bytes and a fill of 800,000 bits over 10
    // seconds gives 720,000 bits a second, unless the ceiling is lower.
    return std::min(ceiling, (8.0 * share - static_cast<double>(fill)) / seconds);
}

std::optional<rate_control> constant_control(std::uint64_t bit_rate, std::uint64_t vbv_bits,
                                             std::uint64_t fullness, std::uint64_t reserve) {
    if (reserve >= fullness || reserve >= vbv_bits) return std::nullopt;
    rate_control rc;
    rc.kind = rate_control::constant;
    rc.bits = bit_rate;
    rc.bufsize = vbv_bits - reserve;
    rc.init = fullness - reserve;
    return rc;
}

std::uint64_t cut_share(std::uint64_t bytes, double excess, std::uint64_t own, std::uint64_t all) {
    const double cut =
        (all > 0 ? excess * static_cast<double>(own) / static_cast<double>(all) : excess) + 2048;
    return whole_count(static_cast<double>(bytes) - cut);
}

std::uint64_t lowered_rate(std::uint64_t bits, std::uint64_t video_bytes, double over) {
    if (video_bytes == 0) return bits;
    const double v = static_cast<double>(video_bytes);
    // E.g. 8,000,000 bits, 1,000,000 video bytes and 50,000 over give 8,000,000 × 0.95 × 0.98 =
    // 7,448,000.
    return whole_count(static_cast<double>(bits) * (v - over) / v * 0.98);
}

}  // namespace quibrel::hardsub::engine
