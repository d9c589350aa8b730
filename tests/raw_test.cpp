// Raw CD images (BIN/CUE), end to end: a real ISO 9660 disc made by xorriso
// around movies made by ffmpeg, written as Mode 1 and as Mode 2 Form 1 raw
// sectors. Every command on the BIN must do what it does on the ISO, in the
// ISO's offsets; a written sector gets a sound EDC and ECC, and every other
// byte of the BIN stays as it was. libcdio's cd-read, a reader of raw images
// we did not write, checks the fixtures' user data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "image/cd_sector.hpp"
#include "support/discs.hpp"
#include "support/programs.hpp"
#include "support/raw_image.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

// The disc: game data, a movie that starts 1000 bytes into a data file (in
// the middle of a sector), a movie file with 8 KiB of zeros after its
// stream (a room), and after the file system a stream without an end code
// that runs to the image's end.
struct cooked_disc {
    disc d;
    std::string image;
    std::uint64_t tail = 0;  // where the last stream starts
};

const cooked_disc& the_disc() {
    static const cooked_disc made = [] {
        cooked_disc c;
        temp_dir dir;
        const movies& m = real_movies();
        if (m.one.empty()) return c;
        c.d = make_disc(dir.path(), {{"/DATA/GAME.BIN", game_data(30000, 3)},
                                     {"/DATA/PACK.BIN", game_data(1000, 4) + m.one},
                                     {"/MOVIE/B.PSS", m.two + std::string(8192, '\0')}});
        c.image = c.d.image;
        if (c.image.empty()) return c;
        c.image.resize((c.image.size() + 2047) / 2048 * 2048, '\0');
        c.tail = c.image.size() + 512;
        c.image += std::string(512, '\0') + m.one.substr(0, m.one.size() - 4);
        c.image.resize((c.image.size() + 2047) / 2048 * 2048, '\0');
        return c;
    }();
    return made;
}

const char* cue_type(raw_mode mode) {
    return mode == raw_mode::mode1 ? "MODE1/2352" : "MODE2/2352";
}
const char* sectors_name(raw_mode mode) {
    return mode == raw_mode::mode1 ? "mode1/2352" : "mode2/2352";
}

std::string cue_for(const std::string& bin, const char* type) {
    return "FILE \"" + bin + "\" BINARY\r\n  TRACK 01 " + type + "\r\n    INDEX 01 00:00:00\r\n";
}

// Every sector of a raw image sealed as it is: sealing a copy anew changes
// nothing. Gives the first sector that is not, or -1.
long long first_unsound_sector(const std::string& raw) {
    for (std::size_t at = 0; at + image::raw_sector <= raw.size(); at += image::raw_sector) {
        std::string s = raw.substr(at, image::raw_sector);
        auto bytes = std::span<std::uint8_t, image::raw_sector>(
            reinterpret_cast<std::uint8_t*>(s.data()), image::raw_sector);
        if (image::kind_of(bytes) == image::sector_kind::form2) continue;
        image::seal(bytes);
        if (s != raw.substr(at, image::raw_sector))
            return static_cast<long long>(at / image::raw_sector);
    }
    return -1;
}

class RawImage : public ::testing::TestWithParam<raw_mode> {
protected:
    void SetUp() override {
        if (!have("xorriso") || !have("ffmpeg")) GTEST_SKIP() << "no xorriso or ffmpeg";
        ASSERT_FALSE(the_disc().image.empty());
        fs::create_directories(dir / "iso");
        fs::create_directories(dir / "bin");
        write_file(iso_dir() / "game.iso", cooked());
        write_file(bin_dir() / "game.bin", raw());
    }
    const std::string& cooked() const { return the_disc().image; }
    const std::string& raw() const {
        static std::string made[2];
        std::string& r = made[GetParam() == raw_mode::mode1 ? 0 : 1];
        if (r.empty()) r = raw_image_of(cooked(), GetParam());
        return r;
    }
    fs::path iso_dir() const { return dir / "iso"; }
    fs::path bin_dir() const { return dir / "bin"; }
    tool_result run(const program& p, const fs::path& where, const std::vector<std::string>& args) {
        return run_program(p, where, args, 120);
    }
    // Skips what runs only natively: the Windows build does one round trip.
    bool native_only() const { return runs_under_wine(quibrel_program()); }
    // What a run in the ISO's folder and one in the BIN's folder leave: every
    // file but the images, with the ISO's name put for the BIN's.
    void expect_same_files(const std::string& what) {
        SCOPED_TRACE(what);
        std::vector<std::string> a, b;
        for (const auto& name : files_in(iso_dir()))
            if (name.rfind("game.", 0) != 0) a.push_back(name);
        for (const auto& name : files_in(bin_dir()))
            if (name.rfind("game.", 0) != 0) b.push_back(name);
        EXPECT_EQ(a, b);
        for (const auto& name : a) {
            if (fs::exists(bin_dir() / name)) {
                EXPECT_TRUE(read_file(iso_dir() / name) == read_file(bin_dir() / name)) << name;
            }
        }
    }
    temp_dir dir;
};

