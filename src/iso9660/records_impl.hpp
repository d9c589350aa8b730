// The template part of records.hpp.
#pragma once

#include <cstring>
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
bool for_each_record(platform::file& image, std::uint64_t image_size, const directory& dir,
                     std::error_code& error, Visit visit) {
    const std::uint64_t base = std::uint64_t{dir.block} * sector;
    if (base > image_size || dir.length > image_size - base) return false;
    std::uint8_t s[sector];
    for (std::uint64_t at = 0; at < dir.length; at += sector) {
        if (base + at + sector > image_size) return false;
        if ((error = image.read_exactly_at(base + at, std::as_writable_bytes(std::span(s)))))
            return true;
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
