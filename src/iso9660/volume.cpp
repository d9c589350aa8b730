#include "iso9660/volume.hpp"

#include "iso9660/records.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

namespace quibrel::iso9660 {

namespace detail {

std::string clean_name(const std::uint8_t* p, std::size_t n) {
    std::string name(reinterpret_cast<const char*>(p), n);
    if (auto semicolon = name.find(';'); semicolon != std::string::npos) name.resize(semicolon);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::optional<directory> find_root(const image::reader& image, std::uint64_t image_size,
                                   std::error_code& error, std::string* unreadable) {
    constexpr std::uint64_t first_descriptor = 16;
    constexpr int most_descriptors = 64;
    std::uint8_t s[sector];
    for (int k = 0; k < most_descriptors; ++k) {
        const std::uint64_t at =
            offset_of_block(image, first_descriptor + static_cast<std::uint64_t>(k));
        if (at + sector > image_size) return std::nullopt;
        if ((error = image.read_exactly_at(at, std::as_writable_bytes(std::span(s))))) {
            // A raw image's bad sector where the descriptors lie: no tree
            // can be read, and every other sector still can.
            if (unreadable != nullptr)
                if (auto bad = image.unreadable_in(at, at + sector)) {
                    *unreadable = *bad;
                    error.clear();
                }
            return std::nullopt;
        }
        if (std::memcmp(s + 1, "CD001", 5) != 0) return std::nullopt;
        if (s[0] == 255) return std::nullopt;  // the set's terminator
        if (s[0] == 1) return directory{le32(s + 156 + 2), le32(s + 156 + 10), ""};
    }
    return std::nullopt;
}

}  // namespace detail

using namespace detail;

std::optional<std::vector<std::optional<file_at>>> find_files(
    const image::reader& image, std::uint64_t image_size, std::span<const std::uint64_t> offsets,
    std::error_code& error) {
    // Volume descriptors on a bad sector: no files to find, as without a
    // volume (the tree's reader names the sector).
    std::string unreadable;
    std::optional<directory> root = find_root(image, image_size, error, &unreadable);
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
        // A file of several extents: the records of all but the last carry
        // the multi-extent flag, and the file's offset runs on over them.
        std::string multi_name;
        std::uint64_t multi_offset = 0;
        for_each_record(image, image_size, dir, error, [&](const record& r) {
            if (r.is_directory) {
                if (seen.insert(r.block).second)
                    queue.push_back({r.block, r.size, dir.path + "/" + r.name});
                multi_name.clear();
                return;
            }
            const std::string path = dir.path + "/" + r.name;
            const std::uint64_t offset = multi_name == path ? multi_offset : 0;
            answer(offset_of_block(image, r.block), r.size, path, offset);
            if (r.more_extents) {
                multi_name = path;
                multi_offset = offset + r.size;
            } else {
                multi_name.clear();
            }
        });
        if (error) return std::nullopt;
    }
    return found;
}

}  // namespace quibrel::iso9660
