// How quibrel-info shows its rows: a table for people, and JSON, the
// form for scripts.
#pragma once

#include <cstdio>
#include <vector>

#include "mpeg/describe.hpp"

namespace quibrel::info {

// One JSON array of objects with fixed keys, null where the table shows -.
void print_json(std::FILE* to, const std::vector<mpeg::stream_row>& rows);

// Aligned columns, a heading, one line a row and a total line.
void print_table(std::FILE* to, const std::vector<mpeg::stream_row>& rows);

}  // namespace quibrel::info
