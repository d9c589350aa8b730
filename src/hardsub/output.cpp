/*
 * Muxes a new video into ORIGINAL's frame and puts OUT in place. mux_within makes the video, muxes
 * it into the temporary folder with mux_in_folder and mux_size, and on overshoot lowers and
 * remakes it until it fits or the retries run out. move_into_place then renames that mux to OUT.
 * copy_file covers the case where ORIGINAL goes to OUT unchanged, and report_runs turns each
 * planned run into its report.
 */
#include "hardsub/output.hpp"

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

#include "mpeg/quantiser.hpp"
#include "platform/copy.hpp"
#include "platform/names.hpp"
#include "platform/partial_output.hpp"

namespace quibrel::hardsub::engine {

std::uint64_t mux_size(const request& req, const std::string& newvideo, const std::string& out,
                       bool dry_run, std::vector<std::string>* warnings, mux::outcome* facts) {
    mux::request m;
    m.original = req.original;
    m.newvideo = newvideo;
    m.out = out;
    m.dry_run = dry_run;
    mux::outcome o;
    mux::problem p;
    if (!mux::mux(m, o, p)) {
        // An interrupt is checked for before the mux's fault is reported, so a failure caused by
        // stopping is not told as a fault of the video.
        check_interrupt(req.out);
        // A fault of the video made here is told of OUT, without the
        // advice meant for one who made it.
        if (!p.advice.empty() && newvideo != req.original)
            refuse(req.out, "its re-encoded video can't be muxed in ORIGINAL's frame: " + p.what);
        refuse(p.subject, p.what, p.cause);
    }
    // Warnings of the two dropped kinds are left out; every other kind is passed on as its text.
    if (warnings != nullptr)
        for (const auto& w : o.warnings)
            // Its own video's buffer and size are quibrel-hardsub's to keep.
            if (w.what != mux::warning::kind::larger_buffer &&
                w.what != mux::warning::kind::larger_than_slot)
                warnings->push_back(w.text);
    if (facts != nullptr) *facts = o;
    return o.out_size;
}

double video_ceiling(const movie& m, const mux::outcome& base) {
    // Seconds come from frames over the frame rate: 2500 pictures at 25/1 give 100 s.
    const double seconds = static_cast<double>(m.pictures) * m.rate_den / m.rate_num;
    const double pack = base.pack_size > 64 ? static_cast<double>(base.pack_size) : 2048.0;
    // The share of each pack left for payload: a 2048-byte pack gives 2008/2048, about 0.98.
    const double payload = (pack - 40.0) / pack;
    const double sound = seconds > 0 ? static_cast<double>(base.kept_bytes) / seconds : 0;
    // Worked through: a mux_rate of 1,260,000 less 24,000 sound bytes a second, times 0.98, times
    // 8, less 3% is about 9.4 million bits a second. The result never falls below 16000.
    return std::max(16000.0, (base.mux_rate - sound) * payload * 8 * 0.97);
}

std::uint64_t mux_in_folder(const request& req, const std::string& video, const std::string& folder,
                            std::vector<std::string>& warnings) {
    // Clearing first keeps only the latest mux's warnings, not those of each retry.
    warnings.clear();  // a mux made again says its own
    return mux_size(req, video, folder + "out.pss", false, &warnings);
}

void move_into_place(const request& req, const std::string& folder) {
    check_interrupt(req.out);
    const std::string target = platform::final_name(req.out);
    std::error_code error = platform::rename_file(folder + "out.pss", target);
    // The directory is synced so the rename itself persists; a failure of either step refuses OUT.
    if (!error) error = platform::sync_directory_of(target);
    if (error) refuse(req.out, "cannot write it", error);
}

void mux_within(const job& j, const std::string& video, int retries,
                const std::function<void()>& make, const std::function<void(double over)>& lower,
                const std::string& advice) {
    outcome& result = j.result;
    for (;;) {
        make();
        const std::uint64_t size = mux_in_folder(j.req, video, j.folder, result.warnings);
        // Success stops the loop. Only this path reaches move_into_place.
        if (size <= result.max_size) {
            result.out_size = size;
            break;
        }
        // result.retries is not reset here, so retries made by earlier calls on the same result
        // count toward the limit.
        if (result.retries >= retries)
            refuse(j.req.out, "is " + std::to_string(size) + " bytes after " +
                                  std::to_string(result.retries) +
                                  " retries, over the max size of " +
                                  std::to_string(result.max_size) + advice);
        ++result.retries;
        // size exceeds max_size here, so the overshoot passed to lower is always positive.
        lower(static_cast<double>(size - result.max_size));
    }
    move_into_place(j.req, j.folder);
}

void copy_file(platform::file& from, std::uint64_t size, const std::string& from_name,
               const std::string& to_final) {
    const std::string dir = platform::directory_part(to_final);
    const std::string temporary =
        dir + "." + to_final.substr(dir.size()) + ".quibrel-hardsub." + unique_part() + ".part";
    std::error_code error;
    platform::file f = platform::file::create_over_leftover(temporary, error);
    if (error) refuse(to_final, "cannot create a file beside it", error);
    platform::partial_output out(std::move(f), temporary);
    bool reading_failed = false;
    if ((error = platform::copy_bytes(from, 0, out.handle(), 0, size, &reading_failed))) {
        check_interrupt(to_final);
        // A read failure is blamed on the source file, and any other failure on the target.
        if (reading_failed) refuse(from_name, "cannot read it", error);
        refuse(to_final, "cannot write it", error);
    }
    bool renamed = false;
    if ((error = out.commit_as(to_final, renamed))) refuse(to_final, "cannot write it", error);
}

void report_runs(outcome& result, std::vector<planned_run>& runs, bool encoded) {
    for (auto& r : runs) {
        r.report.first_gop = r.first;
        r.report.gops = r.last - r.first + 1;
        r.report.pictures = r.shown_to - r.shown_from;
        r.report.original_bytes = r.original_bytes;
        r.report.share = r.share;
        if (encoded) r.report.bytes = r.bytes;
        // In quantiser_scale; 0: the last encode was rate-controlled.
        const auto scale = [&](unsigned code) { return mpeg::quantiser_scale(code, r.non_linear); };
        // Before the encodes, the quantiser they start from.
        const unsigned q = encoded ? r.coarsest : r.median_q;
        // A bitrate-bound encode reports quantiser 0. Otherwise it reports the coarsest code used
        // after encoding, or the planned median before.
        r.report.quantiser = encoded && r.bitrate_bound ? 0 : scale(q);
        // finest falls back to q when the run was not encoded, was bitrate-bound, or recorded no
        // finest code.
        r.report.finest = scale(encoded && !r.bitrate_bound && r.finest != 0 ? r.finest : q);
        result.runs.push_back(r.report);
    }
}

void check_constant_size(const job& j, std::uint64_t base) {
    // OUT's size cannot be lowered here, so any excess over the max is refused outright.
    if (base > j.result.max_size)
        refuse(j.req.original,
               "is a constant-rate movie whose own video, muxed again, is " + std::to_string(base) +
                   " bytes, over the max size of " + std::to_string(j.result.max_size) +
                   " bytes: its re-encoded GOPs keep its bytes exactly, so raise --max-size "
                   "(quibrel-info's room)");
}

}  // namespace quibrel::hardsub::engine
