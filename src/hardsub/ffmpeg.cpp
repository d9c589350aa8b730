/*
 * Runs ffmpeg as a child process in the temporary folder, finds which ffmpeg to run, and checks
 * its version and its libass. `run` adds quiet options to the arguments, bounds the child's time
 * and memory from its `ffmpeg_work`, and turns any of these into a refusal that quotes the
 * command: a child that cannot start, one that runs too long, a non-zero status, or an empty
 * output file. `find_ffmpeg` takes the program named with --ffmpeg or searches for one, and
 * `check_ffmpeg` asks that program for its version. It asks for the filter list only when the
 * version text shows no build configuration.
 */
#include "hardsub/ffmpeg.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/names.hpp"

namespace quibrel::hardsub::engine {

platform::child_result ffmpeg_tool::run(std::vector<std::string> args, const std::string& what,
                                        const std::vector<std::string>& outputs,
                                        const ffmpeg_work& work) const {
    // The interrupt check comes before the child starts and again just after it ends, ahead of any
    // judgement of the result.
    check_interrupt(what);
    // -nostdin keeps ffmpeg off the console, and -v error leaves only error lines in
    // result.errors, which a failure quotes.
    args.insert(args.begin(), {"-nostdin", "-hide_banner", "-v", "error"});
    platform::child_request r{program, args, folder};
    // Both bounds are always set. With the default work (no pictures) they are 20 s and 2 GiB +
    // 384 MiB; 1000 pictures of DVD size give 20 + 1000 × 0.5 = 520 s.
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
    // Trailing CR and spaces are trimmed, blank lines are dropped, and at most the last four lines
    // are kept: seven lines lose their first three.
    if (!result.ok()) {
        // Its last lines, each a line of the message.
        std::vector<std::string> lines;
        std::istringstream in(result.errors);
        for (std::string line; std::getline(in, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) lines.push_back(line);
        }
        if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
        // A result with no status is taken as a child that was ended by a signal.
        const std::string status = result.status ? "status " + std::to_string(*result.status)
                                                 : std::string("ended by a signal");
        const std::string command = "The command: " + platform::command_text(r);
        // None or one line of ffmpeg's fits in one sentence. More lines are thrown as the
        // problem's lines, with the command as the last of them.
        if (lines.size() <= 1)
            refuse(program, what + " failed (" + status +
                                "): " + (lines.empty() ? "it said nothing" : lines.front()) + ". " +
                                command);
        refused f{{program, what + " failed (" + status + "); its last words:", {}, {}}};
        f.p.lines = std::move(lines);
        f.p.lines.push_back(command);
        throw f;
    }
    // A missing output makes file_size fail, so it gets the same message as an empty one.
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

std::string find_ffmpeg(const request& req) {
    if (req.ffmpeg) {
        auto found = platform::find_program(*req.ffmpeg);
        if (!found) {
            std::string tried;
#ifdef _WIN32
            // Windows runs a name without a dot as NAME.exe.
            const std::string last =
                req.ffmpeg->substr(platform::directory_part(*req.ffmpeg).size());
            if (last.find('.') == std::string::npos) tried = " (tried as " + *req.ffmpeg + ".exe)";
#endif
            refuse(*req.ffmpeg,
                   "is no program that can be run" + tried + ": name ffmpeg's own with --ffmpeg");
        }
        // It runs in the temporary folder: a name with a folder is made
        // absolute.
        return platform::directory_part(*found).empty() ? *found : absolute_name(*found);
    }
#ifdef _WIN32
    // Beside quibrel-hardsub.exe first, then PATH; never the current folder.
    if (auto beside = platform::find_program(platform::own_folder() + "ffmpeg.exe")) return *beside;
#endif
    // Reached with no --ffmpeg, and on Windows only when none is found beside the program.
    if (auto found = platform::find_program("ffmpeg")) return *found;
    refuse("ffmpeg",
           "is not found on PATH: install it (Debian: apt-get install ffmpeg; Windows: "
           "put ffmpeg.exe beside quibrel-hardsub.exe), or name it with --ffmpeg");
}

void check_ffmpeg(const ffmpeg_tool& ff) {
    // This check runs without bounds of time or memory.
    platform::child_request r{ff.program, {"-hide_banner", "-version"}, ff.folder};
    std::error_code error;
    platform::child_result v = platform::run_child(r, error);
    check_interrupt(ff.program);
    if (error || !v.ok()) refuse(ff.program, "does not run as ffmpeg (-version failed)", error);
    // "ffmpeg version 5.1.9-0+deb12u1 ...": 5.1 or later.
    const std::string first = v.output.substr(0, v.output.find('\n'));
    const std::string key = "ffmpeg version ";
    if (first.rfind(key, 0) != 0) refuse(ff.program, "is not ffmpeg: it says " + first);
    // The version runs up to the next space, and a leading 'n' is dropped: "n6.1" reads as 6 and
    // 1. "5.0.3" is refused, and so is a bare "5", whose minor stays 0. A version with no leading
    // number skips the check.
    std::string version = first.substr(key.size(), first.find(' ', key.size()) - key.size());
    if (!version.empty() && version[0] == 'n') version.erase(0, 1);
    unsigned major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) >= 1 &&
        (major < 5 || (major == 5 && minor < 1)))
        refuse(ff.program, "is ffmpeg " + version +
                               "; quibrel-hardsub needs 5.1 or later, built with libass. Install "
                               "a newer one, or name it with --ffmpeg");
    // Its build configuration names libass; a build that gives none is asked
    // for its filters.
    if (v.output.find("--enable-libass") != std::string::npos) return;
    bool subtitles = false;
    // A build that lists a configuration without libass is refused at once; only a build with no
    // configuration line is asked for its filters.
    if (v.output.find("configuration:") == std::string::npos) {
        platform::child_request f{ff.program, {"-hide_banner", "-filters"}, ff.folder};
        platform::child_result filters = platform::run_child(f, error);
        check_interrupt(ff.program);
        subtitles =
            !error && filters.ok() && filters.output.find(" subtitles ") != std::string::npos;
    }
    if (!subtitles)
        refuse(ff.program, "is ffmpeg " + version +
                               " built without libass (it has no subtitles filter): install one "
                               "built with it, or name it with --ffmpeg");
}

}  // namespace quibrel::hardsub::engine
