// When each event of a subtitle file shows, against ffmpeg's own readers:
// the touched-picture pass renders only these times, so a time read wrong
// leaves a subtitle unburnt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "hardsub/hardsub.hpp"
#include "support/tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using quibrel::hardsub::event_span;
using quibrel::hardsub::event_spans;
using quibrel::testing::output_of;
using quibrel::testing::write_file;

// ffprobe's events of a subtitle file, in milliseconds [from, to), sorted.
std::vector<std::pair<std::uint64_t, std::uint64_t>> probed(const fs::path& file) {
    // ffprobe prints the stream's time base as "num/den". The packet pts and duration read below
    // are counted in those units.
    const std::string base = output_of(
        "ffprobe -v error -select_streams s:0 -show_entries "
        "stream=time_base -of csv=p=0 '" +
        file.string() + "'");
    unsigned num = 0, den = 0;
    // If the time base does not parse, num and den stay 0 and the test fails here before any time
    // is converted.
    EXPECT_EQ(std::sscanf(base.c_str(), "%u/%u", &num, &den), 2) << base;
    std::istringstream in(
        output_of("ffprobe -v error -select_streams s:0 -show_entries "
                  "packet=pts,duration -of csv=p=0 '" +
                  file.string() + "'"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::string line; std::getline(in, line);) {
        unsigned long long pts = 0, duration = 0;
        // A line that does not hold both numbers is skipped, so that packet is not among the
        // events.
        if (std::sscanf(line.c_str(), "%llu,%llu", &pts, &duration) != 2) continue;
        // Ticks become milliseconds by truncating division. With a time base of 1/100, pts 150 and
        // duration 50 give [1500, 2000).
        out.emplace_back(pts * 1000 * num / den, (pts + duration) * 1000 * num / den);
    }
    // Both sides are sorted before comparing, so the order of packets in the file does not matter,
    // only the set of spans.
    std::sort(out.begin(), out.end());
    return out;
}

// A shared .ass header (352x240, one Default style) that the .ass cases append their Dialogue
// lines to.
const char* const ass_head =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 352\nPlayResY: 240\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, Alignment\n"
    "Style: Default,Sans,20,&H00FFFFFF,2\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// One file to check. `what` labels the trace, and `name` is both what event_spans gets and the
// file ffprobe later reads.
struct spans_case {
    const char* what;
    const char* name;
    std::string text;
    bool known;  // times read; else every picture is looked at
};

TEST(EventSpans, AsFfmpegReadsThem) {
    const std::string ass = ass_head;
    // Known cases must match ffprobe span for span. The others (another Timer, an unreadable or
    // four-digit time, an end before its start, a bad Dialogue) must give no spans at all.
    const spans_case cases[] = {
        {"an .srt with commas and points", "a.srt",
         "1\n00:00:01,000 --> 00:00:02,500\nOne\n\n2\n00:00:03.100 --> 00:00:04.020\nTwo\n\n"
         "3\n01:02:03,004 --> 01:02:05,000\nThree, later\n",
         true},
        {"an .srt with CRLF, a mark, positions and short fields", "b.srt",
         "\xEF\xBB\xBF"
         "1\r\n0:0:1,5 --> 0:0:2,75  X1:10 X2:100 Y1:10 Y2:50\r\nOne\r\n\r\n"
         "2\r\n00:00:02,750 --> 00:00:03,000\r\n<i>Two</i>\r\n",
         true},
        {"an .srt whose last event has no blank line after it", "c.srt",
         "1\n00:00:00,000 --> 00:00:00,040\nFirst picture", true},
        {".ass centiseconds however many digits", "d.ass",
         ass + "Dialogue: 0,0:00:01.50,0:00:02.00,Default,,0,0,0,,One\n"
               "Dialogue: 1,0:00:02.5,0:00:03.05,Default,,0,0,0,,Two, with commas, in it\n"
               "Comment: 0,0:00:09.00,0:00:10.00,Default,,0,0,0,,not shown\n"
               "Dialogue: 0,0:00:04.00,0:00:04.100,Default,,0,0,0,,{\\fad(100,100)}Three\n",
         true},
        {".ssa with Marked", "e.ssa",
         "[Script Info]\nScriptType: v4.00\nTimer: 100.0000\n\n[Events]\n"
         "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: Marked=0,0:00:00.00,0:00:01.00,Default,,0000,0000,0000,,One\n",
         true},
        {".ass with another timer", "f.ass",
         "[Script Info]\nScriptType: v4.00+\nTimer: 50.0000\n\n[Events]\n"
         "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,One\n",
         false},
        {"an .srt with a time that does not read", "g.srt", "1\n00:00:01 --> 00:00:02,000\nOne\n",
         false},
        {"an .srt time with more than three digits of milliseconds", "j.srt",
         "1\n00:00:01,5000 --> 00:00:02,000\nOne\n", false},
        {"an .srt event that ends before it starts", "h.srt",
         "1\n00:00:02,000 --> 00:00:01,000\nOne\n", false},
        {".ass with a Dialogue line that does not read", "i.ass",
         ass + "Dialogue: 0,soon,0:00:02.00,Default,,0,0,0,,One\n", false},
    };
    // The cases' files are written here only so ffprobe has something to read. event_spans itself
    // works on the text.
    const quibrel::testing::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto spans = event_spans(c.name, c.text);
        // A wrong answer about knowing the times stops the test, since comparing spans would then
        // mean nothing.
        ASSERT_EQ(spans.has_value(), c.known);
        if (!spans) continue;
        const fs::path file = dir.path() / c.name;
        write_file(file, c.text);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> mine;
        // Only from and to are compared, in milliseconds, as probed() gives them.
        for (const event_span& e : *spans) mine.emplace_back(e.from, e.to);
        std::sort(mine.begin(), mine.end());
        EXPECT_EQ(mine, probed(file));
    }
}