// quibrel on the BIN, and on its cue, extracts what it extracts from the
// ISO, with the same position entries: whole, over a range of view offsets
// (starting at the stream that begins mid-sector), and with --files.
TEST_P(RawImage, ExtractionEqualsTheIsos) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const cooked_disc& c = the_disc();
    const std::string mid = std::to_string(c.d.start("/DATA/PACK.BIN") + 1000);
    const std::string before_b = std::to_string(c.d.start("/MOVIE/B.PSS") - 4);
    write_file(bin_dir() / "game.cue", cue_for("game.bin", cue_type(GetParam())));
    const struct {
        const char* name;
        std::vector<std::string> options, range;
        const char* bin_input;
    } cases[] = {
        {"whole", {}, {}, "game.bin"},
        {"a range", {}, {mid, before_b}, "game.bin"},
        {"--files", {"--files"}, {}, "game.bin"},
        {"the cue", {}, {}, "game.cue"},
        {"the cue with --files", {"--files"}, {}, "game.cue"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (const fs::path& d : {iso_dir(), bin_dir()})
            for (const auto& name : files_in(d))
                if (name.size() > 4 && name.substr(name.size() - 4) == ".pss") fs::remove(d / name);
        std::vector<std::string> iso_args = k.options, bin_args = k.options;
        iso_args.push_back("game.iso");
        bin_args.push_back(k.bin_input);
        iso_args.insert(iso_args.end(), k.range.begin(), k.range.end());
        bin_args.insert(bin_args.end(), k.range.begin(), k.range.end());
        tool_result i = run(quibrel_program(), iso_dir(), iso_args);
        tool_result b = run(quibrel_program(), bin_dir(), bin_args);
        ASSERT_EQ(i.status, 0) << i.output;
        EXPECT_EQ(b.status, 0) << b.output;
        EXPECT_EQ(b.output, i.output);
        expect_same_files(k.name);
        // The side file is the BIN's, whatever was named, and names it.
        const std::string pos = read_file(bin_dir() / "game.bin.pos");
        EXPECT_NE(pos.find("# extracted from : game.bin"), std::string::npos) << pos;
        EXPECT_EQ(entries_of(pos), entries_of(read_file(iso_dir() / "game.iso.pos")));
    }
    EXPECT_FALSE(fs::exists(bin_dir() / "game.cue.pos"));
    // The streams: the mid-sector one, the movie, and the one running to
    // the image's end, whole.
    EXPECT_NE(read_file(bin_dir() / "game.bin.pos").find(mid + " "), std::string::npos);
    EXPECT_NE(read_file(bin_dir() / "game.bin.pos")
                  .find(std::to_string(c.tail) + " " + std::to_string(c.image.size())),
              std::string::npos)
        << read_file(bin_dir() / "game.bin.pos");
}

// The fixture's user data and the view agree with a reader of raw images
// that we did not write.
TEST_P(RawImage, AnIndependentReaderSeesTheSameUserData) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    if (!have("cd-read")) GTEST_SKIP() << "no cd-read (libcdio-utils)";
    write_file(bin_dir() / "game.cue", cue_for("game.bin", cue_type(GetParam())));
    const std::string sectors = std::to_string(cooked().size() / 2048);
    const std::string command = std::string("cd '") + bin_dir().string() +
                                "' && cd-read --no-header --mode " +
                                (GetParam() == raw_mode::mode1 ? "m1f1" : "m2f1") +
                                " -c game.cue -s 0 -n " + sectors + " -o read.iso >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(read_file(bin_dir() / "read.iso") == cooked());
    // And quibrel's view of the last stream, read to the image's end.
    ASSERT_EQ(
        run(quibrel_program(), bin_dir(), {"game.bin", std::to_string(the_disc().tail)}).status, 0);
    EXPECT_TRUE(read_file(bin_dir() / "00000000.pss") ==
                cooked().substr(static_cast<std::size_t>(the_disc().tail)));
}

// quibrel-info shows the rows it shows for the ISO, in table and JSON, and
// says which sectors the image has.
TEST_P(RawImage, InfoRowsEqualTheIsos) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    ASSERT_EQ(run(quibrel_program(), iso_dir(), {"game.iso"}).status, 0);
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.bin"}).status, 0);
    write_file(bin_dir() / "game.cue", cue_for("game.bin", cue_type(GetParam())));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json"}, {"--json", "@", "00000001.pss"}, {}}) {
        std::vector<std::string> on_iso, on_bin, on_cue;
        for (const std::string& a : args) {
            on_iso.push_back(a == "@" ? "game.iso" : a);
            on_bin.push_back(a == "@" ? "game.bin" : a);
            on_cue.push_back(a == "@" ? "game.cue" : a);
        }
        if (std::find(args.begin(), args.end(), "@") == args.end()) {
            on_iso.push_back("game.iso");
            on_bin.push_back("game.bin");
            on_cue.push_back("game.cue");
        }
        tool_result i = run(info_program(), iso_dir(), on_iso);
        tool_result b = run(info_program(), bin_dir(), on_bin);
        tool_result c = run(info_program(), bin_dir(), on_cue);
        ASSERT_EQ(i.status, 0) << i.errors;
        ASSERT_EQ(b.status, 0) << b.errors;
        std::string through_cue = c.output;
        for (std::size_t at; (at = through_cue.find("game.cue")) != std::string::npos;)
            through_cue.replace(at, 8, "game.bin");
        EXPECT_EQ(through_cue, b.output);
        std::string want = i.output;
        if (args.empty()) {
            want = "sectors: " + std::string(sectors_name(GetParam())) +
                   " (raw CD sectors; offsets are those of their user data, as in the disc's "
                   "ISO)\n" +
                   want;
            for (std::size_t at; (at = want.find("game.iso")) != std::string::npos;)
                want.replace(at, 8, "game.bin");
        } else {
            for (std::size_t at; (at = want.find("\"sectors\": \"2048\"")) != std::string::npos;)
                want.replace(at, 17,
                             "\"sectors\": \"" + std::string(sectors_name(GetParam())) + "\"");
        }
        EXPECT_EQ(b.output, want);
    }
}

