// The disc's file tree, read from images made byte by byte: which bytes
// files hold, which files a range touches, where a scan's pieces end, and a
// slot's room.
#include <gtest/gtest.h>

#include "iso9660/tree.hpp"
#include "support/iso_builder.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

// One sector of the image in bytes. Records give places in sectors, so sector 30 starts at byte 30
// * 2048 = 61440.
constexpr std::uint64_t S = 2048;  // a sector

// The tree of `image`, read through a file as the commands read it.
iso9660::file_tree tree_of(const std::string& image) {
    // The image is written to a temporary file and read back through the same file type the tools
    // use. read_tree is bounded by the image's size. Errors only fail the expectation, so the tree
    // is still returned and the test can inspect it.
    temp_dir dir;
    write_file(dir / "img", image);
    std::error_code error;
    platform::file f = platform::file::open_stored((dir / "img").string(), error);
    EXPECT_FALSE(error);
    iso9660::file_tree tree = iso9660::read_tree(f, image.size(), error);
    EXPECT_FALSE(error);
    return tree;
}

// One region reduced to its byte range and all its paths. Whole lists of these compare with == and
// print on failure as "start-end /path ...".
struct region_text {
    std::uint64_t start, end;
    std::vector<std::string> paths;
    friend bool operator==(const region_text&, const region_text&) = default;
    friend std::ostream& operator<<(std::ostream& o, const region_text& r) {
        o << r.start << "-" << r.end;
        for (const auto& p : r.paths) o << " " << p;
        return o;
    }
};

// Copies the regions in the tree's own order and names each one through t.paths.
std::vector<region_text> regions(const iso9660::file_tree& t) {
    std::vector<region_text> out;
    for (const auto& r : t.regions) out.push_back({r.start, r.end, t.paths(r)});
    return out;
}

