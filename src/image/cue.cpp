/*
 * Reads a cue sheet line by line, splitting each line into words that remember where they stand,
 * and keeps the FILE names, the TRACK types and each track's INDEX 00 and 01 times. From these it
 * picks the one raw data track, takes its BIN name from the cue's folder, and bounds it in sectors
 * by its own INDEX and by the next track's INDEX in the same file. read_cue adds reading the file
 * and checking that the BIN is there. cue_naming reuses the kept text and the name's position to
 * write the same sheet naming another BIN.
 */
#include "image/cue.hpp"

#include <cctype>
#include <vector>

#include "platform/file.hpp"
#include "platform/names.hpp"

namespace quibrel::image {
namespace {

// A larger cue sheet is refused before any byte is read, so the whole text always fits in one
// string.
constexpr std::uint64_t longest_cue = std::uint64_t{1} << 20;

// ASCII upper case, so commands and track types match in any case; each byte goes to toupper as
// unsigned char, as toupper requires.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A line cut into words; a quoted word keeps its spaces, and where it
// stands in the text is kept.
struct word {
    std::string text;
    // Offset of the word's first character in the whole text; for a quoted word it is the
    // character after the opening quote, which cue_naming relies on.
    std::size_t at = 0;
};

// Splits text[from, to) at spaces and tabs. A quote starts a word that runs to the next quote;
// when that quote is missing or lies past `to`, on a later line, the word runs to the line's end.
// FILE "a b.bin" BINARY gives FILE, a b.bin and BINARY.
std::vector<word> words_of(const std::string& text, std::size_t from, std::size_t to) {
    std::vector<word> out;
    std::size_t i = from;
    while (i < to) {
        while (i < to && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= to) break;
        if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            const std::size_t end = close == std::string::npos || close > to ? to : close;
            out.push_back({text.substr(i + 1, end - i - 1), i + 1});
            i = end + 1;
        } else {
            std::size_t end = i;
            while (end < to && text[end] != ' ' && text[end] != '\t') ++end;
            out.push_back({text.substr(i, end - i), i});
            i = end;
        }
    }
    return out;
}

// mm:ss:ff, 75 frames a second: a sector number.
std::optional<std::uint64_t> parse_msf(const std::string& s) {
    unsigned m = 0, sec = 0, f = 0;
    int parts = 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ':') {
            if (parts == 0) m = static_cast<unsigned>(value);
            if (parts == 1) sec = static_cast<unsigned>(value);
            if (parts == 2) f = static_cast<unsigned>(value);
            ++parts;
            value = 0;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(s[i])) || value > 100000) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (parts != 3 || sec >= 60 || f >= 75) return std::nullopt;
    return (std::uint64_t{m} * 60 + sec) * 75 + f;
}

struct track {
    int file = -1;  // which FILE line it follows
    std::string type;
    // Sector times within the file; a later INDEX line with the same number replaces the earlier
    // one.
    std::optional<std::uint64_t> index0, index1;
};

}  // namespace

bool is_cue_name(const std::string& name) {
    return name.size() > 4 && upper(name.substr(name.size() - 4)) == ".CUE";
}