// quibrel-insert on the BIN writes what it writes on the ISO, in every
// mode: the new BIN's user data is the new ISO, every sector is sound,
// every sector outside the slots is as it was, and --undo restores the BIN
// byte for byte. Two slots: the movie that starts mid-sector, and a movie
// whose room (its whole file) takes a larger edit.
TEST_P(RawImage, InsertWritesWhatItWritesOnTheIso) {
    const cooked_disc& c = the_disc();
    ASSERT_EQ(run(quibrel_program(), iso_dir(), {"game.iso"}).status, 0);
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.bin"}).status, 0);
    std::string a = read_file(iso_dir() / "00000000.pss");
    a[a.size() / 2] = static_cast<char>(a[a.size() / 2] ^ 0x10);
    const std::string b = real_movies().one;  // larger than the slot, inside the room
    for (const fs::path& d : {iso_dir(), bin_dir()}) {
        write_file(d / "a.pss", a);
        write_file(d / "b.pss", b);
    }
    const std::vector<std::string> streams{"00000000.pss=a.pss", "00000001.pss=b.pss"};
    auto with = [&](std::vector<std::string> args, const char* image) {
        args.push_back(image);
        args.insert(args.end(), streams.begin(), streams.end());
        return args;
    };
    // A dry run writes nothing.
    tool_result dry = run(insert_program(), bin_dir(), with({"-n", "-o", "new.bin"}, "game.bin"));
    EXPECT_EQ(dry.status, 0) << dry.errors;
    EXPECT_FALSE(fs::exists(bin_dir() / "new.bin"));

    tool_result i = run(insert_program(), iso_dir(), with({"-o", "new.iso"}, "game.iso"));
    ASSERT_EQ(i.status, 0) << i.errors;
    tool_result o = run(insert_program(), bin_dir(), with({"-o", "new.bin"}, "game.bin"));
    ASSERT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(o.output, i.output);
    const std::string new_iso = read_file(iso_dir() / "new.iso");
    const std::string new_bin = read_file(bin_dir() / "new.bin");
    ASSERT_EQ(new_bin.size(), raw().size());
    EXPECT_TRUE(cooked_of(new_bin) == new_iso);
    EXPECT_EQ(first_unsound_sector(new_bin), -1);
    // Only the sectors holding the slots changed, and in their user data,
    // EDC and ECC alone.
    std::size_t changed = 0;
    for (std::size_t s = 0; s < raw().size() / image::raw_sector; ++s) {
        const std::size_t at = s * image::raw_sector;
        if (raw().compare(at, image::raw_sector, new_bin, at, image::raw_sector) == 0) continue;
        ++changed;
        const std::uint64_t view = s * 2048;
        const bool in_a =
            view + 2048 > c.d.start("/DATA/PACK.BIN") + 1000 && view < c.d.end("/DATA/PACK.BIN");
        const bool in_b = view + 2048 > c.d.start("/MOVIE/B.PSS") && view < c.d.end("/MOVIE/B.PSS");
        EXPECT_TRUE(in_a || in_b) << "sector " << s;
        const std::size_t user = GetParam() == raw_mode::mode1 ? 16 : 24;
        EXPECT_EQ(raw().compare(at, user, new_bin, at, user), 0) << "sector " << s;
    }
    EXPECT_GT(changed, 0u);
    EXPECT_EQ(entries_of(read_file(bin_dir() / "new.bin.pos")),
              entries_of(read_file(iso_dir() / "new.iso.pos")));

    // In place, then undone.
    tool_result in_place = run(insert_program(), bin_dir(), with({"--in-place"}, "game.bin"));
    ASSERT_EQ(in_place.status, 0) << in_place.errors;
    EXPECT_TRUE(read_file(bin_dir() / "game.bin") == new_bin);
    tool_result undone = run(insert_program(), bin_dir(), {"--undo", "game.bin"});
    ASSERT_EQ(undone.status, 0) << undone.errors;
    EXPECT_TRUE(read_file(bin_dir() / "game.bin") == raw());
    EXPECT_FALSE(fs::exists(bin_dir() / "game.bin.undo"));
    // The report of the undo is in view offsets, each slot's own, as the
    // run's report gives them (not the whole sectors its undo keeps).
    EXPECT_NE(undone.output.find("00000001.pss " + std::to_string(c.d.start("/MOVIE/B.PSS"))),
              std::string::npos)
        << undone.output;
    for (const char* entry : {"00000000.pss ", "00000001.pss "}) {
        const std::size_t at = undone.output.find(entry);
        ASSERT_NE(at, std::string::npos) << undone.output;
        const std::string slot = undone.output.substr(at, undone.output.find(':', at) - at);
        EXPECT_NE(in_place.output.find(slot + ":"), std::string::npos)
            << slot << " in " << in_place.output;
    }

    // A cue that names the BIN absolutely, used from another folder: "/..."
    // here, a drive's name on Windows (wine's Z: is the root).
    std::string absolute = fs::absolute(bin_dir() / "game.bin").string();
    if (runs_under_wine(info_program())) {
        std::replace(absolute.begin(), absolute.end(), '/', '\\');
        absolute = "Z:" + absolute;
    }
    fs::create_directories(bin_dir() / "cues" / "w");
    write_file(bin_dir() / "cues" / "abs.cue", cue_for(absolute, cue_type(GetParam())));
    tool_result through = run(info_program(), bin_dir() / "cues" / "w", {"../abs.cue"});
    EXPECT_EQ(through.status, 0) << through.errors;
    EXPECT_NE(through.output.find("/MOVIE/B.PSS"), std::string::npos) << through.output;
}

