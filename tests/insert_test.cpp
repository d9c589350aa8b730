// End to end: quibrel-insert on real files in temporary directories, with
// position files written by the built quibrel. Runs natively, and against
// the Windows builds under wine (position files then end their lines in
// CR LF).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "insert/undo_file.hpp"
#include "platform/content_hash.hpp"
#include "support/programs.hpp"
#include "support/raw_image.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

tool_result insert(const fs::path& cwd, const std::vector<std::string>& args,
                   const std::vector<std::string>& prefix = {}) {
    return run_program(insert_program(), cwd, args, 120, prefix);
}

// Lines joined with the program's line end.
std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + line_end_of(insert_program());
    return out;
}

const std::string& S = pack_start;
const std::string& E = program_end;

std::string stream_of(std::size_t size, char fill) { return S + filler(size - 8, fill) + E; }

// Three streams on sector boundaries: 2048..6144, 8192..10240, 12288..13312.
std::string three_stream_image() {
    std::string image = filler(2048) + stream_of(4096, '\x01') + filler(2048) +
                        stream_of(2048, '\x02') + filler(2048) + stream_of(1024, '\x03');
    return image + filler(16384 - image.size());
}

// Every file in `dir` whose name marks it as a temporary of quibrel-insert.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : files_in(dir))
        if (name.find(".quibrel-insert.") != std::string::npos ||
            name.find(".tmp") != std::string::npos)
            out.push_back(name);
    return out;
}

class Insert : public ::testing::Test {
protected:
    temp_dir dir;
    fs::path at(const std::string& name) const { return dir / name; }
    // Writes `image` as `name` and extracts it with quibrel.
    void extract(const std::string& name, const std::string& image) {
        write_file(at(name), image);
        tool_result r = run_program(quibrel_program(), dir.path(), {name});
        ASSERT_EQ(r.status, 0) << r.output;
    }
};

