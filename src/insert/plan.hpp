// Putting edited streams back: the plan. Every check is made here, before
// anything is written; the plan is a value that a dry run prints and the
// writer executes, so that the two can never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "image/cue.hpp"
#include "platform/file.hpp"
#include "posfile/reader.hpp"

namespace quibrel::insert {

enum class mode { output, in_place, undo };

struct request {
    mode how = mode::output;
    std::string image;
    std::string position_name;       // --pos, or the image's name + ".pos"
    std::string output;              // -o
    std::vector<std::string> files;  // as named; none: every entry's file in the current directory
    bool dry_run = false;
    bool force = false;
    // The image was named by a cue sheet: its data track. `image` is then
    // the BIN the cue names, and every side file is named after it.
    std::optional<image::cue_data_track> cue;
    std::string cue_name;
};

// One failed check: what it is about (a file, or "image.pos:7") and why.
struct problem {
    std::string subject;
    std::string what;
    std::error_code cause = {};  // the system's reason, where there is one
};

// One stream to put back.
struct slot_write {
    std::string file;   // the file, as named (or the entry's name)
    std::string entry;  // the name in the position file
    std::uint64_t start = 0;
    std::uint64_t end = 0;       // what is written ends here: the slot's end, or its room's
    std::uint64_t slot_end = 0;  // the slot's end in the position file
    std::string room_file;       // the disc's file whose whole is the room, when end > slot_end
    // The slot is a file of the disc from its first byte to its end: that
    // file's movie, which may lack the end code (ffmpeg writes none).
    bool whole_file = false;
    std::uint64_t size = 0;      // the file's size
    std::uint64_t added = 0;     // bytes appended after it: zeros to a group, the end code
    bool unchanged = false;      // the slot already holds what would be written
    std::uint64_t new_hash = 0;  // of what the slot holds once written
    std::uint64_t padded() const { return end - start - size - added; }
};

struct plan {
    request req;
    std::uint64_t image_size = 0;  // of the image's view: offsets in the position file
    std::uint64_t file_size = 0;   // of the image's file
    bool raw = false;              // the image holds raw CD sectors, written through its view
    platform::file_identity image_identity;
    std::vector<slot_write> writes;  // by start
    // What goes on though it may not be right (with --force): one line each.
    std::vector<problem> warnings;
    // The entries the reader kept (the last of a repeated name), by start:
    // -o writes them beside OUTPUT for the next round.
    std::vector<position_entry> entries;
    bool all_unchanged() const;
};

// The name of the position file that -o writes beside OUTPUT.
std::string output_position_name(const request& req);
// The cue sheet that -o writes beside OUTPUT for a cue's image: OUTPUT with
// its extension replaced by ".cue".
std::string output_cue_name(const request& req);
// The name of the undo file of an image.
std::string undo_name(const std::string& image);
// The bytes written after a file that lacks the end code: zeros up to a
// group boundary, then 00 00 01 B9. Empty when nothing is added.
std::string added_bytes(const slot_write& w);
// The entry name a file goes to: its base name.
std::string base_name(const std::string& path);

// Makes every check for putting streams back. The plan is good when
// `problems` stays empty.
plan make_plan(const request& req, std::vector<problem>& problems);

// The report line of one stream: "<file> <start> <end>: <n> bytes written,
// <m> bytes padded", or ": unchanged"; in a dry run "to write", "to pad".
std::string describe(const slot_write& w, bool dry_run);

}  // namespace quibrel::insert
