// Burning a subtitle file into a movie, re-encoding only the GOPs that a
// subtitle touches: every other picture keeps its coded bytes and all the
// sound its packets, and the new movie is muxed in the original's frame to
// fit a size, in one run. ffmpeg, run as a child process, renders, decodes,
// burns and encodes; this plans the runs, splices the pictures and muxes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quibrel::hardsub {

struct request {
    std::string original;
    std::string subtitles;
    std::string out;
    bool dry_run = false;
    bool whole = false;  // re-encode every picture, in one decode, burn and encode
    std::optional<std::uint64_t> max_size;  // default: ORIGINAL's size
    std::optional<std::string> ffmpeg;      // the program; default: found
    std::optional<std::string> fonts_dir;
    // A style forced on every event, in libass's force_style syntax
    // ("FontName=DejaVu Sans,FontSize=24,Outline=2"), for .srt and .ass.
    std::optional<std::string> force_style;
    // Told of pictures encoded of those to encode, as the work goes.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct problem {
    std::string subject;
    std::string what;
    std::error_code cause = {};
    std::vector<std::string> lines;  // shown after it, a line each (ffmpeg's own words)
};

struct run_report {
    std::size_t first_gop = 0, gops = 0;  // ORIGINAL's GOPs it replaces
    std::uint64_t pictures = 0;           // pictures encoded
    std::uint64_t original_bytes = 0;     // the ORIGINAL video bytes it replaces
    std::uint64_t share = 0;              // the bytes it may take
    std::uint64_t bytes = 0;              // the bytes it took
    // quantiser_scale, the value the decoder uses:
    unsigned quantiser = 0;  // the coarsest in its bytes, 0 under a bitrate bound
    unsigned finest = 0;     // the finest in its bytes
    int encodes = 0;
    std::uint64_t reserve = 0;  // constant rate: the buffer bits held back, in the last encode
};

struct outcome {
    std::uint64_t pictures = 0, gops = 0;
    std::uint64_t touched_pictures = 0;
    std::uint64_t kept_gops = 0, reencoded_gops = 0, reencoded_pictures = 0;
    std::vector<run_report> runs;
    int retries = 0;
    std::uint64_t out_size = 0, max_size = 0;
    bool unchanged = false;  // nothing drawn: OUT is ORIGINAL
    bool constant_rate = false, interlaced = false;
    bool pulldown = false;  // film shown with repeated fields
    bool whole = false;     // every picture re-encoded (--whole)
    // Every GOP touched: the movie was re-encoded as --whole does, which
    // takes less time than runs that cover it all.
    bool every_gop_touched = false;
    std::vector<std::string> warnings;
};

bool hardsub(const request& req, outcome& result, problem& failure);

// A file name's extension from its last dot, in lower case ("" if none).
std::string subtitle_extension(const std::string& name);

// What makes a subtitle file unusable, if anything: its extension (.ass,
// .ssa, .srt in any case), and UTF-8 (a BOM allowed), with the line of the
// first byte that is not.
std::optional<std::string> check_subtitles(const std::string& name, const std::string& text);

// When each event of a subtitle file shows, in milliseconds [from, to), as
// ffmpeg's readers take the times: an .srt's "h:m:s,ms --> h:m:s,ms" lines,
// and the second and third fields of an .ass or .ssa's Dialogue lines
// (h:m:s.cs). Nothing where any time is not plain: a line that looks like
// one but does not read, an event that ends before it starts, or a Timer
// other than 100; the caller then looks at every picture.
struct event_span {
    std::uint64_t from = 0, to = 0;
};
std::optional<std::vector<event_span>> event_spans(const std::string& name,
                                                   const std::string& text);

// Warnings about subtitles that don't fit the movie, often the sign of
// another movie's file: events that start at or after its end, events cut at
// its end (each with a count and the first), and an .ass or .ssa whose
// PlayResX x PlayResY is not the picture's size (libass scales it).
// `movie_ms`: when the movie's last picture ends, in the events' time.
std::vector<std::string> fit_warnings(const std::string& name, const std::string& text,
                                      const std::optional<std::vector<event_span>>& spans,
                                      std::uint64_t movie_ms, unsigned width, unsigned height);

// A value for an option of a filter in ffmpeg's filter graph, escaped for
// both levels: the option's value, then the graph.
std::string filter_value(const std::string& value);

}  // namespace quibrel::hardsub
