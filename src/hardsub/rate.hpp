// The rate decisions: how the max size becomes the runs' shares, a bitrate
// bound, a constant-rate encode's reserve, and the cuts after a mux over the
// max. Figures alone, no I/O, kept in range whatever the sizes: a byte count
// made from a fraction is never below 0 nor past 2^63, and no division is by
// zero.
#pragma once

#include <cstdint>
#include <optional>

namespace quibrel::hardsub::engine {

// How an encode spends bits: a constant quantiser; a bitrate bound after a
// run's quantiser encodes; or, for a constant-rate movie, ORIGINAL's rate
// with a buffer held back by `reserve` bits.
struct rate_control {
    enum { quantiser, bound, constant } kind = quantiser;
    unsigned q = 2;
    double i_factor = 1, b_factor = 1;  // I- and B-pictures' quantisers over q
    std::uint64_t bits = 0, bufsize = 0, init = 0;
};

// The share of a 2048-byte pack that carries a PES packet's payload.
constexpr double pack_payload = (2048.0 - 40.0) / 2048.0;

// The largest size a share or a max size takes.
constexpr std::uint64_t most_bytes = std::uint64_t{1} << 63;

// A count of bytes or bits from a fraction: 0 for what is below 0 or not a
// number, most_bytes for what is past it, and the whole part otherwise.
std::uint64_t whole_count(double v);

// `a` times `b`, or most_bytes when that is past it.
std::uint64_t times(std::uint64_t a, std::uint64_t b);

// A run's share: its ORIGINAL bytes (`own` of `all` the runs'), and the same
// part of the room left over (`extra`, which may be negative) less the
// packs' headers, at most what the mux can carry over the run (`carried`).
std::uint64_t run_share(std::uint64_t own, std::uint64_t all, double extra, double carried);

// The video's bytes for a whole re-encode: ORIGINAL's video and the room
// left over (`max_size` less ORIGINAL muxed again, `base`), less the packs'
// headers. Below 0 when the max size is smaller than that.
double whole_target(std::uint64_t es_size, std::uint64_t max_size, std::uint64_t base);

// The buffer's initial fill, in bits, of an encode under a bitrate bound:
// 12 times the largest I-picture's bytes, at most the VBV and half the
// share, so that a short run keeps a rate.
std::uint64_t bound_fill(std::uint64_t largest_i, std::uint64_t vbv_bits, std::uint64_t share);

// The bitrate that spends `share` bytes over `seconds`, less the buffer's
// initial fill (`fill` bits), at most `ceiling`. Below 0 when the fill
// alone is more than the share.
double bound_rate(double share, std::uint64_t fill, double seconds, double ceiling);

// A constant-rate encode at `bit_rate` that keeps `reserve` bits of the
// buffer (`vbv_bits`) unused, starting at `fullness`: none when the reserve
// takes the whole buffer or the start's fullness.
std::optional<rate_control> constant_control(std::uint64_t bit_rate, std::uint64_t vbv_bits,
                                             std::uint64_t fullness, std::uint64_t reserve);

// A run's share after a mux `excess` bytes over the max size: its bytes
// less its part of the excess (`own` of `all` ORIGINAL bytes) and a pack.
std::uint64_t cut_share(std::uint64_t bytes, double excess, std::uint64_t own, std::uint64_t all);

// A whole re-encode's bitrate after a mux `over` bytes past the max size,
// whose video held `video_bytes`: lowered by the same part, and 2 % more.
std::uint64_t lowered_rate(std::uint64_t bits, std::uint64_t video_bytes, double over);

}  // namespace quibrel::hardsub::engine
