// The undo file of an in-place run: the bytes that the run replaced, saved
// and flushed to the disk before the image's first byte changes, so that
// the image can be restored even after a crash in the middle of the write.
//
// Layout (numbers are 64-bit little-endian):
//     "QUIBUNDO"                   magic
//     "RUNNING\0", "FINISHED"      whether the run finished its writes, or
//     or "UNDOING\0"               that an undo of it is under way; written in
//                                  place, in the file's first sector, and
//                                  outside the file's own check
//     2                            format version (1 is read too)
//     image size
//     count of slots
//     per slot: start, length, hash of the old bytes, hash of the new
//               bytes, length of the name, the name; from version 2 on,
//               the slot's own start and end as the reports give them
//               (a raw image's view offsets, inside the whole sectors kept)
//     the old bytes of every slot, in that order
//     hash of the header from the version on, and hash of the old bytes
//     (the file's own check)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "image/reader.hpp"
#include "platform/file.hpp"
#include "posfile/undo_state.hpp"

namespace quibrel::insert {

struct undo_slot {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t old_hash = 0;
    std::uint64_t new_hash = 0;
    // The slot's own offsets, for the report: on a raw image, its view
    // offsets; nothing from a file of version 1.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shown;
};

using quibrel::undo_state;

struct undo_header {
    std::uint64_t version = 2;  // of the file's format
    undo_state state = undo_state::running;
    std::uint64_t image_size = 0;
    std::vector<undo_slot> slots;
};

// Writes the undo file `name` from the image's current bytes, flushes it to
// the disk, and only then gives it its name (it is built under a temporary
// name beside it). Fills in each slot's old_hash; each slot is read once.
std::error_code write_undo_file(const std::string& name, platform::file& image,
                                undo_header& header);

// Records a new state in place, and flushes it to the disk.
std::error_code mark_undo_state(const std::string& name, undo_state state);

// Reads and checks an undo file: its header, its own hash over all of it,
// and that its slots lie inside the image size it records, overlapping only
// where they saved the same bytes (a raw sector two slots share), so that a
// restore never writes outside them and its order does not matter.
// `what` says what is wrong with a file that is not a sound undo file.
std::error_code read_undo_file(const std::string& name, undo_header& header, std::string& what);

// Copies the old bytes of every slot back into the image.
std::error_code restore_from_undo(const std::string& name, const undo_header& header,
                                  platform::file& image);

// The hash of `length` bytes of `f` at `offset`.
std::error_code hash_range(const image::reader& f, std::uint64_t offset, std::uint64_t length,
                           std::uint64_t& hash);

}  // namespace quibrel::insert
