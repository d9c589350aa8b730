// The video elementary stream reader on a stream made byte by byte: the
// facts of its sequence header and extension and of each picture, the same
// whatever the pieces the bytes come in (every size from 1 to 13, and a cut
// at every place).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpeg/group_search.hpp"
#include "mpeg/video_stream.hpp"

namespace quibrel::mpeg {
namespace {

std::string code(unsigned c) { return std::string("\x00\x00\x01", 3) + static_cast<char>(c); }

// 720x576 at 25 fps, VBV 112 units, then an MPEG-2 sequence extension
// (Main@Main, 4:2:0, interlaced, low_delay 0, frame rate 25 x 1/1).
std::string sequence() {
    std::string s = code(0xB3);
    s += "\x2D\x02\x40";                      // 720 x 576
    s += "\x23";                              // aspect 2, rate code 3 (25)
    s += std::string("\x00\x27\x23\x80", 4);  // bit rate, marker, VBV 112 (0b00011 10000)
    s += code(0xB5) + std::string("\x14\x82\x00\x01\x00\x00", 6);
    return s;
}

std::string picture(unsigned tr, unsigned type, bool rff, unsigned structure = 3) {
    std::string p = code(0x00);
    p += static_cast<char>(tr >> 2);
    p += static_cast<char>(((tr & 3) << 6) | (type << 3));
    p += std::string("\xFF\xF8", 2);
    std::string ext = code(0xB5);
    ext += static_cast<char>(0x8F);
    ext += static_cast<char>(0xFF);
    ext += static_cast<char>(0xF0 | structure);
    ext += static_cast<char>(0x80 | (rff ? 0x02 : 0));  // top field first
    ext += std::string("\x80\x00", 2);
    return p + ext + code(0x01) + std::string(37, '\x55');  // a slice
}

TEST(VideoReader, FactsAreTheSameWhateverThePieces) {
    const std::string es = sequence() + code(0xB8) + std::string("\x00\x08\x00\x00", 4) +
                           picture(0, 1, false) + picture(3, 2, true) + picture(1, 3, false) +
                           picture(2, 3, false, 1) + sequence() + code(0xB8) +
                           std::string("\x00\x08\x00\x00", 4) + picture(0, 1, false);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(es.data());
    video_reader whole;
    whole.feed({bytes, es.size()});
    whole.finish();
    ASSERT_TRUE(whole.sequence());
    const sequence_facts& f = *whole.sequence();
    EXPECT_EQ(f.width, 720u);
    EXPECT_EQ(f.height, 576u);
    EXPECT_EQ(f.aspect, 2u);
    EXPECT_EQ(f.rate_num, 25u);
    EXPECT_EQ(f.rate_den, 1u);
    EXPECT_EQ(f.vbv_bytes, 112u * 2048);
    EXPECT_TRUE(f.mpeg2);
    EXPECT_EQ(f.profile_level, 0x48u);
    EXPECT_FALSE(f.progressive);
    EXPECT_EQ(f.chroma_format, 1u);
    const std::vector<picture_facts>& p = whole.pictures();
    ASSERT_EQ(p.size(), 5u);
    const unsigned types[] = {1, 2, 3, 3, 1}, refs[] = {0, 3, 1, 2, 0}, gops[] = {1, 1, 1, 1, 2};
    for (std::size_t k = 0; k < p.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(p[k].type, types[k]);
        EXPECT_EQ(p[k].temporal_reference, refs[k]);
        EXPECT_EQ(p[k].gop, gops[k]);
        EXPECT_EQ(es.compare(p[k].start, 4, code(0x00)), 0);
    }
    EXPECT_TRUE(p[1].repeat_first_field);
    EXPECT_TRUE(p[1].top_field_first);
    EXPECT_EQ(p[3].structure, 1u);
    EXPECT_EQ(p[0].au_start, 0u);  // the sequence header begins its unit
    EXPECT_EQ(es.compare(p[4].au_start, 4, code(0xB3)), 0);
    EXPECT_EQ(p[2].au_start, p[2].start);

    auto same = [&](const video_reader& r) {
        ASSERT_EQ(r.pictures().size(), p.size());
        for (std::size_t k = 0; k < p.size(); ++k) {
            EXPECT_EQ(r.pictures()[k].start, p[k].start);
            EXPECT_EQ(r.pictures()[k].au_start, p[k].au_start);
            EXPECT_EQ(r.pictures()[k].type, p[k].type);
            EXPECT_EQ(r.pictures()[k].temporal_reference, p[k].temporal_reference);
            EXPECT_EQ(r.pictures()[k].repeat_first_field, p[k].repeat_first_field);
            EXPECT_EQ(r.pictures()[k].structure, p[k].structure);
        }
        ASSERT_TRUE(r.sequence());
        EXPECT_EQ(r.sequence()->vbv_bytes, f.vbv_bytes);
        EXPECT_EQ(r.sequence()->width, f.width);
    };
    for (std::size_t piece = 1; piece <= 13; ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        video_reader r;
        for (std::size_t at = 0; at < es.size(); at += piece)
            r.feed({bytes + at, std::min(piece, es.size() - at)});
        r.finish();
        same(r);
    }
    for (std::size_t cut = 1; cut < es.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        video_reader r;
        r.feed({bytes, cut});
        r.feed({bytes + cut, es.size() - cut});
        r.finish();
        same(r);
    }
}

// Start codes that a careless search finds in one cut and not in another:
// a prefix whose first zero would be the code byte before it, and one that
// begins inside a header. Fed whole and in pieces of every size up to 9,
// the facts are the same; and the answer is the one a byte-by-byte reading
// gives (a code byte is no prefix's zero; a code met before a header is
// whole cuts it short).
TEST(VideoReader, StartCodesOverACodeByteOrInsideAHeader) {
    const struct {
        const char* name;
        std::string bytes;
        std::size_t pictures;
        bool sequence;
    } cases[] = {
        {"a prefix over a code byte", std::string("\x00\x00\x01\x00\x00\x01\x00", 7), 1, false},
        {"a prefix inside a sequence header",
         std::string("\x00\x00\x01\xB3\x80\x00\x00\x01\x01\x23\xF9\xC2\x30\x06", 14), 0, false},
        {"a prefix right after a sequence header",
         std::string("\x00\x00\x01\xB3\x80\x00\x10\x11\x01\x23\xF9\xC2\x00\x00\x01\x00\x00\x08",
                     18),
         1, true},
        {"a prefix ending a picture header's last byte",
         std::string("\x00\x00\x01\x00\x00\x00\x01\x00\x00\x08", 10), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        video_reader whole;
        whole.feed({bytes, c.bytes.size()});
        whole.finish();
        EXPECT_EQ(whole.pictures().size(), c.pictures);
        EXPECT_EQ(whole.sequence().has_value(), c.sequence);
        for (std::size_t piece = 1; piece <= 9; ++piece) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            video_reader r;
            for (std::size_t at = 0; at < c.bytes.size(); at += piece)
                r.feed({bytes + at, std::min(piece, c.bytes.size() - at)});
            r.finish();
            ASSERT_EQ(r.pictures().size(), whole.pictures().size());
            for (std::size_t k = 0; k < r.pictures().size(); ++k)
                EXPECT_EQ(r.pictures()[k].start, whole.pictures()[k].start);
            EXPECT_EQ(r.sequence().has_value(), whole.sequence().has_value());
        }
    }
}

}  // namespace
}  // namespace quibrel::mpeg

namespace quibrel {
namespace {

// The start-code search against the plain loop, for a start code at every
// place of every length, amid zeros and ones that almost make one.
TEST(FindStartCode, AgreesWithThePortableSearchAtEveryPlaceAndLength) {
    for (std::size_t n = 0; n <= 70; ++n) {
        for (std::size_t at = 0; at + 3 <= n + 3; ++at) {
            std::vector<std::uint8_t> b(n + 1, 0x42);         // one byte past the end, never read
            for (std::size_t k = 0; k < n; k += 5) b[k] = 0;  // lone zeros
            for (std::size_t k = 3; k < n; k += 7) b[k] = 1;  // lone ones
            if (at + 3 <= n) {
                b[at] = 0;
                b[at + 1] = 0;
                b[at + 2] = 1;
            }
            ASSERT_EQ(find_start_code(b.data(), n), find_start_code_portable(b.data(), n))
                << "length " << n << ", code at " << at;
            if (at + 3 <= n) {
                ASSERT_LE(find_start_code(b.data(), n), at);
            }
        }
    }
}

}  // namespace
}  // namespace quibrel
