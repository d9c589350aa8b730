// ISO 9660 images made byte by byte, for the tests: directory records,
// directories, and a volume of a few sectors around them.
#pragma once

#include <cstdint>
#include <string>

namespace quibrel::testing {

inline void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// One directory record; `more` marks an extent that the next record goes on.
inline std::string record(const std::string& name, std::uint32_t block, std::uint32_t size,
                          bool dir, bool more = false) {
    std::string r(33, '\0');
    r += name;
    if (r.size() % 2 != 0) r += '\0';
    r[0] = static_cast<char>(r.size());
    put_le32(r, 2, block);
    put_le32(r, 10, size);
    r[25] = static_cast<char>((dir ? 0x02 : 0) | (more ? 0x80 : 0));
    r[32] = static_cast<char>(name.size());
    return r;
}

// A directory's one sector: "." and ".." and `records`.
inline std::string directory(std::uint32_t self, std::uint32_t parent, const std::string& records) {
    std::string s = record(std::string(1, '\0'), self, 2048, true) +
                    record(std::string(1, '\1'), parent, 2048, true) + records;
    return s + std::string(2048 - s.size(), '\0');
}

// An image of `sectors` zero sectors with the primary volume descriptor at
// 16, the set's terminator at 17, and the root directory at 18 holding
// `root_records`.
inline std::string iso_skeleton(std::uint32_t sectors, const std::string& root_records) {
    std::string image(std::size_t{sectors} * 2048, '\0');
    std::string pvd(2048, '\0');
    pvd[0] = 1;
    pvd.replace(1, 5, "CD001");
    pvd[128] = 0;
    pvd[129] = 8;  // 2048
    pvd.replace(156, 34, record(std::string(1, '\0'), 18, 2048, true));
    image.replace(16 * 2048, 2048, pvd);
    std::string end(2048, '\0');
    end[0] = static_cast<char>(255);
    end.replace(1, 5, "CD001");
    image.replace(17 * 2048, 2048, end);
    image.replace(18 * 2048, 2048, directory(18, 18, root_records));
    return image;
}

}  // namespace quibrel::testing
