// The walk over a window of a program stream, given in pieces: its facts
// (the version, the picture, the stamps and clocks kept, the streams met)
// are those of one walk over the whole window, whatever the piece size and
// wherever the window starts. The streams are made at random from packs of
// both versions, pack stuffing, system headers, packets with and without
// stamps, padding, bytes that are no packet and an end code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "mpeg/program_stream.hpp"
#include "mpeg/system_layer.hpp"

namespace quibrel::mpeg {
namespace {

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A 352x240 sequence header at 29.97 fps, as a video payload begins.
std::string sequence_header() {
    return std::string("\x00\x00\x01\xB3\x16\x00\xF0\x14\xFF\xFF\xE0\x18", 12);
}

// A stream of random packs; every packet is at most 300 bytes.
std::string random_stream(unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    std::string s;
    std::uint64_t scr = 27'000'000ull * pick(1000);
    std::uint64_t pts = 90'000ull * pick(1000);
    bool sequence_sent = false;
    for (int pack = 0; pack < 40; ++pack) {
        const auto version = pick(3) == 0 ? system_version::mpeg1 : system_version::mpeg2;
        s += text(pack_header(version, scr, 2520, version == system_version::mpeg2 ? pick(8) : 0));
        scr += 27'000'000ull / 100;
        if (pick(5) == 0) {  // a system header naming a video and an audio stream
            s += std::string(
                "\x00\x00\x01\xBB\x00\x0C\x80\x04\xE3\x04\xE1\xFF\xE0\xE0\xE8\xC0\xC0\x20", 18);
        }
        // Up to three packets, and now and then three long ones.
        const bool long_pack = pick(4) == 0;
        for (unsigned k = long_pack ? 3 : pick(4); k > 0; --k) {
            static const std::uint8_t ids[] = {0xE0, 0xE1, 0xC0, 0xBD, 0xBE};
            pes_layout l;
            l.mpeg2 = version == system_version::mpeg2;
            l.id = ids[pick(5)];
            if (l.id == padding_id) {
                s += text(padding_packet(6 + pick(200)));
                continue;
            }
            if (pick(2) == 0) {
                l.pts = pts += 3003;
                if (pick(2) == 0) l.dts = pts - 3003;
            }
            if (pick(4) == 0) l.buffer_size = 46 * 1024;
            std::string payload;
            if (is_video_id(l.id) && (!sequence_sent || pick(6) == 0)) {
                payload = sequence_header();
                sequence_sent = true;
            }
            for (unsigned n = long_pack ? 200 + pick(30) : pick(230); n > 0; --n)
                payload += static_cast<char>(pick(256));
            s += text(pes_header_bytes(l, payload.size())) + payload;
        }
        if (pick(6) == 0)  // bytes that are no packet, some of them near a code
            s += std::string(pick(9), '\0') + std::string("\x01\x42\x00\x00", 4);
    }
    if (pick(2) == 0) s += std::string("\x00\x00\x01\xB9", 4);
    return s;
}

void expect_same(const window_facts& a, const window_facts& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.video_id, b.video_id);
    EXPECT_EQ(a.video_stamps, b.video_stamps);
    EXPECT_EQ(a.clocks, b.clocks);
    EXPECT_EQ(a.ids, b.ids);
    ASSERT_EQ(a.video.has_value(), b.video.has_value());
    if (a.video) {
        EXPECT_EQ(a.video->width, b.video->width);
        EXPECT_EQ(a.video->height, b.video->height);
        EXPECT_EQ(a.video->rate_num, b.video->rate_num);
    }
}

// Gives `window` to a walk `piece` bytes at a time, each piece starting
// where the walk stopped, as a reader with a buffer of that size does.
window_facts in_pieces(const std::string& window, std::size_t piece, const walk_options& o) {
    window_walk w(o);
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = std::min(piece, window.size() - at);
        const bool last = at + n == window.size();
        const std::size_t used = w.feed(std::as_bytes(std::span(window.data() + at, n)), last);
        if (last) break;
        EXPECT_GT(used, 0u) << "at " << at;
        EXPECT_LE(used, n) << "at " << at;
        if (used == 0 || used > n) break;
        at += used;
    }
    return w.facts();
}

TEST(WindowWalk, FactsAreTheSameWhateverThePieces) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const std::string stream = random_stream(seed);
        std::mt19937 rng(seed);
        for (int variant = 0; variant < 10; ++variant) {
            // The head of a stream from its start, or its tail from a place
            // inside a packet; stamps kept first or last, a video id given.
            walk_options o;
            o.from_a_pack = variant >= 2;
            o.keep_first = variant % 2 == 0;
            o.keep = 5;
            if (variant % 4 == 3) o.video_id = 0xE1;
            const std::size_t from = o.from_a_pack ? rng() % (stream.size() / 2) : 0;
            const std::string window = stream.substr(from, stream.size() - from - rng() % 40);
            const window_facts whole =
                walk(std::as_bytes(std::span(window.data(), window.size())), o);
            for (std::size_t piece = 320; piece <= 700; ++piece) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", variant " +
                             std::to_string(variant) + ", pieces of " + std::to_string(piece));
                expect_same(in_pieces(window, piece, o), whole);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace quibrel::mpeg