TEST_F(Insert, UsageHelpAndVersion) {
    const struct {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
        bool usage_on_stderr;
    } cases[] = {
        {{}, 2, false, true},
        {{"--help"}, 0, true, false},
        {{"--bogus", "img"}, 2, false, true},
        {{"img"}, 2, false, true},                           // no mode
        {{"-o", "x", "--in-place", "img"}, 2, false, true},  // two modes
        {{"--in-place", "--undo", "img"}, 2, false, true},
        {{"--undo", "img", "00000000.pss"}, 2, false, true},
        {{"-o"}, 2, false, true},
        {{"--in-place"}, 2, false, true},  // no image
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        tool_result r = insert(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output.find("Usage:") != std::string::npos, c.usage_on_stdout);
        EXPECT_EQ(r.errors.find("Usage:") != std::string::npos, c.usage_on_stderr);
    }
    tool_result v = insert(dir.path(), {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.output, lines({"quibrel-insert 0.5a"}));
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// Every file put back unchanged: -o gives a byte-identical copy, and
// --in-place changes nothing and leaves no undo file.
TEST_F(Insert, RoundTripOfUnchangedStreams) {
    const struct {
        const char* name;
        std::string image;
        std::vector<std::string> entries;  // "name start end"
    } cases[] = {
        {"the bundled sample",
         read_file(QUIBREL_SAMPLE),
         {"00000000.pss 120832 137220", "00000001.pss 139264 151556"}},
        {"a generated image",
         three_stream_image(),
         {"00000000.pss 2048 6144", "00000001.pss 8192 10240", "00000002.pss 12288 13312"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_file(d / "img", c.image);
        ASSERT_EQ(run_program(quibrel_program(), d.path(), {"img"}).status, 0);
        for (const std::vector<std::string>& how :
             {std::vector<std::string>{"-o", "out.img"}, std::vector<std::string>{"--in-place"}}) {
            std::vector<std::string> args = how;
            args.push_back("img");
            tool_result r = insert(d.path(), args);
            EXPECT_EQ(r.status, 0) << r.errors;
            std::string want;
            for (const auto& e : c.entries)
                want += e + ": unchanged" + line_end_of(insert_program());
            EXPECT_EQ(r.output, want);
            EXPECT_EQ(r.errors, "");
        }
        EXPECT_TRUE(read_file(d / "out.img") == c.image);
        EXPECT_TRUE(read_file(d / "img") == c.image);
        EXPECT_FALSE(fs::exists(d / "img.undo"));
        EXPECT_TRUE(leftovers(d.path()).empty());
    }
}

// A real, shorter stream put back: the bytes outside the slot stay, the slot
// holds the new stream and zeros, and quibrel finds the new stream where the
// old one began.
TEST_F(Insert, ARealEditGoesBackAndIsFoundAgain) {
    const std::string image = read_file(QUIBREL_SAMPLE);
    const std::string edit = read_file(QUIBREL_SAMPLE_EDIT);
    ASSERT_LT(edit.size(), 16388u);
    extract("disc.img", image);
    fs::create_directory(at("edits"));
    write_file(at("edits/00000000.pss"), edit);
    for (const std::string mode : {"-o", "--in-place"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{mode};
        if (mode == "-o") args.push_back("out.img");
        args.insert(args.end(), {"disc.img", "edits/00000000.pss"});
        tool_result r = insert(dir.path(), args);
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(
            r.output,
            lines({"edits/00000000.pss 120832 137220: " + std::to_string(edit.size()) +
                   " bytes written, " + std::to_string(16388 - edit.size()) + " bytes padded"}));
        const std::string result = read_file(at(mode == "-o" ? "out.img" : "disc.img"));
        ASSERT_EQ(result.size(), image.size());
        EXPECT_TRUE(result.substr(0, 120832) == image.substr(0, 120832));
        EXPECT_TRUE(result.substr(137220) == image.substr(137220));
        EXPECT_TRUE(result.substr(120832, edit.size()) == edit);
        EXPECT_EQ(result.substr(120832 + edit.size(), 16388 - edit.size()),
                  std::string(16388 - edit.size(), '\0'));

        // quibrel on the result, in a directory of its own.
        temp_dir check;
        write_file(check / "result.img", result);
        ASSERT_EQ(run_program(quibrel_program(), check.path(), {"result.img"}).status, 0);
        const std::string pos = read_file(check / "result.img.pos");
        const std::string eol = line_end_of(quibrel_program());
        EXPECT_NE(pos.find("00000000.pss 120832 " + std::to_string(120832 + edit.size()) + " " +
                           std::to_string(edit.size()) + eol),
                  std::string::npos)
            << pos;
        EXPECT_TRUE(read_file(check / "00000000.pss") == edit);
    }
    // The in-place run is undone exactly.
    EXPECT_TRUE(fs::exists(at("disc.img.undo")));
    tool_result u = insert(dir.path(), {"--undo", "disc.img"});
    EXPECT_EQ(u.status, 0) << u.errors;
    EXPECT_EQ(u.output, lines({"00000000.pss 120832 137220: 16388 bytes restored"}));
    EXPECT_TRUE(read_file(at("disc.img")) == image);
    EXPECT_FALSE(fs::exists(at("disc.img.undo")));
}

// Every check refuses with its message and status 1, and nothing is
// written: the image is unchanged and no output or temporary file is left.
TEST_F(Insert, EveryCheckRefusesBeforeAnyWrite) {
    const std::string image = three_stream_image();
    const std::string header =
        "# quibrel v0.5a position file\r\n# extracted from : img\r\n"
        "# name        start position      end position      size\r\n";
    const std::string good_pos = header +
                                 "00000000.pss 2048 6144 4096\r\n"
                                 "00000001.pss 8192 10240 2048\r\n"
                                 "00000002.pss 12288 13312 1024\r\n";
    struct check_case {
        const char* name;
        std::string pos;                 // the position file img.pos (CR LF)
        std::vector<std::string> files;  // name and content of files to put back
        std::vector<std::string> contents;
        std::vector<std::string> args;  // after the mode and the image
        std::string error;              // a line the errors must hold
        std::function<void(const fs::path&)> setup = {};
    };
    const std::string A = stream_of(4096, '\x0A');
    const std::vector<check_case> cases = {
        {"no position file",
         "",
         {},
         {},
         {},
         "img.pos: there is no position file: run \"quibrel img\" first, or name one with "
         "--pos"},
        {"a malformed line",
         header + "00000000.pss 2048 6144\n",
         {},
         {},
         {},
         "img.pos:4: expected 4 fields (name start end size), found 3"},
        {"a slot past the end",
         header + "00000000.pss 2048 20000 17952\n",
         {"00000000.pss"},
         {A},
         {},
         "img.pos:4: 00000000.pss: the slot 2048-20000 ends past the end of img (16384 "
         "bytes); does img.pos come from img?"},
        {"overlapping slots",
         header + "00000000.pss 2048 6144 4096\n00000009.pss 6000 8192 2192\n",
         {"00000000.pss"},
         {A},
         {},
         "img.pos:5: 00000009.pss: the slot 6000-8192 overlaps the slot of 00000000.pss (line "
         "4); does img.pos come from img?"},
        {"no start code at a slot",
         header + "00000000.pss 2052 6148 4096\n",
         {"00000000.pss"},
         {A},
         {},
         "img.pos:4: 00000000.pss: img does not hold the pack start code 00 00 01 BA at "
         "2052; does img.pos come from img?"},
        {"an entry that names a file elsewhere",
         good_pos + "../elsewhere/00000001.pss 8192 10240 2048\r\n",
         {"elsewhere/00000001.pss"},
         {stream_of(2048, '\x0B')},
         {},
         "img.pos:7: the name \"../elsewhere/00000001.pss\" is a path; an entry names a file in "
         "the current directory"},
        {"an entry with an absolute path",
         good_pos + "/tmp/00000001.pss 8192 10240 2048\r\n",
         {},
         {},
         {},
         "img.pos:7: the name \"/tmp/00000001.pss\" is a path; an entry names a file in the "
         "current directory"},
        {"an entry with a drive",
         good_pos + "C:00000001.pss 8192 10240 2048\r\n",
         {},
         {},
         {},
         "img.pos:7: the name \"C:00000001.pss\" is a path; an entry names a file in the "
         "current directory"},
        {"a position file that is not text",
         std::string("\xFF\xFE#\0 \0q\0u\0i\0\x1b[2J\r\0\n\0", 20) + std::string(5000, '\x01'),
         {},
         {},
         {},
         "img.pos:1: this is not a position file: it holds bytes that are not text"},
        {"a file too large",
         good_pos,
         {"00000001.pss"},
         {stream_of(2060, '\x0B')},
         {},
         "00000001.pss: is 12 bytes too large for its slot 8192-10240 (2048 bytes)"},
        {"no pack start code",
         good_pos,
         {"00000001.pss"},
         {filler(100)},
         {},
         "00000001.pss: is not a complete stream: it is not an MPEG program stream: it does not "
         "begin with the pack start code 00 00 01 BA. Mux it into one with ffmpeg (for example "
         "ffmpeg -i 00000001.pss -c copy -f vob OUT.pss)"},
        {"an end code inside",
         good_pos,
         {"00000001.pss"},
         {S + E + filler(4) + E},
         {},
         "00000001.pss: is not a complete stream: a program end code at byte 4 would end the "
         "stream there. Re-mux the edit into one program stream (for example ffmpeg -i "
         "00000001.pss -c copy -f vob OUT.pss), or cut it at byte 8"},
        {"too large once the end code is added",
         good_pos,
         {"00000001.pss"},
         {S + filler(2042, '\x0B')},
         {},
         "00000001.pss: is 4 bytes too large for its slot 8192-10240 (2048 bytes; the end code "
         "it needs counted)"},
        {"a named file without an entry",
         good_pos,
         {"00000007.pss"},
         {A},
         {"00000007.pss"},
         "00000007.pss: img.pos has no entry 00000007.pss: give it as ENTRY=FILE, for example "
         "00000000.pss=00000007.pss"},
        {"a mistyped entry is named alone, with the nearest",
         good_pos,
         {"de.pss"},
         {A},
         {"0000001.pss=de.pss"},
         "de.pss: img.pos has no entry 0000001.pss; the nearest: 00000001.pss"},
        {"two files for one entry",
         good_pos,
         {"00000000.pss", "b/00000000.pss"},
         {A, A},
         {"00000000.pss", "b/00000000.pss"},
         "b/00000000.pss: goes to the entry 00000000.pss as 00000000.pss does"},
        {"a control byte in a name is shown, not sent",
         good_pos,
         {},
         {},
         {"\x1b[2Jx.pss"},
         "\\x1B[2Jx.pss: img.pos has no entry \\x1B[2Jx.pss: give it as ENTRY=FILE, for example "
         "00000000.pss=\\x1B[2Jx.pss"},
        {"no file in the current directory",
         good_pos,
         {},
         {},
         {},
         "img.pos: none of the files it lists is in the current directory"},
    };
    for (const auto& c : cases) {
        for (const std::string mode : {"-o", "--in-place"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            temp_dir d;
            write_file(d / "img", image);
            if (!c.pos.empty()) write_file(d / "img.pos", c.pos);
            for (std::size_t i = 0; i < c.files.size(); ++i) {
                fs::create_directories((d / c.files[i]).parent_path());
                write_file(d / c.files[i], c.contents[i]);
            }
            std::vector<std::string> args{mode};
            if (mode == "-o") args.push_back("out.img");
            args.push_back("img");
            args.insert(args.end(), c.args.begin(), c.args.end());
            const std::vector<std::string> before = files_in(d.path());
            tool_result r = insert(d.path(), args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.output, "");
            EXPECT_NE(r.errors.find("quibrel-insert: " + c.error + line_end_of(insert_program())),
                      std::string::npos)
                << "errors: " << r.errors << "output: " << r.output << "status: " << r.status;
            EXPECT_TRUE(read_file(d / "img") == image);
            EXPECT_EQ(files_in(d.path()), before);
            EXPECT_EQ(r.errors.find('\x1b'), std::string::npos);
        }
    }
}

// --force takes a file that is not a complete stream, and the dry run
// reports without writing.
TEST_F(Insert, ForceAndDryRun) {
    const std::string image = three_stream_image();
    extract("img", image);
    write_file(at("00000001.pss"), S + filler(100, '\x0C'));
    tool_result dry = insert(dir.path(), {"-n", "--force", "--in-place", "img", "00000001.pss"});
    EXPECT_EQ(dry.status, 0) << dry.errors;
    EXPECT_EQ(dry.output,
              lines({"00000001.pss 8192 10240: 104 bytes to write, end code to add, 1940 bytes "
                     "to pad"}));
    EXPECT_TRUE(read_file(at("img")) == image);
    EXPECT_FALSE(fs::exists(at("img.undo")));
    tool_result r = insert(dir.path(), {"--force", "--in-place", "img", "00000001.pss"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, lines({"00000001.pss 8192 10240: 104 bytes written, end code added, 1940 "
                               "bytes padded"}));
    EXPECT_TRUE(read_file(at("img")).substr(8192, 108) == S + filler(100, '\x0C') + E);
}

// Files are never written over one another: the output is neither the
// image, its position file nor a file being put back, and in place no file
// being put back is the image. An earlier undo is never lost.
TEST_F(Insert, NoFileIsWrittenOverAnother) {
    const std::string image = three_stream_image();
    extract("img", image);
    const std::string pos = read_file(at("img.pos"));
    const struct {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"output is the image",
         [] {},
         {"-o", "img", "img"},
         "img: is the input image img: -o writes a new image, so name a new file (or change the "
         "image with --in-place)"},
        {"output links to the image",
         [&] { fs::create_symlink("img", at("link.img")); },
         {"-o", "link.img", "img"},
         "link.img: is the input image img: -o writes a new image, so name a new file (or change "
         "the image with --in-place)"},
        {"output is the position file",
         [] {},
         {"-o", "img.pos", "img"},
         "img.pos: is img.pos itself"},
        {"output is a file put back",
         [] {},
         {"-o", "00000001.pss", "img"},
         "00000001.pss: is 00000001.pss, a file being put back"},
        {"output is a directory",
         [&] { fs::create_directory(at("outdir")); },
         {"-o", "outdir", "img"},
         "outdir: is a directory"},
        {"a file put back is the image",
         [&] {
             fs::remove(at("00000000.pss"));
             fs::create_hard_link(at("img"), at("00000000.pss"));
         },
         {"--in-place", "img", "00000000.pss"},
         "00000000.pss: is img itself"},
        // Only a finished run's undo file may be deleted to keep its
        // changes; an interrupted run's (or one that can't be read) left a
        // half-written slot that only --undo mends.
        {"an earlier finished run's undo exists",
         [&] { write_file(at("img.undo"), "QUIBUNDOFINISHED"); },
         {"--in-place", "img", "00000001.pss"},
         "img.undo: exists: an earlier run's undo would be lost. Run \"quibrel-insert --undo "
         "img\" to restore the image, or delete img.undo to keep that run's changes"},
        {"an interrupted run's undo exists",
         [&] { write_file(at("img.undo"), std::string("QUIBUNDORUNNING\0", 16)); },
         {"--in-place", "img", "00000001.pss"},
         "img.undo: exists: an in-place run on img was "
         "interrupted, and one of its slots may be half written. Run \"quibrel-insert --undo "
         "img\" to restore the image first (do not delete img.undo: it is the only way back)"},
        {"an interrupted undo's file exists",
         [&] { write_file(at("img.undo"), std::string("QUIBUNDOUNDOING\0", 16)); },
         {"--in-place", "img", "00000001.pss"},
         "img.undo: exists: an in-place run on img was "
         "interrupted, and one of its slots may be half written. Run \"quibrel-insert --undo "
         "img\" to restore the image first (do not delete img.undo: it is the only way back)"},
        {"an undo file that can't be read",
         [&] { write_file(at("img.undo"), "earlier"); },
         {"--in-place", "img", "00000001.pss"},
         "img.undo: exists: an in-place run on img was "
         "interrupted, and one of its slots may be half written. Run \"quibrel-insert --undo "
         "img\" to restore the image first (do not delete img.undo: it is the only way back)"},
    };
    write_file(at("00000001.pss"), stream_of(2048, '\x0D'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        tool_result r = insert(dir.path(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("quibrel-insert: " + c.error + line_end_of(insert_program())),
                  std::string::npos)
            << "errors: " << r.errors << "output: " << r.output << "status: " << r.status;
        EXPECT_TRUE(read_file(at("img")) == image);
        EXPECT_EQ(read_file(at("img.pos")), pos);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// An existing output is replaced whole, by either way of copying.
TEST_F(Insert, AnExistingOutputIsReplacedWhole) {
    const std::string image = three_stream_image();
    extract("img", image);
    const std::string edit = stream_of(1000, '\x0E');
    write_file(at("00000002.pss"), edit);
    for (const std::string copy : {"", "plain"}) {
        SCOPED_TRACE("copy: " + copy);
        write_file(at("out.img"), filler(50000, 'o'));
        std::vector<std::string> prefix;
        if (!copy.empty()) prefix = {"/usr/bin/env", "QUIBREL_COPY=" + copy};
        tool_result r = insert(dir.path(), {"-o", "out.img", "img", "00000002.pss"}, prefix);
        EXPECT_EQ(r.status, 0) << r.errors;
        std::string want = image;
        want.replace(12288, 1024, edit + std::string(24, '\0'));
        EXPECT_TRUE(read_file(at("out.img")) == want);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// --undo refuses a finished run's undo over an image changed since, unless
// forced; a damaged undo file is refused; an undo with nothing to undo too.
TEST_F(Insert, UndoRefusesAChangedImageUnlessForced) {
    const std::string image = three_stream_image();
    extract("img", image);
    write_file(at("00000000.pss"), stream_of(2000, '\x0F'));
    ASSERT_EQ(insert(dir.path(), {"--in-place", "img", "00000000.pss"}).status, 0);
    std::string changed = read_file(at("img"));
    changed[3000] = 'X';
    write_file(at("img"), changed);

    tool_result refused = insert(dir.path(), {"--undo", "img"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(
        refused.errors,
        lines({"quibrel-insert: img: was changed since the run that img.undo undoes: the slot "
               "of 00000000.pss (2048-6144) no longer holds what that run wrote (--force "
               "restores it all the same)"}));
    EXPECT_TRUE(read_file(at("img")) == changed);

    std::string undo = read_file(at("img.undo"));
    std::string damaged = undo;
    damaged[damaged.size() / 2] ^= 1;
    write_file(at("img.undo"), damaged);
    tool_result broken = insert(dir.path(), {"--undo", "--force", "img"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.errors,
              lines({"quibrel-insert: img.undo: it is damaged (its own check fails)"}));
    write_file(at("img.undo"), undo);

    tool_result forced = insert(dir.path(), {"--undo", "--force", "img"});
    EXPECT_EQ(forced.status, 0) << forced.errors;
    EXPECT_TRUE(read_file(at("img")) == image);
    EXPECT_FALSE(fs::exists(at("img.undo")));

    tool_result none = insert(dir.path(), {"--undo", "img"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.errors, lines({"quibrel-insert: img: nothing to undo: there is no img.undo"}));
}

// A sparse image past 4 GiB with a slot past 4 GiB, put back in place and
// undone.
TEST(InsertLarge, ASlotPastFourGiBInPlace) {
    const fs::path shm = "/dev/shm";
    temp_dir dir(fs::is_directory(shm) ? shm : fs::temp_directory_path());
    const std::uint64_t slot = (std::uint64_t{1} << 32) + 8192;
    const std::uint64_t length = slot + (std::uint64_t{1} << 20);
    const std::string old_stream = stream_of(65536, '\x11');
    const std::string edit = stream_of(40000, '\x22');
    {
        int fd = ::open((dir / "big.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
        ASSERT_EQ(::pwrite(fd, old_stream.data(), old_stream.size(), static_cast<off_t>(slot)),
                  static_cast<ssize_t>(old_stream.size()));
        ::close(fd);
    }
    ASSERT_EQ(run_program(quibrel_program(), dir.path(), {"big.img", "4294967296"}, 300).status, 0);
    write_file(dir / "00000000.pss", edit);
    auto slot_bytes = [&] {
        std::string s(65536, '?');
        int fd = ::open((dir / "big.img").c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, s.data(), s.size(), static_cast<off_t>(slot)), 65536);
        ::close(fd);
        return s;
    };
    tool_result r = run_program(insert_program(), dir.path(), {"--in-place", "big.img"}, 300);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, lines({"00000000.pss 4294975488 4295041024: 40000 bytes written, 25536 "
                               "bytes padded"}));
    EXPECT_TRUE(slot_bytes() == edit + std::string(65536 - 40000, '\0'));
    EXPECT_EQ(fs::file_size(dir / "big.img"), length);
    tool_result u = run_program(insert_program(), dir.path(), {"--undo", "big.img"}, 300);
    EXPECT_EQ(u.status, 0) << u.errors;
    EXPECT_TRUE(slot_bytes() == old_stream);
}

// Two runs never work on one image at once: --in-place, --undo and their dry
// runs hold an exclusive lock on the image, -o a shared one, and -o an
// exclusive one on its temporary. The holder here is the test itself.
TEST_F(Insert, OneRunAtATimePerImage) {
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "a POSIX lock does not reach wine";
    const std::string image = three_stream_image();
    extract("img", image);
    write_file(at("00000001.pss"), stream_of(2048, '\x0D'));
    const std::string busy =
        "quibrel-insert: img: another quibrel-insert is working on this image; nothing was "
        "written. Run again when it has finished";
    const std::string out_busy =
        "quibrel-insert: out.img: another quibrel-insert is writing it "
        "(.out.img.quibrel-insert.tmp "
        "is in use)";
    const struct {
        const char* name;
        std::string held;  // the file locked
        int lock;
        std::vector<std::string> args;
        std::string error;  // empty: the run goes ahead
    } cases[] = {
        {"in place, image held", "img", LOCK_EX, {"--in-place", "img", "00000001.pss"}, busy},
        {"in place, image copied", "img", LOCK_SH, {"--in-place", "img", "00000001.pss"}, busy},
        {"dry in place", "img", LOCK_SH, {"-n", "--in-place", "img", "00000001.pss"}, busy},
        {"undo", "img", LOCK_SH, {"--undo", "img"}, busy},
        {"copy of a held image", "img", LOCK_EX, {"-o", "out.img", "img", "00000001.pss"}, busy},
        {"copy beside a copy", "img", LOCK_SH, {"-o", "out.img", "img", "00000001.pss"}, ""},
        {"dry copy", "img", LOCK_EX, {"-n", "-o", "out.img", "img", "00000001.pss"}, busy},
        {"two copies to one OUTPUT",
         ".out.img.quibrel-insert.tmp",
         LOCK_EX,
         {"-o", "out.img", "img", "00000001.pss"},
         out_busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("out.img"));
        fs::remove(at(".out.img.quibrel-insert.tmp"));
        if (c.held != "img") write_file(at(c.held), "");
        int fd = ::open(at(c.held).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, c.lock | LOCK_NB), 0);
        tool_result r = insert(dir.path(), c.args);
        ::close(fd);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.errors;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors.substr(0, r.errors.find('\n')), c.error);
        EXPECT_TRUE(read_file(at("img")) == image);
        EXPECT_FALSE(fs::exists(at("img.undo")));
        EXPECT_FALSE(fs::exists(at("out.img")));
    }
}

// An undo that was cut short, at any point, is finished by the next --undo
// without --force: the undo file says that an undo is under way.
TEST_F(Insert, AnInterruptedUndoIsFinishedWithoutForce) {
    const std::string image = three_stream_image();
    extract("img", image);
    write_file(at("00000000.pss"), stream_of(2000, '\x0F'));
    write_file(at("00000002.pss"), stream_of(500, '\x10'));
    ASSERT_EQ(insert(dir.path(), {"--in-place", "img"}).status, 0);
    const std::string edited = read_file(at("img"));
    const std::string undo = read_file(at("img.undo"));
    ASSERT_EQ(undo.substr(8, 8), "FINISHED");
    std::string undoing = undo;
    undoing.replace(8, 8, std::string("UNDOING\0", 8));
    const struct {
        const char* name;
        std::string state;
        std::function<std::string()> image;  // the image the undo meets
    } cases[] = {
        {"nothing restored yet", undoing, [&] { return edited; }},
        {"the first slot restored", undoing,
         [&] {
             std::string i = edited;
             i.replace(2048, 4096, image.substr(2048, 4096));
             return i;
         }},
        {"half of a slot restored", undoing,
         [&] {
             std::string i = edited;
             i.replace(2048, 2000, image.substr(2048, 2000));
             return i;
         }},
        {"all restored, the undo file's removal lost", undoing, [&] { return image; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("img"), c.image());
        write_file(at("img.undo"), c.state);
        tool_result r = insert(dir.path(), {"--undo", "img"});
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
        EXPECT_TRUE(read_file(at("img")) == image);
        EXPECT_FALSE(fs::exists(at("img.undo")));
    }
    // A finished run whose slots were changed by something else is still
    // refused, and the refusal writes nothing, the state included.
    std::string changed = edited;
    changed[3000] = 'X';
    write_file(at("img"), changed);
    write_file(at("img.undo"), undo);
    tool_result r = insert(dir.path(), {"--undo", "img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("was changed since the run that img.undo undoes"), std::string::npos);
    EXPECT_TRUE(read_file(at("img.undo")) == undo);
    EXPECT_TRUE(read_file(at("img")) == changed);
}

// An undo file of the first format (without the slots' own offsets, as
// runs before them wrote it) is still read and restores the image.
TEST_F(Insert, AnUndoFileOfTheFirstFormatStillRestores) {
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "the undo file is made natively";
    const std::string image = three_stream_image();
    write_file(at("img"), image);
    std::error_code error;
    platform::file source = platform::file::open_for_reading(at("img").string(), error);
    ASSERT_FALSE(error);
    insert::undo_header header;
    header.version = 1;
    header.image_size = image.size();
    header.slots = {{"00000000.pss", 2048, 4096, 0, 0, std::nullopt}};
    ASSERT_FALSE(insert::write_undo_file(at("img.undo").string(), source, header));
    source.close();
    ASSERT_FALSE(insert::mark_undo_state(at("img.undo").string(), insert::undo_state::finished));
    std::string edited = image;
    edited.replace(2048, 4096, stream_of(4096, '\x0E'));
    write_file(at("img"), edited);
    tool_result r = insert(dir.path(), {"--undo", "--force", "img"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, lines({"00000000.pss 2048 6144: 4096 bytes restored"}));
    EXPECT_TRUE(read_file(at("img")) == image);
}

// Two streams packed back to back on a raw image, one ending and the next
// starting in the same sector: the in-place run's undo keeps that sector
// for each slot, and --undo gives the BIN back byte for byte.
TEST_F(Insert, StreamsSharingARawSectorAreUndone) {
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "the raw images are made natively";
    for (const raw_mode mode : {raw_mode::mode1, raw_mode::form1}) {
        SCOPED_TRACE(mode == raw_mode::mode1 ? "Mode 1" : "Mode 2 Form 1");
        temp_dir d;
        std::string cooked = filler(2048) + stream_of(3000, '\x01') + stream_of(2000, '\x02');
        cooked += filler(8 * 2048 - cooked.size());
        const std::string bin = raw_image_of(cooked, mode);
        write_file(d / "game.bin", bin);
        ASSERT_EQ(run_program(quibrel_program(), d.path(), {"game.bin"}).status, 0);
        write_file(d / "e0.pss", stream_of(3000, '\x0A'));
        write_file(d / "e1.pss", stream_of(2000, '\x0B'));
        tool_result r = insert(
            d.path(), {"--in-place", "game.bin", "00000000.pss=e0.pss", "00000001.pss=e1.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        std::string edited = filler(2048) + stream_of(3000, '\x0A') + stream_of(2000, '\x0B');
        edited += filler(8 * 2048 - edited.size());
        EXPECT_TRUE(read_file(d / "game.bin") == raw_image_of(edited, mode));
        tool_result u = insert(d.path(), {"--undo", "game.bin"});
        EXPECT_EQ(u.status, 0) << u.errors;
        EXPECT_TRUE(read_file(d / "game.bin") == bin);
        EXPECT_FALSE(fs::exists(d / "game.bin.undo"));
    }
}

// An undo file whose own check holds but whose slots are impossible is
// refused before anything is written: the image never grows and no slot is
// written over another.
TEST_F(Insert, AnUndoFileWithImpossibleSlotsIsRefused) {
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "the undo file is made natively";
    const std::string image = three_stream_image();
    const struct {
        const char* name;
        std::vector<insert::undo_slot> slots;
        std::string error;
    } cases[] = {
        {"a slot past the end",
         {{"00000000.pss", 20000, 100, 0, 0, std::nullopt}},
         "it is damaged (a slot lies past the end of the image it records)"},
        {"a slot that runs past the end",
         {{"00000000.pss", 16000, 1000, 0, 0, std::nullopt}},
         "it is damaged (a slot lies past the end of the image it records)"},
        // Slots that overlap must have saved the same bytes there (a raw
        // sector two slots share); here the second's copy is changed, with
        // the file's own check made anew.
        {"overlapping slots that saved other bytes",
         {{"00000000.pss", 2048, 4096, 0, 0, std::nullopt},
          {"00000001.pss", 6000, 1000, 0, 0, std::nullopt}},
         "it is damaged (two of its slots overlap with other bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("img"), image);
        // Made by the undo file's own writer from a larger source, so that
        // its check is sound.
        write_file(at("source"), image + filler(65536));
        std::error_code error;
        platform::file source = platform::file::open_for_reading(at("source").string(), error);
        ASSERT_FALSE(error);
        insert::undo_header header;
        header.image_size = image.size();
        header.slots = c.slots;
        ASSERT_FALSE(insert::write_undo_file(at("img.undo").string(), source, header));
        if (header.slots.size() == 2) {
            // The saved bytes end 16 bytes before the file's end, before the
            // two hashes: the header's, then the saved bytes'.
            std::string undo = read_file(at("img.undo"));
            const std::size_t data = undo.size() - 16 - 5096;
            undo[data + 4096 + 10] ^= 0x55;  // byte 6010, in both slots
            platform::content_hash h;
            h.add(std::as_bytes(std::span(undo.data() + data, 5096)));
            for (int i = 0; i < 8; ++i)
                undo[undo.size() - 8 + i] = static_cast<char>((h.value() >> (8 * i)) & 0xFF);
            write_file(at("img.undo"), undo);
        }
        tool_result r = insert(dir.path(), {"--undo", "--force", "img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, lines({"quibrel-insert: img.undo: " + c.error}));
        EXPECT_TRUE(read_file(at("img")) == image);
    }
}

// What OUTPUT may be: never an undo file, nor an image with an unfinished
// in-place run, nor a device, FIFO or socket; a link is written through; a
// long name works, and a crashed run's temporary is cleared away.
TEST_F(Insert, WhatOutputMayBe) {
    const std::string image = three_stream_image();
    extract("img", image);
    const std::string edit = stream_of(1000, '\x0E');
    write_file(at("00000002.pss"), edit);
    // The image as the rows find it (the first row changes it in place).
    auto wanted = [&] {
        std::string want = read_file(at("img"));
        return want.replace(12288, 1024, edit + std::string(24, '\0'));
    };
    const bool wine = runs_under_wine(insert_program());
    const struct {
        const char* name;
        bool native_only;
        std::function<void()> setup;
        std::string output;
        std::string error;  // empty: written
    } cases[] = {
        {"the undo file of the image", false,
         [&] {
             write_file(at("00000000.pss"), stream_of(2000, '\x0F'));
             ASSERT_EQ(insert(dir.path(), {"--in-place", "img", "00000000.pss"}).status, 0);
         },
         "img.undo", "img.undo: is img.undo, the undo file of an earlier in-place run on img"},
        {"an image that can still be undone", false,
         [&] { write_file(at("done.img.undo"), "QUIBUNDOFINISHED"); }, "done.img",
         "done.img.undo: exists: done.img has an in-place run that can still be undone. Run "
         "\"quibrel-insert --undo done.img\" first, or delete done.img.undo to keep that run's "
         "changes"},
        {"an image whose in-place run was interrupted", false,
         [&] { write_file(at("out.img.undo"), "x"); }, "out.img",
         "out.img.undo: exists: an in-place run on out.img was interrupted, and one of its slots "
         "may be half written. Run \"quibrel-insert --undo out.img\" to restore the image first "
         "(do not delete out.img.undo: it is the only way back)"},
        {"a FIFO", true, [&] { ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0); }, "fifo",
         "fifo: is not a regular file (a device, a FIFO or a socket); -o writes a new image file"},
        {"a node of /dev/null", true,
         [&] {
             if (::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                 fs::create_symlink("/dev/null", at("null"));
         },
         "null",
         "null: is not a regular file (a device, a FIFO or a socket); -o writes a new image file"},
        {"a link to an image", true,
         [&] {
             fs::create_directory(at("images"));
             write_file(at("images/target.img"), "old");
             fs::create_symlink("images/target.img", at("link.img"));
         },
         "link.img", ""},
        {"a long name", false, [] {}, std::string(240, 'n') + ".img", ""},
        {"over a crashed run's temporary", false,
         [&] { write_file(at(".crash.img.quibrel-insert.tmp"), filler(100000)); }, "crash.img", ""},
        {"over a temporary that links to nothing", true,
         [&] { fs::create_symlink("nowhere", at(".dangling.img.quibrel-insert.tmp")); },
         "dangling.img", ""},
        {"in a folder that does not exist", false, [] {}, "nofolder/out.img",
         "nofolder/out.img: cannot create a file beside it: no such file"},
    };
    for (const auto& c : cases) {
        if (c.native_only && wine) continue;
        SCOPED_TRACE(c.name);
        c.setup();
        const std::vector<std::string> before = files_in(dir.path());
        tool_result r = insert(dir.path(), {"-o", c.output, "img", "00000002.pss"});
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_TRUE(read_file(at(c.output)) == wanted());
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("quibrel-insert: " + c.error + line_end_of(insert_program())),
                  std::string::npos)
            << r.errors;
        EXPECT_EQ(files_in(dir.path()), before);
    }
    if (!wine) {
        // The link stays a link, and its target is the new image.
        EXPECT_TRUE(fs::is_symlink(at("link.img")));
        EXPECT_TRUE(read_file(at("images/target.img")) == wanted());
        EXPECT_TRUE(leftovers(at("images")).empty());
        EXPECT_TRUE(fs::is_fifo(at("fifo")));
    }
}

// Putting back what quibrel extracted, untouched, changes nothing, even
// when the last stream was cut short by the image's end in the middle of a
// group: every stream is unchanged, with -o, in place and forced.
TEST_F(Insert, UntouchedStreamsAreUnchangedAlsoWhenCutShort) {
    for (std::size_t tail : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE("bytes past the last whole group: " + std::to_string(tail));
        temp_dir d;
        const std::string image =
            filler(2048) + stream_of(4096, '\x01') + filler(2048) + S + filler(4092 + tail, '\x02');
        write_file(d / "img", image);
        ASSERT_EQ(run_program(quibrel_program(), d.path(), {"img"}).status, 0);
        for (const std::vector<std::string>& how : {std::vector<std::string>{"-o", "out.img"},
                                                    {"--in-place"},
                                                    {"--force", "--in-place"},
                                                    {"--force", "-o", "out.img"}}) {
            std::vector<std::string> args = how;
            args.push_back("img");
            tool_result r = insert(d.path(), args);
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(r.output,
                      lines({"00000000.pss 2048 6144: unchanged",
                             "00000001.pss 8192 " + std::to_string(image.size()) + ": unchanged"}));
            EXPECT_TRUE(read_file(d / "img") == image);
            EXPECT_FALSE(fs::exists(d / "img.undo"));
        }
        EXPECT_TRUE(read_file(d / "out.img") == image);
    }
}

// A position file saved by Windows Notepad, with a byte-order mark and CR LF.
TEST_F(Insert, APositionFileWithAByteOrderMark) {
    const std::string image = three_stream_image();
    extract("img", image);
    std::string pos = read_file(at("img.pos"));
    std::string crlf;
    for (char ch : pos) {
        if (ch == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
        crlf += ch;
    }
    write_file(at("img.pos"), "\xEF\xBB\xBF" + crlf);
    write_file(at("00000001.pss"), stream_of(2048, '\x0D'));
    tool_result r = insert(dir.path(), {"-o", "out.img", "img", "00000001.pss"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(read_file(at("out.img")).substr(8192, 2048) == stream_of(2048, '\x0D'));
}

// The round trip's traps: a position file from a run with a start offset,
// or from another image, or an image changed since; each is refused before
// anything is written, and --force writes all the same.
TEST_F(Insert, ASlotMustHoldOneStreamFromItsStartToItsEnd) {
    // Stream 0 holds a second pack at 4096, where a run from 4096 begins.
    std::string image = three_stream_image();
    image.replace(4096, 4, S);
    const std::string header = "# quibrel v0.5a position file\n# extracted from : img\n#\n";
    std::string other_data = image;  // stream 1 shorter, other data after it
    other_data.replace(8192, 2048, stream_of(1024, '\x02') + filler(1024, '\x44'));
    std::string no_end = image;  // stream 1's end code gone
    no_end.replace(10236, 4, filler(4, '\x02'));
    const struct {
        const char* name;
        std::string image;
        std::string pos;
        std::vector<std::string> args;  // after -o out.img
        std::string error;
    } cases[] = {
        {"a run with a start offset",
         image,
         header + "00000000.pss 4096 6144 2048\n",
         {"img", "00000000.pss"},
         "img.pos:4: 00000000.pss: the slot 4096-6144 starts inside a stream (a pack start code "
         "at 2048 comes before it, with no end code between). img.pos may come from a run of "
         "quibrel with a start offset, or from another image: make one from the original, "
         "unedited image in an empty folder, or name the right one with --pos (--force writes "
         "it all the same)"},
        {"another image's position file",
         other_data,
         "# quibrel v0.5a position file\n# extracted from : disc1.img\n#\n"
         "00000001.pss 8192 10240 2048\n",
         {"img", "00000001.pss"},
         "img.pos:4: 00000001.pss: the slot 8192-10240 does not end where its stream ends: other "
         "data follows its stream's end code (at 9212) from byte 9216. img.pos was made from "
         "disc1.img; name the position file of img with --pos (--force writes it all the same)"},
        {"the image changed since",
         other_data,
         header + "00000001.pss 8192 10240 2048\n",
         {"img", "00000001.pss"},
         "img.pos:4: 00000001.pss: the slot 8192-10240 no longer holds one stream: other data "
         "follows its stream's end code (at 9212) from byte 9216 (--force writes it all the "
         "same)"},
        {"no end code before the slot's end",
         no_end,
         header + "00000001.pss 8192 10240 2048\n",
         {"img", "00000001.pss"},
         "img.pos:4: 00000001.pss: the slot 8192-10240 no longer holds one stream: its stream "
         "has no program end code before the slot's end (--force writes it all the same)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_file(d / "img", c.image);
        write_file(d / "img.pos", c.pos);
        write_file(d / "00000000.pss", stream_of(1000, '\x0A'));
        write_file(d / "00000001.pss", stream_of(1000, '\x0B'));
        std::vector<std::string> args{"-o", "out.img"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tool_result r = insert(d.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_NE(r.errors.find("quibrel-insert: " + c.error + line_end_of(insert_program())),
                  std::string::npos)
            << r.errors;
        EXPECT_FALSE(fs::exists(d / "out.img"));
        args.insert(args.begin(), "--force");
        tool_result forced = insert(d.path(), args);
        EXPECT_EQ(forced.status, 0) << forced.errors;
    }
    // A partial run's position file is still written by quibrel, and an
    // empty range too.
    write_file(at("img"), image);
    ASSERT_EQ(run_program(quibrel_program(), dir.path(), {"img", "100", "50"}).status, 0);
    EXPECT_TRUE(fs::exists(at("img.pos")));
}

// An edit as ffmpeg makes it, without the program end code: it goes back
// with the end code added, and quibrel finds it, and the stream after it,
// again.
TEST_F(Insert, AnEditWithoutTheEndCodeGetsIt) {
    const std::string image = read_file(QUIBREL_SAMPLE);
    std::string edit = read_file(QUIBREL_SAMPLE_EDIT);
    edit.resize(edit.size() - 4);           // as ffmpeg wrote it
    for (std::size_t cut : {0u, 1u, 3u}) {  // any size, not only whole groups
        SCOPED_TRACE("size " + std::to_string(edit.size() - cut));
        temp_dir d;
        write_file(d / "disc.img", image);
        ASSERT_EQ(run_program(quibrel_program(), d.path(), {"disc.img"}).status, 0);
        fs::create_directory(d / "edits");
        const std::string file = edit.substr(0, edit.size() - cut);
        write_file(d / "edits/00000000.pss", file);
        tool_result r = insert(d.path(), {"-o", "new.img", "disc.img", "edits/00000000.pss"});
        EXPECT_EQ(r.status, 0) << r.errors;
        const std::string with_end = file + std::string((4 - file.size() % 4) % 4, '\0') + E;
        EXPECT_EQ(r.output,
                  lines({"edits/00000000.pss 120832 137220: " + std::to_string(file.size()) +
                         " bytes written, end code added, " +
                         std::to_string(16388 - with_end.size()) + " bytes padded"}));
        temp_dir check;
        fs::copy_file(d / "new.img", check / "new.img");
        ASSERT_EQ(run_program(quibrel_program(), check.path(), {"new.img"}).status, 0);
        EXPECT_TRUE(read_file(check / "00000000.pss") == with_end);
        EXPECT_TRUE(read_file(check / "00000001.pss") == read_file(d / "00000001.pss"));
        // Put back again, it is unchanged.
        tool_result again = insert(d.path(), {"-n", "--in-place", "--pos", "disc.img.pos",
                                              "new.img", "edits/00000000.pss"});
        EXPECT_EQ(again.output, lines({"edits/00000000.pss 120832 137220: unchanged"}));
    }
}

// A file too large for its slot is told the bitrate that fills the slot
// over the duration of the stream it holds now.
TEST_F(Insert, TooLargeSaysWhichBitrateFits) {
    write_file(at("disc.img"), read_file(QUIBREL_SAMPLE));
    ASSERT_EQ(run_program(quibrel_program(), dir.path(), {"disc.img"}).status, 0);
    write_file(at("00000000.pss"), stream_of(20000, '\x0C'));
    tool_result r = insert(dir.path(), {"-o", "new.img", "disc.img", "00000000.pss"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors,
              lines({"quibrel-insert: 00000000.pss: is 3612 bytes too large for its slot "
                     "120832-137220 (16388 bytes). A replacement as long as the stream in "
                     "the slot (1.000 s) fills it at 131.104 kbit/s, picture and sound "
                     "together; the picture alone, with the sound kept, at 31.8 kbit/s "
                     "(ffmpeg -b:v 31k, quibrel-info's video_budget)"}));
}

// The next round: -o writes OUTPUT.pos, so the new image takes edits in
// turn; ENTRY=FILE puts any file into a slot; a dry run writes no position
// file, and an older one is replaced.
TEST_F(Insert, TheNextRound) {
    const std::string image = three_stream_image();
    extract("img", image);
    write_file(at("intro_de.mpg"), stream_of(1000, '\x0A'));
    write_file(at("new.img.pos"), "an older position file");
    tool_result dry =
        insert(dir.path(), {"-n", "-o", "new.img", "img", "00000000.pss=intro_de.mpg"});
    EXPECT_EQ(dry.status, 0) << dry.errors;
    EXPECT_EQ(read_file(at("new.img.pos")), "an older position file");
    tool_result first = insert(dir.path(), {"-o", "new.img", "img", "00000000.pss=intro_de.mpg"});
    EXPECT_EQ(first.status, 0) << first.errors;
    EXPECT_EQ(
        first.output,
        lines({"00000000.pss 2048 6144: 1000 bytes of intro_de.mpg written, 3096 bytes padded"}));
    const std::string eol = line_end_of(insert_program());
    EXPECT_EQ(read_file(at("new.img.pos")),
              "# quibrel v0.5a position file" + eol + "# extracted from : new.img" + eol +
                  "# name        start position      end position      size" + eol +
                  "00000000.pss 2048 6144 4096" + eol + "00000001.pss 8192 10240 2048" + eol +
                  "00000002.pss 12288 13312 1024" + eol);
    // The second round works on new.img as it is: its slots keep their size.
    write_file(at("credits.mpg"), stream_of(3000, '\x0B'));
    tool_result second =
        insert(dir.path(), {"-o", "newer.img", "new.img", "00000000.pss=credits.mpg"});
    EXPECT_EQ(second.status, 0) << second.errors;
    EXPECT_EQ(
        second.output,
        lines({"00000000.pss 2048 6144: 3000 bytes of credits.mpg written, 1096 bytes padded"}));
    std::string want = image;
    want.replace(2048, 4096, stream_of(3000, '\x0B') + std::string(1096, '\0'));
    EXPECT_TRUE(read_file(at("newer.img")) == want);
    EXPECT_TRUE(fs::exists(at("newer.img.pos")));
    // A position file that can't be written: status 1, and OUTPUT is whole.
    fs::create_directory(at(".third.img.pos.quibrel-insert.tmp"));
    write_file(at(".third.img.pos.quibrel-insert.tmp/keep"), "");
    tool_result no_pos =
        insert(dir.path(), {"-o", "third.img", "new.img", "00000000.pss=credits.mpg"});
    EXPECT_EQ(no_pos.status, 1);
    EXPECT_EQ(no_pos.output, "");
    EXPECT_NE(no_pos.errors.find("quibrel-insert: third.img.pos: cannot create a file beside it: "),
              std::string::npos)
        << no_pos.errors;
    EXPECT_NE(no_pos.errors.find(
                  "quibrel-insert: third.img: is complete; only its position file could not be "
                  "written"),
              std::string::npos);
    EXPECT_EQ(no_pos.errors.find("nothing was written"), std::string::npos);
    EXPECT_TRUE(read_file(at("third.img")) == want);
    EXPECT_FALSE(fs::exists(at("third.img.pos")));
    // An argument with "=" whose left part is no entry is a file name.
    write_file(at("a=00000001.pss"), stream_of(2048, '\x0C'));
    tool_result plain = insert(dir.path(), {"-n", "-o", "x.img", "img", "a=00000001.pss"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.errors.find("a=00000001.pss: img.pos has no entry a=00000001.pss"),
              std::string::npos)
        << plain.errors;
}

// A stream file given where the image belongs.
TEST_F(Insert, SwappedArguments) {
    write_file(at("disc.bin"), filler(4096));
    write_file(at("edit.pss"), stream_of(1000, '\x0A'));
    tool_result swapped = insert(dir.path(), {"-o", "new.img", "edit.pss", "disc.bin"});
    EXPECT_EQ(swapped.status, 1);
    EXPECT_EQ(swapped.errors,
              lines({"quibrel-insert: edit.pss: begins with a pack start code, as a stream file "
                     "does, and has no position file: the arguments look swapped. The image "
                     "comes first: quibrel-insert -o OUTPUT IMAGE FILE.pss ..."}));
}

// A sparse image stays sparse under -o: only its data is copied, by either
// way of copying, and the holes stay holes.
TEST(InsertSparse, ASparseImageStaysSparse) {
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "holes are a POSIX matter here";
    temp_dir dir;
    const std::uint64_t length = std::uint64_t{3} << 30;
    const std::uint64_t slots[] = {std::uint64_t{1} << 30, (std::uint64_t{2} << 30) + 4096};
    const std::string old_stream = stream_of(65536, '\x11');
    {
        int fd = ::open((dir / "big.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
        for (std::uint64_t at : slots)
            ASSERT_EQ(::pwrite(fd, old_stream.data(), old_stream.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(old_stream.size()));
        ::close(fd);
    }
    std::string pos = "# quibrel v0.5a position file\n# extracted from : big.img\n#\n";
    for (std::size_t i = 0; i < 2; ++i)
        pos += "0000000" + std::to_string(i) + ".pss " + std::to_string(slots[i]) + " " +
               std::to_string(slots[i] + 65536) + " 65536\n";
    write_file(dir / "big.img.pos", pos);
    const std::string edit = stream_of(40000, '\x22');
    write_file(dir / "00000000.pss", edit);
    auto bytes_at = [&](std::uint64_t at, std::size_t n) {
        std::string b(n, '?');
        int fd = ::open((dir / "out.img").c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, b.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        ::close(fd);
        return b;
    };
    for (const std::string copy : {"", "plain"}) {
        SCOPED_TRACE("copy: " + copy);
        std::vector<std::string> prefix;
        if (!copy.empty()) prefix = {"/usr/bin/env", "QUIBREL_COPY=" + copy};
        tool_result r = run_program(insert_program(), dir.path(),
                                    {"-o", "out.img", "big.img", "00000000.pss"}, 300, prefix);
        ASSERT_EQ(r.status, 0) << r.errors;
        struct stat st {};
        ASSERT_EQ(::stat((dir / "out.img").c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), length);
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{16} << 20)
            << "the holes were written";
        EXPECT_TRUE(bytes_at(slots[0], 65536) == edit + std::string(65536 - edit.size(), '\0'));
        EXPECT_TRUE(bytes_at(slots[1], 65536) == old_stream);
        EXPECT_TRUE(bytes_at(slots[0] - 4096, 4096) == std::string(4096, '\0'));
    }
}

// Long runs of quibrel-insert show the same status line as quibrel on a
// terminal, and leave the terminal as it would be without it.
TEST(InsertProgress, ALongRunShowsAStatusLineOnATerminal) {
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "wine gives no console to draw on";
    const fs::path shm = "/dev/shm";
    temp_dir dir(fs::is_directory(shm) ? shm : fs::temp_directory_path());
    // A slot of 1 GiB, of holes but for its codes, so that the setup is
    // quick while the run writes 2 GiB (the undo file and the slot).
    const std::uint64_t slot = std::uint64_t{1} << 30;
    auto sparse_file = [&](const fs::path& p, std::uint64_t at, std::uint64_t length) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
        ASSERT_EQ(::pwrite(fd, S.data(), 4, static_cast<off_t>(at)), 4);
        ASSERT_EQ(::pwrite(fd, E.data(), 4, static_cast<off_t>(at + slot - 4)), 4);
        ::close(fd);
    };
    sparse_file(dir / "img", 8192, slot + 16384);
    sparse_file(dir / "00000000.pss", 0, slot);
    {
        // The edit differs from the slot, in its middle.
        int fd = ::open((dir / "00000000.pss").c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(slot / 2)), 1);
        ::close(fd);
    }
    write_file(dir / "img.pos", "#\n#\n#\n00000000.pss 8192 " + std::to_string(8192 + slot) + " " +
                                    std::to_string(slot) + "\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--in-place", "img"}, {"--undo", "img"}}) {
        SCOPED_TRACE(args[0]);
        terminal screen;
        ASSERT_TRUE(screen.ok());
        running_tool tool =
            start_program(insert_program(), dir.path(), args, 120,
                          {"/usr/bin/env", "QUIBREL_COPY=plain"}, screen.tool_side());
        screen.watch();
        tool_result r = wait_tool(tool);
        const std::string drawn = screen.drawn();
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(drawn.find("quibrel-insert: "), std::string::npos) << "nothing was drawn";
        for (const auto& row : screen_of(drawn)) EXPECT_EQ(row, "") << "left on the screen";
    }
}

// A FIFO, a socket or a character device given as the image, the position
// file, a file to put back or the undo file is refused at once (status 1,
// nothing written): a FIFO without a writer used to block the open for
// ever, through SIGTERM too.
TEST_F(Insert, FifosAndDevicesAreRefusedAtOnce) {
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "POSIX FIFOs";
    const std::string image = three_stream_image();
    extract("img", image);
    write_file(at("00000001.pss"), stream_of(2048, '\x0D'));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    fs::remove(at("00000002.pss"));
    ASSERT_EQ(::mkfifo(at("00000002.pss").c_str(), 0644), 0);
    const std::string pos = read_file(at("img.pos"));
    const std::string fifo =
        "it is a FIFO (a named pipe), not a file: name an image or a stream "
        "file, or a disc's block device";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"image, -o", {"-o", "out.img", "fifo"}, "fifo: cannot open it: " + fifo},
        {"image, -n -o", {"-n", "-o", "out.img", "fifo"}, "fifo: cannot open it: " + fifo},
        {"image, --in-place", {"--in-place", "fifo"}, "fifo: cannot open it: " + fifo},
        {"image, --undo", {"--undo", "fifo"}, "fifo: cannot open it: " + fifo},
        {"--pos",
         {"-o", "out.img", "--pos", "fifo", "img"},
         "fifo: cannot read the position file: " + fifo},
        {"FILE", {"-o", "out.img", "img", "00000002.pss"}, "00000002.pss: cannot open it: " + fifo},
        {"ENTRY=FILE",
         {"-o", "out.img", "img", "00000001.pss=fifo"},
         "fifo: cannot open it: " + fifo},
        {"a character device",
         {"-o", "out.img", "img", "00000001.pss=/dev/null"},
         "/dev/null: cannot open it: it is a character device, not a file: name an image or a "
         "stream file, or a disc's block device"},
        {"the undo file", {"--undo", "img"}, "img.undo: cannot read it: " + fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "the undo file") {
            ASSERT_EQ(::mkfifo(at("img.undo").c_str(), 0644), 0);
        }
        tool_result r = run_program(insert_program(), dir.path(), c.args, 5);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("quibrel-insert: " + c.error + "\n"), std::string::npos)
            << r.errors;
        EXPECT_TRUE(read_file(at("img")) == image);
        EXPECT_EQ(read_file(at("img.pos")), pos);
        EXPECT_FALSE(fs::exists(at("out.img")));
    }

    // SIGTERM as it starts on a FIFO image: it ends within a second, by the
    // signal or by the refusal.
    fs::remove(at("img.undo"));
    const auto began = std::chrono::steady_clock::now();
    running_tool tool = start_program(insert_program(), dir.path(), {"--in-place", "fifo"}, 10);
    ::kill(tool.pid, SIGTERM);
    tool_result r = wait_tool(tool);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_TRUE(r.status == -1 || (r.status == 1 && r.errors.find(fifo) != std::string::npos))
        << r.status << " " << r.errors;
}

// On Windows an entry's name matches whatever its case, as Windows names
// do; on POSIX names are exact.
TEST_F(Insert, EntryNamesAndCaseOnEachPlatform) {
    extract("img", three_stream_image());
    write_file(at("00000001.pss"), stream_of(2048, '\x0D'));
    tool_result r = insert(dir.path(), {"-n", "-o", "out.img", "img", "00000001.PSS"});
    if (runs_under_wine(insert_program())) {
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.output,
                  lines({"00000001.PSS 8192 10240: 2048 bytes to write, 0 bytes to pad"}));
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors,
                  lines({"quibrel-insert: 00000001.PSS: img.pos has no entry 00000001.PSS: give "
                         "it as ENTRY=FILE, for example 00000000.pss=00000001.PSS"}));
    }
}

}  // namespace
}  // namespace quibrel::testing
