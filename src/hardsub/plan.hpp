// The plan: touched GOPs grouped into runs, each with its pictures, the GOPs
// its encode makes, its ORIGINAL bytes, and the quantiser ladder's start.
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

#include "hardsub/movie.hpp"

namespace quibrel::hardsub::engine {

// A run encoded at quantiser `q`, as OUT's video would hold it, in a file
// of the temporary folder, and where each of its GOPs starts there (and,
// last, where the final one ends).
struct take {
    unsigned q = 0;
    std::string file;
    std::vector<std::size_t> gop_at;
};

// What the plan fixes of a run: ORIGINAL's GOPs and pictures it re-encodes,
// the GOPs its encodes make, and the quantisers they start from.
struct run_facts {
    std::size_t first = 0, last = 0;  // ORIGINAL's GOPs, inclusive
    bool borrows = false;             // the next GOP is open: its leading B-pictures come in
    std::uint64_t shown_from = 0, shown_to = 0;  // display indices [from, to)
    std::vector<std::uint64_t> gop_starts;       // display indices where new GOPs start
    std::uint64_t original_bytes = 0;
    // ORIGINAL's median quantiser over the run, as a quantiser_scale_code of
    // the encoder's table.
    unsigned median_q = 2;
    bool non_linear = false;  // the encoder's table: ORIGINAL's at the run's start
    unsigned most_code = 31;  // the coarsest code the encoder takes
    // ORIGINAL's median quantiser of its I- and of its B-pictures in the
    // run, over `median_q`: a take keeps these ratios.
    double i_factor = 1, b_factor = 1;
};

// A run as its encodes change it: its share, its takes, and the bytes
// mixed from them.
struct planned_run : run_facts {
    std::uint64_t share = 0;
    std::string file;                // the run's spliced bytes, sequence headers included
    std::uint64_t bytes = 0;         // and how many
    std::vector<take> takes;         // its encodes at a quantiser, finest first once mixed
    std::vector<std::size_t> level;  // per GOP: the take its bytes come from
    unsigned next_q = 2;             // the next quantiser to encode at
    unsigned coarsest = 0;           // the coarsest quantiser in its bytes
    unsigned finest = 0;             // the finest quantiser in its bytes
    int bound_after = 4;             // the quantiser encodes before a bitrate bound
    run_report report;
    bool bitrate_bound = false;
    bool seeked = true;  // its burn started at a seek
};

// Where closed GOPs start that re-encode ORIGINAL's GOPs [first, last],
// shown in [from, to): each at the I-picture of ORIGINAL's own, so that
// every re-encoded picture keeps ORIGINAL's picture type (a picture
// quantised again as it was coded loses next to nothing). ffmpeg's encoder
// starts with an I-picture, so B-pictures shown before the first GOP's
// I-picture make a short GOP of their own. A GOP longer than ORIGINAL's
// longest (pictures borrowed, or leading B-pictures that grow from one GOP
// to the next) is split evenly, so that none passes that length.
std::vector<std::uint64_t> closed_gop_starts(const movie& m, std::size_t first, std::size_t last,
                                             std::uint64_t from, std::uint64_t to);

// ffmpeg's MPEG-2 encoder takes non-linear codes up to 28 (quantiser_scale
// 88) alone, and refuses to open with a higher limit.
constexpr unsigned ffmpeg_most_non_linear = 28;

inline unsigned most_code(bool non_linear) { return non_linear ? ffmpeg_most_non_linear : 31; }

std::vector<planned_run> plan_runs(const movie& m, const std::vector<bool>& touched);

// The file of the temporary folder that holds a run's spliced bytes.
inline std::string run_file(const std::string& folder, const planned_run& r) {
    return folder + "run-" + std::to_string(r.first) + ".m2v";
}

}  // namespace quibrel::hardsub::engine