// Subtitles that don't fit the movie are told: events after its end and cut
// at it (a count and the first of each), and an .ass whose PlayRes is not
// the picture's size; a file that fits says nothing.
TEST(Subtitles, WhatDoesNotFitTheMovieIsTold) {
    // Declares 1280x720, which differs from the 720x480 picture the checks below are given.
    const std::string ass =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n\n"
        "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,One\n";
    // Against a 30 s movie, event 1 (28 to 45 s) is cut at the end. Events 2 and 3 start after it,
    // and the earliest of them by time is 31 s, though 35 s comes first in the file. Event 4 fits.
    const std::string srt =
        "1\n00:00:28,000 --> 00:00:45,000\nCut\n\n2\n00:00:35,000 --> 00:00:38,000\nAfter\n\n"
        "3\n00:00:31,000 --> 00:00:32,000\nAfter too\n\n4\n00:00:05,000 --> 00:00:06,000\nFits\n";
    // `told` is the exact list of warnings expected, in order; empty means the file draws no word.
    // The third text uses same-length replaces, so offsets found in `ass` hold in the copy. This
    // makes PlayResX 0720 and PlayResY 480, matching the picture.
    const struct {
        const char* what;
        const char* name;
        std::string text;
        std::vector<std::string> told;
    } cases[] = {
        {"events after the end and one cut at it",
         "a.srt",
         srt,
         {"a.srt: warning: 2 events start after the movie's end (0:00:30.00), the first at "
          "0:00:31.00: it draws nothing. Is it this movie's file?",
          "a.srt: warning: 1 event runs past the movie's end (0:00:30.00) and is cut there, the "
          "first from 0:00:28.00 to 0:00:45.00"}},
        {"an .ass for another picture size",
         "b.ass",
         ass,
         {"b.ass: warning: its PlayResX x PlayResY is 1280x720, the picture 720x480: libass "
          "scales it. Is it this movie's file?"}},
        {"an .ass for this one",
         "c.ass",
         std::string(ass)
             .replace(ass.find("1280"), 4, "0720")
             .replace(ass.find("720\n\n"), 3, "480"),
         {}},
        {"an .srt that fits", "d.srt", "1\n00:00:01,000 --> 00:00:29,990\nFits\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The movie is 30000 ms long and its picture is 720x480, the sizes both the expected
        // warnings and the fitting .ass are written for.
        EXPECT_EQ(fit_warnings(c.name, c.text, event_spans(c.name, c.text), 30000, 720, 480),
                  c.told);
    }
}

}  // namespace
