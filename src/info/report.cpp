/*
 * Turns stream rows into either an aligned text table or a JSON array, and adds totals and notes
 * after the rows. A report is used in two passes. First, measure() is called on every row, which
 * sums the totals and, for text, widens each column to its widest cell. Then begin() is called
 * once, print() once per row, and end() once. While printing, print() gathers notes about slots
 * that run past their file or touch a Form 2 sector. In text mode end() writes those notes after
 * the totals. In JSON mode end() only closes the array.
 */
#include "info/report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "mpeg/system_layer.hpp"
#include "platform/printable.hpp"

namespace quibrel::info {
namespace {

using mpeg::stream_row;

// Prints with the given number of decimals, for example fixed(3.14159, 3) gives "3.142".
std::string fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// 25, 29.97.
std::string rate_text(double v) { return mpeg::short_decimal(v); }

// Below 1024 the count is shown as bytes. Otherwise it is divided by 1024 until it falls below
// 1024 or reaches TiB. For example, 1572864 gives 1536 KiB, then 1.5, shown as "1.5 MiB".
std::string size_text(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    return fixed(v, 1) + " " + units[u];
}

std::string duration_text(double seconds) {
    const double tenths = std::floor(seconds * 10 + 0.5);
    const auto minutes = static_cast<long long>(tenths / 600);
    const double rest = (tenths - static_cast<double>(minutes) * 600) / 10;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%04.1f", minutes, rest);
    return text;
}

// Two uppercase hex digits, for example 224 gives "E0".
std::string id_text(std::uint8_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", id);
    return text;
}

std::string json_string(const std::string& s) { return platform::json_string(s); }

// Gives JSON null for an empty optional, otherwise the formatter's text.
template <class T, class F>
std::string or_null(const std::optional<T>& v, F text) {
    return v ? text(*v) : "null";
}

// Builds one JSON object by concatenation, with a fixed key order. The streams array is built
// first but appended last, so "streams" closes the object.
std::string json_object(const stream_row& r) {
    std::string out;
    auto num = [](std::uint64_t v) { return std::to_string(v); };
    std::string streams = "[";
    for (std::size_t k = 0; k < r.streams.size(); ++k) {
        if (k > 0) streams += ", ";
        streams += "{\"id\": " + std::to_string(r.streams[k].id) +
                   ", \"kind\": " + json_string(r.streams[k].kind) + "}";
    }
    streams += "]";
    out += "{\"name\": " + json_string(r.name);
    out += ", \"start\": " + num(r.start) + ", \"end\": " + num(r.end) +
           ", \"size\": " + num(r.size) + ", \"stream\": " + num(r.stream);
    out += ", \"file\": " + or_null(r.file, json_string);
    out += ", \"file_offset\": " + or_null(r.file_offset, num);
    out += ", \"mpeg\": " + or_null(r.mpeg, json_string);
    out += ", \"video_mpeg\": " + or_null(r.video_mpeg, json_string);
    out += ", \"width\": " + or_null(r.width, [](unsigned v) { return std::to_string(v); });
    out += ", \"height\": " + or_null(r.height, [](unsigned v) { return std::to_string(v); });
    out += ", \"frame_rate\": " + or_null(r.frame_rate, rate_text);
    out += ", \"duration\": " + or_null(r.duration, [](double v) { return fixed(v, 6); });
    out += ", \"bitrate\": " + or_null(r.bitrate, [](double v) { return fixed(v, 3); });
    out += ", \"budget\": " + or_null(r.budget, [](double v) { return fixed(v, 3); });
    out += ", \"video_budget\": " + or_null(r.video_budget, [](double v) { return fixed(v, 1); });
    // video_budget_by is written only alongside a video_budget, and is null otherwise.
    out += ", \"video_budget_by\": " +
           (r.video_budget ? json_string(r.video_budget_by) : std::string("null"));
    out += ", \"video_buffer\": " +
           or_null(r.video_buffer, [](std::uint32_t v) { return std::to_string(v); });
    // Like the table's room column, this falls back to the slot size when no room was found.
    out += ", \"room\": " + num(r.room ? *r.room : r.size);
    std::string crosses = "[";
    for (std::size_t k = 0; k < r.crosses.size(); ++k)
        crosses += (k > 0 ? ", " : "") + json_string(r.crosses[k]);
    out += ", \"crosses\": " + crosses + "]";
    out += std::string(", \"outside_files\": ") + (r.outside_files ? "true" : "false");
    out += ", \"sectors\": " + or_null(r.sectors, json_string);
    out += std::string(", \"form2\": ") + (r.form2 ? "true" : "false");
    out += ", \"streams\": " + streams + "}";
    return out;
}

using cells = std::array<std::string, report::columns>;
// The room in bytes, as --max-size takes it.
const cells heading{"name",   "start",        "end",          "size",     "room",
                    "stream", "mpeg",         "video",        "duration", "kbit/s",
                    "budget", "video_budget", "video_buffer", "file",     "streams"};

// Gives one row's cells in heading order, with "-" for anything unknown. The video column is
// filled only when both width and height are known. The file column then gathers qualifiers, for
// example "a.mpg +2048 +2 files + bytes outside any file".
cells cells_of(const stream_row& r) {
    std::string video = "-";
    if (r.width && r.height) {
        video = std::to_string(*r.width) + "x" + std::to_string(*r.height);
        if (r.frame_rate) video.append(" ").append(rate_text(*r.frame_rate)).append(" fps");
        if (r.video_mpeg) video.append(", ").append(*r.video_mpeg);
    }
    std::string file = r.file ? platform::printable(*r.file) : "-";
    // A slot that crosses files or leaves them but starts in none is shown as "(no file)" rather
    // than "-".
    if (!r.file && (!r.crosses.empty() || r.outside_files)) file = "(no file)";
    // A zero offset is left out: the slot starts at the file's first byte.
    if (r.file && r.file_offset && *r.file_offset != 0)
        file.append(" +").append(std::to_string(*r.file_offset));
    if (!r.crosses.empty())
        file.append(" +")
            .append(std::to_string(r.crosses.size()))
            .append(r.crosses.size() == 1 ? " file" : " files");
    if (r.outside_files) file.append(" + bytes outside any file");
    if (r.room) file.append(", to the end of ").append(platform::printable(r.room_file));
    if (r.form2) file.append(" + a Form 2 sector");
    std::string streams;
    for (const auto& e : r.streams) {
        if (!streams.empty()) streams.append(", ");
        streams.append(id_text(e.id)).append(" ").append(e.kind);
    }
    // budget is floored to one decimal, not rounded, so the shown figure never exceeds the
    // computed one: 1150.99 gives 1150.9.
    return {platform::printable(r.name),
            std::to_string(r.start),
            std::to_string(r.end),
            size_text(r.size),
            std::to_string(r.room ? *r.room : r.size),
            size_text(r.stream),
            r.mpeg ? *r.mpeg : "-",
            video,
            r.duration ? duration_text(*r.duration) : "-",
            r.bitrate ? fixed(*r.bitrate, 1) : "-",
            r.budget ? fixed(std::floor(*r.budget * 10) / 10, 1) : "-",
            r.video_budget ? fixed(*r.video_budget, 1) + " (" + r.video_budget_by + ")" : "-",
            r.video_buffer ? std::to_string(*r.video_buffer) : "-",
            file,
            streams.empty() ? "-" : streams};
}

// One flag per column in heading order: numeric columns are right-aligned, while name, mpeg,
// video, file and streams are left-aligned.
const bool right_aligned[report::columns] = {false, true, true, true, true, true,  false, false,
                                             true,  true, true, true, true, false, false};

}  // namespace

// Totals are summed here in both modes, so end() reports what was measured, not what was printed.
// Widths are kept only for the text table.
void report::measure(const stream_row& r) {
    ++rows_;
    total_size_ += r.size;
    total_stream_ += r.stream;
    if (r.duration) total_duration_ += *r.duration;
    if (json_) return;
    const cells c = cells_of(r);
    for (std::size_t k = 0; k < columns; ++k) width_[k] = std::max(width_[k], c[k].size());
}

// printed_ is reset so that print() knows which row is first.
void report::begin(std::FILE* to) {
    printed_ = 0;
    if (json_) {
        std::fputs("[", to);
        return;
    }
    if (!sectors_.empty()) std::fprintf(to, "%s\n", sectors_.c_str());
    // Widens each column to its heading, so that a short column still fits its name.
    for (std::size_t k = 0; k < columns; ++k) width_[k] = std::max(width_[k], heading[k].size());
    print_cells(to, heading);
}

void report::print(std::FILE* to, const stream_row& r) {
    // Marks that a video buffer was shown without a video budget having been asked for, so end()
    // adds the hint naming the entries to ask for.
    if (!r.video_budget_asked && r.video_buffer) unasked_ = true;
    // Builds an English list of the files crossed: {a, b, c} gives "into a, b and c".
    if (!r.crosses.empty() || r.outside_files) {
        std::string note = "note: " + platform::printable(r.name) + ": the slot " +
                           std::to_string(r.start) + "-" + std::to_string(r.end) + " runs";
        if (!r.crosses.empty()) {
            note += " into ";
            for (std::size_t k = 0; k < r.crosses.size(); ++k) {
                if (k > 0) note += k + 1 == r.crosses.size() ? " and " : ", ";
                note += platform::printable(r.crosses[k]);
            }
            if (r.outside_files) note += ", and";
        }
        if (r.outside_files) note += " over bytes outside any file";
        note += r.file ? " past " + platform::printable(*r.file) : std::string();
        notes_.push_back(note);
    }
    if (r.form2)
        form2_notes_.push_back(
            "note: " + platform::printable(r.name) + ": the slot " + std::to_string(r.start) + "-" +
            std::to_string(r.end) + " touches the Form 2 sector " + std::to_string(*r.form2) +
            ", read as 2048 of its 2324 bytes: a movie stored in Form 2 sectors (VCD-style) is "
            "not read whole, and quibrel-insert never writes such a sector");
    // The first object follows a newline, later ones a comma, so the array has no trailing comma.
    if (json_)
        std::fprintf(to, "%s%s", printed_ == 0 ? "\n  " : ",\n  ", json_object(r).c_str());
    else
        print_cells(to, cells_of(r));
    ++printed_;
}

// An empty JSON array closes on the same line as "[", giving "[]".
void report::end(std::FILE* to, const std::string& image) {
    if (json_) {
        std::fputs(printed_ == 0 ? "]\n" : "\n]\n", to);
        return;
    }
    const std::string slots = slots_ ? " in " + size_text(total_size_) + " of slots" : "";
    std::fprintf(to, "total: %zu %s, %s of streams%s, %s\n", rows_,
                 rows_ == 1 ? "stream" : "streams", size_text(total_stream_).c_str(), slots.c_str(),
                 duration_text(total_duration_).c_str());
    // The legend is printed only when slots were shown, since the budget columns come from them.
    if (slots_)
        std::fprintf(
            to,
            "budget: the whole stream's kbit/s (picture and sound); video_budget: the "
            "picture's alone, with the sound kept (ffmpeg -b:v; -bufsize video_buffer x 8)\n");
    if (unasked_)
        std::fprintf(to,
                     "note: video_budget reads a slot whole, so only the entries named get it: "
                     "quibrel-info %s NAME ...\n",
                     platform::printable(image).c_str());
    // Form 2 notes come first, then the crossing notes, and then one shared hint that covers every
    // crossing note.
    for (const std::string& note : form2_notes_) std::fprintf(to, "%s\n", note.c_str());
    for (const std::string& note : notes_) std::fprintf(to, "%s\n", note.c_str());
    if (!notes_.empty())
        std::fprintf(to,
                     "note: a pack start code in game data may have begun %s; \"quibrel --files "
                     "%s\" scans each file of the disc on its own\n",
                     notes_.size() == 1 ? "that stream" : "those streams",
                     platform::printable(image).c_str());
}

// Pads each cell to its column's width and puts two spaces between columns. The last column gets
// no padding, so lines carry no trailing spaces. Every cell must fit its width, which measure()
// and begin() ensure for measured rows.
void report::print_cells(std::FILE* to, const cells& c) const {
    std::string line;
    for (std::size_t k = 0; k < columns; ++k) {
        const std::string pad(width_[k] - c[k].size(), ' ');
        if (k + 1 == columns) {
            line += c[k];
        } else {
            line += right_aligned[k] ? pad + c[k] : c[k] + pad;
            line += "  ";
        }
    }
    std::fprintf(to, "%s\n", line.c_str());
}

}  // namespace quibrel::info
