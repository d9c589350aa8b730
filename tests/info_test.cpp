// quibrel-info end to end: the sample and its edit, built streams with
// every kind of damage, built ISO 9660 directories with every kind of
// damage, the errors, and (where ffmpeg and xorriso are installed) real
// MPEG-1 and MPEG-2 streams against ffprobe and a real ISO image against
// xorriso's own listing. Runs natively and against the Windows build under
// wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <sys/stat.h>

#include "support/iso_builder.hpp"
#include "support/programs.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

// Runs quibrel-info in `cwd` with `args` and returns its status, standard output and standard
// error. The 120 handed to run_program is the limit for the run, so a hang ends one test instead
// of the whole suite.
tool_result info(const fs::path& cwd, const std::vector<std::string>& args) {
    return run_program(info_program(), cwd, args, 120);
}

// The value of `key` in the `row`-th object of quibrel-info's JSON: the
// text up to the next ", \"" or "}" (arrays are returned whole).
std::string json_field(const std::string& json, std::size_t row, const std::string& key) {
    // Each pass finds the next row's opening. Stepping one past an earlier row's match makes the
    // next find move on to the following row, so row 2 is the third "{\"name\"" in the text.
    std::size_t at = 0;
    for (std::size_t r = 0; r <= row; ++r) {
        at = json.find("{\"name\"", at);
        if (at == std::string::npos) return "<no row>";
        if (r < row) ++at;
    }
    // The key is looked for from the row's opening onward, and the first match at or after it is
    // taken.
    const std::size_t k = json.find("\"" + key + "\": ", at);
    if (k == std::string::npos) return "<no key>";
    // The value starts past the opening quote, the key, the closing quote, the colon and the
    // space. For "size" that is 4 + 4 = 8 characters after the match.
    const std::size_t v = k + key.size() + 4;
    // An array runs to its first ']' and keeps it, so an empty list comes back as "[]". Any other
    // value stops before the next comma or closing brace, so a string keeps its quotes and null
    // comes back as null.
    const std::size_t stop = json[v] == '[' ? json.find(']', v) + 1 : json.find_first_of(",}", v);
    return json.substr(v, stop - v);
}

// strtod reads the leading number and ignores the rest, so "2.0" gives 2 and "null" gives 0.
double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// ---- streams made byte by byte ----

std::string pack_header(std::uint64_t scr) {
    std::string p = pack_start;
    // The 33-bit SCR is spread over five bytes around the MPEG-2 pack header's marker bits. This
    // byte takes bits 32 to 30 and 29 to 28, and the next bytes carry 27 to 20, then 19 to 13
    // around a marker, then 12 to 5, then 4 to 0.
    p += static_cast<char>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    p += static_cast<char>((scr >> 20) & 0xFF);
    p += static_cast<char>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03));
    p += static_cast<char>((scr >> 5) & 0xFF);
    // The low two bits here and all of the next byte are the SCR extension, left at zero, with a
    // marker bit last.
    p += static_cast<char>(((scr << 3) & 0xF8) | 0x04);
    p += '\x01';
    p += std::string("\x01\x89\xC3\xF8", 4);  // mux rate, no stuffing
    return p;
}

std::string pes(std::uint8_t id, std::optional<std::uint64_t> pts, const std::string& payload,
                std::optional<std::size_t> claimed_length = std::nullopt) {
    // This opens the optional PES header. The flags byte and header length follow: 0x80 and 5 for
    // a PTS alone, or two zeros for no time stamp.
    std::string header = "\x80";
    if (pts) {
        header += '\x80';
        header += '\x05';
        // The 33-bit PTS goes in five bytes: bits 32 to 30, then 29 to 15, then 14 to 0, each
        // group closed by a marker bit of one.
        header += static_cast<char>(0x21 | ((*pts >> 29) & 0x0E));
        header += static_cast<char>((*pts >> 22) & 0xFF);
        header += static_cast<char>(((*pts >> 14) & 0xFE) | 1);
        header += static_cast<char>((*pts >> 7) & 0xFF);
        header += static_cast<char>(((*pts << 1) & 0xFE) | 1);
    } else {
        header += std::string("\x00\x00", 2);
    }
    // The length counts the bytes after the length field: for an audio packet with a PTS, 3 + 5 +
    // 300 = 308. A claimed length replaces it untouched, so a packet can say it runs past the
    // bytes that really follow.
    const std::size_t length = claimed_length ? *claimed_length : header.size() + payload.size();
    std::string p("\x00\x00\x01", 3);
    p += static_cast<char>(id);
    p += static_cast<char>(length >> 8);
    p += static_cast<char>(length & 0xFF);
    return p + header + payload;
}

std::string sequence_header(unsigned width, unsigned height, unsigned rate_code) {
    std::string s("\x00\x00\x01\xB3", 4);
    // Width and height take 12 bits each across three bytes: 352 by 288 gives 0x16, 0x01 and 0x20.
    s += static_cast<char>(width >> 4);
    s += static_cast<char>(((width & 15) << 4) | (height >> 8));
    s += static_cast<char>(height & 0xFF);
    // The high nibble sets aspect ratio code 1 and the low nibble is the frame rate code. The
    // default code 3 is 25 fps in MPEG video.
    s += static_cast<char>(0x10 | rate_code);
    return s + std::string("\xFF\xFF\xE0\x00", 4);
}

// A stream of `frames` video pictures at 25 fps, each in a pack of its own
// with a packet of audio, and the program end code on a group.
struct stream_spec {
    int frames = 50;
    // The first PTS in 90 kHz ticks: 90000 is one second in.
    std::uint64_t first_pts = 90000;
    std::int64_t step = 3600;  // ticks between pictures
    // Only the first video packet carries it, so a damaged header is the only one in the stream.
    std::string sequence = sequence_header(352, 288, 3);
    // Never put after the last pack, so it never sits before the end code.
    std::string between = "";  // bytes put between the packs
    bool video = true;
    bool end_code = true;
    // The last video packet claims 65000 bytes and its audio packet is left out, so the claim runs
    // past the end of the stream.
    bool last_packet_too_long = false;
};

