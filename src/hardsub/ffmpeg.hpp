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

#include <cmath>
#include <sstream>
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
                               const ffmpeg_work& work = {}) const {
        const bool must_succeed = true;
        check_interrupt(what);
        args.insert(args.begin(), {"-nostdin", "-hide_banner", "-v", "error"});
        platform::child_request r{program, args, folder};
        r.time_bound = work.seconds();
        r.memory_bound = work.memory();
        std::error_code error;
        platform::child_result result = platform::run_child(r, error);
        check_interrupt(what);
        if (error) refuse(program, "cannot start it", error);
        if (result.timed_out)
            refuse(program, what + " ran past " + std::to_string(std::llround(*r.time_bound)) +
                                " s, the bound for its work, and was ended (a hung ffmpeg?). "
                                "The command: " +
                                platform::command_text(r));
        if (must_succeed && !result.ok()) {
            // Its last lines, each a line of the message.
            std::vector<std::string> lines;
            std::istringstream in(result.errors);
            for (std::string line; std::getline(in, line);) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                if (!line.empty()) lines.push_back(line);
            }
            if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
            const std::string status = result.status ? "status " + std::to_string(*result.status)
                                                     : std::string("ended by a signal");
            const std::string command = "The command: " + platform::command_text(r);
            if (lines.size() <= 1)
                refuse(program, what + " failed (" + status +
                                    "): " + (lines.empty() ? "it said nothing" : lines.front()) +
                                    ". " + command);
            refused f{{program, what + " failed (" + status + "); its last words:", {}, {}}};
            f.p.lines = std::move(lines);
            f.p.lines.push_back(command);
            throw f;
        }
        for (const std::string& name : outputs) {
            std::error_code error;
            const auto size = std::filesystem::file_size(path_of(folder + name), error);
            if (error || size == 0)
                refuse(program, what + " wrote nothing to " + name +
                                    ", though it ended with status 0. The command: " +
                                    platform::command_text(r));
        }
        return result;
    }
};

std::string find_ffmpeg(const request& req);

void check_ffmpeg(const ffmpeg_tool& ff);

}  // namespace quibrel::hardsub::engine
