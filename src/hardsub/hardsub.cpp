#include "hardsub/hardsub.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <thread>

#include "hardsub/encode_command.hpp"
#include "hardsub/ffmpeg.hpp"
#include "hardsub/mix.hpp"
#include "hardsub/mode_constant.hpp"
#include "hardsub/mode_runs.hpp"
#include "hardsub/mode_whole.hpp"
#include "hardsub/movie.hpp"
#include "hardsub/output.hpp"
#include "hardsub/plan.hpp"
#include "hardsub/rounds.hpp"
#include "hardsub/splice.hpp"
#include "hardsub/touched.hpp"
#include "hardsub/vbv.hpp"
#include "hardsub/workspace.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"
#include "platform/side_by_side.hpp"

namespace quibrel::hardsub {

using namespace engine;

// The fonts folder as ffmpeg, running in the temporary folder, must be
// given it: absolute, byte for byte otherwise; refused where it doesn't
// exist or holds no font file.
std::optional<std::string> fonts_folder(const std::optional<std::string>& given) {
    if (!given) return std::nullopt;
    std::error_code error;
    const std::filesystem::path folder = path_of(*given);
    if (!std::filesystem::is_directory(folder, error))
        refuse(*given, "is no folder of fonts: it doesn't exist, or is not a folder");
    bool fonts = false;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end && !fonts;
         it.increment(error)) {
        const std::string ext = subtitle_extension(text_of(it->path().filename()));
        fonts = ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc" || ext == ".pfa" ||
                ext == ".pfb" || ext == ".woff" || ext == ".woff2";
    }
    if (!fonts)
        refuse(*given, "holds no font file (.ttf, .otf, .ttc): give the folder the fonts are in");
    return absolute_name(*given);
}

// The inputs opened and checked, and OUT never one of them: the
// subtitles' text, and ORIGINAL with its size.
platform::file open_inputs(const request& req, bytes& subtitles_text, std::uint64_t& size) {
    // The inputs, and OUT never one of them.
    subtitles_text = read_whole(req.subtitles, std::uint64_t{64} << 20);
    if (auto why = check_subtitles(req.subtitles,
                                   std::string(subtitles_text.begin(), subtitles_text.end())))
        refuse(req.subtitles, *why);
    std::error_code error;
    platform::file original = platform::file::open_stored(req.original, error);
    if (error) refuse(req.original, "cannot open it", error);
    const std::optional<std::uint64_t> original_size =
        original.is_directory() ? std::nullopt : original.size();
    if (!original_size) refuse(req.original, "cannot read it as a file of known size");
    if (auto out_id = platform::identity_of(req.out)) {
        if (out_id == platform::identity_of(req.original))
            refuse(req.out, "is " + req.original + " itself");
        if (out_id == platform::identity_of(req.subtitles))
            refuse(req.out, "is " + req.subtitles + " itself");
        if (platform::kind_of(req.out) != platform::file_kind::regular)
            refuse(req.out, "is not a regular file");
    }
    size = *original_size;
    return original;
}

// ORIGINAL read into `read` while ffmpeg is found, checked and counts its
// pictures (a fault in ORIGINAL is told first); ffmpeg must see the
// pictures the headers give, as the burn counts on it, and its time of the
// first picture sets every picture's.
void read_beside_ffmpeg(const request& req, ffmpeg_tool& ff, std::uint64_t original_size,
                        std::optional<movie>& read) {
    platform::side_by_side(
        {[&] { read.emplace(read_movie(req.original, req.whole, ff.folder)); },
         [&] {
             ff.program = find_ffmpeg(req);
             // The pictures ffmpeg reads in ORIGINAL, hashed as they are,
             // while its version is checked; a fault of the version is told
             // first.
             platform::side_by_side(
                 {[&] { check_ffmpeg(ff); },
                  [&] {
                      ff.run({"-copyts", "-start_at_zero", "-i", absolute_name(req.original),
                              "-map", "0:v:0", "-c", "copy", "-f", "framecrc", "-y", "count.crc"},
                             "counting the pictures of " + req.original, {"count.crc"},
                             // Read, not decoded: a picture a kilobyte, a
                             // hundredth of the time of one decoded.
                             {original_size / 1024, 720 * 576 / 100, 0});
                  }});
         }});
    read->deviation = deviation_of(*read);
    // ffmpeg must see the pictures the headers give: the burn counts on
    // it. And its times of the first picture set every picture's.
    const bytes counted = read_whole(ff.folder + "count.crc", std::uint64_t{1} << 30);
    const std::string count_text(counted.begin(), counted.end());
    const std::size_t seen = frame_hashes(count_text).size();
    if (seen != read->pictures)
        refuse(req.original, "ffmpeg reads " + std::to_string(seen) +
                                 " pictures in its video, where its headers give " +
                                 std::to_string(read->pictures) +
                                 ": the burn could not be put in its place");
    read->lead = earliest_stamp(count_text);
}

