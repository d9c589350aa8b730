// ffmpeg as a child process: found, checked, and run in the temporary folder
// within bounds of time and memory that follow its work, its failures told
// with its own words and the command.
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
#include "platform/child.hpp"

namespace quibrel::hardsub::engine {

// What one ffmpeg is given to do: pictures to decode or render, of a size,
// and encoders open at once. Its bounds follow: a hung ffmpeg is ended, and
// one that runs away with memory fails, each with a clear message.
struct ffmpeg_work {
    std::uint64_t pictures = 0;
    std::uint64_t area = 720 * 576;  // luma samples a picture
    std::uint64_t encoders = 1;
    // Twenty seconds to start (fontconfig may build its cache), then half a
    // second a picture of DVD size: a hundred times what a core takes.
    double seconds() const {
        return 20.0 + static_cast<double>(pictures) * 0.5 *
                          std::max(0.05, static_cast<double>(area) / (720.0 * 576.0));
    }
    // 2 GiB, and 384 MiB an encoder with its share of the filters.
    std::uint64_t memory() const { return (std::uint64_t{2} << 30) + encoders * (384ull << 20); }
};

struct ffmpeg_tool {
    std::string program;
    std::string folder;  // where it runs: the temporary folder

    // `outputs`: the files of the folder it must write, each checked;
    // `work`: what it is given to do, which bounds its time and memory.
    platform::child_result run(std::vector<std::string> args, const std::string& what,
                               const std::vector<std::string>& outputs = {},
                               const ffmpeg_work& work = {}) const;
};

std::string find_ffmpeg(const request& req);

void check_ffmpeg(const ffmpeg_tool& ff);

}  // namespace quibrel::hardsub::engine
