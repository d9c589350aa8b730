// A variable-rate movie's runs: encoded at ORIGINAL's own quantisers and the
// next steps of the ladder, their GOPs mixed from those takes within their
// shares of the room, and muxed again with smaller shares while OUT is over
// the max size.
#pragma once

#include <cstdint>
#include <vector>

#include "hardsub/output.hpp"

namespace quibrel::hardsub::engine {

// The runs encoded, OUT muxed and moved into place (or, with -n, the plan
// reported). `base`: ORIGINAL's own video muxed again; `ceiling`: the most
// bits a second the video may take.
bool variable_runs(const job& j, std::vector<planned_run>& runs, std::uint64_t base,
                   double ceiling);

}  // namespace quibrel::hardsub::engine