// Less room than this on OUT's disk after a failure: the disk is full.
constexpr std::uint64_t full_disk = std::uint64_t{4} << 20;

// A disk that filled up makes ffmpeg write short files, and any step after
// it fail for what looks like another reason: the full disk is named first.
void name_full_disk(problem& failure, const request& given) {
    std::string folder = platform::directory_part(platform::final_name(given.out));
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (folder.empty()) folder.push_back('.');
    std::error_code error;
    const auto space = std::filesystem::space(path_of(folder), error);
    if (error || space.available >= full_disk) return;
    std::string what = "has only ";
    what += std::to_string(space.available);
    what += " bytes free: the temporary files and OUT need room there. What failed: ";
    what += failure.subject;
    what += ": ";
    what += failure.what;
    failure.what = std::move(what);
    failure.subject = folder;
}

bool hardsub(const request& given, outcome& result, problem& failure) {
    try {
        request req = given;
        req.fonts_dir = fonts_folder(given.fonts_dir);
        bytes subtitles_text;
        std::uint64_t original_size = 0;
        platform::file original = open_inputs(req, subtitles_text, original_size);
        // At most 2^63 bytes: every size sum and conversion stays in range.
        result.max_size =
            std::min(req.max_size ? *req.max_size : original_size, std::uint64_t{1} << 63);

        // ORIGINAL's video goes to the temporary folder.
        temporary_folder work(req.out);
        ffmpeg_tool ff;
        ff.folder = work.path();
        std::optional<movie> read;
        read_beside_ffmpeg(req, ff, original_size, read);
        const movie& m = *read;
        result.pictures = m.pictures;
        result.gops = m.syntax.gops.size();
        result.constant_rate = m.constant_rate;
        result.interlaced = !m.sequence->progressive;
        result.pulldown = m.repeats;
        result.whole = req.whole;

        // The subtitles under a plain name, in the folder ffmpeg runs in.
        const std::string subs = "subs" + subtitle_extension(req.subtitles);
        write_whole(work.path() + subs, subtitles_text);
        const job j{req, result, m, ff, subs, work.path()};

        // A file without one event draws nothing (and the renderer refuses
        // an empty one).
        const std::string text(subtitles_text.begin(), subtitles_text.end());
        const bool events =
            text.find("-->") != std::string::npos || text.find("Dialogue:") != std::string::npos;
        const auto spans = event_spans(req.subtitles, text);
        // Subtitles that don't fit the movie are told, whatever they draw.
        const auto movie_ms =
            static_cast<std::uint64_t>(std::max(0.0, seen_at(m, m.pictures) / 90.0));
        for (std::string& w : fit_warnings(req.subtitles, text, spans, movie_ms, m.sequence->width,
                                           m.sequence->height))
            result.warnings.push_back(std::move(w));
        std::vector<bool> touched(m.pictures, false);
        if (events && !req.whole) touched = touched_pictures(ff, m, subs, look_of(req), spans);
        if (req.whole) return whole_movie(j);

        result.touched_pictures =
            static_cast<std::uint64_t>(std::count(touched.begin(), touched.end(), true));
        std::vector<planned_run> runs = plan_runs(m, touched);
        for (const auto& r : runs) {
            result.reencoded_gops += r.last - r.first + 1;
            result.reencoded_pictures += r.shown_to - r.shown_from;
        }
        result.kept_gops = result.gops - result.reencoded_gops;
        // Every GOP of a variable-rate movie touched: one decode, burn and
        // encode of the whole movie does what the runs would, in less time.
        if (!m.constant_rate && result.kept_gops == 0) {
            result.every_gop_touched = result.whole = true;
            return whole_movie(j);
        }

        if (runs.empty()) {
            result.unchanged = true;
            result.out_size = original_size;
            result.warnings.push_back(req.subtitles +
                                      ": warning: it draws nothing in the movie: OUT is " +
                                      req.original + " as it is");
            if (!req.dry_run)
                copy_file(original, original_size, req.original, platform::final_name(req.out));
            return true;
        }

        mux::outcome facts;
        const std::uint64_t base =
            mux_size(req, req.original, req.out + ".check", true, nullptr, &facts);
        const double ceiling = video_ceiling(m, facts);
        if (m.constant_rate) return constant_runs(j, runs, base);
        return variable_runs(j, runs, base, ceiling);
    } catch (const refused& r) {
        failure = r.p;
        if (!platform::interrupted()) name_full_disk(failure, given);
        return false;
    }
}

}  // namespace quibrel::hardsub
