#include "posfile/reader.hpp"

#include <algorithm>
#include <limits>

#include "platform/file.hpp"

namespace quibrel {
namespace {

constexpr std::size_t header_lines = 3;
constexpr std::string_view extracted_from_prefix = "# extracted from : ";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t from = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > from) fields.push_back(line.substr(from, i - from));
    }
    return fields;
}

// A plain decimal number of 64 bits; the reason it is not one otherwise.
bool parse_number(std::string_view text, std::uint64_t& value, std::string& why) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            why = "is not a decimal number";
            return false;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (largest - digit) / 10) {
            why = "is larger than 18446744073709551615";
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// True for a byte that no text file holds: NUL, and the control bytes other
// than tab, CR and LF. Every other byte is text, since the header names the
// image byte for byte, in whatever encoding its name has.
bool is_binary_byte(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
}

// A name that reaches outside the current directory: one with a directory
// separator of either platform, a drive prefix, or "." or "..".
bool is_path(std::string_view name) {
    if (name == "." || name == "..") return true;
    if (name.find_first_of("/\\") != std::string_view::npos) return true;
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

position_listing parse_position_text(std::string_view text) {
    position_listing listing;
    // A byte-order mark, as Windows editors write at the start of UTF-8.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // A file that is not text is reported once, at its first line that shows
    // it, and not read further.
    for (std::size_t i = 0, line = 1; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') ++line;
        if (is_binary_byte(c)) {
            listing.problems.push_back(
                {line, "this is not a position file: it holds bytes that are not text"});
            return listing;
        }
    }
    std::vector<position_entry> all;
    std::size_t headers = 0;
    std::size_t line_number = 0;
    bool header_reported = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t eol = text.find('\n', at);
        std::string_view line = text.substr(at, eol == std::string_view::npos ? eol : eol - at);
        at = eol == std::string_view::npos ? text.size() : eol + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::vector<std::string_view> fields = fields_of(line);
        if (fields.empty()) continue;
        if (fields[0].front() == '#') {
            if (headers == 1 &&
                line.substr(0, extracted_from_prefix.size()) == extracted_from_prefix)
                listing.extracted_from = std::string(line.substr(extracted_from_prefix.size()));
            ++headers;
            continue;
        }
        if (headers < header_lines && !header_reported) {
            listing.problems.push_back(
                {line_number, "the three header lines beginning with \"#\" are missing"});
            header_reported = true;
        }
        if (fields.size() != 4) {
            listing.problems.push_back(
                {line_number, "expected 4 fields (name start end size), found " +
                                  std::to_string(fields.size())});
            continue;
        }
        static const char* const names[] = {"start", "end", "size"};
        std::uint64_t numbers[3] = {};
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            std::string why;
            if (!parse_number(fields[static_cast<std::size_t>(i) + 1], numbers[i], why)) {
                listing.problems.push_back(
                    {line_number,
                     std::string(names[i]) + " \"" + std::string(fields[i + 1]) + "\" " + why});
                ok = false;
            }
        }
        if (!ok) continue;
        const auto [start, end, size] = numbers;
        if (end < start) {
            listing.problems.push_back({line_number, "the end " + std::to_string(end) +
                                                         " lies before the start " +
                                                         std::to_string(start)});
            continue;
        }
        if (size != end - start) {
            listing.problems.push_back({line_number, "the size " + std::to_string(size) +
                                                         " is not end - start (" +
                                                         std::to_string(end - start) + ")"});
            continue;
        }
        if (is_path(fields[0])) {
            listing.problems.push_back(
                {line_number, "the name \"" + std::string(fields[0]) +
                                  "\" is a path; an entry names a file in the current directory"});
            continue;
        }
        all.push_back({std::string(fields[0]), start, end, line_number});
    }
    if (headers < header_lines && !header_reported) {
        listing.problems.push_back({line_number == 0 ? 1 : line_number,
                                    "the three header lines beginning with \"#\" are missing"});
    }

    // The last entry of each name counts: the entries in order of name, then
    // of line, keep the last of each run of one name. Compacted in place.
    std::vector<std::uint32_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = all[a].name.compare(all[b].name);
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<bool> keep(all.size(), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 == order.size() || all[order[k]].name != all[order[k + 1]].name)
            keep[order[k]] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!keep[i]) continue;
        if (kept != i) all[kept] = std::move(all[i]);
        ++kept;
    }
    all.resize(kept);
    listing.entries = std::move(all);
    return listing;
}

std::error_code read_position_file(const std::string& name, position_listing& listing) {
    std::error_code error;
    platform::file f = platform::file::open_for_reading(name, error);
    if (error) return error;
    if (f.is_directory()) return std::make_error_code(std::errc::is_a_directory);
    std::string text;
    std::byte block[64 * 1024];
    for (;;) {
        platform::read_result got = f.read(block);
        if (got.error) return got.error;
        if (got.count == 0) break;
        text.append(reinterpret_cast<const char*>(block), got.count);
    }
    listing = parse_position_text(text);
    return {};
}

}  // namespace quibrel
