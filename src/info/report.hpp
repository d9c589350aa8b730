// How quibrel-info shows its rows: a table for people, and JSON, the
// form for scripts. Rows are given one at a time, twice: first to measure
// (the table's widths and its totals), then to print, so that a listing of
// any length needs no more memory than one row.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mpeg/describe.hpp"

namespace quibrel::info {

class report {
public:
    // JSON: one array of objects with fixed keys, null where the table shows
    // -. The table: aligned columns, a heading, one line a row and a total.
    // Without slots (stream files), the total names no slots.
    explicit report(bool json, bool slots = true) : json_(json), slots_(slots) {}

    // Each row, before any is printed.
    void measure(const mpeg::stream_row& row);

    // A line above the table's heading: which sectors the image has, when
    // they are raw.
    void sectors_line(std::string line) { sectors_ = std::move(line); }
    void begin(std::FILE* to);
    void print(std::FILE* to, const mpeg::stream_row& row);
    // The total, and the notes under the table: the slots that cross files
    // of `image`.
    void end(std::FILE* to, const std::string& image = {});

    static constexpr std::size_t columns = 15;

private:
    void print_cells(std::FILE* to, const std::array<std::string, columns>& cells) const;

    bool json_;
    bool slots_;
    std::array<std::size_t, columns> width_{};
    std::size_t rows_ = 0;
    std::size_t printed_ = 0;
    std::uint64_t total_size_ = 0;
    std::uint64_t total_stream_ = 0;
    double total_duration_ = 0;
    std::string sectors_;
    std::vector<std::string> notes_;  // one line each, under the table
    std::vector<std::string> form2_notes_;
    bool unasked_ = false;  // a row whose video budget was not worked out
};

}  // namespace quibrel::info
