// The disc's own file system as ground truth: where every file of an ISO
// 9660 image lies, read whole, and the questions the commands ask of it:
// which files a range of bytes touches, where a scan's pieces end, and how
// much room a movie's file gives an edit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "image/reader.hpp"

namespace quibrel::iso9660 {

// Bytes that files hold: a file from the first byte of its extent to its
// recorded size (the slack after it in its last sector belongs to no file).
// Records that share an extent are one file, known by every path; the
// extents of a multi-extent file that follow each other are one region; and
// files whose extents partly overlap are one region too.
struct file_region {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // past the last byte; always > start
    // Its paths ("/MOVIE/OPEN.PSS", in the order met): file_tree::paths.
    std::uint32_t first_path = 0;
    std::uint32_t path_count = 0;
};

// What a range of bytes touches.
struct touched {
    std::vector<const file_region*> regions;  // in order
    bool outside = false;                     // bytes of no file too
    // True when the range lies inside one file, or outside every file.
    bool within_one() const { return regions.empty() || (regions.size() == 1 && !outside); }
};

struct file_tree {
    bool has_volume = false;  // a primary volume descriptor was found
    // Why the tree could not be read whole (a loop, a directory past the
    // image, volume descriptors on a bad sector, where no volume is found
    // at all); empty when it was.
    std::string broken;
    std::vector<file_region> regions;  // by start, apart from each other

    bool whole() const { return broken.empty(); }
    // The paths of a region, in the order met.
    std::vector<std::string> paths(const file_region& r) const;
    // The path to name it by: the first met, with the others counted.
    std::string name(const file_region& r) const;
    // The region that holds `offset`, if any.
    const file_region* region_at(std::uint64_t offset) const;
    // The regions that [start, end) overlaps, and whether it covers bytes
    // of no region.
    touched touched_by(std::uint64_t start, std::uint64_t end) const;
    // The start of the piece that holds `offset`: its region's start, or
    // the end of the region before it, or 0.
    std::uint64_t piece_start(std::uint64_t offset) const;
    // Where the pieces of a scan end: every start and end of a region,
    // increasing, up to `image_size`.
    std::vector<std::uint64_t> piece_ends(std::uint64_t image_size) const;

    // Every path once, one after another, and where each lies in it; a
    // region's paths are path_spans[first_path, first_path + path_count).
    // Kept flat: a disc of 10,000 files reads in a millisecond.
    std::string path_text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> path_spans;  // offset, length
};

// Reads the tree of the image's primary volume. Without one, has_volume is
// false and nothing else is set. A read failure is returned in `error`.
// Without `with_paths`, the regions name no paths: all a scan by files
// needs, in a fraction of the memory.
file_tree read_tree(const image::reader& image, std::uint64_t image_size, std::error_code& error,
                    bool with_paths = true);

// Where the room of a slot ends: a slot that starts at the first byte of a
// file, in a file that holds one stream from there to its first program end
// code on a group and nothing but zeros after it up to its recorded size,
// has the whole file as its room. Nothing otherwise (a stream inside a
// larger file: the game's own index records its length). The file is read
// from `clean_to` on: the caller vouches that no program end code lies on a
// group in [start, clean_to) (`start` itself to read it all).
std::optional<std::uint64_t> room_end(const file_tree& tree, const image::reader& image,
                                      std::uint64_t start, std::uint64_t end,
                                      std::uint64_t clean_to, std::error_code& error);

// The end of the file that a slot [start, end) would have as its room: the
// file that begins at `start`, when it holds the slot. Whether it is room
// depends on what the file holds (room_end, or a reader that checks the
// same as it goes).
std::optional<std::uint64_t> room_candidate(const file_tree& tree, std::uint64_t start,
                                            std::uint64_t end);

}  // namespace quibrel::iso9660
