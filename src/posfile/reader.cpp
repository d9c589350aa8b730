#include "posfile/reader.hpp"

#include <algorithm>
#include <limits>

#include "platform/file.hpp"

namespace quibrel {
namespace {

constexpr std::size_t header_lines = 3;
constexpr std::string_view extracted_from_prefix = "# extracted from : ";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first four fields of a line, and how many it has.
struct line_fields {
    std::string_view field[4];
    std::size_t count = 0;
};

line_fields fields_of(std::string_view line) {
    line_fields f;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t from = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > from) {
            if (f.count < 4) f.field[f.count] = line.substr(from, i - from);
            ++f.count;
        }
    }
    return f;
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

constexpr std::uint64_t most_compact = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<position_entry> position_entries::owned() const {
    std::vector<position_entry> all;
    all.reserve(size());
    for (const position_entry_view e : *this)
        all.push_back({std::string(e.name), e.start, e.end, e.line});
    return all;
}

// Takes the text a block at a time and keeps each complete line's entry.
class position_parser {
public:
    explicit position_parser(std::uint64_t text_size_hint = 0) {
        // Room for as many entries as a text of up to 16 MiB could hold: only
        // the pages that are written take memory, and nothing is moved as it
        // fills. Larger texts grow as they come.
        const std::uint64_t shortest_entry = 8;  // "a 0 0 0\n"
        const std::uint64_t hint = std::min<std::uint64_t>(text_size_hint, 16 << 20);
        listing_.entries.packed_.reserve(static_cast<std::size_t>(hint / shortest_entry + 1));
        listing_.entries.names_.reserve(static_cast<std::size_t>(hint));
    }

    // True once the text is known not to be a position file: nothing more
    // of it is read.
    bool seen_enough() const { return binary_line_ != 0; }

    void feed(std::string_view block) {
        if (binary_line_ != 0) return;
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (!is_binary_byte(static_cast<unsigned char>(block[i]))) continue;
            const auto lines_in = [](std::string_view t) {
                return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
            };
            binary_line_ = line_number_ + 1 + lines_in(pending_) + lines_in(block.substr(0, i));
            return;
        }
        pending_.append(block);
        if (!started_) {
            if (pending_.size() < 3) return;
            start();
        }
        const std::size_t last_end = pending_.rfind('\n');
        if (last_end == std::string::npos) return;
        take_lines(std::string_view(pending_).substr(0, last_end + 1));
        pending_.erase(0, last_end + 1);
    }

    position_listing finish() {
        if (!started_) start();
        if (binary_line_ == 0) take_lines(pending_);
        pending_.clear();
        if (binary_line_ != 0) {
            // A file that is not text is reported once, at its first line that
            // shows it, and nothing else is said of it.
            position_listing not_text;
            not_text.problems.push_back(
                {binary_line_, "this is not a position file: it holds bytes that are not text"});
            return not_text;
        }
        if (headers_ < header_lines && !header_reported_) {
            listing_.problems.push_back(
                {line_number_ == 0 ? 1 : line_number_,
                 "the three header lines beginning with \"#\" are missing"});
        }
        keep_last_of_each_name();
        return std::move(listing_);
    }

private:
    // A byte-order mark, as Windows editors write at the start of UTF-8.
    void start() {
        started_ = true;
        if (std::string_view(pending_).substr(0, 3) == "\xEF\xBB\xBF") pending_.erase(0, 3);
    }

    void take_lines(std::string_view text) {
        for (std::size_t at = 0; at < text.size();) {
            std::size_t eol = text.find('\n', at);
            std::string_view line = text.substr(at, eol == std::string_view::npos ? eol : eol - at);
            at = eol == std::string_view::npos ? text.size() : eol + 1;
            take_line(line);
        }
    }