// Through a cue, -o writes the BIN and its cue, which names it; every other
// line of the cue is as it was.
TEST_P(RawImage, InsertThroughACueWritesTheBinAndItsCue) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const std::string cue = "REM a disc\r\n" + cue_for("game.bin", cue_type(GetParam())) +
                            "  TRACK 02 AUDIO\r\n    INDEX 01 59:00:00\r\n";
    write_file(bin_dir() / "game.cue", cue);
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.cue"}).status, 0);
    std::string a = read_file(bin_dir() / "00000001.pss");
    a[100] = static_cast<char>(a[100] ^ 1);
    write_file(bin_dir() / "a.pss", a);
    fs::create_directories(bin_dir() / "out");
    tool_result r = run(insert_program(), bin_dir(),
                        {"-o", "out/new disc.bin", "game.cue", "00000001.pss=a.pss"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(bin_dir() / "out" / "new disc.cue"),
              "REM a disc\r\n" + cue_for("new disc.bin", cue_type(GetParam())) +
                  "  TRACK 02 AUDIO\r\n    INDEX 01 59:00:00\r\n");
    EXPECT_TRUE(fs::exists(bin_dir() / "out" / "new disc.bin.pos"));
    // In place through the cue: the undo file is the BIN's.
    ASSERT_EQ(
        run(insert_program(), bin_dir(), {"--in-place", "game.cue", "00000001.pss=a.pss"}).status,
        0);
    EXPECT_TRUE(fs::exists(bin_dir() / "game.bin.undo"));
    EXPECT_TRUE(read_file(bin_dir() / "game.bin") == read_file(bin_dir() / "out" / "new disc.bin"));
    ASSERT_EQ(run(insert_program(), bin_dir(), {"--undo", "game.cue"}).status, 0);
    EXPECT_TRUE(read_file(bin_dir() / "game.bin") == raw());
    // A cue of two FILEs can be read, but not written with -o.
    write_file(bin_dir() / "two.cue", cue_for("game.bin", cue_type(GetParam())) +
                                          "FILE \"game.bin\" BINARY\r\n  TRACK 02 AUDIO\r\n    "
                                          "INDEX 01 00:00:00\r\n");
    tool_result two =
        run(insert_program(), bin_dir(), {"-o", "x.bin", "two.cue", "00000001.pss=a.pss"});
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.errors.find("two.cue: names more than one FILE"), std::string::npos)
        << two.errors;
    EXPECT_FALSE(fs::exists(bin_dir() / "x.bin"));
}

