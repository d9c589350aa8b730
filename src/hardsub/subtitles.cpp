/*
 * Checks and reads subtitle files before they reach ffmpeg's subtitles filter. check_subtitles
 * refuses names without an .ass, .ssa or .srt ending, and text that is not strict UTF-8 or holds
 * an overlong line; it returns the reason, or nullopt when the file passes. event_spans pulls each
 * event's start and end in milliseconds from SRT timing lines or ASS/SSA Dialogue lines, or
 * returns nullopt where those times cannot be trusted. fit_warnings turns the spans, the movie's
 * length and the script's PlayResX/PlayResY into warnings, and filter_value escapes option values
 * for a filter graph. subtitle_extension decides the format for all three.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "hardsub/hardsub.hpp"

namespace quibrel::hardsub {

// The lowercased text from the last dot on, dot included: "Movie.SRT" gives ".srt". A dot in a
// folder name counts too, and a name without a dot gives no extension, which no check matches.
std::string subtitle_extension(const std::string& name) {
    std::string extension;
    if (const auto dot = name.rfind('.'); dot != std::string::npos) extension = name.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

std::optional<std::string> check_subtitles(const std::string& name, const std::string& text) {
    const std::string extension = subtitle_extension(name);
    if (extension != ".ass" && extension != ".ssa" && extension != ".srt")
        return std::string(
            "is not a subtitle file ffmpeg's renderer takes: name it .ass, .ssa "
            "or .srt");
    // UTF-8 throughout; a byte-order mark may lead. UTF-16 (a mark of FF FE
    // or FE FF, or zero bytes) fails at its first byte.
    std::size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Lines are counted from 1 for the messages. line_start is the first byte of the current line,
    // so i - line_start is its length without the newline.
    std::size_t line = 1;
    std::size_t line_start = i;
    // 64 KiB: a line of 65,537 bytes is refused, while one of exactly 65,536 passes.
    constexpr std::size_t most_line = 64 * 1024;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        unsigned value = 0;
        // The lead byte decides the sequence length n and the payload bits it carries. A NUL, a
        // stray continuation byte 0x80–0xBF, the overlong leads 0xC0–0xC1 and anything from 0xF5
        // up leave n at 0, and so they fail below.
        if (b < 0x80) {
            if (b == 0)
                n = 0;
            else
                n = 1;
            value = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
            value = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            value = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            value = b & 0x07u;
        }
        // The sequence must fit in the text, and each following byte must be 10xxxxxx; its low six
        // bits are shifted into value.
        bool good = n > 0 && i + n <= text.size();
        for (std::size_t k = 1; good && k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            good = (c & 0xC0) == 0x80;
            value = (value << 6) | (c & 0x3Fu);
        }
        // Three-byte forms must encode at least U+0800, so no overlong form passes, and no UTF-16
        // surrogate: ED A0 80 decodes to 0xD800 and fails.
        if (good && n == 3) good = value >= 0x800 && (value < 0xD800 || value > 0xDFFF);
        // Four-byte forms must lie in U+10000–U+10FFFF: F4 90 80 80 decodes to 0x110000 and fails.
        if (good && n == 4) good = value >= 0x10000 && value <= 0x10FFFF;
        if (!good)
            return "is not UTF-8: line " + std::to_string(line) +
                   " holds a byte that is not (UTF-16 or a code page?). Save it as UTF-8";
        // Only a complete, valid character reaches here, so b == '\n' is a real newline and never
        // part of a longer sequence.
        if (b == '\n') {
            // The renderer lays a line out whole: one of megabytes takes it
            // gigabytes and minutes.
            if (i - line_start > most_line)
                return "line " + std::to_string(line) + " holds " + std::to_string(i - line_start) +
                       " bytes, more than the " + std::to_string(most_line / 1024) +
                       " KiB of text a line may hold";
            ++line;
            line_start = i + 1;
        }
        // Stepping by n keeps i on character boundaries; n is at least 1 here, because every
        // failure has already returned.
        i += n;
    }
    // The last line need not end in a newline, so its length is checked once more after the loop.
    if (i - line_start > most_line)
        return "line " + std::to_string(line) + " holds " + std::to_string(i - line_start) +
               " bytes, more than the " + std::to_string(most_line / 1024) +
               " KiB of text a line may hold";
    return std::nullopt;
}

namespace {

// Reads a number of at most `most` decimal digits at `i`, after blanks and
// a sign as a C reader would take them; false where none stands there, or
// more digits follow.
bool number_at(const std::string& t, std::size_t& i, std::int64_t& value, std::size_t most = 12) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    bool negative = false;
    // A sign is taken only straight before the digits, and no blanks are skipped after it, so "-
    // 5" fails.
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    const std::size_t first = i;
    value = 0;
    // With the default of 12 digits the value stays below 10^12. The callers' millisecond sums
    // therefore fit in int64: even 999999999999 hours is about 3.6e18.
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && i - first < most)
        value = value * 10 + (t[i++] - '0');
    // A digit past the limit makes the whole number fail, rather than being read as the start of
    // another number.
    if (i == first || (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))))
        return false;
    if (negative) value = -value;
    return true;
}

// Consumes one expected character; when that character is not there, i stays where it was.
bool literal_at(const std::string& t, std::size_t& i, char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
}

// h:m:s, one of `separators` (any character if none), and a fraction of
// at most `digits` digits counted in `unit` milliseconds.
bool time_at(const std::string& t, std::size_t& i, const std::string& separators,
             std::size_t digits, std::int64_t unit, std::int64_t& ms) {
    std::int64_t h = 0, m = 0, s = 0, f = 0;
    if (!number_at(t, i, h) || !literal_at(t, i, ':') || !number_at(t, i, m) ||
        !literal_at(t, i, ':') || !number_at(t, i, s))
        return false;
    // With no separators listed, any single character is taken as the separator, ASS's '.' among
    // them.
    if (i >= t.size() || (!separators.empty() && separators.find(t[i]) == std::string::npos))
        return false;
    ++i;
    if (!number_at(t, i, f, digits)) return false;
    // Example: SRT "01:02:03,456" with unit 1 gives 3723456 ms; ASS "1:02:03.45" with unit 10
    // gives 3723450 ms.
    ms = ((h * 60 + m) * 60 + s) * 1000 + f * unit;
    return true;
}

// Strips C whitespace from both ends, which also removes the '\r' that getline leaves on CRLF
// files.
std::string trimmed(const std::string& line) {
    std::size_t a = 0, b = line.size();
    while (a < b && std::isspace(static_cast<unsigned char>(line[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(line[b - 1]))) --b;
    return line.substr(a, b - a);
}

// Only s is lowered, so prefix must be given in lower case.
bool starts_with_nocase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(s[k])) != prefix[k]) return false;
    return true;
}

}  // namespace

std::optional<std::vector<event_span>> event_spans(const std::string& name,
                                                   const std::string& text) {
    // The format is chosen by extension as in check_subtitles: anything not .srt is read as
    // ASS/SSA.
    const bool srt = subtitle_extension(name) == ".srt";
    std::vector<event_span> spans;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
        const std::string line = trimmed(raw);
        std::int64_t from = 0, to = 0;
        std::size_t i = 0;
        if (srt) {
            // Only lines holding "-->" are read as timings. Any such line must parse as start -->
            // end, or the whole result is nullopt.
            if (line.find("-->") == std::string::npos) continue;
            if (!time_at(line, i, ",.", 3, 1, from)) return std::nullopt;
            while (i < line.size() && line[i] == ' ') ++i;
            if (line.compare(i, 3, "-->") != 0) return std::nullopt;
            i += 3;
            if (!time_at(line, i, ",.", 3, 1, to)) return std::nullopt;
        } else {
            if (starts_with_nocase(line, "timer:")) {
                // A timer other than 100 % would move every event.
                const std::string v = trimmed(line.substr(6));
                // Accepted values are "100", "100." and "100.000". "100.5" and "1000" fail,
                // because v[3] must then be '.' followed only by zeros.
                const bool hundred =
                    v.rfind("100", 0) == 0 &&
                    (v.size() == 3 ||
                     (v[3] == '.' && v.find_first_not_of('0', 4) == std::string::npos));
                if (!hundred) return std::nullopt;
                continue;
            }
            // Comment:, Format: and section lines are passed over; only Dialogue: lines give
            // spans.
            if (!starts_with_nocase(line, "dialogue:")) continue;
            // Centiseconds, however many digits the fraction has, after
            // any one character.
            i = line.find(',');
            if (i == std::string::npos) return std::nullopt;
            ++i;
            if (!time_at(line, i, "", 12, 10, from) || !literal_at(line, i, ',') ||
                !time_at(line, i, "", 12, 10, to))
                return std::nullopt;
        }
        // One event that ends before it starts makes the whole result nullopt. An empty vector, by
        // contrast, means no events were found.
        if (to < from) return std::nullopt;
        // Negative times, read from a leading '-', are clamped to 0 for the unsigned span.
        spans.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(from, 0)),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(to, 0))});
    }
    return spans;
}

std::string filter_value(const std::string& value) {
    // The option's value: \ ' : escaped. Then the graph: \ ' [ ] , ;
    // escaped again, the first level's backslashes with them.
    std::string first;
    // Example: a:b becomes a\:b at the first level and a\\:b at the second, since the second level
    // escapes the first's backslash but not the colon.
    for (char c : value) {
        if (c == '\\' || c == '\'' || c == ':') first += '\\';
        first += c;
    }
    std::string second;
    for (char c : first) {
        if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') second += '\\';
        second += c;
    }
    return second;
}

namespace {

// A time as a subtitle editor shows it: h:mm:ss.cc.
std::string time_text(std::uint64_t ms) {
    char t[48];
    // Truncates to centiseconds, so 3723456 ms gives 1:02:03.45; hours are not wrapped.
    std::snprintf(t, sizeof t, "%llu:%02llu:%02llu.%02llu",
                  static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000 / 10));
    return t;
}

// The number after "key:" on a line of the script's [Script Info], if any.
std::optional<unsigned> script_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Stops at the first section header other than [Script Info]; lines before any header are
        // searched too.
        if (!line.empty() && line[0] == '[' && line.rfind("[Script Info]", 0) != 0) break;
        // The key must be followed at once by ':', so "PlayResX :" with a space does not match;
        // case is ignored.
        if (line.size() <= key.size() || line[key.size()] != ':') continue;
        bool same = true;
        for (std::size_t k = 0; k < key.size() && same; ++k)
            same = std::tolower(static_cast<unsigned char>(line[k])) ==
                   std::tolower(static_cast<unsigned char>(key[k]));
        if (!same) continue;
        std::size_t i = key.size() + 1;
        std::int64_t value = 0;
        // Takes up to six digits, above zero. A zero, negative or unreadable value lets the search
        // go on to later lines, and the first good match wins.
        if (number_at(line, i, value, 6) && value > 0) return static_cast<unsigned>(value);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> fit_warnings(const std::string& name, const std::string& text,
                                      const std::optional<std::vector<event_span>>& spans,
                                      std::uint64_t movie_ms, unsigned width, unsigned height) {
    std::vector<std::string> out;
    // Without spans, because the times are unknown, only the PlayRes check runs.
    if (spans) {
        std::size_t after = 0, cut = 0;
        const event_span* first_after = nullptr;
        const event_span* first_cut = nullptr;
        for (const event_span& e : *spans) {
            // An event starting at or after movie_ms draws nothing; one starting before it but
            // ending after it is cut. For each kind, the one with the earliest start is kept for
            // the message.
            if (e.from >= movie_ms) {
                if (!first_after || e.from < first_after->from) first_after = &e;
                ++after;
            } else if (e.to > movie_ms) {
                if (!first_cut || e.from < first_cut->from) first_cut = &e;
                ++cut;
            }
        }
        if (after > 0)
            out.push_back(name + ": warning: " + std::to_string(after) +
                          (after == 1 ? " event starts" : " events start") +
                          " after the movie's end (" + time_text(movie_ms) + "), the first at " +
                          time_text(first_after->from) +
                          ": it draws nothing. Is it this movie's file?");
        if (cut > 0)
            out.push_back(name + ": warning: " + std::to_string(cut) +
                          (cut == 1 ? " event runs" : " events run") + " past the movie's end (" +
                          time_text(movie_ms) + ") and " + (cut == 1 ? "is" : "are") +
                          " cut there, the first from " + time_text(first_cut->from) + " to " +
                          time_text(first_cut->to));
    }
    const std::string extension = subtitle_extension(name);
    if (extension == ".ass" || extension == ".ssa") {
        const auto x = script_value(text, "PlayResX"), y = script_value(text, "PlayResY");
        // Warns only when both sizes are given and either one differs from the picture's; a script
        // with one size or none gets no warning.
        if (x && y && (*x != width || *y != height))
            out.push_back(name + ": warning: its PlayResX x PlayResY is " + std::to_string(*x) +
                          "x" + std::to_string(*y) + ", the picture " + std::to_string(width) +
                          "x" + std::to_string(height) +
                          ": libass scales it. Is it this movie's file?");
    }
    return out;
}

}  // namespace quibrel::hardsub
