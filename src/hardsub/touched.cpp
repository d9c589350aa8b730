/*
 * Finds which of the movie's pictures the subtitles change, by having ffmpeg render them alone.
 * event_pictures turns the event spans into a bounded list of picture windows. touched_pictures
 * builds a select expression over those windows' display ticks with balanced_sum, draws the
 * subtitles through subtitles_filter over plain black and white frames, and compares the framecrc
 * hashes read back by hashes_in and frame_hashes with the plain frame's. earliest_stamp reads the
 * earliest stamp of a framecrc listing in 90 kHz ticks.
 */
#include "hardsub/touched.hpp"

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

#include "platform/side_by_side.hpp"

namespace quibrel::hardsub::engine {

std::string subtitles_filter(const std::string& subs, const subtitles_look& look) {
    // Only the fonts folder and the forced style go through filter_value, which gives them both
    // the option-level and the graph-level escaping.
    std::string f = "subtitles=f=" + subs;
    if (look.fonts) f += ":fontsdir=" + filter_value(*look.fonts);
    if (look.style) f += ":force_style=" + filter_value(*look.style);
    return f;
}

// Splits [from, to) at its midpoint, so nesting depth grows with the log of the count: the terms
// a, b, c give (a+(b+c)). An empty range gives "0", which selects nothing.
std::string balanced_sum(const std::vector<std::string>& terms, std::size_t from, std::size_t to) {
    if (to == from) return "0";
    if (to - from == 1) return terms[from];
    const std::size_t half = from + (to - from) / 2;
    std::string sum = "(";
    sum += balanced_sum(terms, from, half);
    sum += '+';
    sum += balanced_sum(terms, half, to);
    sum += ')';
    return sum;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> event_pictures(
    const movie& m, const std::vector<event_span>& spans, std::size_t most) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
    for (const auto& e : spans) {
        // The pictures shown from the lead on, by the display clock.
        const auto since_lead = [&](std::uint64_t ms) {
            // Converts milliseconds to 90 kHz ticks (1 ms is 90 ticks) and subtracts the movie's
            // lead; times before the lead clamp to 0.
            const std::int64_t ticks = static_cast<std::int64_t>(ms) * 90 - m.lead;
            return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ticks));
        };
        const std::uint64_t first = shown_by(m, since_lead(e.from));
        const std::uint64_t past = shown_from(m, since_lead(e.to));
        // Adds one picture before the first and two past the last, clamped to the movie.
        const std::uint64_t from = first > 0 ? first - 1 : 0;
        const std::uint64_t to = std::min<std::uint64_t>(past + 2, m.pictures);
        // A window that is empty after clamping is dropped.
        if (from < to) windows.emplace_back(from, to);
    }
    std::sort(windows.begin(), windows.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& w : windows) {
        // After sorting by start, windows that overlap or touch are merged, which leaves disjoint
        // windows in order.
        if (!merged.empty() && w.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, w.second);
        else
            merged.push_back(w);
    }
    if (merged.size() <= most) return merged;
    std::vector<std::uint64_t> gaps;
    for (std::size_t k = 1; k < merged.size(); ++k)
        gaps.push_back(merged[k].first - merged[k - 1].second);
    // The smallest gaps close, up to the one that leaves `most` windows.
    const std::size_t close = merged.size() - most - 1;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(close), gaps.end());
    const std::uint64_t closing = gaps[close];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fewer{merged.front()};
    for (std::size_t k = 1; k < merged.size(); ++k) {
        // merged is disjoint and sorted, so the later window's end is always the larger one.
        if (merged[k].first - fewer.back().second <= closing)
            fewer.back().second = merged[k].second;
        else
            fewer.push_back(merged[k]);
    }
    return fewer;
}

std::vector<std::string> frame_hashes(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Blank lines and '#' header lines are skipped; the hash is the last comma-separated
        // field.
        if (line.empty() || line[0] == '#') continue;
        const std::size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string h = line.substr(comma + 1);
        while (!h.empty() && (h.front() == ' ')) h.erase(0, 1);
        while (!h.empty() && (h.back() == '\r' || h.back() == ' ')) h.pop_back();
        out.push_back(h);
    }
    return out;
}

std::int64_t earliest_stamp(const std::string& text) {
    std::istringstream in(text);
    // With no "#tb 0:" line, or with one that does not parse to positive numbers, stamps are read
    // as 1/90000 seconds.
    long long num = 1, den = 90000;
    std::optional<std::int64_t> earliest;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#tb 0:", 0) == 0) {
            if (std::sscanf(line.c_str() + 6, " %lld/%lld", &num, &den) != 2 || num <= 0 ||
                den <= 0)
                num = 1, den = 90000;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long stream = 0, dts = 0, pts = 0;
        // Lines of every stream count, each converted with the last time base read.
        if (std::sscanf(line.c_str(), "%lld , %lld , %lld", &stream, &dts, &pts) != 3) continue;
        if (pts == std::numeric_limits<long long>::min()) continue;  // a packet without one
        // Rescales to 90 kHz and rounds: with a time base of 1/25, pts 3 gives 3 × 90000 / 25 =
        // 10800 ticks.
        const std::int64_t ticks = static_cast<std::int64_t>(
            std::llround(static_cast<double>(pts) * 90000.0 * static_cast<double>(num) /
                         static_cast<double>(den)));
        earliest = earliest ? std::min(*earliest, ticks) : ticks;
    }
    // Without any stamped packet the result is 0.
    return earliest.value_or(0);
}

