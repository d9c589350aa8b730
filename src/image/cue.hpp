// Cue sheets: the text file beside a BIN that says which tracks the BIN
// holds. The tools read a disc's one data track through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "image/reader.hpp"

namespace quibrel::image {

// True for a name that ends in ".cue", in any case.
bool is_cue_name(const std::string& name);

// The data track a cue sheet names.
struct cue_data_track {
    std::string file;  // the BIN: its name in the cue, a relative one taken from the cue's folder
    track_bounds bounds;
    layout sectors = layout::mode2;
    // For writing a copy that names another BIN: the cue's text, how many
    // FILE lines it has, and where the data track's file name stands in it
    // (quotes excluded).
    std::string text;
    int files = 0;
    std::size_t name_at = 0;
    std::size_t name_length = 0;
};

// Reads a cue sheet. Nothing, with `what` set, when it names no data track
// or more than one, a data track of a cooked type (MODE1/2048, ...), or a
// file that is missing; `error` is set when the cue itself can't be read.
std::optional<cue_data_track> read_cue(const std::string& name, std::string& what,
                                       std::error_code& error);
// Parses a cue's text, its relative file names taken from `folder` (""
// or ending in a separator). The same answers as read_cue, without the check that the
// file exists.
std::optional<cue_data_track> parse_cue(const std::string& text, const std::string& folder,
                                        std::string& what);

// True when a cue sheet can hold `name` as a FILE: a quoted word ends at
// the next double quote, and a line at CR or LF.
bool cue_can_name(const std::string& name);

// The cue's text with the data track's FILE naming `bin_name` instead (one
// that cue_can_name takes).
std::string cue_naming(const cue_data_track& cue, const std::string& bin_name);

}  // namespace quibrel::image
