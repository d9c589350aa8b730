// The template part of records.hpp.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

namespace quibrel::iso9660::detail {

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// A file or directory identifier as people see it: "OPEN.PSS;1" is
// "OPEN.PSS", and "README.;1" is "README".
std::string clean_name(const std::uint8_t* p, std::size_t n);

template <class Visit>
bool for_each_record(const image::reader& image, std::uint64_t image_size, const directory& dir,
                     std::error_code& error, Visit visit) {
    const std::uint64_t base = offset_of_block(image, dir.block);
    if (base > image_size || dir.length > image_size - base) return false;
    // Read a few sectors at a time: a directory of 10,000 files is a few
    // hundred sectors, and one read each cost more than the walk.
    constexpr std::uint64_t batch = 16;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint64_t held_from = 0, held = 0;  // the sectors in the buffer
    for (std::uint64_t at = 0; at < dir.length; at += sector) {
        if (base + at + sector > image_size) return false;
        if (at >= held_from + held) {
            const std::uint64_t whole = (dir.length + sector - 1) / sector * sector;
            held =
                std::min({batch * sector, whole - at, (image_size - base - at) / sector * sector});
            held_from = at;
            if (!buffer) buffer.reset(new std::uint8_t[batch * sector]);
            if ((error = image.read_exactly_at(
                     base + at, std::as_writable_bytes(std::span(buffer.get(), held)))))
                return true;
        }
        const std::uint8_t* s = buffer.get() + (at - held_from);
        const std::uint64_t in_sector = std::min<std::uint64_t>(sector, dir.length - at);
        for (std::uint64_t pos = 0; pos + 34 <= in_sector;) {
            const std::uint8_t* r = s + pos;
            const std::size_t length = r[0];
            if (length == 0) break;  // the rest of this sector holds no record
            if (length < 34 || pos + length > in_sector) break;
            const std::size_t name_length = r[32];
            pos += length;
            if (33 + name_length > length) continue;
            if (name_length == 1 && (r[33] == 0 || r[33] == 1)) continue;  // "." and ".."
            record rec;
            rec.block = le32(r + 2);
            rec.size = le32(r + 10);
            rec.is_directory = (r[25] & 0x02) != 0;
            rec.more_extents = (r[25] & 0x80) != 0;
            rec.name = clean_name(r + 33, name_length);
            visit(rec);
        }
    }
    return true;
}

}  // namespace quibrel::iso9660::detail
