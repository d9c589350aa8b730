// The video buffer of a constant-rate movie: vbv_delay by the rate, and the
// buffer's fullness where a run starts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hardsub/plan.hpp"

namespace quibrel::hardsub::engine {

// A constant-rate movie's bytes arrive at its bit rate, so a picture's
// vbv_delay follows from another's: its decoding time less the time its
// bytes before took to arrive. `anchor` is ORIGINAL's picture the trajectory
// is held to; `at` a picture's offset in the same stream offsets as the
// anchor's, and `decoded` its place in decoding order.
std::int64_t delay_by_rate(const movie& m, std::size_t anchor, std::int64_t anchor_delay,
                           std::uint64_t at, std::uint64_t decoded);

// How far ORIGINAL's own vbv_delays stray from the rate's, held to its
// first picture's: its encoder's rounding, allowed to the runs too.
std::int64_t deviation_of(const movie& m);

std::int64_t most_delay(const movie& m);

// Sets the vbv_delay of pictures [from, to) of `es` by the rate, held to
// ORIGINAL's picture `anchor`; false if one leaves the buffer's range. `es`
// may be a piece of OUT's video: `shift` is its offset there, and `place`
// the decoding place of its first picture.
void set_delays(const movie& m, bytes& es, const video_syntax& v, std::size_t from, std::size_t to,
                std::size_t anchor, std::uint64_t shift, std::size_t place);

// The encoder's initial buffer fullness, in bits, for a run whose first
// picture is ORIGINAL's first of GOP `g`: ORIGINAL's fullness when it is
// decoded, and the headers before it, which the encoder's buffer holds at
// its start and takes out with the picture.
std::uint64_t fullness_at(const movie& m, std::size_t g);

// The vbv_delay by the rate of the I-picture after a constant-rate run that
// took its GOP's leading B-pictures: it is decoded as many frames later, and
// its bytes stay where they were, so its vbv_delay follows from ORIGINAL's
// layout alone.
std::int64_t moved_delay(const movie& m, const planned_run& r);

}  // namespace quibrel::hardsub::engine
