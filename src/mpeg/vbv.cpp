/*
 * Models a constant-rate video buffer: it gives one picture's vbv_delay from another's, and the
 * longest delay that a buffer size allows.
 */
#include "mpeg/vbv.hpp"

#include <algorithm>
#include <cmath>

namespace quibrel::mpeg {

std::int64_t vbv_delay_from(std::int64_t from_delay, double decoded_apart, double bytes_apart,
                            std::uint64_t bit_rate) {
    // A zero bit rate counts as 1, so the division never fails.
    const double rate = bit_rate > 0 ? static_cast<double>(bit_rate) : 1.0;
    return static_cast<std::int64_t>(std::llround(static_cast<double>(from_delay) + decoded_apart -
                                                  bytes_apart * 8.0 * 90000.0 / rate));
}

std::int64_t most_vbv_delay(std::uint64_t vbv_bits, std::uint64_t bit_rate) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(0xFFFE, vbv_bits * 90000 / std::max<std::uint64_t>(1, bit_rate)));
}

}  // namespace quibrel::mpeg
