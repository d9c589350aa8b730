/*
 * Builds the text lines of the position file. The header is three lines naming the version and the
 * input. Each entry is the name and three decimal numbers, separated by single spaces. Every line
 * ends in the line_end the caller passes.
 */
#include "posfile/format.hpp"

namespace quibrel {
namespace {

// Digits are produced lowest first, then appended in reverse: 512 gives '2','1','5', written as
// "512". The do-loop writes "0" for zero, and 20 places hold 18446744073709551615.
void append_number(std::string& to, std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) to.push_back(digits[--n]);
}

}  // namespace

std::string format_position_header(std::string_view input_name, std::string_view line_end) {
    std::string text;
    text.append("# quibrel v").append(version_text).append(" position file").append(line_end);
    text.append("# extracted from : ").append(input_name).append(line_end);
    text.append("# name        start position      end position      size").append(line_end);
    return text;
}

std::string format_position_entry(std::string_view name, std::uint64_t start, std::uint64_t end,
                                  std::string_view line_end) {
    std::string text(name);
    text.push_back(' ');
    append_number(text, start);
    text.push_back(' ');
    append_number(text, end);
    text.push_back(' ');
    // For start 512 and end 800 this writes 288.
    append_number(text, end - start);  // unsigned: wraps, never negative
    text.append(line_end);
    return text;
}

}  // namespace quibrel