// -o with a cue writes OUTPUT's cue: never over one of the run's inputs,
// and never naming OUTPUT in a way the cue reader would read otherwise.
// Each is refused before any write.
TEST_P(RawImage, OutputsCueIsNeverAnInputAndNamesOutput) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    write_file(bin_dir() / "game.cue", cue_for("game.bin", cue_type(GetParam())));
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.cue"}).status, 0);
    std::string a = read_file(bin_dir() / "00000001.pss");
    a[100] = static_cast<char>(a[100] ^ 1);
    write_file(bin_dir() / "a.pss", a);
    const struct {
        const char* name;
        std::string input;    // a file made before the run as a copy of...
        std::string copy_of;  // ...this one ("" for none)
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"the position file",
         "new.cue",
         "game.bin.pos",
         {"--pos", "new.cue", "-o", "new.bin", "game.cue", "00000001.pss=a.pss"},
         "new.cue: is new.cue itself"},
        {"a file put back",
         "new.cue",
         "a.pss",
         {"-o", "new.bin", "game.cue", "00000001.pss=new.cue"},
         "new.cue: is new.cue, a file being put back"},
        {"a double quote",
         "",
         "",
         {"-o", "we\"ird.bin", "game.cue", "00000001.pss=a.pss"},
         "we\"ird.bin: has a name that a cue sheet can't hold"},
        {"a line feed",
         "",
         "",
         {"-o", "line\nfeed.bin", "game.cue", "00000001.pss=a.pss"},
         "has a name that a cue sheet can't hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.input.empty()) write_file(bin_dir() / c.input, read_file(bin_dir() / c.copy_of));
        const std::vector<std::string> before = files_in(bin_dir());
        const std::string kept = c.input.empty() ? "" : read_file(bin_dir() / c.input);
        tool_result r = run(insert_program(), bin_dir(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
        EXPECT_EQ(files_in(bin_dir()), before);
        if (!c.input.empty()) {
            EXPECT_TRUE(read_file(bin_dir() / c.input) == kept);
            fs::remove(bin_dir() / c.input);
        }
    }
}

// The entry lines of a position file with every offset moved by `by`.
std::string entries_moved(const std::string& pos, std::uint64_t by) {
    std::string out;
    std::istringstream in(entries_of(pos));
    std::string name;
    for (std::uint64_t start, end, size; in >> name >> start >> end >> size;)
        out += name + " " + std::to_string(start + by) + " " + std::to_string(end + by) + " " +
               std::to_string(size) + "\n";
    return out;
}

// Every command follows a cue alike: a FILE named absolutely, from another
// folder; a data track after a pregap, whose offsets stay the BIN's (its
// file system starts at INDEX 01); and a FILE that is a FIFO, refused at
// once by each.
TEST_P(RawImage, EveryCommandFollowsACueAlike) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const char* type = cue_type(GetParam());
    ASSERT_EQ(run(quibrel_program(), iso_dir(), {"game.iso"}).status, 0);
    const std::string iso_pos = read_file(iso_dir() / "game.iso.pos");
    tool_result iso_info = run(info_program(), iso_dir(), {"game.iso"});
    ASSERT_EQ(iso_info.status, 0) << iso_info.errors;
    auto same_streams = [&](const fs::path& where) {
        for (const auto& name : files_in(iso_dir())) {
            if (name.find(".pss") != std::string::npos) {
                EXPECT_TRUE(read_file(iso_dir() / name) == read_file(where / name)) << name;
            }
        }
    };
    // The paths that quibrel-info shows, which come from the file system.
    auto paths_of = [](const std::string& table) {
        std::string out;
        for (std::size_t at = 0; (at = table.find(" /", at)) != std::string::npos; ++at)
            out += table.substr(at + 1, table.find(' ', at + 1) - at - 1) + "\n";
        return out;
    };

    {
        SCOPED_TRACE("an absolute FILE, from another folder");
        fs::create_directories(bin_dir() / "cues");
        fs::create_directories(bin_dir() / "w");
        const fs::path w = bin_dir() / "w";
        write_file(bin_dir() / "cues" / "abs.cue",
                   cue_for(fs::absolute(bin_dir() / "game.bin").string(), type));
        ASSERT_EQ(run(quibrel_program(), w, {"../cues/abs.cue"}).status, 0);
        same_streams(w);
        EXPECT_EQ(entries_of(read_file(bin_dir() / "game.bin.pos")), entries_of(iso_pos));
        tool_result info = run(info_program(), w, {"../cues/abs.cue"});
        EXPECT_EQ(info.status, 0) << info.errors;
        EXPECT_EQ(paths_of(info.output), paths_of(iso_info.output));
        tool_result back =
            run(insert_program(), w, {"-n", "--in-place", "../cues/abs.cue", "00000001.pss"});
        EXPECT_EQ(back.status, 0) << back.errors;
        EXPECT_FALSE(fs::exists(bin_dir() / "cues" / "abs.cue.undo"));
    }
    // A cue for `bin` whose data track starts after `pregap` sectors.
    auto pregap_cue = [&](const std::string& bin, int pregap) {
        char index[16];
        std::snprintf(index, sizeof index, "%02d:%02d:%02d", pregap / 75 / 60, pregap / 75 % 60,
                      pregap % 75);
        return "FILE \"" + bin + "\" BINARY\n  TRACK 01 " + std::string(type) +
               "\n    INDEX 00 00:00:00\n    INDEX 01 " + index + "\n";
    };
    // edit.pss put back into ENTRY of NAME.bin for real, through the BIN and
    // through its cue alike: -o both ways, and in place through a copy.
    auto put_back_alike = [&](const fs::path& p, const std::string& name, int pregap,
                              const std::string& entry) {
        const std::string edit = entry + "=edit.pss";
        tool_result by_bin = run(insert_program(), p, {"-o", "by-bin.bin", name + ".bin", edit});
        ASSERT_EQ(by_bin.status, 0) << by_bin.errors;
        tool_result by_cue = run(insert_program(), p, {"-o", "by-cue.bin", name + ".cue", edit});
        EXPECT_EQ(by_cue.status, 0) << by_cue.errors;
        EXPECT_TRUE(read_file(p / "by-cue.bin") == read_file(p / "by-bin.bin"));
        fs::copy_file(p / (name + ".bin"), p / "ip.bin");
        write_file(p / "ip.cue", pregap_cue("ip.bin", pregap));
        tool_result in_place =
            run(insert_program(), p, {"--in-place", "--pos", name + ".bin.pos", "ip.cue", edit});
        EXPECT_EQ(in_place.status, 0) << in_place.errors;
        EXPECT_TRUE(read_file(p / "ip.bin") == read_file(p / "by-bin.bin"));
    };
    {
        SCOPED_TRACE("a pregap of 30 sectors before INDEX 01");
        const fs::path p = bin_dir() / "p";
        fs::create_directories(p);
        write_file(p / "pregap.bin",
                   raw_image_of(std::string(30 * 2048, '\0'), GetParam()) + raw());
        write_file(p / "pregap.cue", pregap_cue("pregap.bin", 30));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"pregap.cue"}, {"--files", "pregap.cue"}}) {
            SCOPED_TRACE(args[0]);
            ASSERT_EQ(run(quibrel_program(), p, args).status, 0);
            same_streams(p);
            EXPECT_EQ(entries_of(read_file(p / "pregap.bin.pos")),
                      entries_moved(iso_pos, 30 * 2048));
        }
        tool_result info = run(info_program(), p, {"pregap.cue"});
        EXPECT_EQ(info.status, 0) << info.errors;
        EXPECT_EQ(paths_of(info.output), paths_of(iso_info.output));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-n", "--in-place", "pregap.cue", "00000001.pss"},
              {"-n", "-o", "new.bin", "pregap.cue", "00000001.pss"}}) {
            tool_result back = run(insert_program(), p, args);
            EXPECT_EQ(back.status, 0) << back.errors;
        }
        // For real: through the cue as through the BIN, both -o and in place.
        std::string edited = read_file(p / "00000001.pss");
        edited[edited.size() / 2] ^= 0x55;
        write_file(p / "edit.pss", edited);
        put_back_alike(p, "pregap", 30, "00000001.pss");
    }
    // Small BINs: a pregap, then a stream wholly inside the track, put back
    // for real through the cue and through the BIN alike.
    for (const auto& [sectors, pregap, at] :
         std::vector<std::tuple<int, int, int>>{{110, 30, 40}, {64, 2, 10}, {200, 150, 151}}) {
        SCOPED_TRACE("a BIN of " + std::to_string(sectors) + " sectors, pregap " +
                     std::to_string(pregap) + ", a stream at " + std::to_string(at));
        const fs::path p = bin_dir() / ("small" + std::to_string(sectors));
        fs::create_directories(p);
        std::string cooked(static_cast<std::size_t>(sectors) * 2048, '\0');
        const std::string stream = pack_start + std::string(4000, '\x11') + program_end;
        cooked.replace(static_cast<std::size_t>(at) * 2048, stream.size(), stream);
        write_file(p / "game.bin", raw_image_of(cooked, GetParam()));
        write_file(p / "game.cue", pregap_cue("game.bin", pregap));
        ASSERT_EQ(run(quibrel_program(), p, {"game.cue"}).status, 0);
        std::string edited = read_file(p / "00000000.pss");
        ASSERT_EQ(edited.size(), stream.size());
        edited[100] = '\x22';
        write_file(p / "edit.pss", edited);
        put_back_alike(p, "game", pregap, "00000000.pss");
    }
    {
        SCOPED_TRACE("a FIFO");
        const fs::path f = bin_dir() / "f";
        fs::create_directories(f);
        ASSERT_EQ(::mkfifo((f / "fifo.bin").c_str(), 0644), 0);
        write_file(f / "fifo.cue", cue_for("fifo.bin", type));
        for (const program* prog : {&quibrel_program(), &info_program(), &insert_program()}) {
            std::vector<std::string> args{"fifo.cue"};
            if (prog == &insert_program()) args = {"-n", "--in-place", "fifo.cue"};
            tool_result r = run_program(*prog, f, args, 10);
            EXPECT_EQ(r.status, 1) << prog->native << ": " << r.output << r.errors;
        }
        EXPECT_EQ(files_in(f), (std::vector<std::string>{"fifo.bin", "fifo.cue"}));
    }
}

