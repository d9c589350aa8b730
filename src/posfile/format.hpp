// The position file: a text file beside the input that records, for every
// stream found, the extracted file's name, where the stream starts and ends in
// the input, and its size.
//
//     # quibrel v0.5a position file
//     # extracted from : image.bin
//     # name        start position      end position      size
//     00000000.pss 512 800 288
//
// Lines end in LF on Linux and CR LF on Windows; the reader takes both. The
// input's name is written as the command line gives it (UTF-8 on Linux).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "version.hpp"

namespace quibrel {

inline constexpr const char* version_text = quibrel_version;

// The three header lines.
std::string format_position_header(std::string_view input_name, std::string_view line_end);
// One entry line: name, start, end and the size end - start, all in decimal.
std::string format_position_entry(std::string_view name, std::uint64_t start, std::uint64_t end,
                                  std::string_view line_end);

}  // namespace quibrel
