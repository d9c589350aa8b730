// ISO 9660 (ECMA-119), as game discs hold it: the primary volume's tree of
// directories and files on 2048-byte sectors, without Joliet or Rock Ridge
// names, read through the image reader (a raw CD image's view included).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/reader.hpp"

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
    const image::reader& image, std::uint64_t image_size, std::span<const std::uint64_t> offsets,
    std::error_code& error);

}  // namespace quibrel::iso9660
