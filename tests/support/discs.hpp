// Real discs for the tests: movies made by ffmpeg, put into ISO 9660
// images by xorriso, beside game data that holds no code but the ones
// planted; and the position file's entry lines to compare them with.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "support/tool_runner.hpp"

namespace quibrel::testing {

// Two real movies, made once: 1 s and 0.5 s of MPEG-2 with MP2 sound, each
// ending in the program end code as a disc's stream does.
struct movies {
    std::string one, two;
};
inline const movies& real_movies() {
    static const movies m = [] {
        movies made;
        temp_dir dir;
        auto make = [&](const char* source, const char* seconds) {
            const fs::path out = dir / "m.vob";
            const std::string command =
                std::string("ffmpeg -loglevel error -y -f lavfi -i ") + source +
                " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + seconds +
                " -c:v mpeg2video -b:v 200k -c:a mp2 -b:a 64k -f vob '" + out.string() +
                "' </dev/null";
            if (std::system(command.c_str()) != 0) return std::string();
            std::string s = read_file(out);
            return s + std::string((4 - s.size() % 4) % 4, '\0') + program_end;
        };
        made.one = make("testsrc=size=96x64:rate=10", "1");
        made.two = make("smptebars=size=96x64:rate=10", "0.5");
        return made;
    }();
    return m;
}

// Random game data without either code on a group, but for the ones planted.
inline std::string game_data(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    for (std::size_t i = 0; i + 4 <= n; i += 4)
        if (s.compare(i, 4, pack_start) == 0 || s.compare(i, 4, program_end) == 0) s[i] = 1;
    return s;
}

// A disc made by xorriso from `files` (path on the disc -> content), and
// where xorriso put each file: its first byte and its size.
struct disc {
    std::string image;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> where;
    std::uint64_t start(const std::string& path) const { return where.at(path).first; }
    std::uint64_t end(const std::string& path) const {
        return where.at(path).first + where.at(path).second;
    }
};

inline disc make_disc(const fs::path& dir, const std::map<std::string, std::string>& files) {
    disc d;
    const fs::path root = dir / "disc-root";
    fs::remove_all(root);
    for (const auto& [path, content] : files) {
        fs::create_directories((root / path.substr(1)).parent_path());
        write_file(root / path.substr(1), content);
    }
    const fs::path iso = dir / "disc-made.iso";
    fs::remove(iso);
    const std::string make = "xorriso -abort_on FAILURE -outdev '" + iso.string() +
                             "' -rockridge off -joliet off -padding 0 -map '" + root.string() +
                             "' / >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return d;
    std::istringstream lba(output_of("xorriso -indev '" + iso.string() +
                                     "' -find / -type f -exec report_lba -- 2>/dev/null"));
    for (std::string line; std::getline(lba, line);) {
        // "File data lba:  0 ,      33 ,       5 ,    10244 , '/MOVIE/END.PSS'"
        if (line.rfind("File data lba:", 0) != 0) continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line.substr(14));
        std::uint64_t extent = 0, block = 0, blocks = 0, size = 0;
        std::string path;
        fields >> extent >> block >> blocks >> size >> path;
        d.where[path.substr(1, path.size() - 2)] = {block * 2048, size};
    }
    d.image = read_file(iso);
    fs::remove(iso);
    fs::remove_all(root);
    return d;
}

inline std::string pos_line(const std::string& name, std::uint64_t start, std::uint64_t end,
                            const program& p) {
    return name + " " + std::to_string(start) + " " + std::to_string(end) + " " +
           std::to_string(end - start) + line_end_of(p);
}

// The entry lines of a position file (its header left out).
inline std::string entries_of(const std::string& pos) {
    std::string out;
    std::istringstream in(pos);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out += line + "\n";
    return out;
}

}  // namespace quibrel::testing
