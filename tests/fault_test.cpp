// Real faults, end to end on the built tool: full disks, unwritable files,
// kernel read errors, an unreadable input, and the input among the extracted
// names. Every row checks the status, the message, that the input is
// unchanged, that no extracted file claims more than it holds, and that the
// tool ends (it runs under a timeout).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quibrel_tool.hpp"

namespace quibrel::testing {
namespace {

// Short names for the two markers the images are built from. A stream here is S, then filler, then
// E, and S and E together take 8 bytes, as two_streams and its expected entries show.
const std::string& S = pack_start;
const std::string& E = program_end;

// Folds every byte into a 64-bit hash, xor and then multiply. The rows compare it before and after
// a run to tell whether the input changed, without keeping a second copy.
std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 14695981039346656037u;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211u;
    return h;
}

struct entry {
    std::string name;
    std::uint64_t start, end, size;
};

// Reads the text of a position file into entries. Empty lines and lines starting with '#' are
// skipped, and each other line is read as name, start, end and size, split on whitespace.
// Duplicate names are kept, in file order.
std::vector<entry> entries_of(const std::string& position_file) {
    std::vector<entry> out;
    std::istringstream in(position_file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        entry e;
        fields >> e.name >> e.start >> e.end >> e.size;
        out.push_back(e);
    }
    return out;
}

// Every extracted file left in `cwd` is listed, and holds exactly the whole
// groups its last entry line claims, copied from the input.
void expect_files_hold_what_they_claim(const fs::path& cwd, const fs::path& input,
                                       const std::string& image,
                                       const std::vector<entry>& entries) {
    // Only regular files ending in .pss are checked. Links, device nodes and FIFOs that a row
    // planted, and the input itself under another name, are fixtures rather than output, so they
    // are left out.
    for (const auto& name : files_in(cwd)) {
        if (fs::path(name).extension() != ".pss" || fs::is_symlink(cwd / name)) continue;
        if (!fs::is_regular_file(cwd / name)) continue;  // a device node or a FIFO
        std::error_code ec;
        if (fs::equivalent(cwd / name, input, ec)) continue;
        // When a name appears more than once in the position file, the file on disk must match its
        // last line.
        const entry* last = nullptr;
        for (const auto& e : entries)
            if (e.name == name) last = &e;
        ASSERT_NE(last, nullptr) << name << " is on disk but not in the position file";
        const std::string content = read_file(cwd / name);
        // The claimed size is cut down to a multiple of 4, the whole groups. For example, an entry
        // of size 11810 expects 11808 bytes on disk.
        EXPECT_EQ(content.size(), last->size & ~std::uint64_t{3}) << name;
        // The bytes must equal the input from the entry's start, so a partial copy may hold only a
        // prefix of its stream.
        EXPECT_TRUE(content == image.substr(last->start, content.size()))
            << name << " differs from the input";
    }
}

// A directory of the test, made writable for the unprivileged rows.
class scratch {
public:
    // Opens the scratch directory to everyone, so that rows that drop to an unprivileged user
    // through setpriv can still reach it and write in it.
    scratch() { fs::permissions(dir.path(), fs::perms::all); }
    temp_dir dir;
    // The undo steps that the mount and loop helpers register.
    std::vector<std::function<void()>> cleanups;
    // Runs the cleanups newest first, so later steps are undone before the earlier ones they rest
    // on. The member dir is destroyed only after this body runs, so every mount inside it is gone
    // before the directory is removed.
    ~scratch() {
        for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
    }
};

// Mounts a tmpfs of the given size (for example "1m") at where, which gives a small disk that can
// fill up. If mounting is not allowed, it returns false with the reason, so the row skips.
bool mount_tmpfs(scratch& s, const fs::path& where, const char* size, std::string& why) {
    fs::create_directories(where);
    std::string options = std::string("size=") + size;
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
        return false;
    }
    // MNT_DETACH unmounts lazily, so the cleanup still works if a file there is open.
    s.cleanups.push_back([where] { ::umount2(where.c_str(), MNT_DETACH); });
    return true;
}

// Leaves the file system holding as much as it can, with no free room.
void fill_up(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::string block(4096, 'f');
    // Writes 4 KiB blocks and flushes after each one, so a full disk stops the loop when it
    // happens instead of showing up only at fclose.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
}