    void take_line(std::string_view line) {
        ++line_number_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const line_fields fields = fields_of(line);
        if (fields.count == 0) return;
        if (fields.field[0].front() == '#') {
            if (headers_ == 1 &&
                line.substr(0, extracted_from_prefix.size()) == extracted_from_prefix)
                listing_.extracted_from = std::string(line.substr(extracted_from_prefix.size()));
            ++headers_;
            return;
        }
        if (headers_ < header_lines && !header_reported_) {
            problem("the three header lines beginning with \"#\" are missing");
            header_reported_ = true;
        }
        if (fields.count != 4) {
            problem("expected 4 fields (name start end size), found " +
                    std::to_string(fields.count));
            return;
        }
        static const char* const number_names[] = {"start", "end", "size"};
        std::uint64_t numbers[3] = {};
        for (std::size_t i = 0; i < 3; ++i) {
            std::string why;
            if (!parse_number(fields.field[i + 1], numbers[i], why)) {
                problem(std::string(number_names[i]) + " \"" + std::string(fields.field[i + 1]) +
                        "\" " + why);
                return;
            }
        }
        const auto [start, end, size] = numbers;
        if (end < start) {
            problem("the end " + std::to_string(end) + " lies before the start " +
                    std::to_string(start));
            return;
        }
        if (size != end - start) {
            problem("the size " + std::to_string(size) + " is not end - start (" +
                    std::to_string(end - start) + ")");
            return;
        }
        const std::string_view name = fields.field[0];
        if (is_path(name)) {
            problem("the name \"" + std::string(name) +
                    "\" is a path; an entry names a file in the current directory");
            return;
        }
        std::string& names = listing_.entries.names_;
        if (names.size() + name.size() + 1 > most_compact || line_number_ > most_compact) {
            problem("the position file is too large: its entries and names pass 4 GiB");
            return;
        }
        listing_.entries.packed_.push_back({start, end, static_cast<std::uint32_t>(names.size()),
                                            static_cast<std::uint32_t>(line_number_)});
        names.append(name).push_back('\0');
    }

    void problem(std::string what) { listing_.problems.push_back({line_number_, std::move(what)}); }

    // The last entry of each name counts: the entries in order of name, then
    // of line, keep the last of each run of one name. Compacted in place; the
    // names of the entries dropped stay unused in the names' text.
    void keep_last_of_each_name() {
        position_entries& all = listing_.entries;
        const std::size_t n = all.size();
        // Names in rising order, as a run writes them, repeat none.
        bool rising = true;
        for (std::size_t i = 1; i < n && rising; ++i) rising = all[i - 1].name < all[i].name;
        if (rising) return;
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const int c = all[a].name.compare(all[b].name);
            return c != 0 ? c < 0 : a < b;
        });
        std::vector<bool> keep(n, false);
        for (std::size_t k = 0; k < n; ++k) {
            if (k + 1 == n || all[order[k]].name != all[order[k + 1]].name) keep[order[k]] = true;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!keep[i]) continue;
            all.packed_[kept++] = all.packed_[i];
        }
        all.packed_.resize(kept);
    }

    position_listing listing_;
    std::string pending_;  // the text after the last complete line
    bool started_ = false;
    std::size_t line_number_ = 0;
    std::size_t headers_ = 0;
    bool header_reported_ = false;
    std::size_t binary_line_ = 0;  // the first line holding a byte that is not text
};

position_listing parse_position_text(std::string_view text) {
    position_parser parser(text.size());
    parser.feed(text);
    return parser.finish();
}

std::error_code read_position_file(const std::string& name, position_listing& listing) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) return error;
    if (f.is_directory()) return std::make_error_code(std::errc::is_a_directory);
    position_parser parser(f.size().value_or(0));
    std::byte block[64 * 1024];
    while (!parser.seen_enough()) {
        platform::read_result got = f.read(block);
        if (got.error) return got.error;
        if (got.count == 0) break;
        parser.feed(std::string_view(reinterpret_cast<const char*>(block), got.count));
    }
    listing = parser.finish();
    return {};
}

}  // namespace quibrel
