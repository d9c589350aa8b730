// ISO 9660 (ECMA-119), as game discs hold it: the primary volume's tree of
// directories and files on 2048-byte sectors, without Joliet or Rock Ridge
// names. And the test that tells a CD image of raw 2352-byte sectors, which
// only a conversion to 2048-byte sectors makes readable as such.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace quibrel::iso9660 {

// Where a byte of the image lies in the file system: the file's path
// ("/MOVIE/OPEN.PSS", the ";1" and the dot of an empty extension dropped)
// and the byte's offset inside the file, counted over all its extents.
struct file_at {
    std::string path;
    std::uint64_t offset = 0;
};

// For each of `offsets`, the file whose data holds it, or nothing. When
// several files hold it, the first met breadth-first wins. Returns nothing
// at all when the image holds no primary volume descriptor (a type-1
// "CD001" descriptor from sector 16 on). A directory met again is not
// followed, one that lies past the image's end loses its files, and a
// record length of 0 ends that sector's records. A read failure is
// returned in `error`.
std::optional<std::vector<std::optional<file_at>>> find_files(
    platform::file& image, std::uint64_t image_size, std::span<const std::uint64_t> offsets,
    std::error_code& error);

// True when the image holds raw 2352-byte CD sectors: the 12-byte sync
// pattern 00 FF x 10 00 stands at 2352 * k for every k from 0 to 15 that
// fits in the image, and the image holds at least the first.
bool holds_raw_sectors(platform::file& image, std::uint64_t image_size, std::error_code& error);

}  // namespace quibrel::iso9660