// Mounts the EIO file system over `mnt`, passing the directory `backing`
// through, with reads of mnt/image failing from `error_at` on.
bool mount_eio(scratch& s, const fs::path& backing, std::uint64_t error_at, const fs::path& mnt,
               std::string& why, bool fail_whole = false) {
#ifndef QUIBREL_EIO_FS
    (void)s, (void)backing, (void)error_at, (void)mnt, (void)fail_whole;
    // If the helper program was not built, the row skips.
    why = "the EIO file system was not built (libfuse3-dev missing)";
    return false;
#else
    // FUSE needs /dev/fuse open for both read and write; without it the mount can't start.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "no usable /dev/fuse on this machine";
        return false;
    }
    fs::create_directories(mnt);
    // The child becomes eio_fs, which runs in the foreground until it is killed. _exit(127) runs
    // only if exec fails.
    pid_t pid = fork();
    if (pid == 0) {
        // The offset is passed as decimal text. With fail_whole the fourth argument is "whole";
        // otherwise a null pointer ends the argument list there.
        std::string offset = std::to_string(error_at);
        ::execl(QUIBREL_EIO_FS, QUIBREL_EIO_FS, backing.c_str(), offset.c_str(), mnt.c_str(),
                fail_whole ? "whole" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The cleanup is registered before the wait, so a mount that comes up late, or a child that
    // hangs, is still detached, killed and reaped.
    s.cleanups.push_back([mnt, pid] {
        ::umount2(mnt.c_str(), MNT_DETACH);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    });
    // Polls for up to about 5 seconds (100 × 50 ms). The mount counts as up once image can be seen
    // through it, and the wait stops at once if the child has already exited.
    for (int i = 0; i < 100; ++i) {
        if (fs::exists(mnt / "image")) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "the FUSE mount did not come up (mounting FUSE is not allowed here?)";
    return false;
#endif
}

// One row of the Fault test: how to build the fixture, what to run, and how the run must end.
struct fault_case {
    std::string name;
    // Builds the fixture; returns false with a reason to skip.
    std::function<bool(scratch&, std::string& why)> setup;
    // Resolved against cwd below, both for hashing and for finding its .pos file.
    std::string input;                     // as given on the command line, from cwd
    std::string cwd = "work";              // relative to the scratch directory
    std::vector<std::string> prefix = {};  // command that starts the tool
    // The expected exit status. A row with 0 and an empty message expects a silent success.
    int status;
    std::string message;
    std::string image;  // the input's content
    // Where the position file can't be written, the entries it should hold.
    std::vector<entry> unwritten_entries = {};
    std::vector<std::string> more_args = {};  // after the input's name
};

// Makes gtest print only the row's name when it shows a parameter.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class Fault : public ::testing::TestWithParam<fault_case> {};

// For each row: build the fixture, hash the input, run the tool from cwd, then check the status,
// the message, the input's hash and every extracted file against the position file.
TEST_P(Fault, EndsClearlyAndLosesNothing) {
    const fault_case& c = GetParam();
    // The rows mount file systems and switch users, so every row skips without root.
    if (geteuid() != 0) GTEST_SKIP() << "the fault rows need root (mounts, setpriv)";
    scratch s;
    fs::create_directories(s.dir / "work");
    std::string why;
    if (!c.setup(s, why)) GTEST_SKIP() << why;
    const fs::path cwd = s.dir / c.cwd;
    const fs::path input = cwd / c.input;
    std::optional<std::uint64_t> before;
    // The hash is taken only when the test itself can read the input; otherwise the check that the
    // input is unchanged is skipped.
    if (::access(input.c_str(), R_OK) == 0) before = fnv1a(read_file(input));

    std::vector<std::string> args{c.input};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
    // Runs the tool with a limit of 60. A status of -1 means the tool had to be stopped.
    tool_result r = run_tool(cwd, args, 60, c.prefix);

    EXPECT_EQ(r.status, c.status) << "(-1: the tool did not end by itself)";
    EXPECT_EQ(r.output, c.message);
    if (before) {
        EXPECT_EQ(fnv1a(read_file(input)), *before) << "the input changed";
    }
    // The position file is looked for beside the input, named as the input plus .pos, for example
    // ../full/img.pos.
    const fs::path pos = cwd / (c.input + ".pos");
    std::vector<entry> entries;
    if (fs::is_regular_file(pos)) entries = entries_of(read_file(pos));
    // Rows that expect no position file on disk supply the entries it should have held. The test
    // first checks that nothing was read from disk, then uses the row's entries instead.
    if (!c.unwritten_entries.empty()) {
        EXPECT_TRUE(entries.empty());
        entries = c.unwritten_entries;
    }
    expect_files_hold_what_they_claim(cwd, input, c.image, entries);
}

// 8 KiB of filler, a stream from 8192 to 73728, filler, a second stream at
// 98304 of 8 KiB, and filler.
std::string eio_image() {
    // The two streams use fill bytes 1 and 2, so a copy taken from the wrong place does not match.
    return filler(8192) + S + filler(65528 - 8, '\x01') + E + filler(24576) + S +
           filler(8184, '\x02') + E + filler(4096);
}

// Puts the EIO image in a backing directory and mounts it over mnt/.
bool mount_eio_image(scratch& s, std::uint64_t error_at, std::string& why,
                     bool fail_whole = false) {
    // The file must be named image, because eio_fs fails reads only on that name.
    fs::create_directory(s.dir / "backing");
    write_file(s.dir / "backing/image", eio_image());
    return mount_eio(s, s.dir / "backing", error_at, s.dir / "mnt", why, fail_whole);
}

// One stream of 3 MiB starting at 2048, too large for the 1 MiB tmpfs used below.
std::string big_stream_image() { return filler(2048) + S + filler((3 << 20) - 8, '\x03') + E; }

// The first stream runs from 512 to 800 (288 bytes). After 32 bytes of filler comes an empty
// stream from 832 to 840 (8 bytes), for 840 bytes in all.
std::string two_streams() { return filler(512) + S + filler(280) + E + filler(32) + S + E; }

// clang-format off
std::vector<fault_case> output_faults() {
    std::vector<fault_case> rows;
    // The work directory is itself a 1 MiB tmpfs and the input lies outside it, so only the writes
    // of the extracted file run out of room.
    rows.push_back({"DiskFullWhileExtracting",
                    [](scratch& s, std::string& why) {
                        write_file(s.dir / "img", big_stream_image());
                        return mount_tmpfs(s, s.dir / "work", "1m", why);
                    },
                    "../img", "work", {}, 1, "Error: Could not write file 00000000.pss\n",
                    big_stream_image()});
    // /dev/full fails every write with no space left, so writing through this link gives a
    // full-disk error without any mount.
    rows.push_back({"ExtractedFileIsALinkToDevFull",
                    [](scratch& s, std::string& why) {
                        // The comma expression sets why and returns false in one statement.
                        if (!fs::exists("/dev/full")) return why = "no /dev/full", false;
                        write_file(s.dir / "work/img", two_streams());
                        fs::create_symlink("/dev/full", s.dir / "work/00000000.pss");
                        return true;
                    },
                    "img", "work", {}, 1, "Error: Could not write file 00000000.pss\n",
                    two_streams()});
    // The input sits on a filled tmpfs. The extracted files in work can still be written, but the
    // position file beside the input cannot, so the row expects status 255 and supplies the
    // entries itself.
    rows.push_back({"PositionFileOnAFullDisk",
                    [](scratch& s, std::string& why) {
                        if (!mount_tmpfs(s, s.dir / "full", "1m", why)) return false;
                        write_file(s.dir / "full/img", two_streams());
                        fill_up(s.dir / "full/filler");
                        return true;
                    },
                    "../full/img", "work", {}, 255, "Error: Could not write file ../full/img.pos\n",
                    two_streams(),
                    {{"00000000.pss", 512, 800, 288}, {"00000001.pss", 832, 840, 8}}});
    // A directory already has the position file's name, so creating that file fails.
    rows.push_back({"PositionFileIsADirectory",
                    [](scratch& s, std::string&) {
                        write_file(s.dir / "work/img", two_streams());
                        fs::create_directory(s.dir / "work/img.pos");
                        return true;
                    },
                    "img", "work", {}, 1, "Error couldn't create data file\n", two_streams()});
    return rows;
}

std::vector<fault_case> input_faults() {
    std::vector<fault_case> rows;
    // Reads fail from 20000 on, which is inside the first stream (it starts at 8192).
    rows.push_back({"KernelReadErrorInsideAStream",
                    [](scratch& s, std::string& why) {
                        return mount_eio_image(s, 20000, why);
                    },
                    "../mnt/image", "work", {}, 1, "Error: Could not read file ../mnt/image\n",
                    eio_image()});
    // Reads fail from 90000 on, after the first stream ends and before the second begins.
    rows.push_back({"KernelReadErrorBetweenStreams",
                    [](scratch& s, std::string& why) {
                        return mount_eio_image(s, 90000, why);
                    },
                    "../mnt/image", "work", {}, 1, "Error: Could not read file ../mnt/image\n",
                    eio_image()});
    // The input has no permissions, and the tool runs as uid and gid 65534 with no groups, so
    // opening the input fails. The work folder stays open, so only the input is refused.
    rows.push_back({"UnreadableInput",
                    [](scratch& s, std::string& why) {
                        if (::access("/usr/bin/setpriv", X_OK) != 0) return why = "no setpriv", false;
                        fs::permissions(s.dir / "work", fs::perms::all);
                        write_file(s.dir / "work/img", two_streams());
                        fs::permissions(s.dir / "work/img", fs::perms::none);
                        return true;
                    },
                    "img", "work",
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 1,
                    "Error: Could not open file img\n", two_streams()});
    // The input already has the name the first extracted file would take. The run must succeed and
    // leave it intact; the hash checks that, and the equivalence test in the helper keeps the
    // input out of the content check.
    rows.push_back({"InputIsTheFirstExtractedName",
                    [](scratch& s, std::string&) {
                        write_file(s.dir / "work/00000000.pss", two_streams());
                        return true;
                    },
                    "00000000.pss", "work", {}, 0, "", two_streams()});
    // The same case, but here the first extracted name is a symlink to an input that lies outside
    // work.
    rows.push_back({"InputLinkedAsTheFirstExtractedName",
                    [](scratch& s, std::string&) {
                        write_file(s.dir / "img", two_streams());
                        fs::create_symlink("../img", s.dir / "work/00000000.pss");
                        return true;
                    },
                    "../img", "work", {}, 0, "", two_streams()});
    return rows;
}
// clang-format on

// A loop device over `backing`, detached at the end of the test.
bool attach_loop(scratch& s, const fs::path& backing, std::string& device, std::string& why) {
    // losetup must be at one of these two paths; otherwise the row skips.
    if (::access("/sbin/losetup", X_OK) != 0 && ::access("/usr/sbin/losetup", X_OK) != 0) {
        why = "no losetup";
        return false;
    }
    // -f picks a free loop device and --show prints its name. stderr is merged into the output, so
    // a refusal message ends up in why.
    std::string command = "losetup -f --show '" + backing.string() + "' 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    char line[256] = {};
    bool got = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
    int status = p != nullptr ? ::pclose(p) : -1;
    // Only the first line is kept, without its newline. If there is no line, device is empty and
    // fails the /dev/ check below.
    device = got ? std::string(line, std::strcspn(line, "\n")) : "";
    if (status != 0 || device.rfind("/dev/", 0) != 0) {
        why = "losetup is refused here: " + device;
        return false;
    }
    // At the end the device is detached by name; the command's status is ignored.
    s.cleanups.push_back([device] {
        std::string detach = "losetup -d " + device;
        (void)std::system(detach.c_str());
    });
    return true;
}

// The two streams on a loop device of 4 KiB, reached as work/dev.img.
std::string device_image() { return two_streams() + filler(4096 - two_streams().size()); }

// Writes the 4096-byte device image (840 bytes of streams, then 3256 of filler) to a backing file,
// attaches it, and links work/dev.img to the device, so the tool reads a block device.
bool device_input(scratch& s, std::string& device, std::string& why) {
    write_file(s.dir / "backing.img", device_image());
    if (!attach_loop(s, s.dir / "backing.img", device, why)) return false;
    fs::create_symlink(device, s.dir / "work/dev.img");
    return true;
}

std::vector<fault_case> device_faults() {
    std::vector<fault_case> rows;
    // The argument 1000000, given after the input, lies far past the device's 4096 bytes. The run
    // must end with status 0 and print nothing.
    rows.push_back({"DeviceStartPastTheEnd",
                    [](scratch& s, std::string& why) {
                        std::string device;
                        return device_input(s, device, why);
                    },
                    "dev.img",
                    "work",
                    {},
                    0,
                    "",
                    device_image(),
                    {},
                    {"1000000"}});
    // The first extracted name is a symlink to the very device being read. The row expects
    // success, and the helper skips the link when it checks files.
    rows.push_back({"ExtractedNameLinkedToTheInputDevice",
                    [](scratch& s, std::string& why) {
                        std::string device;
                        if (!device_input(s, device, why)) return false;
                        fs::create_symlink(device, s.dir / "work/00000000.pss");
                        return true;
                    },
                    "dev.img",
                    "work",
                    {},
                    0,
                    "",
                    device_image()});
    // Makes a second block device node with the same device number as the input. It is not a
    // regular file, so the helper leaves it out of the content check.
    rows.push_back({"ExtractedNameIsASecondNodeOfTheInputDevice",
                    [](scratch& s, std::string& why) {
                        std::string device;
                        if (!device_input(s, device, why)) return false;
                        // stat follows the name to the device, and st_rdev gives the device number
                        // that mknod reuses.
                        struct stat st {};
                        ::stat(device.c_str(), &st);
                        const fs::path node = s.dir / "work/00000000.pss";
                        if (::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) {
                            return why = "mknod is refused here", false;
                        }
                        return true;
                    },
                    "dev.img",
                    "work",
                    {},
                    0,
                    "",
                    device_image()});
    // The position file's name is a link to the input device. The row expects status 1 and the
    // data-file message.
    rows.push_back({"PositionFileLinkedToTheInputDevice",
                    [](scratch& s, std::string& why) {
                        std::string device;
                        if (!device_input(s, device, why)) return false;
                        fs::create_symlink(device, s.dir / "work/dev.img.pos");
                        return true;
                    },
                    "dev.img",
                    "work",
                    {},
                    1,
                    "Error couldn't create data file\n",
                    device_image()});
    return rows;
}

// Names each instantiated test after its row, for example
// Output/Fault.EndsClearlyAndLosesNothing/DiskFullWhileExtracting.
auto row_name = [](const auto& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Output, Fault, ::testing::ValuesIn(output_faults()), row_name);
INSTANTIATE_TEST_SUITE_P(Input, Fault, ::testing::ValuesIn(input_faults()), row_name);
INSTANTIATE_TEST_SUITE_P(Device, Fault, ::testing::ValuesIn(device_faults()), row_name);

// What a read error leaves behind, in detail: the cut stream keeps the whole
// groups that arrived, and its entry line ends where the input stopped. A
// device that fails a large read as a whole still gives every byte before
// the damage.
class FaultDetail : public ::testing::TestWithParam<bool> {};

// Runs with both read modes of eio_fs and expects the same result from each.
TEST_P(FaultDetail, ReadErrorKeepsTheWholeGroupsReadAndRecordsTheCut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    scratch s;
    fs::create_directories(s.dir / "work");
    const std::string image = eio_image();
    std::string why;
    // The error offset 20002 lies 11810 bytes into the first stream, which is not a multiple of 4.
    if (!mount_eio_image(s, 20002, why, GetParam())) {
        GTEST_SKIP() << why;
    }
    tool_result r = run_tool(s.dir / "work", {"../mnt/image"}, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: Could not read file ../mnt/image\n");
    // The position file is written beside the input, inside the mounted folder. Its entry ends at
    // the failing offset: 20002 − 8192 = 11810.
    EXPECT_EQ(read_file(s.dir / "mnt/image.pos"),
              "# quibrel v0.5a position file\n# extracted from : ../mnt/image\n"
              "# name        start position      end position      size\n"
              "00000000.pss 8192 20002 11810\n");
    const std::string extracted = read_file(s.dir / "work/00000000.pss");
    // 11810 rounded down to a multiple of 4 is 11808.
    EXPECT_EQ(extracted.size(), 11808u);
    EXPECT_TRUE(extracted == image.substr(8192, 11808)) << "the copy differs from the input";
}

// false mounts eio_fs so that reads stop short; true adds the whole argument.
INSTANTIATE_TEST_SUITE_P(Reads, FaultDetail, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? "LargeReadsFailWhole" : "ReadsStopShort";
});

}  // namespace
}  // namespace quibrel::testing