// Cue sheets that can't be followed: refused by every command, status 1,
// nothing written.
TEST_P(RawImage, CuesThatCantBeFollowedAreRefused) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const struct {
        const char* name;
        std::string cue;
        const char* says;
    } cases[] = {
        {"no data track", "FILE \"game.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "names no data track"},
        {"two data tracks",
         cue_for("game.bin", "MODE2/2352") + "  TRACK 02 MODE1/2352\n    INDEX 01 10:00:00\n",
         "names more than one data track"},
        {"a missing file", cue_for("gone.bin", "MODE2/2352"), "gone.bin, which is missing"},
        {"a cooked track", cue_for("game.bin", "MODE1/2048"), "of type MODE1/2048"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        write_file(bin_dir() / "bad.cue", k.cue);
        for (const program* p : {&quibrel_program(), &info_program(), &insert_program()}) {
            std::vector<std::string> args{"bad.cue"};
            if (p == &insert_program()) args = {"-o", "x.bin", "bad.cue"};
            tool_result r = run(*p, bin_dir(), args);
            EXPECT_EQ(r.status, 1) << p->native;
            EXPECT_NE((r.output + r.errors).find(k.says), std::string::npos)
                << p->native << ": " << r.output << r.errors;
        }
        EXPECT_EQ(files_in(bin_dir()), (std::vector<std::string>{"bad.cue", "game.bin"}));
    }
}

// --bytes reads the BIN as plain bytes: the streams then hold the sectors'
// headers and parity, at raw offsets, and their position file is refused
// by quibrel-insert against the view. --bytes with --files is refused.
TEST_P(RawImage, BytesReadsTheFileAsItIs) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const cooked_disc& c = the_disc();
    tool_result r = run(quibrel_program(), bin_dir(), {"--bytes", "game.bin"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::uint64_t b = c.d.start("/MOVIE/B.PSS");
    const std::uint64_t raw_b = b / 2048 * 2352 + (GetParam() == raw_mode::mode1 ? 16 : 24);
    EXPECT_NE(read_file(bin_dir() / "game.bin.pos").find(" " + std::to_string(raw_b) + " "),
              std::string::npos)
        << read_file(bin_dir() / "game.bin.pos");
    tool_result insert = run(insert_program(), bin_dir(), {"-n", "-o", "x.bin", "game.bin"});
    EXPECT_EQ(insert.status, 1);
    EXPECT_NE(insert.errors.find("does game.bin.pos come from game.bin?"), std::string::npos)
        << insert.errors;
    tool_result both = run(quibrel_program(), bin_dir(), {"--bytes", "--files", "game.bin"});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.output.find("--bytes and --files together"), std::string::npos) << both.output;
}

// A slot on a sector that can't be made anew is refused, even forced; one
// whose stored EDC was already wrong is written, with a warning.
TEST_P(RawImage, SectorsThatAreNeverWritten) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const cooked_disc& c = the_disc();
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.bin"}).status, 0);
    const std::string pos = read_file(bin_dir() / "game.bin.pos");
    std::string a = read_file(bin_dir() / "00000001.pss");
    a[100] = static_cast<char>(a[100] ^ 1);
    write_file(bin_dir() / "a.pss", a);
    // A sector in the middle of the movie's slot.
    const std::uint64_t sector = c.d.start("/MOVIE/B.PSS") / 2048 + 2;
    const std::size_t at = static_cast<std::size_t>(sector * image::raw_sector);
    const bool mode2 = GetParam() == raw_mode::form1;
    const struct {
        const char* name;
        bool mode2_only;
        std::function<void(std::string&)> spoil;
        const char* says;  // empty: written with a warning
    } cases[] = {
        {"Form 2", true, [&](std::string& s) { s[at + 18] = s[at + 22] = '\x28'; },
         "a Mode 2 Form 2 sector"},
        {"subheaders differ", true, [&](std::string& s) { s[at + 22] = '\x09'; },
         "a Mode 2 sector whose two subheader copies differ"},
        {"Mode 0", false, [&](std::string& s) { s[at + 15] = 0; }, "a Mode 0 sector"},
        {"a wrong EDC", false, [&](std::string& s) { s[at + (mode2 ? 2072 : 2064)] ^= 1; }, ""},
    };
    for (const auto& k : cases) {
        if (k.mode2_only && !mode2) continue;
        SCOPED_TRACE(k.name);
        std::string spoilt = raw();
        k.spoil(spoilt);
        write_file(bin_dir() / "game.bin", spoilt);
        write_file(bin_dir() / "game.bin.pos", pos);
        tool_result r = run(insert_program(), bin_dir(),
                            {"--force", "-o", "x.bin", "game.bin", "00000001.pss=a.pss"});
        if (*k.says != '\0') {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.errors.find("touches sector " + std::to_string(sector) + ", " + k.says),
                      std::string::npos)
                << r.errors;
            EXPECT_FALSE(fs::exists(bin_dir() / "x.bin"));
        } else {
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_NE(r.errors.find("warning: sector " + std::to_string(sector) +
                                    " holds a wrong EDC already"),
                      std::string::npos)
                << r.errors;
            EXPECT_EQ(first_unsound_sector(read_file(bin_dir() / "x.bin")), -1);
        }
        fs::remove(bin_dir() / "x.bin");
        fs::remove(bin_dir() / "x.bin.pos");
        EXPECT_TRUE(read_file(bin_dir() / "game.bin") == spoilt);
    }
}

