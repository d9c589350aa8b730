// ffmpeg's encoder arguments: ORIGINAL's coding values, the GOP layout and
// field coding, and the rate control.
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
#include "hardsub/rate.hpp"

namespace quibrel::hardsub::engine {

std::string matrix_text(const std::array<std::uint8_t, 64>& zigzagged);

// What an encode makes: its pictures, where its I-pictures stand (display
// indices from its first), closed GOPs or open ones, and the field coding.
struct layout {
    std::uint64_t shown_from = 0, frames = 0;  // ORIGINAL's display indices
    std::vector<std::uint64_t> keys;           // from shown_from
    bool closed = true;
    bool interlaced = false, top_first = true;
};

// The coding of ORIGINAL's pictures shown in [from, from + frames): coded
// interlaced, in the field order of the first, where none of them is a
// progressive frame. A progressive frame must be coded with frame
// prediction and DCT alone, so a range that holds one is coded so
// throughout: every picture may then be shown as ORIGINAL shows it.
void field_coding(const movie& m, layout& l);

// The I-picture places (ascending) as an expression true at each. A movie
// re-encoded whole has a GOP every half second, and a command line on
// Windows holds 32767 characters: places evenly spaced, as most GOPs are,
// make one term.
std::string key_sum(const std::vector<std::uint64_t>& keys);

// A quantiser ratio as ffmpeg reads it: fixed-point, so that no locale
// changes its decimal point.
std::string factor_text(double f);

// The encoder's arguments after its input: ORIGINAL's coding values
// (matrices, and for MPEG-2 those of `coding`, the first picture's coding
// extension), the layout, the rate, and the output.
std::vector<std::string> encoder_args(const movie& m, const mpeg::syntax_picture& coding,
                                      const layout& l, const rate_control& rc,
                                      const std::string& into);

std::string pictures_text(std::uint64_t from, std::uint64_t to);

std::string field_filter(const layout& l);

layout layout_of(const movie& m, const planned_run& r);

}  // namespace quibrel::hardsub::engine
