// A constant-rate movie's runs: each fills exactly the bytes its pictures
// held, at ORIGINAL's rate, with every vbv_delay by the rate.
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

#include "hardsub/encode_command.hpp"
#include "hardsub/output.hpp"

namespace quibrel::hardsub::engine {

// Decoding places in OUT whose vbv_delay a run sets: its own pictures, and
// the I-picture after it when it took that GOP's leading B-pictures.
std::pair<std::size_t, std::size_t> run_places(const movie& m, const planned_run& r);

// A constant-rate run: encoded at ORIGINAL's rate from ORIGINAL's buffer
// fullness at its first picture, less a reserve that grows until the run
// fits the bytes its pictures held, with every vbv_delay in range. Zero
// bytes fill it up to them, so every later picture keeps its place.
struct constant_run {
    std::size_t anchor = 0;      // ORIGINAL's first picture of the run
    std::uint64_t at = 0;        // where the run starts in the video
    std::size_t from = 0;        // its first decoding place
    std::uint64_t fullness = 0;  // the encoder's initial buffer fullness, in bits
    std::uint64_t room = 0;      // the bytes it fills
    std::uint64_t reserve = 0;
    int attempts = 0;
    std::string why;  // what the last encode missed
};

constexpr int constant_attempts = 6;

constant_run plan_constant(const job& j, const planned_run& r);

// The run's bytes are the rate's over its time less what the buffer gains:
// the encoder must end it as full as ORIGINAL did. A larger reserve makes
// its buffer smaller and its end fuller.
rate_control constant_rate_of(const job& j, const planned_run& r, const constant_run& c);

// Whether an encode of the run fits its bytes with every vbv_delay in
// range, as they will stand in OUT: the run starts where ORIGINAL's GOP did.
// If so, it becomes the run's, filled up with zero bytes.
bool constant_fits(const job& j, planned_run& r, constant_run& c, bytes e);

// The runs of a constant-rate movie encoded, spliced into ORIGINAL's video
// at its own size, and OUT muxed and moved into place (or, with -n, the plan
// reported). `base`: ORIGINAL's own video muxed again.
bool constant_runs(const job& j, std::vector<planned_run>& runs, std::uint64_t base);

}  // namespace quibrel::hardsub::engine