// A Form 2 sector inside a stream: extracted as the view gives it, named,
// status 1; quibrel-info marks the row.
TEST_P(RawImage, AFormTwoSectorInsideAStream) {
    if (native_only() || GetParam() != raw_mode::form1) GTEST_SKIP() << "Mode 2 only, natively";
    const cooked_disc& c = the_disc();
    const std::uint64_t sector = c.d.start("/MOVIE/B.PSS") / 2048 + 1;
    std::string spoilt = raw();
    spoilt[sector * image::raw_sector + 18] = spoilt[sector * image::raw_sector + 22] = '\x28';
    write_file(bin_dir() / "game.bin", spoilt);
    tool_result r = run(quibrel_program(), bin_dir(), {"game.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("00000001.pss (" + std::to_string(c.d.start("/MOVIE/B.PSS"))),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("holds bytes of sector " + std::to_string(sector) +
                            ", a Mode 2 Form 2 sector"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(files_in(bin_dir()).size(), 5u);  // the image, its .pos and three streams
    tool_result info = run(info_program(), bin_dir(), {"--json", "game.bin"});
    EXPECT_EQ(info.status, 0) << info.errors;
    std::size_t marked = 0;
    for (std::size_t at = 0; (at = info.output.find("\"form2\": true", at)) != std::string::npos;
         ++at)
        ++marked;
    EXPECT_EQ(marked, 1u) << info.output;
}

// A sector without sync, as a dump writes an unreadable one: quibrel's
// scan stops there, after extracting every stream before it, with status
// 1. Every other sector stands: a scan from past it extracts the streams
// there, quibrel-info and quibrel-insert judge each slot by its own
// sectors, and a slot that touches the bad one is refused by name.
TEST_P(RawImage, ASectorWithoutSyncIsTheOnlyOneLost) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const cooked_disc& c = the_disc();
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.bin"}).status, 0);
    const std::string pos = read_file(bin_dir() / "game.bin.pos");
    const std::uint64_t sector = c.tail / 2048 - 1;  // just before the last stream
    std::string spoilt = raw();
    spoilt[sector * image::raw_sector + 5] = 0;
    write_file(bin_dir() / "game.bin", spoilt);
    for (const auto& name : files_in(bin_dir()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".pss") fs::remove(bin_dir() / name);
    tool_result r = run(quibrel_program(), bin_dir(), {"game.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("game.bin: sector " + std::to_string(sector) +
                            " has no sync pattern, so the data ends there"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("A .cue reads only the data track"), std::string::npos);
    EXPECT_EQ(entries_of(read_file(bin_dir() / "game.bin.pos")),
              entries_of(pos).substr(0, entries_of(pos).rfind("00000002.pss")));

    // The clean run's slots: every one is shown, the bad sector named.
    const std::string bad = "sector " + std::to_string(sector) + ", which has no sync pattern";
    write_file(bin_dir() / "game.bin.pos", pos);
    tool_result info = run(info_program(), bin_dir(), {"game.bin"});
    EXPECT_EQ(info.status, 0) << info.errors;
    EXPECT_NE(info.output.find("00000002.pss"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("it can't read " + bad), std::string::npos) << info.output;

    // A scan from past the sector, and the stream it finds put back.
    const std::string past = std::to_string((sector + 1) * 2048);
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.bin", past}).status, 0);
    EXPECT_EQ(entries_of(read_file(bin_dir() / "game.bin.pos"))
                  .find("00000000.pss " + std::to_string(c.tail)),
              0u);
    tool_result back =
        run(insert_program(), bin_dir(), {"-n", "--in-place", "game.bin", "00000000.pss"});
    EXPECT_EQ(back.status, 0) << back.errors;

    // A slot over the bad sector: shown with a warning, never written.
    const std::string over = "00000001.pss " + std::to_string(sector * 2048 - 4096) + " " +
                             std::to_string(sector * 2048 + 1024) + " 5120\n";
    write_file(bin_dir() / "game.bin.pos", read_file(bin_dir() / "game.bin.pos") + over);
    write_file(bin_dir() / "00000001.pss", real_movies().one);
    info = run(info_program(), bin_dir(), {"game.bin"});
    EXPECT_EQ(info.status, 0) << info.errors;
    EXPECT_NE(info.errors.find("touches " + bad + ", which can't be read"), std::string::npos)
        << info.errors;
    tool_result refused =
        run(insert_program(), bin_dir(), {"-n", "--in-place", "game.bin", "00000001.pss"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find("00000001.pss: the slot " + std::to_string(sector * 2048 - 4096) +
                                  "-" + std::to_string(sector * 2048 + 1024) + " touches " + bad),
              std::string::npos)
        << refused.errors;
    // The other slot is judged by its own sectors.
    back = run(insert_program(), bin_dir(), {"-n", "--in-place", "game.bin", "00000000.pss"});
    EXPECT_EQ(back.status, 0) << back.errors;
}

// The volume descriptors on bad sectors (a dump whose sectors from 16 on
// were never read): no tree can be read, and every slot still can.
// quibrel-info shows the streams with a warning that names the sector;
// quibrel-insert refuses without --force, naming it, and with --force
// writes, judging the slot by its own sectors.
TEST_P(RawImage, VolumeDescriptorsOnBadSectors) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    ASSERT_EQ(run(quibrel_program(), bin_dir(), {"game.bin"}).status, 0);
    std::string spoilt = raw();
    for (std::uint64_t sector = 16; sector < 20; ++sector)
        spoilt[sector * image::raw_sector + 5] = 0;
    write_file(bin_dir() / "game.bin", spoilt);
    const std::string bad = "sector 16, which has no sync pattern";
    tool_result info = run(info_program(), bin_dir(), {"game.bin"});
    EXPECT_EQ(info.status, 0) << info.errors;
    EXPECT_NE(info.output.find("00000001.pss"), std::string::npos) << info.output;
    EXPECT_NE(info.errors.find("its volume descriptors can't be read: " + bad), std::string::npos)
        << info.errors;
    tool_result refused =
        run(insert_program(), bin_dir(), {"-o", "new.bin", "game.bin", "00000001.pss"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find(bad), std::string::npos) << refused.errors;
    EXPECT_NE(refused.errors.find("--force"), std::string::npos) << refused.errors;
    EXPECT_FALSE(fs::exists(bin_dir() / "new.bin"));
    tool_result forced =
        run(insert_program(), bin_dir(), {"--force", "-o", "new.bin", "game.bin", "00000001.pss"});
    EXPECT_EQ(forced.status, 0) << forced.errors;
    EXPECT_TRUE(read_file(bin_dir() / "new.bin") == spoilt);
}

// A false pack start code in game data: the slot it begins runs into the
// next movie's file, and quibrel-insert refuses to write it on the BIN with
// the words and offsets it uses on the ISO.
TEST_P(RawImage, TheCrossingRefusalHoldsOnABin) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    std::string trap = game_data(10000, 1);
    trap.replace(4096, 4, pack_start);
    const disc d = make_disc(dir.path(),
                             {{"/DATA/TRAP.BIN", trap}, {"/MOVIE/EVENT01.PSS", real_movies().one}});
    ASSERT_FALSE(d.image.empty());
    write_file(iso_dir() / "game.iso", d.image);
    write_file(bin_dir() / "game.bin", raw_image_of(d.image, GetParam()));
    std::string said[2];
    int k = 0;
    for (const auto& [where, image] : {std::pair(iso_dir(), "game.iso"), {bin_dir(), "game.bin"}}) {
        ASSERT_EQ(run(quibrel_program(), where, {image}).status, 0);
        std::string edit = read_file(where / "00000000.pss");
        edit[100] = static_cast<char>(edit[100] ^ 1);
        write_file(where / "edit.pss", edit);
        tool_result r = run(insert_program(), where, {"-o", "out", image, "00000000.pss=edit.pss"});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(where / "out"));
        said[k++] = r.errors;
    }
    EXPECT_NE(said[0].find("crosses a file boundary of the disc"), std::string::npos) << said[0];
    for (std::size_t at; (at = said[0].find("game.iso")) != std::string::npos;)
        said[0].replace(at, 8, "game.bin");
    EXPECT_EQ(said[1], said[0]);
}

// Audio sectors after the data track: the BIN alone ends its view there
// with status 1, while its cue reads the data track alone, as the ISO.
TEST_P(RawImage, ACueReadsOnlyTheDataTrack) {
    if (native_only()) GTEST_SKIP() << "the Windows build does one round trip";
    const std::uint64_t data = raw().size() / image::raw_sector;
    std::string audio = game_data(20 * image::raw_sector, 9);
    write_file(bin_dir() / "game.bin", raw() + audio);
    const std::string msf = "00:" + std::string(data / 75 < 10 ? "0" : "") +
                            std::to_string(data / 75) + ":" + (data % 75 < 10 ? "0" : "") +
                            std::to_string(data % 75);
    write_file(bin_dir() / "game.cue", cue_for("game.bin", cue_type(GetParam())) +
                                           "  TRACK 02 AUDIO\n    INDEX 01 " + msf + "\n");
    ASSERT_EQ(run(quibrel_program(), iso_dir(), {"game.iso"}).status, 0);
    tool_result alone = run(quibrel_program(), bin_dir(), {"game.bin"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.output.find("sector " + std::to_string(data) + " has no sync pattern"),
              std::string::npos)
        << alone.output;
    tool_result cue = run(quibrel_program(), bin_dir(), {"game.cue"});
    EXPECT_EQ(cue.status, 0) << cue.output;
    expect_same_files("through the cue");
    EXPECT_EQ(entries_of(read_file(bin_dir() / "game.bin.pos")),
              entries_of(read_file(iso_dir() / "game.iso.pos")));
    tool_result info = run(info_program(), bin_dir(), {"game.cue"});
    EXPECT_EQ(info.status, 0) << info.errors;
    EXPECT_EQ(info.output.find("the data ends"), std::string::npos) << info.output;
}

INSTANTIATE_TEST_SUITE_P(Sectors, RawImage, ::testing::Values(raw_mode::mode1, raw_mode::form1),
                         [](const auto& info) {
                             return info.param == raw_mode::mode1 ? "Mode1" : "Mode2Form1";
                         });

// A raw image whose view runs past 4 GiB: sparse, with the sync where the
// detection looks and a stream past 4 GiB of user data, found at 64-bit view
// offsets from a start offset there.
TEST(RawSparse, AStreamPastFourGibOfView) {
    if (runs_under_wine(quibrel_program())) GTEST_SKIP() << "holes are a POSIX matter here";
    temp_dir dir;
    const std::uint64_t sector = (std::uint64_t{5} << 30) / 2048 + 3;
    std::string stream = pack_start + filler(3000) + program_end;
    std::string user = std::string(1000, '\0') + stream;
    user.resize(4096, '\0');
    {
        std::ofstream f(dir / "big.bin", std::ios::binary);
        for (std::uint64_t s = 0; s < 16; ++s)
            f << raw_sector_of(std::string(2048, '\0'), s, raw_mode::form1);
        f.seekp(static_cast<std::streamoff>(sector * image::raw_sector));
        f << raw_sector_of(user.substr(0, 2048), sector, raw_mode::form1)
          << raw_sector_of(user.substr(2048), sector + 1, raw_mode::form1);
    }
    const std::uint64_t start = sector * 2048 + 1000;
    tool_result r = run_program(quibrel_program(), dir.path(), {"big.bin", std::to_string(start)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(dir / "00000000.pss"), stream);
    EXPECT_NE(read_file(dir / "big.bin.pos")
                  .find(std::to_string(start) + " " + std::to_string(start + stream.size())),
              std::string::npos);
}

}  // namespace
}  // namespace quibrel::testing