// quibrel-insert under real faults: a full disk under -o (by the kernel's
// copy and by the plain one), a kernel EIO while copying the image, and an
// in-place run killed in the middle of a slot, then undone.
namespace quibrel::testing {
namespace {

// An image of 600 KiB with one stream of 64 KiB filling its slot at 8192, its position
// file, and an edit of that stream, all in `where`.
std::string insert_image() {
    // One stream fills the slot from 8192 to 73728, and filler follows to the end. Two copies of
    // this image do not fit on the 1 MiB tmpfs below.
    return filler(8192) + S + filler(65536 - 8, '\x01') + E + filler(548864 - 8);
}

// Writes img and its position file into where. When pos_dir is given, it replaces the position
// file's path relative to where, which lets the InPlaceOnADevice row put it at work/dev.img.pos.
void put_insert_files(const fs::path& where, const std::string& pos_dir = "") {
    write_file(where / "img", insert_image());
    // The entry covers the stream's whole slot: start 8192, end 73728, size 65536.
    write_file(where / (pos_dir.empty() ? "img.pos" : pos_dir),
               "# quibrel v0.5a position file\n# extracted from : img\n"
               "# name        start position      end position      size\n"
               "00000000.pss 8192 73728 65536\n");
}

// One row of InsertFault. image and output are paths relative to the scratch directory; cwd is the
// folder the program runs in.
struct insert_fault {
    std::string name;
    std::function<bool(scratch&, std::string& why)> setup;
    std::string cwd;
    std::vector<std::string> args;
    std::vector<std::string> prefix;
    std::string error;   // the first line on standard error
    std::string image;   // the image, relative to the scratch directory
    std::string output;  // where no output may appear, relative to the scratch directory
};

void PrintTo(const insert_fault& c, std::ostream* os) { *os << c.name; }

class InsertFault : public ::testing::TestWithParam<insert_fault> {};

TEST_P(InsertFault, FailsClearlyAndLeavesTheImageAlone) {
    const insert_fault& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "the fault rows need root (mounts)";
    scratch s;
    fs::create_directories(s.dir / "work");
    std::string why;
    if (!c.setup(s, why)) GTEST_SKIP() << why;
    // The edit is written into cwd after setup, so on the tmpfs rows it also takes space there. It
    // is S, 30000 bytes and E, 30008 bytes in all, which is smaller than the 65536-byte slot.
    write_file(s.dir / c.cwd / "00000000.pss", S + filler(30000, '\x05') + E);
    const std::uint64_t before = fnv1a(read_file(s.dir / c.image));

    tool_result r = run_program(insert_program(), s.dir / c.cwd, c.args, 60, c.prefix);

    EXPECT_EQ(r.status, 1) << "(-1: it did not end by itself)";
    // Only the first line of standard error is compared, including its newline.
    EXPECT_EQ(r.errors.substr(0, r.errors.find('\n') + 1), c.error + "\n") << r.errors;
    EXPECT_EQ(fnv1a(read_file(s.dir / c.image)), before) << "the image changed";
    const fs::path out = s.dir / c.output;
    // After a failure, the output must not exist, and no temporary file with ".quibrel-insert." in
    // its name may remain in its folder.
    EXPECT_FALSE(fs::exists(out));
    for (const auto& name : files_in(out.parent_path()))
        EXPECT_EQ(name.find(".quibrel-insert."), std::string::npos) << name << " was left behind";
}

// clang-format off
std::vector<insert_fault> insert_faults() {
    std::vector<insert_fault> rows;
    // work is a 1 MiB tmpfs holding the image, its position file and the edit, so a full copy of
    // the image into out.img does not fit.
    rows.push_back({"DiskFullDuringTheKernelCopy",
                    [](scratch& s, std::string& why) {
                        if (!mount_tmpfs(s, s.dir / "work", "1m", why)) return false;
                        put_insert_files(s.dir / "work");
                        return true;
                    },
                    "work", {"-o", "out.img", "img"}, {},
                    "quibrel-insert: out.img: cannot write it: no space left on the device",
                    "work/img", "work/out.img"});
    // The same case, with QUIBREL_COPY=plain set through env; SharedBlocks uses that setting to
    // force the written copy.
    rows.push_back({"DiskFullDuringThePlainCopy",
                    [](scratch& s, std::string& why) {
                        if (!mount_tmpfs(s, s.dir / "work", "1m", why)) return false;
                        put_insert_files(s.dir / "work");
                        return true;
                    },
                    "work", {"-o", "out.img", "img"}, {"/usr/bin/env", "QUIBREL_COPY=plain"},
                    "quibrel-insert: out.img: cannot write it: no space left on the device",
                    "work/img", "work/out.img"});
    // The output goes to a 256 KiB tmpfs, which is smaller than the image, while the input stays
    // in work.
    rows.push_back({"DiskFullOnAnotherFileSystem",  // the kernel's copy refuses; the plain one runs
                    [](scratch& s, std::string& why) {
                        if (!mount_tmpfs(s, s.dir / "full", "256k", why)) return false;
                        put_insert_files(s.dir / "work");
                        return true;
                    },
                    "work", {"-o", "../full/out.img", "img"}, {},
                    "quibrel-insert: ../full/out.img: cannot write it: no space left on the device",
                    "work/img", "full/out.img"});
    // The files are renamed to image and image.pos because eio_fs fails reads only for that name.
    // Reads fail from 400000, past the slot, so the error comes while the rest of the image is
    // being copied.
    rows.push_back({"KernelReadErrorWhileCopyingTheImage",
                    [](scratch& s, std::string& why) {
                        fs::create_directory(s.dir / "backing");
                        put_insert_files(s.dir / "backing");
                        fs::rename(s.dir / "backing/img", s.dir / "backing/image");
                        fs::rename(s.dir / "backing/img.pos", s.dir / "backing/image.pos");
                        return mount_eio(s, s.dir / "backing", 400000, s.dir / "mnt", why);
                    },
                    "work", {"-o", "out.img", "../mnt/image"}, {},
                    "quibrel-insert: ../mnt/image: cannot read it: input/output error",
                    "backing/image", "work/out.img"});
    // The position file goes to work/dev.img.pos, so it sits beside the link the tool is given.
    rows.push_back({"InPlaceOnADevice",
                    [](scratch& s, std::string& why) {
                        put_insert_files(s.dir.path(), "work/dev.img.pos");
                        // Grows the image to 153 × 4096 = 626688 bytes, a multiple of 4096, before
                        // it is attached.
                        fs::resize_file(s.dir / "img", 153 * 4096);  // whole sectors
                        std::string device;
                        if (!attach_loop(s, s.dir / "img", device, why)) return false;
                        fs::create_symlink(device, s.dir / "work/dev.img");
                        return true;
                    },
                    "work", {"--in-place", "dev.img"}, {},
                    "quibrel-insert: dev.img: is not a regular file: an in-place run keeps its "
                    "undo file beside the image, which needs a file on a disk. Write a new image "
                    "with -o OUTPUT instead",
                    "img", "work/dev.img.undo"});
    // The image is read-only for everyone and the run is as uid 65534, so even a dry run with -n
    // must fail when it opens the image for writing.
    rows.push_back({"DryRunInPlaceOnAnImageThatCantBeWritten",
                    [](scratch& s, std::string& why) {
                        if (::access("/usr/bin/setpriv", X_OK) != 0) return why = "no setpriv", false;
                        fs::permissions(s.dir.path(), fs::perms::all);
                        fs::permissions(s.dir / "work", fs::perms::all);
                        put_insert_files(s.dir / "work");
                        fs::permissions(s.dir / "work/img", fs::perms::owner_read |
                                                                fs::perms::group_read |
                                                                fs::perms::others_read);
                        return true;
                    },
                    "work", {"-n", "--in-place", "img"},
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                    "quibrel-insert: img: cannot open it for writing: permission denied",
                    "work/img", "work/img.undo"});
    // ro can be read and searched but not written, so the user can't create a file beside
    // ../ro/out.img, even in a dry run.
    rows.push_back({"DryRunCopyIntoAFolderThatCantBeWritten",
                    [](scratch& s, std::string& why) {
                        if (::access("/usr/bin/setpriv", X_OK) != 0) return why = "no setpriv", false;
                        fs::permissions(s.dir.path(), fs::perms::all);
                        fs::permissions(s.dir / "work", fs::perms::all);
                        put_insert_files(s.dir / "work");
                        fs::create_directory(s.dir / "ro");
                        fs::permissions(s.dir / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                                          fs::perms::others_read |
                                                          fs::perms::others_exec);
                        return true;
                    },
                    "work", {"-n", "-o", "../ro/out.img", "img"},
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                    "quibrel-insert: ../ro/out.img: cannot create a file beside it: permission "
                    "denied",
                    "work/img", "ro/out.img"});
    return rows;
}
// clang-format on

INSTANTIATE_TEST_SUITE_P(Insert, InsertFault, ::testing::ValuesIn(insert_faults()), row_name);

// Returns the wchar count from /proc/PID/io, the bytes the process has passed to write calls so
// far. It returns 0 when the file can't be read, for example after the process is gone.
std::uint64_t written_by(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// Whether a process stopped by SIGSTOP is still at its work: stopped, not
// ended, and with fewer than `total` bytes written.
bool stopped_while_writing(int pid, std::uint64_t total) {
    // Polls up to 200 times, 10 ms apart (about 2 seconds), for the stop to take effect.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command name in parentheses. Searching for the last ')' keeps a
        // name that contains parentheses from shifting it.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) return false;  // gone
        const char state = line[close + 2];
        // A stopped process counts only if it has written fewer than total bytes, meaning it was
        // caught mid-work.
        if (state == 'T' || state == 't') return written_by(pid) < total;
        if (state == 'Z' || state == 'X') return false;              // it ended before the stop
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the stop is on its way
    }
    return false;
}

// Stopped in the middle of a large slot, by SIGKILL or by an interrupt, an
// in-place run leaves an undo file that restores the image byte for byte,
// without --force. An interrupted run ends by its signal after its cleanup.
// While it writes, no other run may work on the image: a second --undo or
// --in-place is refused and writes nothing.
class InsertStopped : public ::testing::TestWithParam<int> {};

TEST_P(InsertStopped, InTheMiddleOfASlotThenUndone) {
    // One of SIGKILL, SIGINT or SIGTERM, sent while the run is stopped.
    const int signal = GetParam();
    const fs::path shm = "/dev/shm";
    // /dev/shm is used when it exists, so the 256 MiB files are held in memory and written
    // quickly.
    temp_dir dir(fs::is_directory(shm) ? shm : fs::temp_directory_path());
    const std::uint64_t slot = 256u << 20;
    const std::string stream = S + filler(slot - 8, '\x06') + E;
    const std::string image = filler(8192) + stream + filler(8192);
    write_file(dir / "img", image);
    // Three '#' lines stand in for the header, then one entry covers the whole slot: 8192 to 8192
    // + 268435456, size 268435456.
    write_file(dir / "img.pos", "#\n#\n#\n00000000.pss 8192 " + std::to_string(8192 + slot) + " " +
                                    std::to_string(slot) + "\n");
    // The edit is the same size as the slot but has a different fill byte, so a finished slot
    // would end in 0x07 bytes.
    write_file(dir / "00000000.pss", S + filler(slot - 8, '\x07') + E);

    // The plain copy writes the slot in 1 MiB pieces, so the signal lands
    // inside it: after the undo file and an eighth of the slot are written.
    // Under load the watcher may look too late, when the run has written
    // the slot whole or ended: then the image is made again and the run
    // tried again.
    running_tool tool;
    // Each attempt starts from the original image with no undo file.
    bool stopped = false;
    for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
        write_file(dir / "img", image);
        fs::remove(dir / "img.undo");
        tool = start_program(insert_program(), dir.path(), {"--in-place", "img"}, 60,
                             {"/usr/bin/env", "QUIBREL_COPY=plain"});
        bool caught = false;
        // Waits up to 200000 × 100 µs (about 20 s) for the written count to pass slot + slot/8,
        // which is 288 MiB, then stops the process.
        for (int i = 0; i < 200000 && !caught; ++i) {
            if (written_by(tool.pid) > slot + slot / 8) {
                ::kill(tool.pid, SIGSTOP);
                caught = true;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        // An attempt counts only if the process is really stopped with fewer than 2 × slot (512
        // MiB) written. Otherwise the run is resumed and waited for, and the loop tries again.
        if (caught && stopped_while_writing(tool.pid, 2 * slot)) {
            stopped = true;
        } else {
            ::kill(tool.pid, SIGCONT);
            wait_tool(tool);
        }
    }
    ASSERT_TRUE(stopped) << "five runs ended before they could be stopped";
    // While the first run is stopped, an undo, a second in-place run and a copy with -o must each
    // be refused with status 1 and the same message.
    for (const std::vector<std::string>& other : {std::vector<std::string>{"--undo", "img"},
                                                  {"--in-place", "img"},
                                                  {"-o", "out.img", "img"}}) {
        tool_result r = run_program(insert_program(), dir.path(), other, 60);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors,
                  "quibrel-insert: img: another quibrel-insert is working on this image; "
                  "nothing was written. Run again when it has finished\n");
    }
    EXPECT_TRUE(fs::exists(dir / "img.undo"));
    ::kill(tool.pid, signal);
    ::kill(tool.pid, SIGCONT);
    ASSERT_TRUE(stopped);
    // The signal is sent before SIGCONT. SIGKILL ends the stopped process at once, while SIGINT
    // and SIGTERM take effect once it runs again.
    ASSERT_EQ(wait_tool_signal(tool), signal) << "the run did not end by the signal";
    // The image must keep its size and differ from the original, but its slot must not yet end in
    // the edit's bytes.
    const std::string partial = read_file(dir / "img");
    ASSERT_EQ(partial.size(), image.size());
    EXPECT_FALSE(partial == image) << "nothing of the slot was written yet";
    EXPECT_NE(partial[8192 + slot - 100], '\x07') << "the slot was already written whole";

    // The undo alone, without --force, must restore the original byte for byte and remove the undo
    // file.
    tool_result r = run_program(insert_program(), dir.path(), {"--undo", "img"}, 60);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(read_file(dir / "img") == image) << "the undone image differs";
    EXPECT_FALSE(fs::exists(dir / "img.undo"));
}

// Names the three instances ByKill, ByInterrupt and ByTerminate.
INSTANTIATE_TEST_SUITE_P(Insert, InsertStopped, ::testing::Values(SIGKILL, SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGKILL  ? "ByKill"
                                                : info.param == SIGINT ? "ByInterrupt"
                                                                       : "ByTerminate");
                         });

}  // namespace
}  // namespace quibrel::testing