std::vector<std::string> hashes_in(const ffmpeg_tool& ff, const std::string& name) {
    // read_whole refuses a listing over 1 GiB.
    const bytes b = read_whole(ff.folder + name, std::uint64_t{1} << 30);
    return frame_hashes(std::string(b.begin(), b.end()));
}

std::vector<bool> touched_pictures(const ffmpeg_tool& ff, const movie& m, const std::string& subs,
                                   const subtitles_look& look,
                                   const std::optional<std::vector<event_span>>& spans) {
    // Holds one flag per picture in display order; a flag becomes true only when that picture's
    // rendered frame differs from the plain frame.
    std::vector<bool> touched(m.pictures, false);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows{{0, m.pictures}};
    // Without spans every picture is rendered; with them, at most 200 windows keep the select
    // expression bounded.
    if (spans) windows = event_pictures(m, *spans, 200);
    // The subtitles are rendered at every tick of the display clock in the
    // windows, and a picture is touched where the tick it is shown at is.
    std::uint64_t rendered = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> shown;  // picture, its render
    std::vector<std::string> terms;
    // Each picture in a window is paired with the output index of its first tick, counting the
    // ticks of earlier windows first. m.shown_at is indexed up to m.pictures, and that last entry
    // is the total number of ticks.
    for (const auto& [from, to] : windows) {
        for (std::uint64_t d = from; d < to; ++d)
            shown.emplace_back(d, rendered + m.shown_at[d] - m.shown_at[from]);
        rendered += m.shown_at[to] - m.shown_at[from];
        // Selects source frames, one per tick, from the window's first tick to the tick before its
        // end picture.
        terms.push_back("between(n," + std::to_string(m.shown_at[from]) + "," +
                        std::to_string(m.shown_at[to] - 1) + ")");
    }
    if (shown.empty()) return touched;
    // When the windows cover every tick, no select filter is added.
    const std::string select = rendered == m.shown_at[m.pictures]
                                   ? std::string()
                                   : "select='" + balanced_sum(terms, 0, terms.size()) + "',";
    const std::string size =
        std::to_string(m.sequence->width) + "x" + std::to_string(m.sequence->height);
    // The colour source runs at one frame per tick: a rate of 25/1 with 2 ticks a frame gives
    // 50/1.
    const std::string rate = std::to_string(std::uint64_t{m.rate_num} * m.ticks_a_frame) + "/" +
                             std::to_string(m.rate_den);
    const std::string colours[] = {"black", "white"};
    auto render = [&](const std::string& c) {
        // [plain] is the colour frame as it is, and only one frame of it is hashed. [under] gets
        // the 90 kHz time base and the lead added to its stamps, then the select and the
        // subtitles. passthrough keeps each selected frame exactly once, with no duplicates
        // filling the gaps.
        std::vector<std::string> args{"-f",
                                      "lavfi",
                                      "-i",
                                      "color=c=" + c + ":s=" + size + ":r=" + rate,
                                      "-filter_complex",
                                      "[0:v]format=yuv420p,split[plain][under];[under]settb=1/"
                                      "90000,setpts=PTS+" +
                                          std::to_string(m.lead) + "," + select +
                                          subtitles_filter(subs, look) + "[drawn]",
                                      "-map",
                                      "[plain]",
                                      "-frames:v",
                                      "1",
                                      "-f",
                                      "framecrc",
                                      "-y",
                                      "plain-" + c + ".crc",
                                      "-map",
                                      "[drawn]",
                                      "-frames:v",
                                      std::to_string(rendered),
                                      "-fps_mode",
                                      "passthrough",
                                      "-f",
                                      "framecrc",
                                      "-y",
                                      "drawn-" + c + ".crc"};
        ff.run(args, "rendering the subtitles alone",
               {"plain-" + c + ".crc", "drawn-" + c + ".crc"},
               {rendered, std::uint64_t{m.sequence->width} * m.sequence->height, 0});
    };
    // The two colours' renders go through platform::side_by_side, and each writes only its own
    // files.
    platform::side_by_side({[&] { render(colours[0]); }, [&] { render(colours[1]); }});
    for (const std::string& colour : colours) {
        const auto plain = hashes_in(ff, "plain-" + colour + ".crc");
        const auto drawn = hashes_in(ff, "drawn-" + colour + ".crc");
        // Each colour must give one plain hash and exactly one drawn hash per rendered tick;
        // otherwise the indices in shown would not match the list.
        if (plain.size() != 1 || drawn.size() != rendered)
            refuse(ff.program, "rendered " + std::to_string(drawn.size()) +
                                   " pictures of the subtitles, where " + std::to_string(rendered) +
                                   " were asked for");
        // Two backgrounds are used: drawn pixels that equal black leave the black render unchanged
        // but show on white, and the reverse. A difference on either background marks the picture.
        for (const auto& [d, k] : shown)
            if (drawn[k] != plain[0]) touched[d] = true;
    }
    return touched;
}

}  // namespace quibrel::hardsub::engine