// A worked case: "back to back" puts A at sector 30 with 100 bytes, giving bytes 61440 to 61540. B
// at sector 31 with 2048 bytes gives 63488 to 65536. The 1948 bytes between them belong to no
// region. A fifth argument of true marks an extent that has more extents after it.
TEST(FileTree, RegionsAreFilesByTheirExtents) {
    const struct {
        const char* name;
        std::string root;
        std::vector<region_text> want;
    } cases[] = {
        {"back to back files are two, slack belongs to none",
         record("A;1", 30, 100, false) + record("B;1", 31, 2048, false),
         {{30 * S, 30 * S + 100, {"/A"}}, {31 * S, 32 * S, {"/B"}}}},
        {"two paths of one extent are one file",
         record("A;1", 30, 3000, false) + record("SAME;1", 30, 3000, false),
         {{30 * S, 30 * S + 3000, {"/A", "/SAME"}}}},
        {"extents that partly overlap are one region",
         record("A;1", 30, 5000, false) + record("B;1", 31, 5000, false),
         {{30 * S, 31 * S + 5000, {"/A", "/B"}}}},
        {"a multi-extent file whose extents follow each other is one",
         record("BIG;1", 30, 4096, false, true) + record("BIG;1", 32, 100, false),
         {{30 * S, 32 * S + 100, {"/BIG"}}}},
        {"extents apart are two regions of one file",
         record("BIG;1", 30, 2048, false, true) + record("BIG;1", 40, 100, false),
         {{30 * S, 31 * S, {"/BIG"}}, {40 * S, 40 * S + 100, {"/BIG"}}}},
        {"an empty file holds no bytes", record("EMPTY;1", 30, 0, false), {}},
        {"records in any order come out by place",
         record("Z;1", 40, 10, false) + record("Y;1", 30, 10, false),
         {{30 * S, 30 * S + 10, {"/Y"}}, {40 * S, 40 * S + 10, {"/Z"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's records become the root directory of a 64-sector image.
        const iso9660::file_tree t = tree_of(iso_skeleton(64, c.root));
        EXPECT_TRUE(t.has_volume);
        // If the tree is not whole, t.broken names why, and it is printed with the failure.
        EXPECT_TRUE(t.whole()) << t.broken;
        EXPECT_EQ(regions(t), c.want);
    }
}

// A broken tree still keeps every file it did read, and it keeps the reason in broken.
TEST(FileTree, ATreeThatCantBeReadWholeSaysWhy) {
    const struct {
        const char* name;
        std::string root;
        std::string sub;  // sector 19
        std::string broken;
    } cases[] = {
        {"a loop", record("SUB", 19, 2048, true), directory(19, 18, record("UP", 18, 2048, true)),
         "the directory /SUB/UP leads back to one met before (a loop)"},
        {"a directory past the image", record("FAR", 100000, 2048, true), "",
         "the directory /FAR lies past the image's end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = iso_skeleton(64, c.root + record("A;1", 30, 10, false));
        // Only the loop case overwrites sector 19. There, /SUB points at sector 19, whose entry UP
        // points back at sector 18.
        if (!c.sub.empty()) image.replace(19 * S, S, c.sub);
        const iso9660::file_tree t = tree_of(image);
        EXPECT_TRUE(t.has_volume);
        EXPECT_EQ(t.broken, c.broken);
        // In both broken trees, /A from the root is still read as a region.
        EXPECT_EQ(regions(t), (std::vector<region_text>{{30 * S, 30 * S + 10, {"/A"}}}));
    }
    // An image that is all zeros has no volume to find.
    EXPECT_FALSE(tree_of(std::string(64 * S, '\0')).has_volume);
}

TEST(FileTree, WhatARangeTouchesAndWhereThePiecesEnd) {
    // A at 30 (100 bytes), B at 31 (one sector), C at 40 (10 bytes).
    const iso9660::file_tree t =
        tree_of(iso_skeleton(64, record("A;1", 30, 100, false) + record("B;1", 31, 2048, false) +
                                     record("C;1", 40, 10, false)));
    // outside means the range holds bytes that no file holds. The cases expect within_one to be
    // true only when the range lies wholly in one file or wholly outside every file. For example,
    // 30S+50 to 30S+101 touches /A and its slack, so it is false.
    const struct {
        std::uint64_t start, end;
        std::vector<std::string> files;
        bool outside;
        bool within_one;
    } cases[] = {
        {30 * S, 30 * S + 100, {"/A"}, false, true},
        {30 * S + 4, 30 * S + 50, {"/A"}, false, true},
        {30 * S + 50, 30 * S + 101, {"/A"}, true, false},  // into A's slack
        {30 * S, 31 * S + 1, {"/A", "/B"}, true, false},
        {30 * S + 100, 31 * S, {}, true, true},  // the slack alone
        {31 * S, 32 * S, {"/B"}, false, true},
        {31 * S + 2000, 40 * S + 5, {"/B", "/C"}, true, false},
        {0, 16 * S, {}, true, true},
        {41 * S, 64 * S, {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        const iso9660::touched got = t.touched_by(c.start, c.end);
        std::vector<std::string> files;
        // Each touched region is named by its first path.
        for (const auto* r : got.regions) files.push_back(t.paths(*r).front());
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(got.outside, c.outside);
        EXPECT_EQ(got.within_one(), c.within_one);
    }
    // Every region's start and end up to the limit, in order. The slack from A's end to B's start,
    // and the gap from B's end to C's start, each form a piece of their own.
    EXPECT_EQ(t.piece_ends(64 * S), (std::vector<std::uint64_t>{30 * S, 30 * S + 100, 31 * S,
                                                                32 * S, 40 * S, 40 * S + 10}));
    // Returns the start of the piece holding the offset. 30S+500 lies in A's slack, so its piece
    // begins where A ends, at 30S+100. Offset 5 lies before every region, so its piece begins at
    // 0.
    EXPECT_EQ(t.piece_start(30 * S + 50), 30 * S);
    EXPECT_EQ(t.piece_start(30 * S + 500), 30 * S + 100);
    EXPECT_EQ(t.piece_start(5), 0u);
}

// A file's room: the slot must start the file, and the file must hold one
// stream from there to its first end code, then zeros only.
TEST(FileTree, AMoviesRoomIsItsFile) {
    // The MPEG pack start code and program end code. The stream is 4 + 92 + 4 = 100 bytes.
    const std::string start_code("\x00\x00\x01\xBA", 4), end_code("\x00\x00\x01\xB9", 4);
    const std::string stream = start_code + std::string(92, '\x11') + end_code;  // 100 bytes
    const struct {
        const char* name;
        std::uint32_t file_size;
        std::string content;  // at sector 30
        std::uint64_t slot_start;
        std::uint64_t slot_end;
        // The expected end of the room, or nullopt where the file cannot serve as the slot's room.
        std::optional<std::uint64_t> room;
    } cases[] = {
        {"one stream and zeros", 5000, stream, 30 * S, 30 * S + 100, 30 * S + 5000},
        {"one stream filling the file: no more room", 100, stream, 30 * S, 30 * S + 100,
         30 * S + 100},
        {"a slot kept longer than its stream", 5000, stream, 30 * S, 30 * S + 300, 30 * S + 5000},
        {"other data after the stream", 5000, stream + std::string(10, '\0') + "x", 30 * S,
         30 * S + 100, std::nullopt},
        {"a second stream after it", 5000, stream + stream, 30 * S, 30 * S + 100, std::nullopt},
        {"a stream inside a larger file", 5000, std::string(1000, '\x22') + stream, 30 * S + 1000,
         30 * S + 1100, std::nullopt},
        {"no end code in the file", 5000, start_code + std::string(4000, '\x11'), 30 * S,
         30 * S + 4004, std::nullopt},
        {"a slot past the file's end", 100, stream, 30 * S, 30 * S + 2048, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = iso_skeleton(64, record("MOVIE.PSS;1", 30, c.file_size, false));
        image.replace(30 * S, c.content.size(), c.content);
        // Non-zero bytes are placed just past the file's end. Room is then decided by the file's
        // size, not by zeros that happen to lie in the slack.
        image.replace(30 * S + c.file_size, 8, std::string(8, '\x33'));  // past the file: slack
        temp_dir dir;
        write_file(dir / "img", image);
        std::error_code error;
        platform::file f = platform::file::open_stored((dir / "img").string(), error);
        const iso9660::file_tree t = iso9660::read_tree(f, image.size(), error);
        // In "one stream and zeros", the stream ends at 30S+100 and zeros follow to the file's
        // end. The room therefore runs to 30S+5000 = 66440. When the file is exactly the stream,
        // the room is 30S+100.
        EXPECT_EQ(iso9660::room_end(t, f, c.slot_start, c.slot_end, c.slot_start, error), c.room);
        EXPECT_FALSE(error);
    }
}

}  // namespace
}  // namespace quibrel::testing
