// End to end: the built tool, run in temporary directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "quibrel_tool.hpp"

namespace quibrel::testing {
namespace {

const std::string& S = pack_start;
const std::string& E = program_end;

// Lines joined with the tool's line end.
std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + tool_line_end();
    return out;
}

std::string header(const std::string& input_name) {
    return lines({"# quibrel v0.5a position file", "# extracted from : " + input_name,
                  "# name        start position      end position      size"});
}

class Cli : public ::testing::Test {
protected:
    temp_dir dir;
    fs::path at(const std::string& name) const { return dir / name; }
};

// Streams at 512 and 832 whose copies stop at 800 and 964.
std::string two_stream_image() {
    std::string stream1 = S + filler(280, '\x01') + E;  // 512..800
    std::string stream2 = S + filler(124, '\x02') + E;  // 832..964
    return filler(512) + stream1 + filler(32) + stream2 + filler(60);
}

TEST_F(Cli, NoArgumentPrintsBannerAndUsageAndTouchesNothing) {
    tool_result r = run_tool(dir.path(), {});
    EXPECT_EQ(r.status, 2);
    // clang-format off
    EXPECT_EQ(r.output, lines({"Quibrel v0.5a  - by drosk",
                               "============",
                               "quibrel attempts to scan a file for PSS files and extracts",
                               "them all. Also makes a file containing the location of where",
                               "the extracted files came from.",
                               "",
                               "Usage:",
                               "   quibrel infile [startbyte] [endbyte]",
                               "",
                               "infile = filename we are going to rip stuff out of",
                               "[startbyte] = the byte offset to start on [optional]",
                               "[endbyte] = the end of the range [optional]",
                               "If startbyte is not given it will assume the beginning",
                               "of the file. If endbyte is not given it will assume the",
                               "till the end of file."}));
    // clang-format on
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(Cli, FatalErrorsPrintOneLineAndExitWithOne) {
    fs::create_directory(at("adir"));
    write_file(at("img"), two_stream_image());
    fs::create_directory(at("img.pos"));
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"missing.bin", "Error: Could not open file missing.bin"},
        {"-h", "Error: Could not open file -h"},
        {"adir", "Error: Could not open file adir"},
        {"", "Error: Could not open file "},
        {"img", "Error couldn't create data file"},  // img.pos is a directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        tool_result r = run_tool(dir.path(), {c.input});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, lines({c.message}));
    }
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"adir", "img", "img.pos"}));
    EXPECT_TRUE(files_in(at("img.pos")).empty());
}

// A name holding a terminal's escape and bytes that are not UTF-8 is shown
// with those bytes as \xNN; the message's own text is unchanged.
TEST_F(Cli, AHostileNameIsShownEscaped) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "the name is not valid Unicode for Windows";
    tool_result r = run_tool(dir.path(), {"no\x1bsuch\xff"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, lines({"Error: Could not open file no\\x1Bsuch\\xFF"}));
}