std::optional<cue_data_track> parse_cue(const std::string& text, const std::string& folder,
                                        std::string& what) {
    std::vector<word> files;
    std::vector<track> tracks;
    std::size_t line = 0;
    // A byte-order mark before the first line is no part of it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) line = 3;
    while (line < text.size()) {
        // A line ends at CR or LF, so a CRLF pair leaves an empty line between them, which has no
        // words and is skipped.
        std::size_t end = text.find_first_of("\r\n", line);
        if (end == std::string::npos) end = text.size();
        const std::vector<word> w = words_of(text, line, end);
        line = end + 1;
        if (w.empty()) continue;
        const std::string command = upper(w[0].text);
        if (command == "FILE" && w.size() >= 2) {
            // Only the name word is kept. Each TRACK belongs to the latest FILE, and each INDEX to
            // the latest TRACK.
            files.push_back(w[1]);
        } else if (command == "TRACK" && w.size() >= 3) {
            if (files.empty()) {
                what = "names a TRACK before any FILE";
                return std::nullopt;
            }
            tracks.push_back({static_cast<int>(files.size()) - 1, upper(w[2].text), {}, {}});
        } else if (command == "INDEX" && w.size() >= 3 && !tracks.empty()) {
            // INDEX lines before any TRACK are passed over without complaint.
            const auto at = parse_msf(w[2].text);
            if (!at) {
                what = "has an INDEX that is no time (mm:ss:ff): " + w[2].text;
                return std::nullopt;
            }
            if (w[1].text == "00" || w[1].text == "0") tracks.back().index0 = at;
            if (w[1].text == "01" || w[1].text == "1") tracks.back().index1 = at;
        }
    }
    std::optional<std::size_t> data;
    // Audio and CD+G tracks are skipped; every other track must be a raw Mode 1 or Mode 2 track,
    // and only one may be.
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const std::string& t = tracks[i].type;
        if (t == "AUDIO" || t == "CDG") continue;
        if (t != "MODE1/2352" && t != "MODE2/2352") {
            what = "names a data track of type " + t +
                   ", which is no raw 2352-byte track (MODE1/2352 or MODE2/2352): open its "
                   "file as an image of its own";
            return std::nullopt;
        }
        if (data) {
            what = "names more than one data track";
            return std::nullopt;
        }
        data = i;
    }
    if (!data) {
        what = "names no data track (MODE1/2352 or MODE2/2352)";
        return std::nullopt;
    }
    const track& t = tracks[*data];
    cue_data_track out;
    // An absolute name stands as it is; a relative one is the cue's folder's.
    const std::string& named = files[static_cast<std::size_t>(t.file)].text;
    out.file = platform::is_absolute_name(named) ? named : folder + named;
    out.sectors = t.type == "MODE1/2352" ? layout::mode1 : layout::mode2;
    // INDEX 01 is preferred, then INDEX 00; a track with neither starts at the file's first
    // sector.
    out.bounds.first_sector = t.index1.value_or(t.index0.value_or(0));
    // The track ends where the next track of the same file begins: at that track's INDEX 00 when
    // it has one, else at its INDEX 01. Tracks without any INDEX are passed over. A track of
    // another FILE, or no further track, leaves end_sector unset.
    for (std::size_t i = *data + 1; i < tracks.size(); ++i) {
        if (tracks[i].file != t.file) break;
        if (auto next = tracks[i].index0 ? tracks[i].index0 : tracks[i].index1) {
            out.bounds.end_sector = *next;
            break;
        }
    }
    out.text = text;
    out.files = static_cast<int>(files.size());
    out.name_at = files[static_cast<std::size_t>(t.file)].at;
    out.name_length = files[static_cast<std::size_t>(t.file)].text.size();
    return out;
}

std::optional<cue_data_track> read_cue(const std::string& name, std::string& what,
                                       std::error_code& error) {
    platform::file f = platform::file::open_stored(name, error);
    if (error) return std::nullopt;
    std::optional<std::uint64_t> size = f.size();
    if (!size || f.is_directory()) {
        error = std::make_error_code(std::errc::is_a_directory);
        return std::nullopt;
    }
    if (*size > longest_cue) {
        what = "is too long for a cue sheet";
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(*size), '\0');
    if ((error = f.read_exactly_at(0, std::as_writable_bytes(std::span(text.data(), text.size())))))
        return std::nullopt;
    auto cue = parse_cue(text, platform::directory_part(name), what);
    // The BIN is reported missing only when its name is not a regular file and does not exist at
    // all.
    if (cue && platform::kind_of(cue->file) != platform::file_kind::regular &&
        !platform::name_exists(cue->file)) {
        what = "names the file " + cue->file + ", which is missing";
        return std::nullopt;
    }
    return cue;
}

bool cue_can_name(const std::string& name) {
    return name.find_first_of("\"\r\n") == std::string::npos;
}

std::string cue_naming(const cue_data_track& cue, const std::string& bin_name) {
    std::string text = cue.text;
    // A name with a space needs the quotes a bare word lacks.
    const bool quoted = cue.name_at > 0 && text[cue.name_at - 1] == '"';
    // A quoted name is replaced inside its quotes, and a bare word by the quoted new name. FILE
    // game.bin BINARY with "new disc.bin" becomes FILE "new disc.bin" BINARY.
    text.replace(cue.name_at, cue.name_length, quoted ? bin_name : "\"" + bin_name + "\"");
    return text;
}

}  // namespace quibrel::image