// Extraction on a file system that shares blocks (XFS with reflink, on a
// loop device): the files hold exactly the streams while taking almost no
// space; and on such a file system filled up, the bytes that can't be
// shared fail to be written like on any full disk.
namespace quibrel::testing {
namespace {

// Extends an empty file to 320 MiB, formats it as XFS with reflink on, and loop-mounts it at
// where. A missing tool or any refused step returns false, so the test skips.
bool mount_xfs(scratch& s, const fs::path& where, std::string& why) {
    if (::access("/sbin/mkfs.xfs", X_OK) != 0 && ::access("/usr/sbin/mkfs.xfs", X_OK) != 0) {
        why = "no mkfs.xfs (xfsprogs)";
        return false;
    }
    const fs::path backing = s.dir / "xfs.img";
    { std::ofstream f(backing, std::ios::binary); }
    fs::resize_file(backing, std::uintmax_t{320} << 20);
    const std::string make = "mkfs.xfs -q -f -m reflink=1 '" + backing.string() + "' 2>&1";
    if (std::system(make.c_str()) != 0) {
        why = "mkfs.xfs failed";
        return false;
    }
    fs::create_directories(where);
    const std::string mount = "mount -o loop '" + backing.string() + "' '" + where.string() + "'";
    if (std::system(mount.c_str()) != 0) {
        why = "a loop mount is refused here";
        return false;
    }
    s.cleanups.push_back([where] { ::umount2(where.c_str(), MNT_DETACH); });
    return true;
}

// Two streams of 4 MiB less 4 bytes, on 4 KiB boundaries.
std::string xfs_image() {
    // Each stream is S, (4 MiB − 12) bytes and E, which is 4 MiB − 4 bytes. With 4100 bytes of
    // filler after it, the second stream starts at 4 MiB + 4096, so both streams begin on 4 KiB
    // boundaries.
    std::string image;
    for (char fill : {'\x07', '\x08'}) {
        image += S + filler((4 << 20) - 12, fill) + E;
        image += filler(4096 + 4);
    }
    return image;
}

// Syncs first so that writes still held in memory are counted in the space the file system
// reports.
std::uint64_t used_bytes(const fs::path& where) {
    ::sync();
    fs::space_info info = fs::space(where);
    return info.capacity - info.free;
}

TEST(SharedBlocks, ExtractedFilesShareTheImagesBlocks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a loop mount)";
    scratch s;
    std::string why;
    if (!mount_xfs(s, s.dir / "xfs", why)) GTEST_SKIP() << why;
    const std::string image = xfs_image();
    write_file(s.dir / "xfs/img", image);
    fs::create_directories(s.dir / "xfs/out");
    const std::uint64_t before = used_bytes(s.dir / "xfs");
    tool_result r = run_tool(s.dir / "xfs/out", {"../img"}, 60);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::uint64_t grown = used_bytes(s.dir / "xfs") - before;
    const std::string first = read_file(s.dir / "xfs/out/00000000.pss");
    const std::string second = read_file(s.dir / "xfs/out/00000001.pss");
    EXPECT_TRUE(first == image.substr(0, (4 << 20) - 4));
    EXPECT_TRUE(second == image.substr((4 << 20) + 4096, (4 << 20) - 4));
    // Shared blocks cost almost nothing, so the growth must stay below a tenth of the two files' 8
    // MiB − 8 bytes.
    EXPECT_LT(grown, (first.size() + second.size()) / 10) << "the blocks were copied, not shared";

