// The touched pictures: where the subtitles, rendered alone over plain black
// and white pictures of the movie's size at its own times, change a picture.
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

#include "hardsub/ffmpeg.hpp"
#include "hardsub/movie.hpp"

namespace quibrel::hardsub::engine {

// How the renderer draws: its fonts folder, and a style forced on every
// event (libass's force_style: FontName=...,FontSize=...).
struct subtitles_look {
    std::optional<std::string> fonts, style;
};
inline subtitles_look look_of(const request& req) { return {req.fonts_dir, req.force_style}; }

std::string subtitles_filter(const std::string& subs, const subtitles_look& look);

// The sum of terms [from, to) as one expression: halved and halved again,
// as ffmpeg's expressions nest no deeper than a hundred terms.
std::string balanced_sum(const std::vector<std::string>& terms, std::size_t from, std::size_t to);

// The display indices [from, to) a subtitle event may draw on: a picture
// shows from its time to the next's, and one more each side covers the
// renderer's rounding of times to milliseconds. At most `most` windows:
// the nearest close their gaps, so that the expression that picks them
// fits a command line.
std::vector<std::pair<std::uint64_t, std::uint64_t>> event_pictures(
    const movie& m, const std::vector<event_span>& spans, std::size_t most);

// framemd5's or framecrc's hashes, one a frame, in order.
std::vector<std::string> frame_hashes(const std::string& text);

// The earliest presentation time stamp of framecrc's packets, in 90 kHz
// ticks (its time base given by its "#tb 0: num/den" line).
std::int64_t earliest_stamp(const std::string& text);

std::vector<std::string> hashes_in(const ffmpeg_tool& ff, const std::string& name);

// The display indices where the subtitles, rendered alone over a plain
// black and a plain white picture of the movie's size, change it. One
// ffmpeg a colour, side by side, renders it and the plain picture and hashes
// each frame (framecrc: the renders are compared with the plain picture
// alone). Where the events' times are known, only the pictures they may
// draw on are rendered; the hashes take most of the time.
std::vector<bool> touched_pictures(const ffmpeg_tool& ff, const movie& m, const std::string& subs,
                                   const subtitles_look& look,
                                   const std::optional<std::vector<event_span>>& spans);

}  // namespace quibrel::hardsub::engine
