// The position file's reader.
//
// It takes what the writer writes on any platform (LF or CR LF line ends), and
// what people make of it by hand: blank lines, runs of spaces or tabs between
// the fields, lines beginning with "#" after the header, and a last line
// without a line end. A name listed more than once means its last entry: a
// run that could not create a file lists its name again for the next stream,
// and the file on disk holds the bytes of the last one.
//
// The file is read a block at a time, and its entries are kept compactly (the
// names in one block of text, 24 bytes more an entry), so that a listing of
// 100,000 streams takes a few MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quibrel {

// One entry, owning its name.
struct position_entry {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t line = 0;  // 1-based line number in the file
    friend bool operator==(const position_entry&, const position_entry&) = default;
};

// One entry as the listing holds it: the name lives in the listing.
struct position_entry_view {
    std::string_view name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t line = 0;
};

// The entries, in the order of their lines.
class position_entries {
public:
    std::size_t size() const { return packed_.size(); }
    bool empty() const { return packed_.empty(); }
    position_entry_view operator[](std::size_t i) const {
        const packed& p = packed_[i];
        const std::string_view from = std::string_view(names_).substr(p.name_at);
        return {from.substr(0, from.find('\0')), p.start, p.end, p.line};
    }

    class iterator {
    public:
        using value_type = position_entry_view;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const position_entries* of, std::size_t at) : of_(of), at_(at) {}
        position_entry_view operator*() const { return (*of_)[at_]; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++at_;
            return was;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        const position_entries* of_ = nullptr;
        std::size_t at_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

    // Copies that own their names, for callers that keep entries apart.
    std::vector<position_entry> owned() const;

private:
    friend class position_parser;
    struct packed {
        std::uint64_t start;
        std::uint64_t end;
        std::uint32_t name_at;  // in names_, where each name ends with a NUL
        std::uint32_t line;
    };
    std::string names_;
    std::vector<packed> packed_;
};

struct position_problem {
    std::size_t line = 0;  // 1-based line number in the file
    std::string what;
    friend bool operator==(const position_problem&, const position_problem&) = default;
};

struct position_listing {
    std::string extracted_from;  // the input's name, from the second header line
    // One entry per name, the last one listed, in the order of their lines.
    position_entries entries;
    // Every malformed line; the entries are only trustworthy when it is empty.
    std::vector<position_problem> problems;
};

position_listing parse_position_text(std::string_view text);

// Reads and parses a whole position file. A failure to read it is returned;
// what it holds is in `listing`.
std::error_code read_position_file(const std::string& name, position_listing& listing);

}  // namespace quibrel
