// The video syntax parser fed in pieces against the same parser given the
// whole stream at once, the answer key: every sequence, GOP, picture and end
// code the same, whatever the pieces' sizes, on a stream built header by
// header and on seeded streams thick with start codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mpeg/video_syntax.hpp"

namespace quibrel::mpeg {
namespace {

using bytes = std::vector<std::uint8_t>;

void add(bytes& b, std::initializer_list<unsigned> v) {
    for (unsigned x : v) b.push_back(static_cast<std::uint8_t>(x));
}

// Every field the parser gives, one line each.
std::string describe(const video_syntax& v) {
    std::ostringstream t;
    t << "lead " << v.lead << "\n";
    for (const auto& s : v.sequences) {
        t << "sequence " << s.at << "+" << s.length << " " << s.width << "x" << s.height << " "
          << s.bit_rate << " " << s.vbv_size << (s.mpeg2 ? " mpeg2" : "")
          << (s.progressive ? " p" : " i");
        if (s.intra_matrix) t << " intra" << unsigned{(*s.intra_matrix)[63]};
        if (s.inter_matrix) t << " inter" << unsigned{(*s.inter_matrix)[63]};
        t << "\n";
    }
    for (const auto& g : v.gops) {
        t << "gop " << g.at << " " << g.first_picture << "+" << g.pictures
          << (g.closed ? " closed" : "") << " " << g.frames;
        if (g.sequence) t << " seq" << *g.sequence;
        t << "\n";
    }
    for (const auto& p : v.pictures) {
        t << "picture " << p.at << "-" << p.end << " " << p.temporal_reference << " " << p.type
          << " " << p.vbv_delay << " ext" << p.coding_extension << (p.top_field_first ? " tff" : "")
          << (p.repeat_first_field ? " rff" : "") << " q";
        for (unsigned q : p.slice_q) t << " " << q;
        t << "\n";
    }
    for (std::size_t e : v.sequence_ends) t << "end " << e << "\n";
    return t.str();
}

std::string in_pieces(const bytes& es, std::size_t size) {
    video_parser p;
    std::size_t at = 0;
    for (; at + size < es.size(); at += size) p.feed({es.data() + at, size});
    return describe(p.finish({es.data() + at, es.size() - at}));
}

// A stream of every kind of header: a sequence header loading both
// matrices (140 bytes of header), its extension, user data, GOPs, pictures
// with coding extensions and slices whose data holds near start codes, and
// an end code; lead bytes before it all.
bytes built() {
    bytes b;
    add(b, {0x00, 0x00, 0x00, 0x00, 0x00});
    add(b, {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x14, 0xFF, 0xFF, 0xE0, 0xA3});
    b.back() |= 0x03;  // both load flags: the matrices follow
    for (int k = 0; k < 128; ++k) b.push_back(static_cast<std::uint8_t>(16 + k % 50));
    add(b, {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00});
    add(b, {0, 0, 1, 0xB2, 'u', 's', 'e', 'r'});
    for (unsigned g = 0; g < 3; ++g) {
        add(b, {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, g == 0 ? 0x40u : 0x00u});
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned type = k == 0 ? 1 : (k == 3 ? 2 : 3);
            add(b, {0, 0, 1, 0x00, (k >> 2) & 0xFF, ((k & 3) << 6) | (type << 3), 0x12, 0x34});
            add(b, {0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, 0x80 | (k & 1 ? 0x02u : 0u), 0x80});
            for (unsigned s = 1; s <= 3; ++s) {
                add(b, {0, 0, 1, s, (s + k) << 3});
                add(b, {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x55, 0x00});
            }
        }
    }
    add(b, {0, 0, 1, 0xB7});
    add(b, {0x00, 0x00, 0x01});  // a start code cut off by the end
    return b;
}

TEST(VideoParser, PiecesOfEverySizeGiveTheWholeStreamsSyntax) {
    const bytes b = built();
    const std::string whole = describe(parse_video(b));
    ASSERT_NE(whole.find("intra"), std::string::npos) << whole;
    ASSERT_NE(whole.find("end "), std::string::npos) << whole;
    for (std::size_t size : {1, 2, 3, 4, 5, 7, 13, 139, 140, 141, 255, 256, 257, 300, 1000})
        EXPECT_EQ(in_pieces(b, size), whole) << "pieces of " << size;
    // Two pieces, cut at every place.
    for (std::size_t cut = 0; cut <= b.size(); ++cut) {
        video_parser p;
        p.feed({b.data(), cut});
        EXPECT_EQ(describe(p.finish({b.data() + cut, b.size() - cut})), whole) << "cut " << cut;
    }
}

TEST(VideoParser, SeededStreamsThickWithStartCodes) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        bytes b(2000 + seed * 37);
        for (auto& x : b) {
            const unsigned r = random() % 16;
            // Mostly zeros and ones, so that start codes and their near
            // misses come thick; the rest any byte, header codes among them.
            x = static_cast<std::uint8_t>(r < 8 ? 0 : r < 11 ? 1 : random() % 256);
        }
        const std::string whole = describe(parse_video(b));
        for (std::size_t size : {1, 3, 64, 255, 256, 257, 999})
            EXPECT_EQ(in_pieces(b, size), whole) << "seed " << seed << ", pieces of " << size;
    }
}

}  // namespace
}  // namespace quibrel::mpeg
