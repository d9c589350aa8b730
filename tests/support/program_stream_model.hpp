// A program stream parsed naively, for the tests' answer keys: packs,
// packets, PES headers and time stamps, the kept packets, and a decoder
// buffer model of the tests' own (the video buffer never overflows, every
// picture has arrived by its decoding time, none waits more than a second).
// Also ffmpeg's and ffprobe's views of a file.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/tool_runner.hpp"

namespace quibrel::testing {

// ---- a program stream, parsed naively ----

using u8 = unsigned char;

struct packet {
    u8 id = 0;
    std::string bytes;  // the whole packet
};

struct pack {
    std::uint64_t offset = 0;
    std::string bytes;
    bool mpeg2 = false;
    std::uint64_t scr = 0;  // 27 MHz
    std::uint32_t mux_rate = 0;
    std::size_t header = 0;
    std::string system_header;
    std::vector<packet> packets;
};

struct stream {
    std::vector<pack> packs;
    bool end_code = false;
};

inline std::uint64_t stamp(const std::string& s, std::size_t i) {
    auto b = [&](std::size_t k) { return std::uint64_t{static_cast<u8>(s[i + k])}; };
    return ((b(0) >> 1) & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

inline bool code_at(const std::string& s, std::size_t i, u8 code) {
    return i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 &&
           static_cast<u8>(s[i + 3]) == code;
}

inline stream parse(const std::string& s) {
    stream out;
    std::size_t i = 0;
    while (i + 4 <= s.size()) {
        if (code_at(s, i, 0xB9)) {
            out.end_code = true;
            EXPECT_EQ(i + 4, s.size()) << "bytes after the end code";
            break;
        }
        if (!code_at(s, i, 0xBA)) {
            ADD_FAILURE() << "no pack at " << i;
            break;
        }
        pack p;
        p.offset = i;
        auto b = [&](std::size_t k) { return std::uint64_t{static_cast<u8>(s[i + k])}; };
        p.mpeg2 = (b(4) & 0xC0) == 0x40;
        if (p.mpeg2) {
            const std::uint64_t base = ((b(4) >> 3) & 7) << 30 | (b(4) & 3) << 28 | b(5) << 20 |
                                       (b(6) >> 3) << 15 | (b(6) & 3) << 13 | b(7) << 5 | b(8) >> 3;
            p.scr = base * 300 + ((b(8) & 3) << 7 | b(9) >> 1);
            p.mux_rate = static_cast<std::uint32_t>(b(10) << 14 | b(11) << 6 | b(12) >> 2);
            p.header = 14 + (b(13) & 7);
        } else {
            p.scr = stamp(s, i + 4) * 300;
            p.mux_rate = static_cast<std::uint32_t>((b(9) & 0x7F) << 15 | b(10) << 7 | b(11) >> 1);
            p.header = 12;
        }
        std::size_t j = i + p.header;
        while (j + 6 <= s.size() && s[j] == 0 && s[j + 1] == 0 && s[j + 2] == 1 &&
               static_cast<u8>(s[j + 3]) >= 0xBB) {
            const std::size_t len =
                6 + (std::size_t{static_cast<u8>(s[j + 4])} << 8 | static_cast<u8>(s[j + 5]));
            if (static_cast<u8>(s[j + 3]) == 0xBB)
                p.system_header = s.substr(j, len);
            else
                p.packets.push_back({static_cast<u8>(s[j + 3]), s.substr(j, len)});
            j += len;
        }
        while (j + 4 <= s.size() && !code_at(s, j, 0xBA) && !code_at(s, j, 0xB9)) ++j;
        if (j + 4 > s.size()) j = s.size();
        p.bytes = s.substr(i, j - i);
        out.packs.push_back(std::move(p));
        i = j;
    }
    return out;
}

inline bool is_video(u8 id) { return id >= 0xE0 && id <= 0xEF; }

struct pes {
    std::optional<std::uint64_t> pts, dts;
    std::optional<std::uint32_t> buffer;
    std::string payload;
};

inline pes parse_pes(const std::string& p) {
    pes out;
    std::size_t i = 6;
    if ((static_cast<u8>(p[6]) & 0xC0) == 0x80) {
        const unsigned flags = static_cast<u8>(p[7]);
        const std::size_t end = 9 + static_cast<u8>(p[8]);
        std::size_t j = 9;
        if (flags & 0x80) {
            out.pts = stamp(p, j);
            j += 5;
        }
        if ((flags & 0xC0) == 0xC0) {
            out.dts = stamp(p, j);
            j += 5;
        }
        if (flags & 0x01 && (static_cast<u8>(p[j]) & 0x10)) {
            const unsigned v = static_cast<u8>(p[j + 1]) << 8 | static_cast<u8>(p[j + 2]);
            out.buffer = (v & 0x1FFF) * ((v & 0x2000) ? 1024 : 128);
        }
        out.payload = p.substr(end);
        return out;
    }
    while (static_cast<u8>(p[i]) == 0xFF) ++i;
    if ((static_cast<u8>(p[i]) & 0xC0) == 0x40) {
        const unsigned v = static_cast<u8>(p[i]) << 8 | static_cast<u8>(p[i + 1]);
        out.buffer = (v & 0x1FFF) * ((v & 0x2000) ? 1024 : 128);
        i += 2;
    }
    if ((static_cast<u8>(p[i]) & 0xF0) == 0x20) {
        out.pts = stamp(p, i);
        i += 5;
    } else if ((static_cast<u8>(p[i]) & 0xF0) == 0x30) {
        out.pts = stamp(p, i);
        out.dts = stamp(p, i + 5);
        i += 10;
    } else {
        i += 1;
    }
    out.payload = p.substr(i);
    return out;
}

// Every packet that is neither video nor padding, in order.
inline std::vector<std::string> kept_packets(const stream& s) {
    std::vector<std::string> out;
    for (const auto& p : s.packs)
        for (const auto& k : p.packets)
            if (!is_video(k.id) && k.id != 0xBE) out.push_back(k.bytes);
    return out;
}

// The time each kept packet's pack starts, in order.
inline std::vector<std::uint64_t> kept_times(const stream& s) {
    std::vector<std::uint64_t> out;
    for (const auto& p : s.packs)
        for (const auto& k : p.packets)
            if (!is_video(k.id) && k.id != 0xBE) out.push_back(p.scr);
    return out;
}

// A frame's time in 27 MHz ticks, from the first sequence header's
// frame_rate_code.
inline std::uint64_t frame_ticks(const std::string& es) {
    const std::size_t at = es.find(std::string("\0\0\1\xB3", 4));
    if (at == std::string::npos || at + 8 > es.size()) return 27000000 / 25;
    static const std::uint64_t num[] = {0, 24000, 24, 25, 30000, 30, 50, 60000, 60};
    static const std::uint64_t den[] = {1, 1001, 1, 1, 1001, 1, 1, 1001, 1};
    const unsigned code = static_cast<u8>(es[at + 7]) & 0x0F;
    if (code == 0 || code > 8) return 27000000 / 25;
    return 27000000 * den[code] / num[code];
}

// The video elementary stream of a program stream.
inline std::string video_of(const stream& s) {
    std::string es;
    for (const auto& p : s.packs)
        for (const auto& k : p.packets)
            if (is_video(k.id)) es += parse_pes(k.bytes).payload;
    return es;
}

// The decoder's side: the video buffer of `size` bytes fed at the mux rate
// from each pack's clock, each picture taken out whole at its decoding time,
// and none of its bytes in the buffer for more than a second. Reports what
// goes wrong, if anything.
inline std::string check_buffer_model(const stream& s, std::uint32_t size, double rate) {
    // The video bytes, the time each packet's last byte arrives, and the
    // stamps of the pictures that start in each packet.
    std::string es;
    struct delivered {
        std::uint64_t es_end, pack_start, arrives;
    };
    std::vector<delivered> deliveries;
    std::map<std::uint64_t, std::uint64_t> dts_at;  // es offset of a stamped packet -> DTS
    for (const auto& p : s.packs) {
        std::size_t at = p.header + p.system_header.size();
        for (const auto& k : p.packets) {
            at += k.bytes.size();
            if (!is_video(k.id)) continue;
            const pes h = parse_pes(k.bytes);
            if (h.pts) dts_at[es.size()] = h.dts ? *h.dts : *h.pts;
            es += h.payload;
            deliveries.push_back({es.size(), p.scr,
                                  p.scr + static_cast<std::uint64_t>(std::ceil(at * 27e6 / rate))});
        }
    }
    // The pictures, their access units (a sequence or GOP header before a
    // picture starts its unit) and decoding times.
    std::vector<std::uint64_t> pic, au;
    std::optional<std::uint64_t> pending;
    for (std::size_t i = 0; i + 4 <= es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        const u8 c = static_cast<u8>(es[i + 3]);
        if ((c == 0xB3 || c == 0xB8) && !pending) pending = i;
        if (c == 0) {
            pic.push_back(i);
            au.push_back(pending ? *pending : i);
            pending.reset();
        }
    }
    if (pic.empty()) return "no pictures";
    std::vector<std::uint64_t> dts(pic.size());
    for (std::size_t k = 0; k < pic.size(); ++k) {
        // The stamp of the packet this picture starts in, if it is the first
        // to start there; else one frame after the one before.
        auto it = dts_at.upper_bound(pic[k]);
        const bool first_here =
            it != dts_at.begin() && (k == 0 || std::prev(it)->first > pic[k - 1]);
        if (first_here)
            dts[k] = std::prev(it)->second * 300;
        else if (k > 0)
            dts[k] = dts[k - 1] + frame_ticks(es);  // pictures are decoded a frame apart
        else
            return "the first picture has no stamp";
    }
    std::vector<std::uint64_t> au_end(pic.size());
    for (std::size_t k = 0; k < pic.size(); ++k)
        au_end[k] = k + 1 < pic.size() ? au[k + 1] : es.size();
    // Lateness: each unit whole by its decoding time.
    std::size_t d = 0;
    for (std::size_t k = 0; k < pic.size(); ++k) {
        while (deliveries[d].es_end < au_end[k]) ++d;
        if (deliveries[d].arrives > dts[k])
            return "picture " + std::to_string(k) + " arrives " +
                   std::to_string(deliveries[d].arrives - dts[k]) + " ticks late";
    }
    // The bound on the wait: the pack that brings a picture's first byte
    // starts at most a second before its decoding time.
    d = 0;
    for (std::size_t k = 0; k < pic.size(); ++k) {
        while (deliveries[d].es_end <= au[k]) ++d;
        if (dts[k] > deliveries[d].pack_start + 27000000)
            return "picture " + std::to_string(k) + " waits " +
                   std::to_string((dts[k] - deliveries[d].pack_start) / 27000) +
                   " ms in the buffer";
    }
    // Overflow: at each packet's end, what has come in less what was taken
    // out before its pack started.
    std::size_t removed = 0;
    for (const auto& del : deliveries) {
        while (removed < pic.size() && dts[removed] <= del.pack_start) ++removed;
        const std::uint64_t taken = removed == 0 ? 0 : au_end[removed - 1];
        if (del.es_end - taken > size)
            return "the buffer holds " + std::to_string(del.es_end - taken) + " bytes of " +
                   std::to_string(size);
    }
    return "";
}

// The sizes and hashes of the video frames as ffmpeg decodes them.
inline std::string frame_hashes(const fs::path& file) {
    std::istringstream in(
        output_of("ffmpeg -v error -i '" + file.string() + "' -map 0:v:0 -f framemd5 - 2>&1"));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t size = line.rfind(',', line.rfind(',') - 1);
        out += line.substr(size) + "\n";
    }
    return out;
}

inline std::string probe_errors(const fs::path& file) {
    return output_of("ffprobe -v error '" + file.string() + "' 2>&1");
}

// The video's duration as ffprobe reads it, in seconds.
inline double video_duration(const fs::path& file) {
    return std::atof(output_of("ffprobe -v error -select_streams v:0 -show_entries "
                               "stream=duration -of csv=p=0 '" +
                               file.string() + "'")
                         .c_str());
}

// The pictures of a video elementary stream.
inline std::size_t pictures_in(const std::string& es) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = es.find(std::string("\0\0\1\0", 4), at)) != std::string::npos;
         ++at)
        ++n;
    return n;
}

}  // namespace quibrel::testing