std::string build_stream(const stream_spec& s) {
    std::string out;
    for (int f = 0; f < s.frames; ++f) {
        // Both the PTS and the pack's SCR come from this value. The product is taken in signed 64
        // bits, so a negative step counts down, and the mask wraps at 2^33 as the clock does: with
        // first_pts = 2^33 − 72000, frame 20 lands on 0.
        const std::uint64_t pts =
            (s.first_pts + static_cast<std::uint64_t>(f * s.step)) & ((std::uint64_t{1} << 33) - 1);
        out += pack_header(pts);
        const bool last = f + 1 == s.frames;
        if (s.video) {
            out += pes(
                0xE0, pts, (f == 0 ? s.sequence : std::string()) + filler(1500, '\x11'),
                last && s.last_packet_too_long ? std::optional<std::size_t>(65000) : std::nullopt);
        }
        // Each pack gets 300 bytes of audio at the picture's PTS, except the last pack of a
        // too-long stream.
        if (!(last && s.last_packet_too_long)) out += pes(0xC0, pts, filler(300, '\x22'));
        if (!last) out += s.between;
    }
    if (s.end_code) {
        // Zeros pad the stream to a multiple of 4 before the end code: a 3697-byte stream gets 3,
        // and an aligned one gets none.
        out += std::string((4 - out.size() % 4) % 4, '\0');
        out += program_end;
    }
    return out;
}

// Each test gets a fresh temporary folder; at() names a file inside it.
class Info : public ::testing::Test {
protected:
    temp_dir dir;
    fs::path at(const std::string& name) const { return dir / name; }
};

TEST_F(Info, UsageHelpAndVersion) {
    const struct {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
    } cases[] = {
        {{}, 2, false},        {{"--help"}, 0, true},  {{"--bogus", "img"}, 2, false},
        {{"--pos"}, 2, false}, {{"--json"}, 2, false},
    };
    // Status 2 is a usage error. Only --help succeeds and prints its usage on standard output; the
    // others print it on standard error.
    for (const auto& c : cases) {
        tool_result r = info(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output.find("Usage:") != std::string::npos, c.usage_on_stdout);
        EXPECT_EQ(r.errors.find("Usage:") != std::string::npos, !c.usage_on_stdout);
    }
    tool_result v = info(dir.path(), {"--version"});
    EXPECT_EQ(v.status, 0);
    // The version line ends in whatever line end line_end_of gives for the program under test, so
    // the check holds natively and under wine.
    EXPECT_EQ(v.output, "quibrel-info 0.5a" + line_end_of(info_program()));
}

