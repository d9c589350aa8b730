// The image reader's raw view against a plain model of the sectors: where
// the view ends, the sectors it marks, and the bytes it gives, mapped (on
// one thread, and on two for a large view) and not, at random and front to
// back, and with sectors passed over in place between reads.
#include <gtest/gtest.h>

#include <cstring>

#include "image/cue.hpp"
#include "image/reader.hpp"
#include "platform/names.hpp"
#include "support/raw_image.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

struct made_image {
    std::string raw;
    std::string view;  // the user data up to the first bad sector
    std::string all;   // every sector's user data, the bad one's included
};

// `sectors` Form 1 sectors of random user data; `bad` (when not -1) loses
// its sync, and `form2` is a Form 2 sector.
made_image make(std::size_t sectors, long long bad, long long form2) {
    made_image m;
    std::uint64_t x = sectors * 0x9E3779B97F4A7C15u + 1;
    std::string user(2048, '\0');
    for (std::size_t s = 0; s < sectors; ++s) {
        for (std::size_t i = 0; i < user.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(user.data() + i, &x, 8);
        }
        std::string sector = raw_sector_of(
            user, s, static_cast<long long>(s) == form2 ? raw_mode::form2 : raw_mode::form1);
        if (static_cast<long long>(s) == bad) sector[4] = 0;
        if (bad < 0 || static_cast<long long>(s) < bad) m.view += user;
        m.all += user;
        m.raw += sector;
    }
    return m;
}

platform::file open_file(const fs::path& p) {
    std::error_code error;
    platform::file f = platform::file::open_stored(p.string(), error);
    EXPECT_FALSE(error);
    return f;
}

