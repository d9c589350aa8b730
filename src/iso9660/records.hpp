// The ISO 9660 reader's own parts, shared by its two walks of the tree: the
// primary volume's root, and the records of one directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "image/reader.hpp"

namespace quibrel::iso9660::detail {

inline constexpr std::uint64_t sector = 2048;

// Where a logical block of the volume lies in the image's bytes.
inline std::uint64_t offset_of_block(const image::reader& image, std::uint64_t block) {
    return image.volume_start() + block * sector;
}

struct directory {
    std::uint32_t block = 0;
    std::uint32_t length = 0;
    std::string path;  // "" for the root
};

// One record of a directory, "." and ".." left out.
struct record {
    std::uint32_t block = 0;
    std::uint32_t size = 0;
    bool is_directory = false;
    bool more_extents = false;  // a multi-extent file continues in the next record
    std::string name;           // "OPEN.PSS": the ";1" and an empty extension's dot dropped
};

// The root of the primary volume (a type-1 "CD001" descriptor from sector
// 16 on); nothing without one, or on a read failure (in `error`). With
// `unreadable`, a raw image's bad sector among the descriptors is no
// failure: it is named there ("sector 16, which has no sync pattern").
std::optional<directory> find_root(const image::reader& image, std::uint64_t image_size,
                                   std::error_code& error, std::string* unreadable = nullptr);

// Calls `visit(record)` for every record of `dir`, in order. False when
// `dir` lies past the image's end; a read failure ends the walk (in
// `error`). A record length of 0 ends that sector's records.
template <class Visit>
bool for_each_record(const image::reader& image, std::uint64_t image_size, const directory& dir,
                     std::error_code& error, Visit visit);

}  // namespace quibrel::iso9660::detail

#include "iso9660/records_impl.hpp"
