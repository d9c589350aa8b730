#include "iso9660/volume.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

namespace quibrel::iso9660 {
namespace {

constexpr std::uint64_t sector = 2048;
constexpr std::uint64_t first_descriptor = 16;
constexpr int most_descriptors = 64;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// A file or directory identifier as people see it: "OPEN.PSS;1" is
// "OPEN.PSS", and "README.;1" is "README".
std::string clean_name(const std::uint8_t* p, std::size_t n) {
    std::string name(reinterpret_cast<const char*>(p), n);
    if (auto semicolon = name.find(';'); semicolon != std::string::npos) name.resize(semicolon);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

struct directory {
    std::uint32_t block = 0;
    std::uint32_t length = 0;
    std::string path;  // "" for the root
};

}  // namespace

std::optional<std::vector<std::optional<file_at>>> find_files(
    platform::file& image, std::uint64_t image_size, std::span<const std::uint64_t> offsets,
    std::error_code& error) {
    std::uint8_t s[sector];
    auto read_sector = [&](std::uint64_t at) -> bool {
        if (at + sector > image_size) return false;
        error = image.read_exactly_at(at, std::as_writable_bytes(std::span(s)));
        return !error;
    };

    // The primary volume descriptor.
    std::optional<directory> root;
    for (int k = 0; k < most_descriptors && !root; ++k) {
        if (!read_sector((first_descriptor + static_cast<std::uint64_t>(k)) * sector)) {
            if (error) return std::nullopt;
            break;
        }
        if (std::memcmp(s + 1, "CD001", 5) != 0) break;
        if (s[0] == 255) break;  // the set's terminator
        if (s[0] == 1) root = directory{le32(s + 156 + 2), le32(s + 156 + 10), ""};
    }
    if (!root) return std::nullopt;

    // The offsets, sorted, to answer from each extent met.
    std::vector<std::optional<file_at>> found(offsets.size());
    std::vector<std::size_t> order(offsets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    std::size_t unanswered = offsets.size();
    auto answer = [&](std::uint64_t from, std::uint64_t length, const std::string& path,
                      std::uint64_t file_offset) {
        auto first =
            std::lower_bound(order.begin(), order.end(), from,
                             [&](std::size_t i, std::uint64_t v) { return offsets[i] < v; });
        for (auto it = first; it != order.end() && offsets[*it] - from < length; ++it) {
            if (found[*it]) continue;
            found[*it] = file_at{path, file_offset + (offsets[*it] - from)};
            --unanswered;
        }
    };

    std::deque<directory> queue{*root};
    std::unordered_set<std::uint32_t> seen{root->block};
    while (!queue.empty() && unanswered > 0) {
        const directory dir = std::move(queue.front());
        queue.pop_front();
        const std::uint64_t base = std::uint64_t{dir.block} * sector;
        if (base > image_size || dir.length > image_size - base) continue;  // past the image
        // A file of several extents: the records of all but the last carry
        // the multi-extent flag, and the file's offset runs on over them.
        std::string multi_name;
        std::uint64_t multi_offset = 0;
        for (std::uint64_t at = 0; at < dir.length; at += sector) {
            if (!read_sector(base + at)) {
                if (error) return std::nullopt;
                break;
            }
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
                const std::uint32_t block = le32(r + 2);
                const std::uint32_t size = le32(r + 10);
                const std::uint8_t flags = r[25];
                const std::string name = clean_name(r + 33, name_length);
                if ((flags & 0x02) != 0) {
                    if (seen.insert(block).second)
                        queue.push_back({block, size, dir.path + "/" + name});
                    multi_name.clear();
                    continue;
                }
                const std::string path = dir.path + "/" + name;
                const std::uint64_t offset = multi_name == path ? multi_offset : 0;
                answer(std::uint64_t{block} * sector, size, path, offset);
                if ((flags & 0x80) != 0) {
                    multi_name = path;
                    multi_offset = offset + size;
                } else {
                    multi_name.clear();
                }
            }
        }
    }
    return found;
}

bool holds_raw_sectors(platform::file& image, std::uint64_t image_size, std::error_code& error) {
    static constexpr std::uint8_t sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    constexpr std::uint64_t raw_sector = 2352;
    if (image_size < sizeof sync) return false;
    for (std::uint64_t k = 0; k < 16 && k * raw_sector + sizeof sync <= image_size; ++k) {
        std::uint8_t got[sizeof sync];
        if ((error = image.read_exactly_at(k * raw_sector, std::as_writable_bytes(std::span(got)))))
            return false;
        if (std::memcmp(got, sync, sizeof sync) != 0) return false;
    }
    return true;
}

}  // namespace quibrel::iso9660