TEST(RawView, MapsReadsAndStreamsAsTheSectorsSay) {
    const struct {
        const char* name;
        std::size_t sectors;
        long long bad, form2;
    } cases[] = {
        {"small, whole", 40, -1, 20},
        {"small, no sync at 17", 40, 17, 3},
        {"large (two halves), whole", 20000, -1, 15000},
        {"large, no sync in the first half", 20000, 9000, 100},
        {"large, no sync in the second half", 20000, 15000, 14000},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const made_image m = make(c.sectors, c.bad, c.form2);
        write_file(dir / "img.bin", m.raw);
        platform::file f = open_file(dir / "img.bin");
        std::error_code error;
        auto mapped = image::open_view(f, m.raw.size(), {}, error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(mapped);
        // The view is every sector; a bad one is known, and only it can't
        // be read.
        EXPECT_EQ(mapped->size(), m.all.size());
        EXPECT_EQ(mapped->broken().has_value(), c.bad >= 0);
        EXPECT_EQ(mapped->first_unreadable(0, mapped->size()).has_value(), c.bad >= 0);
        if (mapped->broken()) {
            const auto bad = static_cast<std::uint64_t>(c.bad);
            EXPECT_EQ(mapped->broken()->sector, bad);
            EXPECT_EQ(mapped->first_unreadable(0, mapped->size())->sector, bad);
            EXPECT_FALSE(mapped->first_unreadable(0, bad * 2048));
            EXPECT_FALSE(mapped->first_unreadable((bad + 1) * 2048, mapped->size()));
            EXPECT_EQ(mapped->unreadable(10).size(), 1u);
        }
        const bool form2_in_view = c.bad < 0 || c.form2 < c.bad;
        EXPECT_EQ(*mapped->first_form2(0, mapped->size()), static_cast<std::uint64_t>(c.form2));
        EXPECT_EQ(mapped->first_unwritable(0, mapped->size())->sector,
                  static_cast<std::uint64_t>(c.bad >= 0 ? std::min(c.bad, c.form2) : c.form2));
        auto lazy = image::open_view(f, m.raw.size(),
                                     {.as_bytes = false, .map = false, .track = {}}, error);
        ASSERT_TRUE(lazy);
        // Past the bad sector, mapped or not, the sectors read as they are;
        // a read that touches it fails.
        if (c.bad >= 0) {
            const auto bad = static_cast<std::uint64_t>(c.bad);
            for (const auto* view : {mapped.get(), lazy.get()}) {
                std::string got(5000, '\0');
                const auto into = std::as_writable_bytes(std::span(got.data(), got.size()));
                EXPECT_FALSE(view->read(f, (bad + 1) * 2048 + 7, into));
                EXPECT_TRUE(got == m.all.substr((bad + 1) * 2048 + 7, got.size()));
                EXPECT_TRUE(view->read(f, bad * 2048 - 100, into));
            }
        }
        // At a spread of offsets and lengths, every padding of a sector.
        for (std::uint64_t at = 0; at < m.view.size(); at += m.view.size() / 37 + 13) {
            for (std::size_t n :
                 {std::size_t{1}, std::size_t{2047}, std::size_t{2049}, std::size_t{300000}}) {
                if (at + n > m.view.size()) continue;
                std::string got(n, '\0');
                const auto into = std::as_writable_bytes(std::span(got.data(), got.size()));
                EXPECT_FALSE(mapped->read(f, at, into));
                EXPECT_TRUE(got == m.view.substr(at, n)) << at << " " << n;
                EXPECT_FALSE(lazy->read(f, at, into));
                EXPECT_TRUE(got == m.view.substr(at, n)) << at << " " << n;
            }
        }
        std::string one(1, '\0');
        EXPECT_TRUE(mapped->read(f, m.all.size(),
                                 std::as_writable_bytes(std::span(one.data(), one.size()))));
        // Front to back from inside a sector, in reads of every size class.
        // (Reads smaller than a sector only on the small images: each takes
        // its sector again.)
        for (std::size_t block : {std::size_t{1000}, std::size_t{4096}, std::size_t{1} << 20}) {
            if (block < (std::size_t{1} << 20) && c.sectors > 1000) continue;
            image::view_stream stream(f, *lazy, 777);
            std::string got;
            std::string buffer(block, '\0');
            for (;;) {
                auto r =
                    stream.read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
                if (r.count == 0) break;
                got.append(buffer, 0, r.count);
            }
            EXPECT_TRUE(got == m.view.substr(777)) << block;
            EXPECT_EQ(stream.broken().has_value(), c.bad >= 0);
            EXPECT_EQ(stream.first_form2(0, m.view.size()).has_value(), form2_in_view);
        }
        // Reads and passes in turn, from inside a sector at a multiple of 4
        // and at a sector's start: what is passed is what each clean sector
        // (or rest of one) holds, in place, and the two give the view.
        for (std::uint64_t start : {std::uint64_t{1024}, std::uint64_t{2048}}) {
            if (start == 1024 && c.sectors > 1000) continue;  // the small images cover it
            image::view_stream stream(f, *lazy, start);
            std::string got;
            std::string buffer(c.sectors > 1000 ? 300000 : 3000, '\0');
            std::uint64_t x = start, passes = 0;
            for (;;) {
                auto r =
                    stream.read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
                if (r.count == 0) break;
                got.append(buffer, 0, r.count);
                x = x * 6364136223846793005u + 1442695040888963407u;
                std::string seen;
                const std::uint64_t passed =
                    stream.pass(x >> 44, [&](std::span<const std::byte> unit) {
                        if (static_cast<unsigned char>(unit[0]) % 5 == 0) return false;
                        seen.append(reinterpret_cast<const char*>(unit.data()), unit.size());
                        return true;
                    });
                EXPECT_EQ(passed, seen.size());
                EXPECT_LE(passed, x >> 44);
                passes += passed > 0 ? 1 : 0;
                got += seen;
            }
            EXPECT_TRUE(got == m.view.substr(start)) << start;
            EXPECT_GT(passes, 0u);
            EXPECT_EQ(stream.broken().has_value(), c.bad >= 0);
        }
    }
}

// A cue's FILE: a relative name is taken from the cue's folder, an
// absolute one stands as it is.
TEST(Cue, FileNamesRelativeAndAbsolute) {
    const struct {
        const char* named;
        const char* file;
    } cases[] = {
        {"game.bin", "cues/game.bin"},
        {"sub/game.bin", "cues/sub/game.bin"},
        {"/abs/path/game.bin", "/abs/path/game.bin"},
        {"/dev/zero", "/dev/zero"},
#ifdef _WIN32
        {"C:\\games\\game.bin", "C:\\games\\game.bin"},
        {"c:game.bin", "c:game.bin"},
        {"\\\\server\\share\\game.bin", "\\\\server\\share\\game.bin"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        std::string what;
        const auto cue =
            image::parse_cue(std::string("FILE \"") + c.named +
                                 "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n",
                             "cues/", what);
        ASSERT_TRUE(cue) << what;
        EXPECT_EQ(cue->file, c.file);
    }
    EXPECT_FALSE(platform::is_absolute_name("game.bin"));
    EXPECT_FALSE(platform::is_absolute_name(""));
}

// Every name the tools write into a cue is read back as that name; the
// ones a cue can't hold are known beforehand.
TEST(Cue, EveryNameWrittenIsReadBack) {
    const std::string sheet =
        "REM x\r\nFILE game.bin BINARY\r\n  TRACK 01 MODE1/2352\r\n"
        "    INDEX 00 00:00:00\r\n    INDEX 01 00:00:30\r\n";
    std::string what;
    const auto cue = image::parse_cue(sheet, "", what);
    ASSERT_TRUE(cue) << what;
    for (const std::string name :
         {"new.bin", "new disc.bin", "  lead and tail  .bin", "tab\there.bin", "it's.bin",
          "a,b;c[1](2).bin", "#hash.bin", "FILE.bin", "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA.bin",
          "\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF.bin", "back\\slash.bin"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(image::cue_can_name(name));
        const auto again = image::parse_cue(image::cue_naming(*cue, name), "", what);
        ASSERT_TRUE(again) << what;
        EXPECT_EQ(again->file, name);
        EXPECT_EQ(again->bounds.first_sector, 30u);
        EXPECT_EQ(again->sectors, image::layout::mode1);
    }
    for (const std::string name : {"we\"ird.bin", "line\nfeed.bin", "carriage\rreturn.bin"})
        EXPECT_FALSE(image::cue_can_name(name)) << name;
}

}  // namespace
}  // namespace quibrel::testing