// The sample: both streams with what they are, as a table and as JSON;
// names choose the rows, in the order given, a repeat once.
TEST_F(Info, TheSampleImage) {
    write_file(at("disc.img"), read_file(QUIBREL_SAMPLE));
    // Running quibrel on the copy writes disc.img.pos beside it, which quibrel-info reads by
    // default.
    ASSERT_EQ(run_program(quibrel_program(), dir.path(), {"disc.img"}).status, 0);
    tool_result t = info(dir.path(), {"disc.img"});
    EXPECT_EQ(t.status, 0) << t.errors;
    EXPECT_NE(t.output.find("00000000.pss"), std::string::npos);
    EXPECT_NE(t.output.find("96x64 10 fps"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find("total: 2 streams"), std::string::npos);

    // Names pick rows in the order given. 00000001.pss is named twice but gets one row, so no
    // third row exists.
    tool_result j =
        info(dir.path(), {"--json", "disc.img", "00000001.pss", "00000000.pss", "00000001.pss"});
    EXPECT_EQ(j.status, 0) << j.errors;
    EXPECT_EQ(json_field(j.output, 0, "name"), "\"00000001.pss\"");
    EXPECT_EQ(json_field(j.output, 1, "name"), "\"00000000.pss\"");
    EXPECT_EQ(json_field(j.output, 2, "name"), "<no row>");
    // end − start is the slot, 137220 − 120832 = 16388, and the untouched stream fills all of it.
    EXPECT_EQ(json_field(j.output, 1, "start"), "120832");
    EXPECT_EQ(json_field(j.output, 1, "end"), "137220");
    EXPECT_EQ(json_field(j.output, 1, "size"), "16388");
    EXPECT_EQ(json_field(j.output, 1, "stream"), "16388");
    EXPECT_EQ(json_field(j.output, 1, "file"), "\"/MOVIE/OPENING.PSS\"");
    EXPECT_EQ(json_field(j.output, 0, "file"), "\"/MOVIE/STAFF.PSS\"");
    EXPECT_EQ(json_field(j.output, 1, "mpeg"), "\"MPEG-2\"");
    EXPECT_EQ(json_field(j.output, 1, "width"), "96");
    EXPECT_EQ(json_field(j.output, 1, "height"), "64");
    EXPECT_EQ(json_field(j.output, 1, "frame_rate"), "10");
    EXPECT_EQ(json_field(j.output, 1, "streams"),
              "[{\"id\": 192, \"kind\": \"mpeg-audio\"}, {\"id\": 224, \"kind\": \"video\"}]");

    // After a shorter edit is put back, the stream is the edit, and the slot
    // and its budget stay.
    const std::string edit = read_file(QUIBREL_SAMPLE_EDIT);
    fs::create_directory(at("edits"));
    write_file(at("edits/00000000.pss"), edit);
    // new.img gets the shorter edit in the slot of 00000000.pss. new.img has no position file of
    // its own, hence --pos disc.img.pos below.
    ASSERT_EQ(run_program(insert_program(), dir.path(),
                          {"-o", "new.img", "disc.img", "edits/00000000.pss"})
                  .status,
              0);
    tool_result before = info(dir.path(), {"--json", "disc.img", "00000000.pss"});
    tool_result after =
        info(dir.path(), {"--json", "--pos", "disc.img.pos", "new.img", "00000000.pss"});
    // The edit read alone as a stream file gives the stream size and duration the image's row must
    // match.
    tool_result alone = info(dir.path(), {"--json", "edits/00000000.pss"});
    EXPECT_EQ(after.status, 0) << after.errors;
    EXPECT_EQ(json_field(after.output, 0, "stream"), std::to_string(edit.size()));
    EXPECT_EQ(json_field(after.output, 0, "size"), "16388");
    EXPECT_EQ(json_field(alone.output, 0, "stream"), std::to_string(edit.size()));
    EXPECT_EQ(json_field(alone.output, 0, "name"), "\"edits/00000000.pss\"");
    EXPECT_EQ(json_field(after.output, 0, "duration"), json_field(alone.output, 0, "duration"));
    const double duration = number(json_field(after.output, 0, "duration"));
    ASSERT_GT(duration, 0);
    // The budget is the slot's bits over the duration in kbit/s. For example, 16388 bytes over 2 s
    // is 16388 × 8 / 2 / 1000 = 65.552.
    EXPECT_NEAR(number(json_field(after.output, 0, "budget")), 16388 * 8 / duration / 1000, 0.001);
    // The bitrate uses the stream's own bytes, so with the shorter edit it falls below the budget
    // for the same duration.
    EXPECT_NEAR(number(json_field(after.output, 0, "bitrate")),
                static_cast<double>(edit.size()) * 8 / duration / 1000, 0.001);
}

// Damaged streams never crash or hang: the row stays, status 0, and the
// fields the damage spoils are null.
TEST_F(Info, DamagedStreams) {
    const struct {
        const char* name;
        stream_spec spec;
        std::optional<double> duration;  // nothing: null
        // Whether a readable sequence header is expected, so that width reads 352 and not null.
        bool video;
    } cases[] = {
        {"whole", {}, 2.0, true},
        {"cut short", {.end_code = false}, 2.0, true},
        {"garbage between packs", {.between = filler(77, '\x01')}, 2.0, true},
        {"a packet longer than the slot", {.last_packet_too_long = true}, 2.0, true},
        {"a sequence header of zeros", {.sequence = std::string(12, '\0')}, std::nullopt, false},
        {"time stamps going backwards", {.first_pts = 900000, .step = -3600}, std::nullopt, true},
        {"time stamps wrapping at 2^33",
         {.first_pts = (std::uint64_t{1} << 33) - 3600 * 20},
         2.0,
         true},
        {"no video: the packs' clock", {.video = false}, 1.96, false},
        {"one picture", {.frames = 1}, 0.04, true},
    };
    // The durations follow from 50 pictures 3600 ticks apart. 49 gaps of 0.04 s plus the last
    // picture's 0.04 s make 2.0. With no video only the packs' clock counts, 49 × 0.04 = 1.96. One
    // picture gives its 0.04 alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same s.pss.
        write_file(at("s.pss"), build_stream(c.spec));
        tool_result r = info(dir.path(), {"--json", "s.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        // pack_header writes MPEG-2 packs, so every built stream reads as MPEG-2 whatever its
        // damage.
        EXPECT_EQ(json_field(r.output, 0, "mpeg"), "\"MPEG-2\"");
        const std::string d = json_field(r.output, 0, "duration");
        if (c.duration) {
            EXPECT_NEAR(number(d), *c.duration, 1e-6) << d;
        } else {
            EXPECT_EQ(d, "null");
            EXPECT_EQ(json_field(r.output, 0, "budget"), "null");
        }
        EXPECT_EQ(json_field(r.output, 0, "width"), c.video ? "352" : "null");
    }
    // Nothing readable at all: still a row.
    write_file(at("junk.pss"), pack_start + filler(5000, '\x01'));
    tool_result junk = info(dir.path(), {"--json", "junk.pss"});
    EXPECT_EQ(junk.status, 0) << junk.errors;
    EXPECT_EQ(json_field(junk.output, 0, "streams"), "[]");
}

// ---- ISO 9660 images made byte by byte ----

// An image of 64 sectors: the volume descriptors at 16 and 17, the root at
// 18, MOVIE at 19, and streams at sectors 30, 40 and 50 (the last inside a
// larger file of two extents).
std::string iso_image(const std::string& root_records, const std::string& movie_records) {
    // iso_skeleton lays down the descriptors and root. MOVIE's sector is then written with
    // directory(19, 18, …), and the same two-picture stream is copied to the start of sectors 30,
    // 40 and 50.
    std::string image = iso_skeleton(64, root_records);
    image.replace(19 * 2048, 2048, directory(19, 18, movie_records));
    for (std::uint32_t sector : {30u, 40u, 50u}) {
        const std::string s = build_stream({.frames = 2});
        image.replace(sector * 2048, s.size(), s);
    }
    return image;
}

TEST_F(Info, FilesOfAnIsoImageAndDamagedDirectories) {
    const std::string movie = record("MOVIE", 19, 2048, true);
    const std::string open = record("OPEN.PSS;1", 30, 5000, false);
    const std::string readme = record("README.;1", 40, 100, false);
    // BIG.DAT has two extents, 4096 bytes at sector 45 and 8192 at sector 49, with the fifth
    // argument set on the first. Sector 50 lies 2048 into the second extent, so its file offset is
    // 4096 + 2048 = 6144.
    const std::string big = record("BIG.DAT;1", 45, 4096, false, true) +
                            record("BIG.DAT;1", 49, 8192, false);  // 50 is 2048 into the second
    const struct {
        const char* name;
        std::string root, movie;
        std::vector<std::string> files;  // of the slots at 30, 40 and 50, in JSON
        // The offset of each slot inside its file, in the same order as the files.
        std::vector<std::string> offsets;
    } cases[] = {
        {"sound",
         movie + readme + big,
         open,
         {"\"/MOVIE/OPEN.PSS\"", "\"/README\"", "\"/BIG.DAT\""},
         {"0", "0", "6144"}},
        {"a directory that loops to itself",
         movie,
         open + record("AGAIN", 19, 2048, true),
         {"\"/MOVIE/OPEN.PSS\"", "null", "null"},
         {"0", "null", "null"}},
        {"a directory that loops to the root",
         movie + readme,
         record("UP", 18, 2048, true) + open,
         {"\"/MOVIE/OPEN.PSS\"", "\"/README\"", "null"},
         {"0", "0", "null"}},
        {"a directory past the image",
         record("FAR", 1000000, 2048, true) + readme,
         open,
         {"null", "\"/README\"", "null"},
         {"null", "0", "null"}},
        {"a record length of 0 ends the sector's records",
         std::string(1, '\0') + movie + readme,
         open,
         {"null", "null", "null"},
         {"null", "null", "null"}},
        {"two files hold a start: the first met wins",
         readme + movie + record("SHADOW", 30, 2048, false),
         open,
         {"\"/SHADOW\"", "\"/README\"", "null"},
         {"0", "0", "null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own.
        temp_dir d;
        write_file(d / "game.iso", iso_image(c.root, c.movie));
        const std::string s = build_stream({.frames = 2});
        // The position file names three slots at sectors 30, 40 and 50 (bytes 61440, 81920 and
        // 102400), each as long as the stream copied there.
        write_file(d / "game.iso.pos",
                   "# quibrel v0.5a position file\n# extracted from : game.iso\n#\n"
                   "00000000.pss 61440 " +
                       std::to_string(61440 + s.size()) + " " + std::to_string(s.size()) +
                       "\n00000001.pss 81920 " + std::to_string(81920 + s.size()) + " " +
                       std::to_string(s.size()) + "\n00000002.pss 102400 " +
                       std::to_string(102400 + s.size()) + " " + std::to_string(s.size()) + "\n");
        tool_result r = info(d.path(), {"--json", "game.iso"});
        ASSERT_EQ(r.status, 0) << r.errors;
        // The loop cases need the walk to end with OPEN.PSS still found and README found through
        // the root. FAR points past the image and is passed over. A leading zero length stops the
        // root before MOVIE or README is read. /SHADOW wins sector 30 over /MOVIE/OPEN.PSS, so the
        // root's own records are met before MOVIE's.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(json_field(r.output, i, "file"), c.files[i]) << i;
            EXPECT_EQ(json_field(r.output, i, "file_offset"), c.offsets[i]) << i;
        }
    }
}

// Valid JSON, as Python's own reader takes it; prints the files' names.
std::string python_json_files(const fs::path& json_file) {
    // The row file is passed as argv[1]. Standard error is folded in so a parse failure shows up
    // in the compared text, and print's newline ends the result.
    const std::string command =
        "python3 -c 'import json,sys; rows=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
        "print(\"|\".join(r[\"file\"] for r in rows))' '" +
        json_file.string() + "' 2>&1";
    return output_of(command);
}

// Names on a disc that would drive a terminal, split a row or break the
// JSON are shown with those bytes as \xNN, in the table; the JSON stays
// valid UTF-8. Japanese and Cyrillic names stay as they are.
TEST_F(Info, HostileNamesOnADiscAreShownEscaped) {
    const std::string s = build_stream({.frames = 2});
    const auto size = static_cast<std::uint32_t>(s.size());  // each file holds its stream
    const std::string movie = record("MOVIE", 19, 2048, true);
    // An escape sequence that clears a terminal, then C2 9B, the UTF-8 form of the C1 control
    // U+009B.
    const std::string hostile_a = std::string("A\x1B[2J\xC2\x9B") + "B;1";
    const std::string root = movie + record(hostile_a, 40, size, false) +
                             record("C\x7F\tD\r\nE\xFF\xFE;1", 50, size, false);
    const std::string japanese = "\xE3\x83\xA0\xE3\x83\xBC\xE3\x83\x93\xE3\x83\xBC";
    const std::string cyrillic = "\xD0\xA4\xD0\xB8\xD0\xBB\xD1\x8C\xD0\xBC";
    write_file(at("game.iso"),
               iso_image(root, record(japanese + cyrillic + ".PSS;1", 30, size, false)));
    std::string pos = "# quibrel v0.5a position file\n# extracted from : game.iso\n#\n";
    for (int k = 0; k < 3; ++k) {
        // Slot k begins at sector 30 + 10k. So 00000000.pss lies in the MOVIE file, 00000001.pss
        // in the first hostile name and 00000002.pss in the second.
        const std::uint64_t start = (30 + 10 * static_cast<std::uint64_t>(k)) * 2048;
        pos += "0000000" + std::to_string(k) + ".pss " + std::to_string(start) + " " +
               std::to_string(start + s.size()) + " " + std::to_string(s.size()) + "\n";
    }
    write_file(at("game.iso.pos"), pos);

    tool_result t = info(dir.path(), {"game.iso"});
    ASSERT_EQ(t.status, 0) << t.errors;
    EXPECT_NE(t.output.find("/MOVIE/" + japanese + cyrillic + ".PSS"), std::string::npos);
    // In the table each unsafe byte becomes \xNN, and both bytes of C2 9B are escaped as well.
    EXPECT_NE(t.output.find("/A\\x1B[2J\\xC2\\x9BB"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find("/C\\x7F\\x09D\\x0D\\x0AE\\xFF\\xFE"), std::string::npos);
    // Nothing raw: no control but the line ends, no C1, no byte of FF or FE.
    const std::string eol = line_end_of(info_program());
    std::size_t lines = 0;
    for (std::size_t i = 0; i < t.output.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t.output[i]);
        if (c == '\n') ++lines;
        // Under a \r\n build, a CR directly before LF is the line end; any other byte below 0x20
        // would be raw. Reading one past the end gives std::string's terminating NUL.
        const bool line_end = c == '\n' || (c == '\r' && eol == "\r\n" && t.output[i + 1] == '\n');
        EXPECT_FALSE((c < 0x20 && !line_end) || c == 0x7F || c == 0xFF || c == 0xFE) << i;
        // A C2 byte may only lead a character from U+00A0 up. C2 followed by 80 to 9F would be a
        // raw C1 control.
        if (c == 0xC2) {
            EXPECT_GE(static_cast<unsigned char>(t.output[i + 1]), 0xA0);
        }
    }
    EXPECT_EQ(lines, 6u);  // the heading, three rows, the total, what budget means

    tool_result j = info(dir.path(), {"--json", "game.iso"});
    ASSERT_EQ(j.status, 0) << j.errors;
    EXPECT_EQ(json_field(j.output, 1, "file"), "\"/A\\u001B[2J\\u009BB\"");
    EXPECT_EQ(json_field(j.output, 2, "file"),
              "\"/C\\u007F\\u0009D\\u000D\\u000AE\\\\xFF\\\\xFE\"");
    write_file(at("rows.json"), j.output);
    // Python reads the controls back as raw characters, and FF and FE as four-character text each.
    EXPECT_EQ(python_json_files(at("rows.json")), "/MOVIE/" + japanese + cyrillic +
                                                      ".PSS|/A\x1B[2J\xC2\x9B"
                                                      "B|/C\x7F\tD\r\nE\\xFF\\xFE\n");
}

// A listing longer than the rows kept in memory at once: the rows are made
// twice, to measure and then to print, and the files are looked up a batch
// at a time. An ISO image whose root holds 5,000 files of one sector, each a
// stream of a pack start and an end code; the position file lists them
// backwards (so neither by name nor by start), one name twice.
TEST_F(Info, AListingLongerThanTheRowsKeptAtOnce) {
    // first_data leaves room for the root directory after sector 18; the assert below checks the
    // root ends before it.
    constexpr std::uint32_t files = 5000, first_data = 200;
    // The first 68 bytes are two 34-byte records, the shortest size ISO 9660 allows, one for each
    // one-byte name.
    std::string root = directory(18, 18, "").substr(0, 68);  // "." and ".." first
    for (std::uint32_t k = 0; k < files; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04u.PSS;1", k);
        // Each record is 33 bytes plus the 11-character name, 44 in all.
        const std::string r = record(name, first_data + k, 2048, false);
        // ISO 9660 records never cross a sector, so one that would is moved to the next and the
        // gap stays zero. The first sector holds 45 records after the two, later ones 46.
        if (root.size() % 2048 + r.size() > 2048) root.resize((root.size() / 2048 + 1) * 2048);
        root += r;
    }
    // Rounds up to whole sectors: 45 + 108 × 46 covers 5000 records, so 109 sectors, ending at
    // 127, below 200.
    root.resize((root.size() / 2048 + 1) * 2048, '\0');
    ASSERT_LT(18 + root.size() / 2048, first_data);
    std::string image(std::size_t{first_data + files} * 2048, '\0');
    std::string pvd(2048, '\0');
    // A primary volume descriptor holding only its type, the CD001 identifier and, at byte 156,
    // the root's 34-byte record giving sector 18 and the root's size.
    pvd[0] = 1;
    pvd.replace(1, 5, "CD001");
    pvd.replace(156, 34,
                record(std::string(1, '\0'), 18, static_cast<std::uint32_t>(root.size()), true));
    image.replace(16 * 2048, 2048, pvd);
    image.replace(18 * 2048, root.size(), root);
    std::string pos = "# quibrel v0.5a position file\n# extracted from : game.iso\n#\n";
    // Counts down from 4999 to 0, so the position file runs backwards by both name and start.
    for (std::uint32_t k = files; k-- > 0;) {
        const std::uint64_t at = std::uint64_t{first_data + k} * 2048;
        // Each file's sector begins with the pack start and an end code, the 8 bytes replaced
        // here, and the rest stays zero.
        image.replace(at, 8, pack_start + std::string("\x00\x00\x01\xB9", 4));
        char line[80];
        std::snprintf(line, sizeof line, "%08u.pss %llu %llu 2048\n", k,
                      static_cast<unsigned long long>(at),
                      static_cast<unsigned long long>(at + 2048));
        pos += line;
        // 00004999.pss is written twice in a row, yet row 5000 below must not exist.
        if (k == files - 1) pos += line;  // the same entry again: the last counts
    }
    write_file(at("game.iso"), image);
    write_file(at("game.iso.pos"), pos);

    tool_result j = info(dir.path(), {"--json", "game.iso"});
    ASSERT_EQ(j.status, 0) << j.errors;
    // Row r holds file 4999 − r. Rows 4095 and 4096 sit on either side of 4096.
    for (std::uint32_t row : {0u, 1u, 4095u, 4096u, 4999u}) {
        const std::uint32_t k = files - 1 - row;
        char file[16], name[16];
        std::snprintf(file, sizeof file, "\"/F%04u.PSS\"", k);
        std::snprintf(name, sizeof name, "\"%08u.pss\"", k);
        EXPECT_EQ(json_field(j.output, row, "name"), name) << row;
        EXPECT_EQ(json_field(j.output, row, "file"), file) << row;
        EXPECT_EQ(json_field(j.output, row, "file_offset"), "0") << row;
        EXPECT_EQ(json_field(j.output, row, "stream"), "8") << row;
    }
    EXPECT_EQ(json_field(j.output, 5000, "name"), "<no row>");

    // The table: one width a column, measured over every row.
    tool_result t = info(dir.path(), {"game.iso"});
    ASSERT_EQ(t.status, 0) << t.errors;
    // Splits on \n and strips the \r that a \r\n line end leaves.
    std::istringstream lines(t.output);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        all.push_back(line);
    }
    ASSERT_EQ(all.size(), files + 3u);  // and the line that says what budget means
    // Rows 1 through 5000 must all match the first row's width.
    for (std::size_t i = 2; i <= files; ++i) ASSERT_EQ(all[i].size(), all[1].size()) << i;
    EXPECT_EQ(all[files + 1].substr(0, 21), "total: 5000 streams, ");
    EXPECT_EQ(all.back().substr(0, 8), "budget: ");
}

// Every error: status 1, a message naming the file or the line, and
// nothing on standard output.
TEST_F(Info, Errors) {
    const std::string image = read_file(QUIBREL_SAMPLE);
    const std::string header =
        "# quibrel v0.5a position file\n# extracted from : img\n# name start end size\n";
    std::string raw;
    // Twenty raw sectors of 2352 bytes: the 12 bytes that open a raw CD sector and 2340 more.
    // Their user data is 20 × 2048 = 40960 bytes, the size the slot check names.
    for (int k = 0; k < 20; ++k)
        raw += std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12) +
               filler(2340, '\x01');
    const struct {
        const char* name;
        std::string image;
        std::string pos;  // img.pos; empty: none
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"no position file",
         image,
         "",
         {"img"},
         "img.pos: there is no position file: run \"quibrel img\" first, or name one with --pos"},
        {"a video elementary stream",
         std::string("\x00\x00\x01\xB3\x16\x00\xF0\x15\xFF\xFF\xE0\x18", 12) +
             std::string("\x00\x00\x01\x00\x00\x0F\xFF\xF8", 8),
         "",
         {"img"},
         "img: is an MPEG video elementary stream (it begins with a sequence header), not a "
         "program stream or a disc image: quibrel-info shows program streams. quibrel-mux takes "
         "it as NEWVIDEO: quibrel-mux ORIGINAL img -o OUT"},
        {"a malformed line",
         image,
         header + "00000000.pss 8192\n",
         {"img"},
         "img.pos:4: expected 4 fields (name start end size), found 2"},
        {"a slot past the end",
         image,
         header + "00000000.pss 120832 299999 179167\n",
         {"img"},
         "img.pos:4: 00000000.pss: the slot 120832-299999 ends past the end of img (" +
             std::to_string(image.size()) + " bytes); does img.pos come from img?"},
        {"overlapping slots",
         image,
         header + "00000000.pss 120832 137220 16388\n00000001.pss 120832 121640 808\n",
         {"img"},
         "img.pos:5: 00000001.pss: the slot 120832-121640 overlaps the slot of 00000000.pss (line "
         "4); does img.pos come from img?"},
        {"no pack start code",
         image,
         header + "00000000.pss 120836 137220 16384\n",
         {"img"},
         "img.pos:4: 00000000.pss: img does not hold the pack start code 00 00 01 BA at 120836; "
         "does img.pos come from img?"},
        {"a name without an entry",
         image,
         header + "00000000.pss 120832 137220 16388\n",
         {"img", "00000005.pss"},
         "00000005.pss: img.pos has no entry 00000005.pss"},
        {"a checked entry that is not shown",
         image,
         header + "00000000.pss 120832 137220 16388\n00000001.pss 120836 121640 804\n",
         {"img", "00000000.pss"},
         "img.pos:5: 00000001.pss: img does not hold the pack start code 00 00 01 BA at 120836; "
         "does img.pos come from img?"},
        {"a stream file among others that is not one",
         pack_start + filler(100),
         "",
         {"img", "other"},
         "other: does not begin with the pack start code 00 00 01 BA: it is not a stream file"},
        {"raw sectors, and a slot past the end of their user data",
         raw,
         header + "00000000.pss 40000 47040 7040\n",
         {"img"},
         "img.pos:4: 00000000.pss: the slot 40000-47040 ends past the end of img (40960 bytes); "
         "does img.pos come from img?"},
        {"a missing image", "", "", {"nothing"}, "nothing: cannot open it: no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        // An empty image or position text means no file is written. "other", 100 filler bytes, is
        // written every time but named only by the case that lists it.
        if (!c.image.empty()) write_file(d / "img", c.image);
        if (!c.pos.empty()) write_file(d / "img.pos", c.pos);
        write_file(d / "other", filler(100));
        // One case asks for 00000000.pss alone, yet a bad entry on the fifth line of img.pos still
        // fails the run, so every entry is checked.
        tool_result r = info(d.path(), c.args);
        EXPECT_EQ(r.status, 1);
        // Nothing may reach standard output, not even a partial listing.
        EXPECT_EQ(r.output, "");
        EXPECT_NE(r.errors.find("quibrel-info: " + c.error + line_end_of(info_program())),
                  std::string::npos)
            << r.errors;
    }
}

// Stream files have no slot: no budget, and a total that names no slots.
TEST_F(Info, StreamFilesHaveNoSlotAndNoBudget) {
    // 25 pictures at 0.04 s make one second, shown in the table as 0:01.0.
    write_file(at("a.pss"), build_stream({.frames = 25}));
    tool_result j = info(dir.path(), {"--json", "a.pss"});
    ASSERT_EQ(j.status, 0) << j.errors;
    EXPECT_EQ(json_field(j.output, 0, "budget"), "null");
    EXPECT_NE(json_field(j.output, 0, "duration"), "null");
    tool_result t = info(dir.path(), {"a.pss"});
    ASSERT_EQ(t.status, 0) << t.errors;
    EXPECT_EQ(t.output.find("of slots"), std::string::npos) << t.output;
    // The budget column of the one row is "-".
    const std::string eol = line_end_of(info_program());
    // The first row follows the heading's line end; its cells split on white space.
    const std::string row = t.output.substr(t.output.find(eol) + eol.size());
    std::istringstream cells(row.substr(0, row.find(eol)));
    std::vector<std::string> words;
    for (std::string w; cells >> w;) words.push_back(w);
    // duration, kbit/s, budget
    const auto duration = std::find(words.begin(), words.end(), "0:01.0");
    // Two cells must follow the duration: the kbit/s, which has a value, and the budget, shown as
    // -.
    ASSERT_LT(duration + 2, words.end()) << row;
    EXPECT_NE(duration[1], "-") << row;
    EXPECT_EQ(duration[2], "-") << row;
}

// An unfinished undo file beside the image: a warning on standard error
// that says how to mend it, and the status stays 0. A finished run's file
// says nothing.
TEST_F(Info, AnInterruptedInPlaceRunIsNamed) {
    write_file(at("img"), read_file(QUIBREL_SAMPLE));
    ASSERT_EQ(run_program(quibrel_program(), dir.path(), {"img"}).status, 0);
    const struct {
        const char* name;
        std::string undo;  // empty: none
        bool warned;
    } cases[] = {
        {"no undo file", "", false},
        {"a finished run's", "QUIBUNDOFINISHED", false},
        {"an interrupted run's", std::string("QUIBUNDORUNNING\0", 16), true},
        {"an interrupted undo's", std::string("QUIBUNDOUNDOING\0", 16), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fs::remove returns false without throwing when there is no undo file, so each case
        // starts clean.
        fs::remove(at("img.undo"));
        // The marker at the front picks the case; 100 filler bytes follow it.
        if (!c.undo.empty()) write_file(at("img.undo"), c.undo + filler(100));
        tool_result r = info(dir.path(), {"img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.output.find("00000001.pss"), std::string::npos);
        const std::string warning =
            "quibrel-info: img.undo: warning: an interrupted quibrel-insert run left it, and a "
            "slot "
            "of img may be half written; \"quibrel-insert --undo img\" restores the image" +
            line_end_of(info_program());
        // The warning is all of standard error, and only for the two unfinished markers.
        EXPECT_EQ(r.errors, c.warned ? warning : "");
    }
}

// A FIFO, a socket or a character device as the image, the position file
// or a stream file is refused at once, with status 1; a FIFO without a
// writer used to block the open for ever.
TEST_F(Info, FifosSocketsAndCharacterDevicesAreRefusedAtOnce) {
    // mkfifo and /dev/null are only available to the native build.
    if (runs_under_wine(info_program())) GTEST_SKIP() << "POSIX FIFOs";
    write_file(at("img"), read_file(QUIBREL_SAMPLE));
    ASSERT_EQ(run_program(quibrel_program(), dir.path(), {"img"}).status, 0);
    // Two FIFOs with no writer; opening either for reading would block.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(at("fifo.pos").c_str(), 0644), 0);
    const std::string fifo =
        "it is a FIFO (a named pipe), not a file: name an image or a stream "
        "file, or a disc's block device";
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"fifo"}, "fifo: cannot open it: " + fifo},
        {{"--pos", "img.pos", "fifo"}, "fifo: cannot open it: " + fifo},
        {{"--pos", "fifo", "img"}, "fifo: cannot read the position file: " + fifo},
        {{"/dev/null"},
         "/dev/null: cannot open it: it is a character device, not a file: name an "
         "image or a stream file, or a disc's block device"},
        {{"--pos", "/dev/null", "img"},
         "/dev/null: cannot read the position file: it is a "
         "character device, not a file: name an image or a stream "
         "file, or a disc's block device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // A limit of 5 in place of the usual 120, so a blocked open fails quickly.
        tool_result r = run_program(info_program(), dir.path(), c.args, 5);
        EXPECT_EQ(r.status, 1);
        // A plain \n, since this test runs only natively.
        EXPECT_NE(r.errors.find("quibrel-info: " + c.error + "\n"), std::string::npos) << r.errors;
    }
}

// ---- real streams and a real ISO image ----

// What ffprobe says of a file's streams: for each, its keys and values.
std::vector<std::map<std::string, std::string>> ffprobe(const fs::path& file) {
    std::vector<std::map<std::string, std::string>> streams;
    std::istringstream in(output_of("ffprobe -v error -show_streams '" + file.string() + "'"));
    for (std::string line; std::getline(in, line);) {
        // Each [STREAM] starts a new map and key=value lines fill the latest. Lines before the
        // first stream are dropped, and [/STREAM] has no '='.
        if (line == "[STREAM]") streams.emplace_back();
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && !streams.empty())
            streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return streams;
}

TEST_F(Info, RealStreamsAgreeWithFfprobe) {
    if (!have("ffmpeg") || !have("ffprobe"))
        GTEST_SKIP() << "no ffmpeg (the test script installs it)";
    const struct {
        const char* name;
        std::string args;  // the encoding
        const char* mpeg;
    } cases[] = {
        {"MPEG-1, 25 fps, one audio stream",
         "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 3 "
         "-c:v mpeg1video -c:a mp2 -f mpeg",
         "MPEG-1"},
        {"MPEG-2, 29.97 fps, no audio",
         "-f lavfi -i testsrc=size=352x240:rate=30000/1001 -t 3 -c:v mpeg2video -f vob", "MPEG-2"},
        {"MPEG-2, 25 fps, two audio streams",
         "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=440 -f lavfi -i "
         "sine=frequency=660 -t 3 -map 0 -map 1 -map 2 -c:v mpeg2video -c:a mp2 -f vob",
         "MPEG-2"},
        {"MPEG-2 with AC-3 in private stream 1",
         "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440 -t 3 "
         "-c:v mpeg2video -b:v 2M -c:a ac3 -f vob",
         "MPEG-2"},
        {"MPEG-2 at 10 fps, by the sequence extension",
         "-f lavfi -i testsrc=size=160x120:rate=10 -t 3 -c:v mpeg2video -f vob", "MPEG-2"},
        {"MPEG-2 in MPEG-1 packs, 23.976 fps",
         "-f lavfi -i testsrc=size=320x240:rate=24000/1001 -t 3 -c:v mpeg2video -f mpeg", "MPEG-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "real.pss";
        const std::string make =
            "ffmpeg -loglevel error -y " + c.args + " '" + file.string() + "' </dev/null";
        // Input comes from /dev/null so ffmpeg cannot wait on the terminal.
        ASSERT_EQ(std::system(make.c_str()), 0);
        tool_result r = info(dir.path(), {"--json", "real.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(json_field(r.output, 0, "mpeg"), std::string("\"") + c.mpeg + "\"");
        std::string ids;
        std::vector<int> want_ids;
        for (const auto& s : ffprobe(file)) {
            // ffprobe gives ids such as 0x1e0. strtol in base 16 accepts the 0x, and the low byte,
            // 0xE0 here, is the stream id.
            const int id = static_cast<int>(std::strtol(s.at("id").c_str(), nullptr, 16)) & 0xFF;
            // AC-3 sub-stream ids 0x80 to 0x9F all travel in private stream 1, 0xBD, so they
            // collapse to one expected id.
            want_ids.push_back(id >= 0x80 && id < 0xA0 ? 0xBD : id);  // AC-3 sub-streams
            if (s.at("codec_type") != "video") continue;
            // The video's own MPEG version, apart from the system layer's.
            EXPECT_EQ(json_field(r.output, 0, "video_mpeg"),
                      s.at("codec_name") == "mpeg1video" ? "\"MPEG-1\"" : "\"MPEG-2\"");
            EXPECT_EQ(json_field(r.output, 0, "width"), s.at("width"));
            EXPECT_EQ(json_field(r.output, 0, "height"), s.at("height"));
            const std::string& rate = s.at("r_frame_rate");
            // strtod stops at the slash, so 30000/1001 gives 30000 ÷ 1001 ≈ 29.97, and 25/1 gives
            // 25.
            const double fps = number(rate) / number(rate.substr(rate.find('/') + 1));
            EXPECT_NEAR(number(json_field(r.output, 0, "frame_rate")), fps, 0.0005);
            // Within a quarter of a frame, 0.01 s at 25 fps.
            EXPECT_NEAR(number(json_field(r.output, 0, "duration")), number(s.at("duration")),
                        0.25 / fps)
                << "ffprobe's video duration " << s.at("duration");
        }
        // Sorted with repeats removed, matching a list of each id once in rising order.
        std::sort(want_ids.begin(), want_ids.end());
        want_ids.erase(std::unique(want_ids.begin(), want_ids.end()), want_ids.end());
        std::string want = "[";
        for (int id : want_ids) {
            if (want.size() > 1) want += ", ";
            // Kinds by id: 0xE0 and up is video, 0xC0 and up mpeg-audio, anything lower private-1.
            want += "{\"id\": " + std::to_string(id) + ", \"kind\": \"" +
                    (id >= 0xE0   ? "video"
                     : id >= 0xC0 ? "mpeg-audio"
                                  : "private-1") +
                    "\"}";
        }
        EXPECT_EQ(json_field(r.output, 0, "streams"), want + "]");
        const double duration = number(json_field(r.output, 0, "duration"));
        const double size = static_cast<double>(fs::file_size(file));
        EXPECT_NEAR(number(json_field(r.output, 0, "bitrate")), size * 8 / duration / 1000, 0.001);
        // A stream file's budget is null, which number reads as 0, so this bound holds.
        EXPECT_LE(number(json_field(r.output, 0, "budget")), size * 8 / duration / 1000);
    }
}

// A real ISO 9660 image: the streams as files in nested folders among
// other files, and one inside a larger file. quibrel-info's files and
// offsets agree with xorriso's own listing of where each file lies.
TEST_F(Info, ARealIsoImageAgreesWithXorriso) {
    if (!have("xorriso") || !have("ffmpeg")) GTEST_SKIP() << "no xorriso or ffmpeg";
    // Nested folders, so a path two levels deep has to be followed.
    fs::create_directories(dir / "tree/MOVIE/EN");
    fs::create_directories(dir / "tree/DATA");
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
        "-t 2 -c:v mpeg2video -f vob '";
    ASSERT_EQ(std::system((make + (dir / "a.vob").string() + "' </dev/null").c_str()), 0);
    std::string a = read_file(dir / "a.vob");
    // Padded to a multiple of four and closed with program_end, as build_stream does.
    a += std::string((4 - a.size() % 4) % 4, '\0') + program_end;
    write_file(dir / "tree/MOVIE/EN/OPEN.PSS", a);
    write_file(dir / "tree/MOVIE/END.PSS", a);
    write_file(dir / "tree/DATA/README.TXT", "not a stream\n");
    // A larger file holding a stream 6144 bytes in, after 3 sectors of data.
    write_file(dir / "tree/DATA/PACK.BIN", filler(6144, '\x03') + a + filler(5000, '\x04'));
    const std::string mk = "cd '" + dir.path().string() +
                           "' && xorriso -abort_on FAILURE -outdev game.iso -rockridge off "
                           "-joliet off -map tree / >/dev/null 2>&1";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    // quibrel writes game.iso.pos, which the following run of quibrel-info reads.
    ASSERT_EQ(run_program(quibrel_program(), dir.path(), {"game.iso"}).status, 0);
    tool_result r = info(dir.path(), {"--json", "game.iso"});
    ASSERT_EQ(r.status, 0) << r.errors;

    // xorriso's listing: each file's start block.
    std::map<std::string, std::uint64_t> block_of;
    std::istringstream lba(output_of("cd '" + dir.path().string() +
                                     "' && xorriso -indev game.iso -find / -type f -exec "
                                     "report_lba -- 2>/dev/null"));
    for (std::string line; std::getline(lba, line);) {
        // "File data lba:  0 ,      33 ,       5 ,    10244 , '/MOVIE/END.PSS'"
        if (line.rfind("File data lba:", 0) != 0) continue;
        // Drops the 14-character prefix, then turns commas into spaces so the five fields read
        // with >>.
        std::string rest = line.substr(14);
        for (char& ch : rest)
            if (ch == ',') ch = ' ';
        std::istringstream fields(rest);
        std::uint64_t extent = 0, start = 0, blocks = 0, bytes = 0;
        std::string path;
        fields >> extent >> start >> blocks >> bytes >> path;
        // Cuts the quotes around the path.
        block_of[path.substr(1, path.size() - 2)] = start;
    }
    // Three stream files and the README.
    ASSERT_EQ(block_of.size(), 4u);
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> want;  // by start
    for (const auto& [path, block] : block_of) {
        if (path == "/DATA/README.TXT") continue;
        // PACK.BIN's stream lies 6144 bytes in; each other stream starts its file.
        const std::uint64_t in = path == "/DATA/PACK.BIN" ? 6144 : 0;
        // Keyed by byte start, so each row is matched by its own start, whatever the row order.
        want[block * 2048 + in] = {path, in};
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Each row's start must be one of the three, with the file and offset xorriso's blocks
        // give. A fourth row must not exist.
        const std::uint64_t start = std::stoull(json_field(r.output, i, "start"));
        ASSERT_TRUE(want.count(start)) << start << "\n" << r.output;
        EXPECT_EQ(json_field(r.output, i, "file"), "\"" + want[start].first + "\"");
        EXPECT_EQ(json_field(r.output, i, "file_offset"), std::to_string(want[start].second));
    }
    EXPECT_EQ(json_field(r.output, want.size(), "name"), "<no row>");
}

// An image with a Japanese name, in its folder too.
TEST_F(Info, AnImageWithAJapaneseName) {
    // A non-ASCII folder and file name. quibrel runs inside the folder and quibrel-info from
    // outside it, by a relative path.
    fs::create_directory(at("ディスク"));
    write_file(at("ディスク/ゲーム.img"), read_file(QUIBREL_SAMPLE));
    ASSERT_EQ(run_program(quibrel_program(), at("ディスク"), {"ゲーム.img"}).status, 0);
    tool_result r = info(dir.path(), {"ディスク/ゲーム.img"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("00000001.pss"), std::string::npos);
}

}  // namespace
}  // namespace quibrel::testing