// Options stand before the input only, as exact words; every argument from
// the input on is positional.
TEST_F(Cli, HelpVersionAndWhereOptionsStand) {
    write_file(at("img"), two_stream_image());
    const std::string usage_end = "till the end of file." + tool_line_end();
    tool_result help = run_tool(dir.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("Quibrel v0.5a  - by drosk" + tool_line_end(), 0), 0u);
    EXPECT_NE(help.output.find(usage_end + tool_line_end() + "Options, before infile only:"),
              std::string::npos)
        << help.output;
    for (const char* word : {"--help", "--version", "--files", "--bytes", ".cue", "quibrel-info",
                             "quibrel-insert", "quibrel-mux"})
        EXPECT_NE(help.output.find(word), std::string::npos) << word;
    tool_result version = run_tool(dir.path(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, lines({"quibrel 0.5a"}));
    EXPECT_TRUE(files_in(dir.path()) == std::vector<std::string>{"img"});

    // Any other leading word is the input's name.
    for (const char* name : {"-h", "--", "--fils", "-help", "--HELP"}) {
        SCOPED_TRACE(name);
        tool_result r = run_tool(dir.path(), {name, "img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, lines({std::string("Error: Could not open file ") + name}));
    }
    // After the input, words are offsets: "--help" and "--version" read as
    // 0, so the range is 0..0 and nothing is found.
    tool_result after = run_tool(dir.path(), {"img", "--help", "--version"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.output, "");
    EXPECT_EQ(read_file(at("img.pos")), header("img"));  // endbyte 0: nothing scanned
    tool_result whole = run_tool(dir.path(), {"img", "0", "-1"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(read_file(at("img.pos")),
              header("img") + lines({"00000000.pss 512 800 288", "00000001.pss 832 964 132"}));
}

TEST_F(Cli, ExtractsEveryStreamAndRecordsWhereItCameFrom) {
    const std::string image = two_stream_image();
    write_file(at("image.bin"), image);
    tool_result r = run_tool(dir.path(), {"image.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(
        read_file(at("image.bin.pos")),
        header("image.bin") + lines({"00000000.pss 512 800 288", "00000001.pss 832 964 132"}));
    EXPECT_EQ(read_file(at("00000000.pss")), image.substr(512, 288));
    EXPECT_EQ(read_file(at("00000001.pss")), image.substr(832, 132));
    EXPECT_EQ(read_file(at("image.bin")), image);
}

TEST_F(Cli, RerunReplacesPositionFileAndExtractedFiles) {
    write_file(at("image.bin"), two_stream_image());
    write_file(at("image.bin.pos"), filler(5000, 'x'));
    write_file(at("00000000.pss"), filler(5000, 'y'));
    write_file(at("00000007.pss"), "older run");
    ASSERT_EQ(run_tool(dir.path(), {"image.bin", "0", "600"}).status, 0);
    EXPECT_EQ(read_file(at("image.bin.pos")),
              header("image.bin") + lines({"00000000.pss 512 800 288"}));
    EXPECT_EQ(read_file(at("00000000.pss")).size(), 288u);
    EXPECT_EQ(read_file(at("00000007.pss")), "older run");
}

TEST_F(Cli, ArgumentsChooseTheRange) {
    write_file(at("img"), two_stream_image());
    const std::string first = "00000000.pss 512 800 288";
    const std::string second_only = "00000000.pss 832 964 132";
    const std::string second = "00000001.pss 832 964 132";
    const struct {
        std::vector<std::string> args;
        std::string entries;
    } cases[] = {
        {{"img"}, lines({first, second})},
        {{"img", "600"}, lines({second_only})},
        {{"img", "0", "512"}, lines({first})},
        {{"img", "0", "511"}, ""},
        {{"img", "0", "512", "x"}, lines({first, second})},  // endbyte only with three
        {{"img", "abc"}, lines({first, second})},
        {{"img", "8", "4"}, ""},
        {{"img", "2000"}, ""},
        {{"img", "-1", "-1"}, ""},
        {{"img", "0", "-1"}, lines({first, second})},
        {{"img", "2", "-1"}, ""},  // off the grid of both streams
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        tool_result r = run_tool(dir.path(), c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(read_file(at("img.pos")), header("img") + c.entries);
    }
}

TEST_F(Cli, PositionFileLiesBesideAnInputWithADirectoryPart) {
    fs::create_directories(at("dumps"));
    fs::create_directories(at("work"));
    const std::string image = two_stream_image();
    write_file(at("dumps/image.bin"), image);
    ASSERT_EQ(run_tool(at("work"), {"../dumps/image.bin"}).status, 0);
    EXPECT_EQ(read_file(at("dumps/image.bin.pos")),
              header("../dumps/image.bin") +
                  lines({"00000000.pss 512 800 288", "00000001.pss 832 964 132"}));
    EXPECT_EQ(files_in(at("work")), (std::vector<std::string>{"00000000.pss", "00000001.pss"}));
    EXPECT_EQ(files_in(at("dumps")), (std::vector<std::string>{"image.bin", "image.bin.pos"}));
}

TEST_F(Cli, ExtractedNameThatIsADirectoryIsReportedOnceAndOfferedAgain) {
    // One stream of three packs, then a second stream.
    const std::string stream1 = S + filler(12) + S + filler(12) + S + E;
    const std::string image = stream1 + filler(8) + S + E;
    write_file(at("img"), image);
    fs::create_directory(at("00000000.pss"));
    tool_result r = run_tool(dir.path(), {"img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, lines({"Error: Could not create file 00000000.pss"}));
    EXPECT_EQ(read_file(at("img.pos")),
              header("img") + lines({"00000000.pss 0 4 4", "00000000.pss 16 20 4",
                                     "00000000.pss 32 36 4", "00000000.pss 48 52 4"}));
}

class SameFileCli : public Cli, public ::testing::WithParamInterface<std::string> {};

// The input is never emptied, even when it is one of the extracted names.
TEST_P(SameFileCli, InputAmongExtractedNamesIsSkippedAndKept) {
    const std::string image = two_stream_image();
    const std::string how = GetParam();
    std::string input = "00000000.pss";
    if (how == "direct") {
        write_file(at("00000000.pss"), image);
    } else {
        fs::create_directory(at("store"));
        write_file(at("store/image.bin"), image);
        if (how == "symlink") fs::create_symlink("store/image.bin", at("00000000.pss"));
        if (how == "hard link") fs::create_hard_link(at("store/image.bin"), at("00000000.pss"));
        if (how == "symlink as input") {
            fs::create_symlink("store/image.bin", at("link.bin"));
            fs::create_hard_link(at("store/image.bin"), at("00000001.pss"));
            input = "link.bin";
        }
    }
    tool_result r = run_tool(dir.path(), {input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    std::vector<std::string> names = how == "symlink as input"
                                         ? std::vector<std::string>{"00000000.pss", "00000002.pss"}
                                         : std::vector<std::string>{"00000001.pss", "00000002.pss"};
    EXPECT_EQ(read_file(at(input + ".pos")),
              header(input) + lines({names[0] + " 512 800 288", names[1] + " 832 964 132"}));
    EXPECT_EQ(read_file(at(input)), image);
    EXPECT_EQ(read_file(at(names[0])), image.substr(512, 288));
    EXPECT_EQ(read_file(at(names[1])), image.substr(832, 132));
}

INSTANTIATE_TEST_SUITE_P(Links, SameFileCli,
                         ::testing::Values("direct", "symlink", "hard link", "symlink as input"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (auto& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

TEST_F(Cli, PositionFileThatIsTheInputIsNeverCreated) {
    const std::string image = two_stream_image();
    write_file(at("img"), image);
    fs::create_symlink("img", at("img.pos"));
    tool_result r = run_tool(dir.path(), {"img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, lines({"Error couldn't create data file"}));
    EXPECT_EQ(read_file(at("img")), image);
}

TEST_F(Cli, FailedWriteOfAnExtractedFileRemovesItAndFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    const std::string image = two_stream_image();
    write_file(at("img"), image);
    fs::create_symlink("/dev/full", at("00000001.pss"));
    tool_result r = run_tool(dir.path(), {"img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, lines({"Error: Could not write file 00000001.pss"}));
    EXPECT_EQ(read_file(at("img.pos")), header("img") + lines({"00000000.pss 512 800 288"}));
    // Wine can't remove a link to a device; on a real disk the file goes.
    if (!tool_runs_under_runner()) {
        EXPECT_EQ(files_in(dir.path()),
                  (std::vector<std::string>{"00000000.pss", "img", "img.pos"}));
    }
    EXPECT_EQ(read_file(at("img")), image);
}

TEST_F(Cli, FailedWriteOfThePositionFileIsNotSuccess) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    const std::string image = two_stream_image();
    write_file(at("img"), image);
    fs::create_symlink("/dev/full", at("img.pos"));
    tool_result r = run_tool(dir.path(), {"img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, lines({"Error: Could not write file img.pos"}));
    // The streams themselves are still extracted.
    EXPECT_EQ(read_file(at("00000000.pss")), image.substr(512, 288));
    EXPECT_EQ(read_file(at("00000001.pss")), image.substr(832, 132));
}

TEST_F(Cli, ReadsAnInputFromAPipe) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "a POSIX pipe";
    const std::string image = two_stream_image();
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
    std::thread writer([&] { write_file(at("pipe"), image); });
    tool_result r = run_tool(dir.path(), {"pipe"}, 30);
    writer.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(read_file(at("pipe.pos")),
              header("pipe") + lines({"00000000.pss 512 800 288", "00000001.pss 832 964 132"}));
}

TEST_F(Cli, AnExtractedNameThatIsAPipeWithoutReaderDoesNotHang) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "a POSIX pipe";
    write_file(at("img"), two_stream_image());
    ASSERT_EQ(::mkfifo(at("00000000.pss").c_str(), 0644), 0);
    tool_result r = run_tool(dir.path(), {"img"}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, lines({"Error: Could not create file 00000000.pss"}));
    EXPECT_EQ(read_file(at("img.pos")),
              header("img") + lines({"00000000.pss 512 516 4", "00000000.pss 832 836 4"}));
}

// Writes to a FIFO from a thread of the test, giving up after a while when
// nobody opens it for reading, and never killed by a reader that goes away.
class fifo_writer {
public:
    explicit fifo_writer(const fs::path& fifo) {
        std::signal(SIGPIPE, SIG_IGN);
        for (int i = 0; i < 1000 && fd_ < 0; ++i) {
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    ~fifo_writer() { close(); }
    bool is_open() const { return fd_ >= 0; }
    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return fd_ >= 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Waits until `file` exists and holds at least `size` bytes.
bool wait_for_file(const fs::path& file, std::uintmax_t size) {
    std::error_code ec;
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(file, ec) && fs::file_size(file, ec) >= size && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A process that may hold few files: the streams opened ahead of the
// writer stay within the limit, and every stream is extracted as on one
// thread.
TEST_F(Cli, FewOpenFilesAllowed) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "a POSIX limit";
    std::string image, entries;
    for (int k = 0; k < 300; ++k) {
        const std::string stream = S + filler(8, static_cast<char>(k)) + E;
        char name[16];
        std::snprintf(name, sizeof name, "%08d.pss", k);
        entries += std::string(name) + " " + std::to_string(image.size()) + " " +
                   std::to_string(image.size() + stream.size()) + " 16\n";
        image += stream;
    }
    write_file(at("img"), image);
    tool_result r =
        run_tool(dir.path(), {"img"}, 60, {"/bin/sh", "-c", "ulimit -n 20 && exec \"$0\" \"$@\""});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(read_file(at("img.pos")), header("img") + entries);
    EXPECT_EQ(read_file(at("00000299.pss")), image.substr(299 * 16));
}

// Interrupted while it writes to a FIFO whose reader has stopped reading
// (the write blocks), the tool still stops at once: the partial output is
// removed, the finished stream keeps its entry, and the run ends by the
// signal. A second signal right after the first ends it at once too, by
// the signal or with its status, and removes the partial output as well.
TEST_F(Cli, InterruptWhileAWriteIsBlockedOnASlowFifo) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "POSIX signals";
    const std::string finished = S + filler(1000, '\x04') + E;
    const std::string image = finished + S + filler(4 << 20, '\x05') + E;
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(std::to_string(signals) + " signals");
        temp_dir d;
        write_file(d / "img", image);
        ASSERT_EQ(::mkfifo((d / "00000001.pss").c_str(), 0644), 0);
        const int reader = ::open((d / "00000001.pss").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        running_tool tool = start_tool(d.path(), {"img"}, 30);
        // Take the first 64 KiB, then read no more: the tool's write blocks.
        std::string got;
        char buffer[8192];
        for (int i = 0; i < 3000 && got.size() < (64 << 10); ++i) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(got.size(), std::size_t{64 << 10});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int k = 0; k < signals; ++k) ::kill(tool.pid, SIGINT);
        const int ended_by = wait_tool_signal(tool);
        ::close(reader);
        const std::string entry = header("img") + lines({"00000000.pss 0 1008 1008"});
        if (signals == 1) {
            EXPECT_EQ(ended_by, SIGINT);
            EXPECT_EQ(read_file(d / "img.pos"), entry);
        } else {
            // The second may end it before the last entry line is handed over.
            EXPECT_TRUE(ended_by == SIGINT || ended_by == 0) << ended_by;
            const std::string pos = read_file(d / "img.pos");
            EXPECT_TRUE(pos == entry || pos == header("img")) << pos;
        }
        EXPECT_EQ(read_file(d / "00000000.pss"), finished);
        EXPECT_FALSE(fs::exists(d / "00000001.pss"));
    }
}

// Interrupted in the middle of a stream, the tool removes the file it was
// writing, keeps every stream it finished with its exact entry line in the
// position file, and ends by the same signal. Started with the signal
// ignored, it keeps ignoring it.
TEST_F(Cli, InterruptKeepsFinishedStreamsAndRemovesTheFileBeingWritten) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "POSIX signals";
    const std::string finished = S + filler(1000, '\x04') + E;  // 64..1072
    const std::string begun = filler(64) + finished + filler(16) + S + filler(4096, '\x01');
    const std::string rest = filler(12) + E;
    const struct {
        const char* name;
        int signal_number;
        bool ignored_at_start;
    } cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGINT ignored at start", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
        std::vector<std::string> prefix;
        if (c.ignored_at_start) prefix = {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""};
        running_tool tool = start_tool(d.path(), {"pipe"}, 30, prefix);
        fifo_writer fifo(d / "pipe");
        ASSERT_TRUE(fifo.write(begun));
        // The second stream's bytes so far reach its file; the tool then waits.
        ASSERT_TRUE(wait_for_file(d / "00000001.pss", 4096));
        ::kill(tool.pid, c.signal_number);
        if (c.ignored_at_start) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(fifo.write(rest));
            fifo.close();
            tool_result r = wait_tool(tool);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(read_file(d / "pipe.pos"),
                      header("pipe") +
                          lines({"00000000.pss 64 1072 1008", "00000001.pss 1088 5204 4116"}));
            continue;
        }
        EXPECT_EQ(wait_tool_signal(tool), c.signal_number);
        fifo.close();
        EXPECT_EQ(read_file(d / "pipe.pos"), header("pipe") + lines({"00000000.pss 64 1072 1008"}));
        EXPECT_EQ(read_file(d / "00000000.pss"), finished);
        EXPECT_FALSE(fs::exists(d / "00000001.pss"));
    }
}

// A FIFO as input, reached again through an extracted name or the position
// file's name, is refused like the input itself and never waited on.
TEST_F(Cli, InputFifoReachedThroughAnotherNameIsRefusedWithoutHanging) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "a POSIX pipe";
    const std::string image = two_stream_image();
    const struct {
        const char* link;
        int status;
        std::string output;
        std::vector<std::string> extracted;
    } cases[] = {
        {"00000000.pss", 0, "", {"00000001.pss", "00000002.pss"}},
        {"pipe.pos", 1, lines({"Error couldn't create data file"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        temp_dir d;
        ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
        fs::create_symlink("pipe", d / c.link);
        running_tool tool = start_tool(d.path(), {"pipe"}, 30);
        fifo_writer fifo(d / "pipe");
        fifo.write(image);
        fifo.close();
        tool_result r = wait_tool(tool);
        EXPECT_EQ(r.status, c.status) << "(-1: the tool hung and was killed)";
        EXPECT_EQ(r.output, c.output);
        if (c.extracted.empty()) continue;
        EXPECT_EQ(read_file(d / "pipe.pos"),
                  header("pipe") +
                      lines({c.extracted[0] + " 512 800 288", c.extracted[1] + " 832 964 132"}));
        EXPECT_EQ(read_file(d / c.extracted[0]), image.substr(512, 288));
    }
}

// An output that stops taking data is a failed write, not a silent death;
// so is a closed standard output.
TEST_F(Cli, BrokenPipesAreWriteFailures) {
    if (tool_runs_under_runner()) GTEST_SKIP() << "POSIX pipes and SIGPIPE";
    const std::string stream2 = S + filler(1 << 20, '\x02') + E;
    const std::string image = filler(512) + S + filler(280, '\x01') + E + filler(32) + stream2;
    write_file(at("img"), image);
    ASSERT_EQ(::mkfifo(at("00000001.pss").c_str(), 0644), 0);
    std::signal(SIGPIPE, SIG_IGN);
    // The reader is there before the tool starts, reads 1,000 bytes and quits.
    int fd = ::open(at("00000001.pss").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread reader([fd] {
        char buf[1000];
        std::size_t got = 0;
        // Non-blocking: before the tool opens its end, a read finds nothing.
        for (int i = 0; i < 10000 && got < sizeof buf; ++i) {
            ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    });
    tool_result r = run_tool(dir.path(), {"img"}, 30);
    reader.join();
    EXPECT_EQ(r.status, 1) << "(-1: the tool hung or died of a signal)";
    EXPECT_EQ(r.output, lines({"Error: Could not write file 00000001.pss"}));
    EXPECT_EQ(read_file(at("img.pos")), header("img") + lines({"00000000.pss 512 800 288"}));
    EXPECT_EQ(read_file(at("00000000.pss")), image.substr(512, 288));

    // A message to a closed standard output does not kill the run either.
    fs::remove(at("00000001.pss"));
    fs::create_directory(at("00000001.pss"));
    tool_result closed = run_tool(
        dir.path(), {"img"}, 30,
        {"/bin/bash", "-c",
         "{ sleep 0.2; exec \"$@\"; } | (exec 0<&-; sleep 0.5); exit ${PIPESTATUS[0]}", "x"});
    EXPECT_EQ(closed.status, 1) << "(141 or -1: killed by SIGPIPE)";
}

// Leftovers of an earlier run can link one extracted name to another; a
// stream written earlier in the run is never overwritten through them.
TEST_F(Cli, AFileWrittenEarlierInTheRunIsNeverOverwritten) {
    const std::string image = two_stream_image();
    for (const std::string how : {"hard link", "symlink"}) {
        SCOPED_TRACE(how);
        temp_dir d;
        write_file(d / "img", image);
        write_file(d / "00000000.pss", "left over");
        if (how == "hard link") fs::create_hard_link(d / "00000000.pss", d / "00000001.pss");
        if (how == "symlink") fs::create_symlink("00000000.pss", d / "00000001.pss");
        tool_result r = run_tool(d.path(), {"img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(read_file(d / "img.pos"),
                  header("img") + lines({"00000000.pss 512 800 288", "00000002.pss 832 964 132"}));
        EXPECT_EQ(read_file(d / "00000000.pss"), image.substr(512, 288));
        EXPECT_EQ(read_file(d / "00000002.pss"), image.substr(832, 132));
    }
}

// A long scan shows a status line on a terminal, and leaves the terminal as
// it would be without it. Anywhere else a successful run prints nothing.
TEST_F(Cli, ProgressLineOnATerminalOnly) {
    write_file(at("img"), two_stream_image());
    tool_result quiet = run_tool(dir.path(), {"img"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output, "");
    EXPECT_EQ(quiet.errors, "") << "standard error is a file here";
    if (tool_runs_under_runner()) return;  // wine gives no console to draw on

    terminal screen;
    ASSERT_TRUE(screen.ok());
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
    running_tool tool =
        start_program(quibrel_program(), dir.path(), {"pipe"}, 60, {}, screen.tool_side());
    screen.watch();
    {
        // 64 MiB over about 2.5 seconds, with a stream in the middle.
        fifo_writer fifo(at("pipe"));
        const std::string block = filler(1 << 20);
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(fifo.write(i == 32 ? S + filler((1 << 20) - 8) + E : block));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    tool_result r = wait_tool(tool);
    const std::string drawn = screen.drawn();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(drawn.find("quibrel: "), std::string::npos) << "nothing was drawn";
    EXPECT_NE(drawn.find(" stream"), std::string::npos) << drawn;
    for (const auto& row : screen_of(drawn)) EXPECT_EQ(row, "") << "left on the screen";
    EXPECT_EQ(read_file(at("pipe.pos")),
              header("pipe") + lines({"00000000.pss 33554432 34603008 1048576"}));
}

// Names in any script, in the input's name and in its folder, and paths past
// the old Windows limit of 260 characters: the input is read, its position
// file is written beside it under the right name with the name in UTF-8, and
// messages name it in UTF-8. (Wine accepts long paths with or without the
// \\?\ form, so there the long row can't tell whether the form is used.)
TEST_F(Cli, NamesInAnyScriptAndLongPaths) {
    std::string long_dir;
    for (int i = 0; i < 6; ++i) long_dir += std::string(50, static_cast<char>('a' + i)) + "/";
    const struct {
        const char* what;
        std::string folder;
        std::string file;
    } cases[] = {
        {"Japanese", "ゲーム", "ディスク1.iso"},
        {"Cyrillic", "Фильмы", "Диск.img"},
        {"accented Latin", "Données", "été à Noël.bin"},
        {"a path of 300 characters", long_dir, "image.bin"},
    };
    const std::string image = two_stream_image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir d;
        fs::create_directories(fs::u8path(d.path().string() + "/" + c.folder));
        const std::string input = c.folder + (c.folder.back() == '/' ? "" : "/") + c.file;
        write_file(fs::u8path(d.path().string() + "/" + input), image);
        tool_result r = run_tool(d.path(), {input});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_file(fs::u8path(d.path().string() + "/" + input + ".pos")),
                  header(input) + lines({"00000000.pss 512 800 288", "00000001.pss 832 964 132"}));
        EXPECT_EQ(read_file(d / "00000001.pss"), image.substr(832, 132));
        tool_result missing = run_tool(d.path(), {input + ".missing"});
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.output, lines({"Error: Could not open file " + input + ".missing"}));
    }
}

TEST_F(Cli, StreamCutShortByTheEndOfInput) {
    const std::string image = filler(16) + S + filler(10) + E.substr(0, 3);
    write_file(at("img"), image);
    ASSERT_EQ(run_tool(dir.path(), {"img"}).status, 0);
    EXPECT_EQ(read_file(at("img.pos")), header("img") + lines({"00000000.pss 16 33 17"}));
    EXPECT_EQ(read_file(at("00000000.pss")), image.substr(16, 16));  // whole groups only
}

// A sparse image past 4 GiB, with streams beyond 2 GiB and beyond 4 GiB.
TEST(CliLarge, StreamsPastFourGiBKeepTheirTrueOffsets) {
    const fs::path shm = "/dev/shm";
    temp_dir dir(fs::is_directory(shm) ? shm : fs::temp_directory_path());
    const std::uint64_t past_2g = (std::uint64_t{1} << 31) + 2048;
    const std::uint64_t past_4g = (std::uint64_t{1} << 32) + 4096;
    const std::uint64_t length = past_4g + (std::uint64_t{1} << 20);
    const std::string stream = S + filler(2040, '\x03') + E;
    {
        int fd = ::open((dir.path() / "big.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
        for (std::uint64_t at : {past_2g, past_4g}) {
            ASSERT_EQ(::pwrite(fd, stream.data(), stream.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(stream.size()));
        }
        ::close(fd);
    }
    const std::string first = "00000000.pss 2147485696 2147487744 2048";
    const struct {
        std::vector<std::string> args;
        std::string entries;
    } cases[] = {
        {{"big.img"}, lines({first, "00000001.pss 4294971392 4294973440 2048"})},
        {{"big.img", "4294967296"}, lines({"00000000.pss 4294971392 4294973440 2048"})},
        {{"big.img", "2147485696", "2147485696"}, lines({first})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        tool_result r = run_tool(dir.path(), c.args, 300);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(read_file(dir.path() / "big.img.pos"), header("big.img") + c.entries);
        EXPECT_EQ(read_file(dir.path() / "00000000.pss").size(), 2048u);
    }
}

}  // namespace
}  // namespace quibrel::testing

namespace quibrel::testing {
namespace {

TEST(CliSample, BundledSampleGivesItsTwoProgramStreams) {
    temp_dir dir;
    const std::string image = read_file(QUIBREL_SAMPLE);
    write_file(dir / "disc.img", image);
    tool_result r = run_tool(dir.path(), {"disc.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "disc.img.pos"),
              header("disc.img") +
                  lines({"00000000.pss 120832 137220 16388", "00000001.pss 139264 151556 12292"}));
    EXPECT_EQ(read_file(dir / "00000000.pss"), image.substr(120832, 16388));
    EXPECT_EQ(read_file(dir / "00000001.pss"), image.substr(139264, 12292));
}

}  // namespace
}  // namespace quibrel::testing
