#include "hardsub/rounds.hpp"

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

#include "hardsub/touched.hpp"
#include "platform/side_by_side.hpp"

namespace quibrel::hardsub::engine {

namespace {

using output_name = std::function<std::string(std::size_t, std::size_t)>;

// One ffmpeg's command for the runs of orders [from, to): each run read
// from its seek, the runs' pictures cut from each decode going through one
// subtitles filter in time order (each instance costs its start), parted
// again for their encoders. `what` names the pictures, for messages.
std::vector<std::string> batch_command(const movie& m, const std::vector<planned_run>& runs,
                                       const std::vector<order>& orders, std::size_t from,
                                       std::size_t to, const std::string& input,
                                       const std::string& subs, const subtitles_look& look,
                                       const output_name& output, std::string& what) {
    const double frame = static_cast<double>(m.rate_den) / m.rate_num;
    // The runs' pictures, cut from each decode, go through one
    // subtitles filter in time order (each instance costs its start),
    // and are parted again for their encoders.
    std::vector<std::string> args{"-copyts", "-start_at_zero"};
    std::string cuts, parts;
    const std::size_t n = to - from;
    for (std::size_t k = from; k < to; ++k) {
        const planned_run& r = runs[orders[k].run];
        const std::uint64_t before = r.first > 0 ? m.base[r.first - 1] : 0;
        // Read from the seek to a little past the run's last picture, so
        // that an input ends with its run.
        const std::uint64_t start = r.seeked && before > 1 ? before - 1 : 0;
        if (start > 0)
            args.insert(args.end(), {"-ss", std::to_string(seen_at(m, start) / 90000.0)});
        const double past = seen_at(m, r.shown_to + m.longest_b_run + 3) - seen_at(m, start);
        args.insert(args.end(),
                    {"-t", std::to_string(past / 90000.0), "-threads", "1", "-i", input});
        char trim[128];
        std::snprintf(trim, sizeof trim, "trim=start=%.6f:end=%.6f",
                      seen_at(m, r.shown_from) / 90000.0 - 0.5 * frame,
                      seen_at(m, r.shown_to) / 90000.0 - 0.5 * frame);
        const std::string i = std::to_string(k - from);
        cuts += "[" + i + ":v:0]" + trim + "[cut" + i + "];";
        // The encoder takes the pictures a frame apart, as coded, whatever
        // fields they repeat.
        const std::string apart = m.repeats ? ",setpts=N*" + std::to_string(m.rate_den) + "/(" +
                                                  std::to_string(m.rate_num) + "*TB)"
                                            : ",setpts=PTS-STARTPTS";
        parts += ";[burnt" + i + "]" + trim + apart + field_filter(layout_of(m, r));
        const std::size_t encoders = orders[k].rcs.size();
        if (encoders > 1) parts += ",split=" + std::to_string(encoders);
        for (std::size_t e = 0; e < encoders; ++e)
            parts += "[run" + i + "-" + std::to_string(e) + "]";
        what += (k > from ? ", " : "") + pictures_text(r.shown_from, r.shown_to);
    }
    std::string graph = cuts;
    for (std::size_t i = 0; i < n; ++i) graph += "[cut" + std::to_string(i) + "]";
    if (n > 1) graph += "interleave=nb_inputs=" + std::to_string(n) + ",";
    graph += subtitles_filter(subs, look);
    if (n > 1) graph += ",split=" + std::to_string(n);
    for (std::size_t i = 0; i < n; ++i) graph += "[burnt" + std::to_string(i) + "]";
    graph += parts;
    args.insert(args.end(), {"-filter_complex", graph});
    for (std::size_t k = from; k < to; ++k) {
        const planned_run& r = runs[orders[k].run];
        for (std::size_t e = 0; e < orders[k].rcs.size(); ++e) {
            args.insert(args.end(), {"-map", "[run" + std::to_string(k - from) + "-" +
                                                 std::to_string(e) + "]"});
            const auto more = encoder_args(m, first_of(m, r.first), layout_of(m, r),
                                           orders[k].rcs[e], output(k, e));
            // One thread an encoder: the batches already keep the cores
            // busy, and slice threads only add their hand-offs.
            args.insert(args.end(), {"-threads", "1"});
            args.insert(args.end(), more.begin(), more.end());
        }
    }
    return args;
}

}  // namespace

std::vector<std::vector<std::string>> encode_round(const ffmpeg_tool& ff, const movie& m,
                                                   std::vector<planned_run>& runs,
                                                   const std::vector<order>& orders,
                                                   const std::string& original,
                                                   const std::string& subs,
                                                   const subtitles_look& look) {
    std::vector<std::vector<std::string>> out(orders.size());
    const std::string input = absolute_name(original);
    // Names that follow from the run and its encodes so far: the same
    // inputs give the same names, and a run decoded again below takes its
    // own again.
    const output_name output = [&](std::size_t k, std::size_t e) {
        const planned_run& r = runs[orders[k].run];
        return "encode-" + std::to_string(r.first) + "-" + std::to_string(r.report.encodes + e) +
               ".m2v";
    };
    std::function<void(std::size_t, std::size_t)> one_batch = [&](std::size_t from,
                                                                  std::size_t to) {
        std::string what;
        const std::vector<std::string> args =
            batch_command(m, runs, orders, from, to, input, subs, look, output, what);
        const std::size_t n = to - from;
        // A batch whose command would not fit a command line goes as two.
        std::size_t length = 0;
        for (const auto& a : args) length += a.size() + 3;
        if (length > command_room && n > 1) {
            one_batch(from, from + n / 2);
            one_batch(from + n / 2, to);
            return;
        }
        std::vector<std::string> written;
        for (std::size_t k = from; k < to; ++k)
            for (std::size_t e = 0; e < orders[k].rcs.size(); ++e) written.push_back(output(k, e));
        // Each run decodes from the GOP before it: its pictures, and as many.
        std::uint64_t pictures = 0;
        for (std::size_t k = from; k < to; ++k)
            pictures +=
                2 * (runs[orders[k].run].shown_to - runs[orders[k].run].shown_from) + m.longest_gop;
        ff.run(args, "decoding, burning and encoding " + what, written,
               {pictures, std::uint64_t{m.sequence->width} * m.sequence->height, written.size()});
    };
    // Batches of neighbouring runs, as many at once as there are cores (an
    // ffmpeg encodes on one thread); each in its own ffmpeg.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    // As many batches as keep each at most runs_a_process, a multiple of
    // the workers so that every wave keeps them all busy.
    const std::size_t waves =
        (orders.size() + workers * runs_a_process - 1) / (workers * runs_a_process);
    const std::size_t batches = std::min(orders.size(), waves * workers);
    for (std::size_t first = 0; first < batches; first += workers) {
        std::vector<std::function<void()>> wave;
        for (std::size_t b = first; b < std::min(batches, first + workers); ++b)
            wave.emplace_back([&, b] {
                one_batch(orders.size() * b / batches, orders.size() * (b + 1) / batches);
            });
        platform::side_by_side(wave);
    }
    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        for (std::size_t e = 0; e < orders[k].rcs.size(); ++e)
            out[k].push_back(ff.folder + output(k, e));
        planned_run& r = runs[orders[k].run];
        if (r.seeked && parse_file(out[k].front()).pictures.size() != r.shown_to - r.shown_from) {
            r.seeked = false;
            again.push_back(k);
        }
    }
    if (!again.empty()) {
        std::vector<order> redo;
        for (std::size_t k : again) redo.push_back(orders[k]);
        std::vector<std::vector<std::string>> done =
            encode_round(ff, m, runs, redo, original, subs, look);
        for (std::size_t i = 0; i < again.size(); ++i) out[again[i]] = std::move(done[i]);
    }
    return out;
}

}  // namespace quibrel::hardsub::engine
