// The disc's own file system as ground truth, end to end: real ISO 9660
// images made by xorriso around movies made by ffmpeg, and a few made byte
// by byte. A false pack start code in game data, the writes it would lead
// to, quibrel --files, and a movie's room. Runs natively and against the
// Windows build under wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/discs.hpp"
#include "support/iso_builder.hpp"
#include "support/programs.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

std::uint64_t whole_groups_to(std::uint64_t start, std::uint64_t end) {
    return start + (end - start + 3) / 4 * 4;
}

class FileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("xorriso") || !have("ffmpeg")) GTEST_SKIP() << "no xorriso or ffmpeg";
        ASSERT_FALSE(real_movies().one.empty());
    }
    temp_dir dir;
    fs::path at(const std::string& name) const { return dir / name; }
    tool_result run(const program& p, const std::vector<std::string>& args) {
        return run_program(p, dir.path(), args, 120);
    }

    // /DATA/TRAP.BIN holds a pack start code on a group, 4096 bytes in,
    // before the two movies.
    disc trap_disc() {
        std::string trap = game_data(10000, 1);
        trap.replace(4096, 4, pack_start);
        return make_disc(dir.path(), {{"/DATA/TRAP.BIN", trap},
                                      {"/MOVIE/EVENT01.PSS", real_movies().one},
                                      {"/MOVIE/EVENT02.PSS", real_movies().two}});
    }
};

