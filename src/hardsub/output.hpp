// OUT: the new video muxed in ORIGINAL's frame, moved into place, and the
// report of the runs.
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
#include "hardsub/plan.hpp"
#include "muxing/muxer.hpp"

namespace quibrel::hardsub::engine {

std::uint64_t mux_size(const request& req, const std::string& newvideo, const std::string& out,
                       bool dry_run, std::vector<std::string>* warnings,
                       mux::outcome* facts = nullptr);

// The most bits a second the video may take: what ORIGINAL's mux rate
// carries beside the kept sound, less the pack and packet headers. Every
// encode is held to it, whatever ORIGINAL's own vbv_delays say.
double video_ceiling(const movie& m, const mux::outcome& base);

// The new video muxed for real into the temporary folder, the warnings
// kept; its size. What fits is then moved into place, and what doesn't is
// muxed again, so no mux is made twice over.
std::uint64_t mux_in_folder(const request& req, const std::string& video, const std::string& folder,
                            std::vector<std::string>& warnings);

// OUT takes its name only when no interrupt came: after that, the run
// succeeded whatever arrives.
void move_into_place(const request& req, const std::string& folder);

// ORIGINAL as it is, to OUT: copied by the platform's copy, never held whole.
void copy_file(platform::file& from, std::uint64_t size, const std::string& from_name,
               const std::string& to_final);

// What the runs and the mux share: the request, the movie, ffmpeg and the
// subtitles' name in its folder.
struct job {
    const request& req;
    outcome& result;
    const movie& m;
    const ffmpeg_tool& ff;
    std::string subs;
    std::string folder;
};

// OUT muxed from `video` within the max size, and moved into place: `make`
// writes the video; while OUT is over the max, `lower` is told by how many
// bytes and the video is made again, at most `retries` times, after which
// the run is refused with `advice`.
void mux_within(const job& j, const std::string& video, int retries,
                const std::function<void()>& make, const std::function<void(double over)>& lower,
                const std::string& advice);

void report_runs(outcome& result, std::vector<planned_run>& runs, bool encoded);

// A constant-rate movie keeps its size: OUT is its own video muxed again.
void check_constant_size(const job& j, std::uint64_t base);

}  // namespace quibrel::hardsub::engine
