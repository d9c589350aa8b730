// The position file's reader.
//
// It takes what the writer writes on any platform (LF or CR LF line ends), and
// what people make of it by hand: blank lines, runs of spaces or tabs between
// the fields, lines beginning with "#" after the header, and a last line
// without a line end. A name listed more than once means its last entry: a
// run that could not create a file lists its name again for the next stream,
// and the file on disk holds the bytes of the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quibrel {

struct position_entry {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t line = 0;  // 1-based line number in the file
    friend bool operator==(const position_entry&, const position_entry&) = default;
};

struct position_problem {
    std::size_t line = 0;  // 1-based line number in the file
    std::string what;
    friend bool operator==(const position_problem&, const position_problem&) = default;
};

struct position_listing {
    std::string extracted_from;  // the input's name, from the second header line
    // One entry per name, the last one listed, in the order of their lines.
    std::vector<position_entry> entries;
    // Every malformed line; the entries are only trustworthy when it is empty.
    std::vector<position_problem> problems;
};

position_listing parse_position_text(std::string_view text);

// Reads and parses a whole position file. A failure to read it is returned;
// what it holds is in `listing`.
std::error_code read_position_file(const std::string& name, position_listing& listing);

}  // namespace quibrel