// The default scan is the byte scan: a false start in game data swallows
// the next movie, quibrel-info says so, and quibrel-insert refuses to write
// across the files, in every mode, unless forced.
TEST_F(FileSystem, AFalseStartInGameDataIsShownAndNeverWrittenAcross) {
    const disc d = trap_disc();
    ASSERT_FALSE(d.image.empty());
    write_file(at("game.iso"), d.image);
    ASSERT_EQ(run(quibrel_program(), {"game.iso"}).status, 0);
    const std::uint64_t trap = d.start("/DATA/TRAP.BIN") + 4096;
    const program& q = quibrel_program();
    EXPECT_EQ(entries_of(read_file(at("game.iso.pos"))),
              entries_of(pos_line("00000000.pss", trap, d.end("/MOVIE/EVENT01.PSS"), q) +
                         pos_line("00000001.pss", d.start("/MOVIE/EVENT02.PSS"),
                                  d.end("/MOVIE/EVENT02.PSS"), q)));

    tool_result j = run(info_program(), {"--json", "game.iso"});
    ASSERT_EQ(j.status, 0) << j.errors;
    EXPECT_NE(j.output.find("\"file\": \"/DATA/TRAP.BIN\", \"file_offset\": 4096"),
              std::string::npos);
    EXPECT_NE(j.output.find("\"crosses\": [\"/MOVIE/EVENT01.PSS\"], \"outside_files\": true"),
              std::string::npos)
        << j.output;
    EXPECT_NE(j.output.find("\"crosses\": [], \"outside_files\": false"), std::string::npos);
    tool_result t = run(info_program(), {"game.iso"});
    ASSERT_EQ(t.status, 0) << t.errors;
    EXPECT_NE(t.output.find("/DATA/TRAP.BIN +4096 +1 file + bytes outside any file"),
              std::string::npos)
        << t.output;
    EXPECT_NE(t.output.find("note: 00000000.pss: the slot " + std::to_string(trap) + "-" +
                            std::to_string(d.end("/MOVIE/EVENT01.PSS")) +
                            " runs into /MOVIE/EVENT01.PSS, and over bytes outside any file "
                            "past /DATA/TRAP.BIN"),
              std::string::npos)
        << t.output;
    EXPECT_NE(t.output.find("\"quibrel --files game.iso\" scans each file"), std::string::npos);

    // An edit of that "movie": refused before any write, in every mode.
    std::string edit = read_file(at("00000000.pss"));
    edit[100] = static_cast<char>(edit[100] ^ 1);
    write_file(at("edit.pss"), edit);
    const std::string pos = read_file(at("game.iso.pos"));
    const std::string crossing =
        "game.iso.pos:4: 00000000.pss: the slot " + std::to_string(trap) + "-" +
        std::to_string(d.end("/MOVIE/EVENT01.PSS")) +
        " crosses a file boundary of the disc: it covers /DATA/TRAP.BIN (" + std::to_string(trap) +
        "-" + std::to_string(d.end("/DATA/TRAP.BIN")) + "), /MOVIE/EVENT01.PSS (" +
        std::to_string(d.start("/MOVIE/EVENT01.PSS")) + "-" +
        std::to_string(d.end("/MOVIE/EVENT01.PSS")) + "), and bytes outside any file.";
    for (const std::vector<std::string>& how : {std::vector<std::string>{"-n", "-o", "out.iso"},
                                                {"-o", "out.iso"},
                                                {"--in-place"},
                                                {"-n", "--in-place"}}) {
        SCOPED_TRACE(how.back());
        std::vector<std::string> args = how;
        args.insert(args.end(), {"game.iso", "00000000.pss=edit.pss"});
        tool_result r = run(insert_program(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("quibrel-insert: " + crossing), std::string::npos) << r.errors;
        EXPECT_TRUE(read_file(at("game.iso")) == d.image);
        EXPECT_EQ(read_file(at("game.iso.pos")), pos);
        EXPECT_FALSE(fs::exists(at("out.iso")));
        EXPECT_FALSE(fs::exists(at("game.iso.undo")));
    }
    // Unchanged, the same slot is not written, so not refused.
    tool_result same = run(insert_program(), {"-n", "-o", "out.iso", "game.iso", "00000000.pss"});
    EXPECT_EQ(same.status, 0) << same.errors;
    // --force writes it, and names what it overwrites.
    tool_result forced =
        run(insert_program(), {"--force", "-o", "out.iso", "game.iso", "00000000.pss=edit.pss"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_NE(forced.errors.find("00000000.pss: warning: the slot " + std::to_string(trap)),
              std::string::npos)
        << forced.errors;
    EXPECT_NE(forced.errors.find("/MOVIE/EVENT01.PSS ("), std::string::npos);
}

// quibrel --files scans each file on its own: the false start gives a junk
// stream bounded by its file, and the movies after it are found whole.
TEST_F(FileSystem, FilesBoundsEveryStreamByItsFile) {
    const disc d = trap_disc();
    ASSERT_FALSE(d.image.empty());
    write_file(at("game.iso"), d.image);
    tool_result r = run(quibrel_program(), {"--files", "game.iso"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const program& q = quibrel_program();
    const std::uint64_t trap = d.start("/DATA/TRAP.BIN") + 4096;
    const std::uint64_t trap_end = whole_groups_to(trap, d.end("/DATA/TRAP.BIN"));
    EXPECT_EQ(entries_of(read_file(at("game.iso.pos"))),
              entries_of(pos_line("00000000.pss", trap, trap_end, q) +
                         pos_line("00000001.pss", d.start("/MOVIE/EVENT01.PSS"),
                                  d.end("/MOVIE/EVENT01.PSS"), q) +
                         pos_line("00000002.pss", d.start("/MOVIE/EVENT02.PSS"),
                                  d.end("/MOVIE/EVENT02.PSS"), q)));
    EXPECT_TRUE(read_file(at("00000001.pss")) == real_movies().one);
    EXPECT_TRUE(read_file(at("00000002.pss")) == real_movies().two);
    EXPECT_TRUE(read_file(at("00000000.pss")) == d.image.substr(trap, trap_end - trap));

    // The edit of a real movie goes back through its --files slot.
    r = run(insert_program(), {"-o", "new.iso", "game.iso", "00000001.pss=00000002.pss"});
    EXPECT_EQ(r.status, 0) << r.errors;
    // Another movie's sound: said, never refused.
    EXPECT_EQ(r.errors,
              "quibrel-insert: 00000001.pss: warning: the sound was re-cut: its packets "
              "other than video are not the slot's, byte for byte (quibrel-mux keeps "
              "them)" +
                  line_end_of(insert_program()));

    // A range keeps its meaning: a stream starts inside it and runs to its
    // end code or its file's end, past endbyte; the numbering starts at 0.
    for (const auto& f : fs::directory_iterator(dir.path()))
        if (f.path().extension() == ".pss") fs::remove(f.path());
    const std::string from = std::to_string(trap);
    r = run(quibrel_program(), {"--files", "game.iso", from, from});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(entries_of(read_file(at("game.iso.pos"))),
              entries_of(pos_line("00000000.pss", trap, trap_end, q)));
}

// Without false starts, --files finds what the byte scan finds: on the
// bundled sample, and on movies back to back with no byte between them.
TEST_F(FileSystem, FilesEqualsTheByteScanWithoutFalseStarts) {
    // Movies padded with zeros to whole sectors lie back to back.
    auto sectors = [](std::string s) {
        return s + std::string((2048 - s.size() % 2048) % 2048, '\0');
    };
    const disc d = make_disc(dir.path(), {{"/A.PSS", sectors(real_movies().one)},
                                          {"/B.PSS", sectors(real_movies().two)},
                                          {"/C.PSS", real_movies().one},
                                          {"/D.BIN", game_data(5000, 2)}});
    ASSERT_EQ(d.end("/A.PSS"), d.start("/B.PSS"));
    for (const auto& [name, image] :
         {std::pair<std::string, std::string>{"sample.iso", read_file(QUIBREL_SAMPLE)},
          {"back-to-back.iso", d.image}}) {
        SCOPED_TRACE(name);
        for (const char* way : {"bytes", "files"}) {
            fs::create_directories(at(way));
            write_file(at(way) / name, image);
            std::vector<std::string> args{name};
            if (std::string(way) == "files") args.insert(args.begin(), "--files");
            ASSERT_EQ(run_program(quibrel_program(), at(way), args).status, 0);
        }
        EXPECT_EQ(read_file(at("bytes") / (name + ".pos")),
                  read_file(at("files") / (name + ".pos")));
        EXPECT_EQ(files_in(at("bytes")), files_in(at("files")));
        for (const auto& f : files_in(at("bytes")))
            EXPECT_TRUE(read_file(at("bytes") / f) == read_file(at("files") / f)) << f;
        fs::remove_all(at("bytes"));
        fs::remove_all(at("files"));
    }
}

// A movie's room is its file: after a shorter edit, a re-scan records the
// edit's size, and a bigger edit that fits the file still goes back, with
// -o and twice in place; the undo restores the image exactly.
TEST_F(FileSystem, AMoviesRoomIsItsFile) {
    const disc d = make_disc(dir.path(), {{"/MOVIE/EVENT01.PSS", real_movies().one},
                                          {"/MOVIE/EVENT02.PSS", real_movies().two}});
    ASSERT_FALSE(d.image.empty());
    const std::uint64_t start = d.start("/MOVIE/EVENT01.PSS");
    const std::uint64_t file_end = d.end("/MOVIE/EVENT01.PSS");
    write_file(at("game.iso"), d.image);
    ASSERT_EQ(run(quibrel_program(), {"game.iso"}).status, 0);
    const std::string shorter = real_movies().two;  // the edit: a shorter stream
    ASSERT_LT(shorter.size(), real_movies().one.size());
    write_file(at("short.pss"), shorter);
    write_file(at("long.pss"), real_movies().one);
    tool_result r = run(insert_program(), {"-o", "new.iso", "game.iso", "00000000.pss=short.pss"});
    ASSERT_EQ(r.status, 0) << r.errors;

    // The next round scans the edited image: the slot is now the edit.
    fs::create_directory(at("next"));
    fs::copy_file(at("new.iso"), at("next/new.iso"));
    ASSERT_EQ(run_program(quibrel_program(), at("next"), {"new.iso"}).status, 0);
    const program& q = quibrel_program();
    EXPECT_NE(read_file(at("next/new.iso.pos"))
                  .find(pos_line("00000000.pss", start, start + shorter.size(), q)),
              std::string::npos);
    tool_result j = run_program(info_program(), at("next"), {"--json", "new.iso"});
    ASSERT_EQ(j.status, 0) << j.errors;
    EXPECT_NE(j.output.find("\"room\": " + std::to_string(file_end - start) + ", "),
              std::string::npos)
        << j.output;
    tool_result t = run_program(info_program(), at("next"), {"new.iso"});
    EXPECT_NE(t.output.find("/MOVIE/EVENT01.PSS, to the end of /MOVIE/EVENT01.PSS"),
              std::string::npos)
        << t.output;
    // The table's room column, beside the size: the bytes --max-size takes.
    {
        std::istringstream rows(t.output);
        std::string line;
        while (std::getline(rows, line) && !line.starts_with("00000000.pss")) {
        }
        std::istringstream cells(line);
        std::vector<std::string> words;
        for (std::string w; cells >> w;) words.push_back(w);
        ASSERT_GT(words.size(), 6u) << t.output;
        EXPECT_EQ(words[5], std::to_string(file_end - start)) << line;  // after the size's unit
    }

    // A bigger edit that fits the file goes back: the image is the original.
    write_file(at("next/long.pss"), real_movies().one);
    r = run_program(insert_program(), at("next"),
                    {"-o", "again.iso", "new.iso", "00000000.pss=long.pss"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "00000000.pss " + std::to_string(start) + " " + std::to_string(file_end) +
                            ": " + std::to_string(real_movies().one.size()) +
                            " bytes of long.pss written, 0 bytes padded" +
                            line_end_of(insert_program()));
    EXPECT_TRUE(read_file(at("next/again.iso")) == d.image);
    // The position file for the next round keeps the slot as it was.
    EXPECT_EQ(entries_of(read_file(at("next/again.iso.pos"))),
              entries_of(read_file(at("next/new.iso.pos"))));

    // In place, twice in a row (the first run's finished undo file deleted
    // to keep its changes), then a shorter one and its undo.
    write_file(at("next/short.pss"), shorter);
    for (const char* edit : {"long.pss", "short.pss", "long.pss"}) {
        SCOPED_TRACE(edit);
        const std::string before = read_file(at("next/new.iso"));
        r = run_program(insert_program(), at("next"),
                        {"--in-place", "new.iso", std::string("00000000.pss=") + edit});
        ASSERT_EQ(r.status, 0) << r.errors;
        r = run_program(insert_program(), at("next"), {"--undo", "new.iso"});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_TRUE(read_file(at("next/new.iso")) == before);
        r = run_program(insert_program(), at("next"),
                        {"--in-place", "new.iso", std::string("00000000.pss=") + edit});
        ASSERT_EQ(r.status, 0) << r.errors;
        fs::remove(at("next/new.iso.undo"));
    }
    EXPECT_TRUE(read_file(at("next/new.iso")) == d.image);

    // Too large for the room: the message gives the room and its bitrate.
    write_file(at("next/huge.pss"), real_movies().one + real_movies().two);
    r = run_program(insert_program(), at("next"),
                    {"-n", "-o", "x.iso", "new.iso", "00000000.pss=huge.pss"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("too large for its room " + std::to_string(start) + "-" +
                            std::to_string(file_end) + " (the whole of /MOVIE/EVENT01.PSS, " +
                            std::to_string(file_end - start) + " bytes)"),
              std::string::npos)
        << r.errors;
}

// Files made byte by byte: a stream inside an archive and one followed by
// other data get no room; two paths of one extent are one file; a stream
// across the extents of one multi-extent file crosses nothing.
TEST_F(FileSystem, RoomsAndCrossingsOfFilesMadeByHand) {
    const std::string movie = real_movies().two;
    const auto size = static_cast<std::uint32_t>(movie.size());
    // ARC.BIN at 30: 2048 bytes of data, then the movie, then more data.
    // TAIL.PSS at 60: the movie, then data in the same file.
    // ONE.PSS and TWO.PSS at 90: one extent. MULTI.PSS at 120: the movie in
    // two extents, its first ending at a sector inside the movie.
    const std::string root = record("ARC.BIN;1", 30, 2048 + size + 2048, false) +
                             record("TAIL.PSS;1", 60, size + 100, false) +
                             record("ONE.PSS;1", 90, size + 4096, false) +
                             record("TWO.PSS;1", 90, size + 4096, false) +
                             record("MULTI.PSS;1", 120, 2048, false, true) +
                             record("MULTI.PSS;1", 121, size - 2048, false);
    std::string image = iso_skeleton(160, root);
    image.replace(30 * 2048, 2048, game_data(2048, 3));
    image.replace(31 * 2048, size, movie);
    image.replace(31 * 2048 + size, 2048, game_data(2048, 4));
    image.replace(60 * 2048, size, movie);
    image.replace(60 * 2048 + size, 100, game_data(100, 5));
    image.replace(90 * 2048, size, movie);
    image.replace(120 * 2048, size, movie);
    write_file(at("hand.iso"), image);
    ASSERT_EQ(run(quibrel_program(), {"--files", "hand.iso"}).status, 0);
    const program& q = quibrel_program();
    const std::uint64_t s = size;
    EXPECT_EQ(entries_of(read_file(at("hand.iso.pos"))),
              entries_of(pos_line("00000000.pss", 31 * 2048, 31 * 2048 + s, q) +
                         pos_line("00000001.pss", 60 * 2048, 60 * 2048 + s, q) +
                         pos_line("00000002.pss", 90 * 2048, 90 * 2048 + s, q) +
                         pos_line("00000003.pss", 120 * 2048, 120 * 2048 + s, q)));
    tool_result j = run(info_program(), {"--json", "hand.iso"});
    ASSERT_EQ(j.status, 0) << j.errors;
    // Room only where the file holds the stream and zeros: ONE.PSS/TWO.PSS.
    for (const auto& [row, room] :
         {std::pair<int, std::uint64_t>{0, s}, {1, s}, {2, s + 4096}, {3, s}}) {
        SCOPED_TRACE(row);
        std::size_t at_row = 0;
        for (int k = 0; k <= row; ++k) at_row = j.output.find("{\"name\"", at_row + 1);
        const std::string text = j.output.substr(at_row, j.output.find('\n', at_row) - at_row);
        EXPECT_NE(text.find("\"room\": " + std::to_string(room) + ","), std::string::npos) << text;
        EXPECT_NE(text.find("\"crosses\": [], \"outside_files\": false"), std::string::npos)
            << text;
    }
    // A bigger edit than the slot: refused where there is no room, written
    // where two paths share the movie's file.
    write_file(at("bigger.pss"), movie.substr(0, size - 4) + std::string(2048, '\0') + program_end);
    for (const auto& [entry, ok] : {std::pair<std::string, bool>{"00000000.pss", false},
                                    {"00000001.pss", false},
                                    {"00000002.pss", true}}) {
        SCOPED_TRACE(entry);
        tool_result r =
            run(insert_program(), {"-n", "-o", "out.iso", "hand.iso", entry + "=bigger.pss"});
        EXPECT_EQ(r.status, ok ? 0 : 1) << r.errors;
        if (!ok) {
            EXPECT_NE(r.errors.find("too large for its slot"), std::string::npos) << r.errors;
        }
    }
    // The stream across MULTI.PSS's two extents is one file's: written.
    std::string changed = movie;
    changed[100] = static_cast<char>(changed[100] ^ 1);
    write_file(at("changed.pss"), changed);
    tool_result r =
        run(insert_program(), {"-o", "out.iso", "hand.iso", "00000003.pss=changed.pss"});
    EXPECT_EQ(r.status, 0) << r.errors;
}

// A tree that can't be read whole: insert refuses unless forced, --files
// refuses and writes nothing; without a file system --files refuses too.
TEST_F(FileSystem, ATreeThatCantBeReadWholeAndNoFileSystem) {
    const std::string movie = real_movies().two;
    std::string image = iso_skeleton(
        80, record("LOOP", 19, 2048, true) +
                record("A.PSS;1", 30, static_cast<std::uint32_t>(movie.size()), false));
    image.replace(19 * 2048, 2048, directory(19, 18, record("BACK", 18, 2048, true)));
    image.replace(30 * 2048, movie.size(), movie);
    write_file(at("loop.iso"), image);
    tool_result f = run(quibrel_program(), {"--files", "loop.iso"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.output,
              "Error: --files: the file system of loop.iso can't be read whole: the "
              "directory /LOOP/BACK leads back to one met before (a loop)" +
                  line_end_of(quibrel_program()));
    EXPECT_FALSE(fs::exists(at("loop.iso.pos")));
    ASSERT_EQ(run(quibrel_program(), {"loop.iso"}).status, 0);
    write_file(at("edit.pss"), real_movies().two);
    const std::string refusal =
        "quibrel-insert: loop.iso: its ISO 9660 file system can't be read whole (the directory "
        "/LOOP/BACK leads back to one met before (a loop)), so no write can be checked against "
        "the disc's files";
    tool_result r = run(insert_program(), {"-o", "out.iso", "loop.iso", "00000000.pss=edit.pss"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find(refusal + " (--force writes all the same)"), std::string::npos)
        << r.errors;
    r = run(insert_program(), {"--force", "-o", "out.iso", "loop.iso", "00000000.pss=edit.pss"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("quibrel-insert: loop.iso: warning: its ISO 9660 file system"),
              std::string::npos);
    tool_result i = run(info_program(), {"loop.iso"});
    EXPECT_EQ(i.status, 0);
    EXPECT_NE(i.errors.find("quibrel-info: loop.iso: warning: its ISO 9660 file system can't be "
                            "read whole"),
              std::string::npos);

    write_file(at("plain.img"), filler(4096) + movie);
    f = run(quibrel_program(), {"--files", "plain.img"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.output,
              "Error: --files: plain.img holds no ISO 9660 file system; scan it "
              "without --files" +
                  line_end_of(quibrel_program()));
    EXPECT_FALSE(fs::exists(at("plain.img.pos")));
}

// A movie file written without the end code, as ffmpeg writes one: with
// --files its slot is the file, whole, and goes back as it is. An untouched
// stream is unchanged; an edit gets the end code where the file holds it,
// and is written without one, as the slot's own stream was, where it fills
// the file.
TEST_F(FileSystem, AMovieFileWithoutAnEndCodeGoesBack) {
    const std::string& one = real_movies().one;
    const std::string bare = one.substr(0, one.size() - 4);
    const disc d =
        make_disc(dir.path(), {{"/MOVIE/M.PSS", bare}, {"/MOVIE/N.PSS", real_movies().two}});
    ASSERT_FALSE(d.image.empty());
    const std::uint64_t start = d.start("/MOVIE/M.PSS");
    ASSERT_EQ(d.end("/MOVIE/M.PSS"), start + bare.size());
    write_file(at("game.iso"), d.image);
    ASSERT_EQ(run(quibrel_program(), {"--files", "game.iso"}).status, 0);
    ASSERT_TRUE(read_file(at("00000000.pss")) == bare);

    // Untouched: every stream unchanged, with -o and in place, not forced.
    tool_result same = run(insert_program(), {"-n", "-o", "g2.iso", "game.iso"});
    EXPECT_EQ(same.status, 0) << same.errors;
    EXPECT_NE(same.output.find("00000000.pss " + std::to_string(start) + " " +
                               std::to_string(start + bare.size()) + ": unchanged"),
              std::string::npos)
        << same.output;
    tool_result in_place = run(insert_program(), {"--in-place", "game.iso"});
    EXPECT_EQ(in_place.status, 0) << in_place.errors;
    EXPECT_TRUE(read_file(at("game.iso")) == d.image);
    EXPECT_FALSE(fs::exists(at("game.iso.undo")));

    const struct {
        const char* name;
        std::string edit;
        std::string written;  // what the file holds afterwards
    } cases[] = {
        {"a shorter edit without the end code: it gets one",
         real_movies().two.substr(0, real_movies().two.size() - 4),
         real_movies().two + std::string(bare.size() - real_movies().two.size(), '\0')},
        {"an edit that fills the file: written without one",
         bare.substr(0, bare.size() / 2) + static_cast<char>(bare[bare.size() / 2] ^ 1) +
             bare.substr(bare.size() / 2 + 1),
         bare.substr(0, bare.size() / 2) + static_cast<char>(bare[bare.size() / 2] ^ 1) +
             bare.substr(bare.size() / 2 + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("edit.pss"), c.edit);
        fs::remove(at("new.iso"));
        tool_result r =
            run(insert_program(), {"-o", "new.iso", "game.iso", "00000000.pss=edit.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_TRUE(read_file(at("new.iso")).substr(start, bare.size()) == c.written);
    }
    // A slot holding a second stream after the end code is still refused.
    std::string two = bare;
    two.replace(1000, 4, program_end);
    two.replace(1004, 4, pack_start);
    std::string image = d.image;
    image.replace(start, two.size(), two);
    write_file(at("two.iso"), image);
    write_file(at("edit.pss"), real_movies().two);
    tool_result r = run(insert_program(), {"-n", "--pos", "game.iso.pos", "-o", "x.iso", "two.iso",
                                           "00000000.pss=edit.pss"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("other data follows its stream's end code"), std::string::npos)
        << r.errors;
}

}  // namespace
}  // namespace quibrel::testing
