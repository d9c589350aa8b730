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

std::string find_ffmpeg(const request& req) {
    if (req.ffmpeg) {
        auto found = platform::find_program(*req.ffmpeg);
        if (!found)
            refuse(*req.ffmpeg, "is no program that can be run: name ffmpeg's own with --ffmpeg");
        // It runs in the temporary folder: a name with a folder is made
        // absolute.
        return platform::directory_part(*found).empty() ? *found : absolute_name(*found);
    }
#ifdef _WIN32
    // Beside quibrel-hardsub.exe first, then PATH; never the current folder.
    if (auto beside = platform::find_program(platform::own_folder() + "ffmpeg.exe")) return *beside;
#endif
    if (auto found = platform::find_program("ffmpeg")) return *found;
    refuse("ffmpeg",
           "is not found on PATH: install it (Debian: apt-get install ffmpeg; Windows: "
           "put ffmpeg.exe beside quibrel-hardsub.exe), or name it with --ffmpeg");
}

void check_ffmpeg(const ffmpeg_tool& ff) {
    platform::child_request r{ff.program, {"-hide_banner", "-version"}, ff.folder};
    std::error_code error;
    platform::child_result v = platform::run_child(r, error);
    check_interrupt(ff.program);
    if (error || !v.ok()) refuse(ff.program, "does not run as ffmpeg (-version failed)", error);
    // "ffmpeg version 5.1.9-0+deb12u1 ...": 5.1 or later.
    const std::string first = v.output.substr(0, v.output.find('\n'));
    const std::string key = "ffmpeg version ";
    if (first.rfind(key, 0) != 0) refuse(ff.program, "is not ffmpeg: it says " + first);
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
