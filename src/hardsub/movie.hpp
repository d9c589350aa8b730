// ORIGINAL as the burn sees it: its video taken apart once, with each GOP's
// and picture's place, display order, display flags and coding facts, and the
// time ffmpeg's filters see its first picture at. Unchanged once read.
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

#include "hardsub/workspace.hpp"

namespace quibrel::hardsub::engine {

// The first video stream of a program stream, as one elementary stream,
// written to `into` and taken apart as it goes, a piece at a time; its size.
std::uint64_t video_of(const std::string& name, const std::string& into,
                       mpeg::video_parser& parser);

struct movie {
    // ORIGINAL's video, in a file of the temporary folder: read a range at
    // a time, never held whole.
    std::string es_name;
    std::uint64_t es_size = 0;
    std::shared_ptr<platform::file> es_file;
    video_syntax syntax;
    std::vector<bytes> blocks;  // each sequence header block's bytes, as syntax.sequences
    const mpeg::syntax_sequence* sequence = nullptr;  // the first
    unsigned rate_num = 0, rate_den = 0, nominal_fps = 0;
    std::vector<std::uint64_t> base;     // per GOP: the display index of its first shown picture
    std::vector<std::uint64_t> display;  // per picture
    std::uint64_t pictures = 0;          // frames shown
    std::size_t longest_gop = 0;
    unsigned longest_b_run = 0;
    std::int64_t time_code_offset = 0;  // GOP time code frames less the display index
    bool constant_rate = false;         // every vbv_delay given
    bool all_closed = true;             // every GOP closed
    bool repeats = false;               // some picture repeats its first field
    std::uint64_t bit_rate = 0;         // bits a second, from the sequence header
    std::int64_t deviation = 0;  // constant rate: ORIGINAL's vbv_delays' most from the rate's
    std::uint64_t vbv_bits = 0;
    // Per display index: how ORIGINAL shows the frame.
    struct shown_frame {
        bool top_first = false, repeat = false, progressive = true;
    };
    std::vector<shown_frame> shown;
    // The display clock: a frame, or where some picture repeats a field, a
    // field (half a frame). Per display index, and one past the last: the
    // ticks of that clock before the frame is shown.
    unsigned ticks_a_frame = 1;
    std::vector<std::uint64_t> shown_at;
    // When ffmpeg's filters see the first picture, in 90 kHz ticks: its time
    // stamp less the movie's start, which the sound may set earlier. Picture
    // n is seen at n frames after it; subtitle times count from the start.
    std::int64_t lead = 0;
};

// The time (in 90 kHz ticks) of display index `d` as ffmpeg's filters see it:
// the fields shown before it, from the lead on. Past the last picture, a
// frame a picture.
double seen_at(const movie& m, std::uint64_t d);

// The frames of the display before display index `d`: as many as pictures,
// or the fields over two where fields repeat.
std::uint64_t frames_shown_before(const movie& m, std::uint64_t d);

// The display index of the picture shown `ticks` (90 kHz) after the lead:
// the last one shown at or before it; and the first one shown at or after
// it (`pictures` when none is).
std::uint64_t shown_by(const movie& m, std::uint64_t ticks);
std::uint64_t shown_from(const movie& m, std::uint64_t ticks);

// ORIGINAL's video bytes [from, to).
bytes es_range(const movie& m, std::uint64_t from, std::uint64_t to);

std::size_t segment_start(const movie& m, std::size_t g);

// The I-picture of a GOP: its first picture in decoding order.
const mpeg::syntax_picture& first_of(const movie& m, std::size_t g);

// How many of a GOP's pictures are shown before its I-picture (an open
// GOP's leading B-pictures).
inline unsigned leading_b(const movie& m, std::size_t g) {
    return first_of(m, g).temporal_reference;
}

// Where smart rendering can't take a movie, the message says so and
// points to --whole.
constexpr const char* use_whole = ": use --whole, which re-encodes every picture";

movie read_movie(const std::string& name, bool whole, const std::string& folder);

}  // namespace quibrel::hardsub::engine