    // QUIBREL_COPY=plain forces the written copy: the same files, in new space.
    fs::create_directories(s.dir / "xfs/plain");
    const std::uint64_t plain_before = used_bytes(s.dir / "xfs");
    tool_result plain =
        run_tool(s.dir / "xfs/plain", {"../img"}, 60, {"/usr/bin/env", "QUIBREL_COPY=plain"});
    EXPECT_EQ(plain.status, 0) << plain.output;
    // The plain copy must take at least as much new space as the two files hold.
    EXPECT_GE(used_bytes(s.dir / "xfs") - plain_before, first.size() + second.size());
    EXPECT_TRUE(read_file(s.dir / "xfs/plain/00000000.pss") == first);
    EXPECT_TRUE(read_file(s.dir / "xfs/plain/00000001.pss") == second);
}

TEST(SharedBlocks, AFullDiskStillFailsTheWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a loop mount)";
    scratch s;
    std::string why;
    if (!mount_xfs(s, s.dir / "xfs", why)) GTEST_SKIP() << why;
    const std::string image = xfs_image();
    write_file(s.dir / "xfs/img", image);
    fs::create_directories(s.dir / "xfs/out");
    // The names exist before the disk fills, so only writing them can fail.
    for (const char* name : {"out/00000000.pss", "out/00000001.pss", "img.pos"})
        write_file(s.dir / "xfs" / name, filler(4096));
    // Fills the rest of the XFS, after the names already exist.
    fill_up(s.dir / "xfs/filler");
    tool_result r = run_tool(s.dir / "xfs/out", {"../img"}, 60);
    // The position file may not fit either: its status, 255, then wins.
    // Which stream meets the full disk depends on the file system's reserve.
    EXPECT_TRUE(r.status == 1 || r.status == 255) << r.status;
    // Extracted names are 12 characters long, so the name that failed is read straight after the
    // prefix.
    const std::string prefix = "Error: Could not write file ";
    ASSERT_EQ(r.output.substr(0, prefix.size()), prefix) << r.output;
    const std::string failed = r.output.substr(prefix.size(), 12);
    // The file whose write failed must have been removed.
    EXPECT_FALSE(fs::exists(s.dir / "xfs/out" / failed)) << failed << " was left behind";
    // When the second file is the one that failed, the first must be complete.
    if (failed == "00000001.pss") {
        EXPECT_TRUE(read_file(s.dir / "xfs/out/00000000.pss") == image.substr(0, (4 << 20) - 4));
    }
    // The input image must be unchanged after the failed run.
    EXPECT_TRUE(read_file(s.dir / "xfs/img") == image);
}

}  // namespace
}  // namespace quibrel::testing
