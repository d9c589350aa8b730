// The video buffer of a constant-rate stream: bytes arrive at the bit rate,
// and a picture leaves the buffer when it is decoded, so one picture's
// vbv_delay follows from another's.
#pragma once

#include <cstdint>

namespace quibrel::mpeg {

// A picture's vbv_delay, in 90 kHz ticks, from another's (`from_delay`):
// the decoding time between them (`decoded_apart`, in ticks, later when
// positive) less the time the bytes between them (`bytes_apart`, later in
// the stream when positive) take to arrive at `bit_rate` bits a second.
std::int64_t vbv_delay_from(std::int64_t from_delay, double decoded_apart, double bytes_apart,
                            std::uint64_t bit_rate);

// The longest vbv_delay a buffer of `vbv_bits` holds at `bit_rate`: the
// time it takes to fill, at most 0xFFFE (0xFFFF means none is given).
std::int64_t most_vbv_delay(std::uint64_t vbv_bits, std::uint64_t bit_rate);

}  // namespace quibrel::mpeg
