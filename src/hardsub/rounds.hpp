// Encode rounds: the runs decoded, burnt and encoded side by side, a batch
// of runs in one ffmpeg, as many batches at once as there are cores.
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
#include "hardsub/ffmpeg.hpp"
#include "hardsub/touched.hpp"

namespace quibrel::hardsub::engine {

// A run to encode in a round: one decode and burn, and an encode under
// each rate control.
struct order {
    std::size_t run = 0;
    std::vector<rate_control> rcs;
};

// How many runs one ffmpeg takes at most: each has its decoder, filters and
// one or two encoders open at once (about 280 MiB for 24 runs at 720x480
// with two). Fewer
// processes start fewer times: 40 runs take one wave of two.
constexpr std::size_t runs_a_process = 24;

// The characters an ffmpeg command's arguments may take: a command line on
// Windows holds 32767, ffmpeg's name and the leading options included.
constexpr std::size_t command_room = 30000;

// One ffmpeg for a round of runs: each is decoded from the GOP before it,
// burnt at ORIGINAL's own times and encoded under its own rate control, as
// closed GOPs with I-pictures where planned. Burnt pictures are never
// stored: a run encoded again is decoded again. A seek that landed after a
// run's first pictures gives too few, and that run is decoded again from the
// movie's start. The encoders' output files, in the orders' order, each
// order's in its rate controls' order, to be read one at a time.
std::vector<std::vector<std::string>> encode_round(const ffmpeg_tool& ff, const movie& m,
                                                   std::vector<planned_run>& runs,
                                                   const std::vector<order>& orders,
                                                   const std::string& original,
                                                   const std::string& subs,
                                                   const subtitles_look& look);

}  // namespace quibrel::hardsub::engine
