// Power cuts at every step of quibrel-insert. A run works in a directory
// that a small FUSE file system (fault/record_fs.cpp) passes through while
// it records every write, cut, flush, rename and removal. The test then
// rebuilds every state a power cut after any of those steps could leave:
// everything that a completed flush made durable (a file's data by its
// fsync, the directory's names by the directory's fsync), and any subset of
// the rest, in order. A rename may survive while the renamed file's
// unflushed data does not.
//
// In each state, recovery is `quibrel-insert --undo` where an unfinished undo
// file is on the disk. Afterwards the image must be byte for byte the
// original or the fully edited one, and the edited one whenever a finished
// undo file is on the disk. For -o, OUTPUT is the old file or the complete
// new one, and the complete new one once the run has said it is done.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "support/iso_builder.hpp"
#include "support/programs.hpp"
#include "support/raw_image.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

// One recorded step.
struct step {
    char kind = 0;  // C T W F D R U
    std::string name, to;
    std::uint64_t offset = 0, size = 0;
    std::string data;
};

std::vector<step> read_log(const fs::path& log) {
    const std::string text = read_file(log);
    std::vector<step> steps;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t eol = text.find('\n', at);
        std::istringstream line(text.substr(at, eol - at));
        at = eol + 1;
        step s;
        line >> s.kind;
        switch (s.kind) {
            case 'W':
                line >> s.size >> s.offset >> s.name;
                s.data = text.substr(at, s.size);
                at += s.size;
                break;
            case 'T':
                line >> s.size >> s.name;
                break;
            case 'R':
                line >> s.name >> s.to;
                break;
            case 'D':
                break;
            default:
                line >> s.name;
        }
        steps.push_back(std::move(s));
    }
    return steps;
}

void apply_data(std::string& content, const step& s) {
    if (s.kind == 'T') {
        content.resize(s.size, '\0');
    } else if (s.kind == 'W') {
        if (content.size() < s.offset + s.size) content.resize(s.offset + s.size, '\0');
        content.replace(s.offset, s.size, s.data);
    }
}

// What a power cut after the first `k` steps may leave, under one choice
// of which unflushed steps reached the disk.
class disk_model {
public:
    explicit disk_model(const std::map<std::string, std::string>& initial) {
        for (const auto& [name, content] : initial) {
            files_.push_back({content, {}});
            durable_names_[name] = current_names_[name] = static_cast<int>(files_.size()) - 1;
        }
    }

    void take(const step& s) {
        switch (s.kind) {
            case 'C': {
                files_.push_back({"", {}});
                const int id = static_cast<int>(files_.size()) - 1;
                current_names_[s.name] = id;
                pending_names_.push_back({'C', s.name, "", id});
                break;
            }
            case 'T':
            case 'W':
                files_[current_names_.at(s.name)].pending.push_back(&s);
                break;
            case 'F': {
                file_state& f = files_[current_names_.at(s.name)];
                for (const step* p : f.pending) apply_data(f.durable, *p);
                f.pending.clear();
                break;
            }
            case 'D':
                durable_names_ = current_names_;
                pending_names_.clear();
                break;
            case 'R': {
                const int id = current_names_.at(s.name);
                current_names_.erase(s.name);
                current_names_[s.to] = id;
                pending_names_.push_back({'R', s.name, s.to, id});
                break;
            }
            case 'U': {
                const int id = current_names_.at(s.name);
                current_names_.erase(s.name);
                pending_names_.push_back({'U', s.name, "", id});
                break;
            }
        }
    }

    // The files on the disk, when `kept(i)` tells for the i-th unflushed
    // step whether it reached the disk.
    std::map<std::string, std::string> crash_state(const std::function<bool(int)>& kept) const {
        int i = 0;
        std::map<std::string, int> names = durable_names_;
        for (const auto& n : pending_names_) {
            if (!kept(i++)) continue;
            if (n.kind == 'C') {
                names[n.name] = n.id;
            } else if (auto it = names.find(n.name); it != names.end() && it->second == n.id) {
                names.erase(it);
                if (n.kind == 'R') names[n.to] = n.id;
            }
        }
        std::vector<std::string> contents;
        for (const auto& f : files_) {
            std::string c = f.durable;
            for (const step* p : f.pending)
                if (kept(i++)) apply_data(c, *p);
            contents.push_back(std::move(c));
        }
        std::map<std::string, std::string> out;
        for (const auto& [name, id] : names) out[name] = contents[static_cast<std::size_t>(id)];
        return out;
    }

    int unflushed() const {
        std::size_t n = pending_names_.size();
        for (const auto& f : files_) n += f.pending.size();
        return static_cast<int>(n);
    }

private:
    struct file_state {
        std::string durable;
        std::vector<const step*> pending;
    };
    struct name_step {
        char kind;
        std::string name, to;
        int id;
    };
    std::vector<file_state> files_;
    std::map<std::string, int> durable_names_, current_names_;
    std::vector<name_step> pending_names_;
};

// A recording mount of `backing` at `mnt`, unmounted when it goes.
class recording_mount {
public:
    recording_mount(const fs::path& backing, const fs::path& log, const fs::path& mnt) : mnt_(mnt) {
        fs::create_directories(mnt);
        pid_ = fork();
        if (pid_ == 0) {
            ::execl(QUIBREL_RECORD_FS, QUIBREL_RECORD_FS, backing.c_str(), log.c_str(), mnt.c_str(),
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && !up_; ++i) {
            if (fs::exists(mnt / "img")) up_ = true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
            if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~recording_mount() { stop(); }
    bool up() const { return up_; }
    void stop() {
        if (pid_ <= 0) return;
        ::umount2(mnt_.c_str(), MNT_DETACH);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    fs::path mnt_;
    int pid_ = -1;
    bool up_ = false;
};

std::string stream_of(std::size_t size, char fill) {
    return pack_start + filler(size - 8, fill) + program_end;
}

// Three streams of 4 KiB, 2 KiB and 1 KiB on sector boundaries, in 16 KiB.
std::string original_image() {
    std::string image = filler(2048) + stream_of(4096, '\x01') + filler(2048) +
                        stream_of(2048, '\x02') + filler(2048) + stream_of(1024, '\x03');
    return image + filler(16384 - image.size());
}

const std::string position_text =
    "# quibrel v0.5a position file\n# extracted from : img\n"
    "# name        start position      end position      size\n"
    "00000000.pss 2048 6144 4096\n00000001.pss 8192 10240 2048\n00000002.pss 12288 13312 1024\n";

const std::string output_position_text =
    "# quibrel v0.5a position file\n# extracted from : out.img\n"
    "# name        start position      end position      size\n"
    "00000000.pss 2048 6144 4096\n00000001.pss 8192 10240 2048\n00000002.pss 12288 13312 1024\n";

std::string edited_image() {
    std::string image = original_image();
    image.replace(2048, 4096, stream_of(3000, '\x0A') + std::string(1096, '\0'));
    image.replace(12288, 1024, stream_of(1024, '\x0C'));
    return image;
}

std::map<std::string, std::string> edits() {
    return {{"00000000.pss", stream_of(3000, '\x0A')}, {"00000002.pss", stream_of(1024, '\x0C')}};
}

std::string undo_state(const std::map<std::string, std::string>& files) {
    auto it = files.find("img.undo");
    return it == files.end() ? "" : it->second.substr(8, 8);
}

struct scenario {
    const char* name;
    std::function<std::map<std::string, std::string>()> initial;
    std::vector<std::string> args;
    std::function<std::string()> original = original_image;
    std::function<std::string()> edited = edited_image;
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

class PowerCut : public ::testing::TestWithParam<scenario> {};

TEST_P(PowerCut, RecoveryGivesTheOldOrTheNewImageNeverAMix) {
    const scenario& sc = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a FUSE mount)";
    if (runs_under_wine(insert_program())) GTEST_SKIP() << "the recording runs the native build";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    temp_dir dir;
    fs::create_directory(dir / "backing");
    const std::map<std::string, std::string> initial = sc.initial();
    for (const auto& [name, content] : initial) write_file(dir / "backing" / name, content);

    recording_mount mount(dir / "backing", dir / "log", dir / "mnt");
    if (!mount.up()) GTEST_SKIP() << "the FUSE mount did not come up";
    tool_result r = run_program(insert_program(), dir / "mnt", sc.args, 60);
    mount.stop();
    ASSERT_EQ(r.status, 0) << r.errors;

    const std::vector<step> steps = read_log(dir / "log");
    ASSERT_FALSE(steps.empty());
    const std::string original = sc.original();
    const std::string edited = sc.edited();
    const bool output = sc.args[0] == "-o";
    const auto old_output =
        initial.count("out.img") ? std::optional(initial.at("out.img")) : std::nullopt;
    std::mt19937 random(7);
    int states = 0, recoveries = 0;
    disk_model model(initial);
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        if (k > 0) model.take(steps[k - 1]);
        const int n = model.unflushed();
        // None of the unflushed steps, all of them, all but one, only one,
        // and random subsets.
        std::vector<std::function<bool(int)>> choices{[](int) { return false; },
                                                      [](int) { return true; }};
        for (int j = 0; j < n && j < 12; ++j) {
            choices.push_back([j](int i) { return i != j; });
            choices.push_back([j](int i) { return i == j; });
        }
        for (int t = 0; t < 12; ++t) {
            const std::uint32_t seed = random();
            choices.push_back([seed](int i) { return ((seed >> (i % 32)) ^ (i / 32)) & 1; });
        }
        for (const auto& choice : choices) {
            ++states;
            std::map<std::string, std::string> files = model.crash_state(choice);
            SCOPED_TRACE("after step " + std::to_string(k) + " of " + std::to_string(steps.size()));
            if (output) {
                // The image is only read; OUTPUT is the old or the whole new.
                ASSERT_TRUE(files.at("img") == original);
                auto out = files.find("out.img");
                if (out == files.end()) {
                    ASSERT_FALSE(old_output) << "the old OUTPUT was lost";
                    ASSERT_LT(k, steps.size()) << "OUTPUT is missing after the run said done";
                } else {
                    ASSERT_TRUE(out->second == edited || (old_output && out->second == *old_output))
                        << "OUTPUT is neither the old file nor the complete new one";
                    if (k == steps.size()) {
                        ASSERT_TRUE(out->second == edited);
                    }
                    // Its position file for the next round is whole or
                    // absent, never the old image's beside the new image,
                    // and there once the run has said done.
                    auto pos = files.find("out.img.pos");
                    if (pos != files.end() && initial.count("out.img.pos") &&
                        pos->second == initial.at("out.img.pos")) {
                        ASSERT_TRUE(old_output && out->second == *old_output)
                            << "the old image's position file beside the new image";
                    } else if (pos != files.end()) {
                        ASSERT_TRUE(out->second == edited);
                        ASSERT_EQ(pos->second, output_position_text);
                    }
                    if (k == steps.size()) {
                        ASSERT_TRUE(pos != files.end());
                    }
                }
                continue;
            }
            const std::string state = undo_state(files);
            if (state == "FINISHED") {
                ASSERT_TRUE(files.at("img") == edited) << "a finished undo file beside a mix";
                continue;
            }
            if (state.empty()) {
                ASSERT_TRUE(files.at("img") == original || files.at("img") == edited)
                    << "no undo file beside a mix";
                continue;
            }
            temp_dir restore;
            for (const auto& [name, content] : files) write_file(restore / name, content);
            tool_result u = run_program(insert_program(), restore.path(), {"--undo", "img"}, 60);
            ++recoveries;
            ASSERT_EQ(u.status, 0) << "state " << state << ": " << u.errors;
            ASSERT_TRUE(read_file(restore / "img") == original) << "the undo did not restore";
            ASSERT_FALSE(fs::exists(restore / "img.undo"));
        }
    }
    RecordProperty("states", states);
    std::printf("%zu steps, %d crash states, %d recoveries\n", steps.size(), states, recoveries);
}

// The initial files of a run: the image, its position file and the edits.
std::map<std::string, std::string> before_the_edit() {
    std::map<std::string, std::string> files = edits();
    files["img"] = original_image();
    files["img.pos"] = position_text;
    return files;
}

// The files after a finished in-place run from `before`, made outside the
// recording; the image must then be `edited`.
std::map<std::string, std::string> after_an_in_place_run(
    const std::map<std::string, std::string>& before, const std::string& edited) {
    temp_dir d;
    for (const auto& [name, content] : before) write_file(d / name, content);
    tool_result r = run_program(insert_program(), d.path(), {"--in-place", "img"}, 60);
    EXPECT_EQ(r.status, 0) << r.errors;
    std::map<std::string, std::string> files;
    for (const auto& name : files_in(d.path())) files[name] = read_file(d / name);
    EXPECT_TRUE(files["img"] == edited);
    return files;
}

std::map<std::string, std::string> after_the_edit() {
    return after_an_in_place_run(before_the_edit(), edited_image());
}

// An ISO 9660 image whose MOVIE.PSS (4 KiB at sector 20) holds a stream of
// 2 KiB and zeros: the slot a re-scan records is the stream, the room the
// whole file, and the edit of 3000 bytes needs the room.
std::string room_image() {
    std::string image = iso_skeleton(24, record("MOVIE.PSS;1", 20, 4096, false));
    image.replace(20 * 2048, 2048, stream_of(2048, '\x01'));
    return image;
}

std::string room_image_edited() {
    std::string image = room_image();
    image.replace(20 * 2048, 4096, stream_of(3000, '\x0A') + std::string(1096, '\0'));
    return image;
}

std::map<std::string, std::string> before_the_room_edit() {
    return {{"img", room_image()},
            {"img.pos",
             "# quibrel v0.5a position file\n# extracted from : img\n#\n"
             "00000000.pss 40960 43008 2048\n"},
            {"00000000.pss", stream_of(3000, '\x0A')}};
}

// The same disc as raw Mode 2 Form 1 sectors: written through the sectors'
// user data, each sector sealed anew, and undone from whole raw sectors.
std::string raw_room_image() { return raw_image_of(room_image(), raw_mode::form1); }
std::string raw_room_image_edited() { return raw_image_of(room_image_edited(), raw_mode::form1); }
std::map<std::string, std::string> before_the_raw_room_edit() {
    std::map<std::string, std::string> files = before_the_room_edit();
    files["img"] = raw_room_image();
    return files;
}
std::map<std::string, std::string> after_the_raw_room_edit() {
    return after_an_in_place_run(before_the_raw_room_edit(), raw_room_image_edited());
}

// Two streams packed back to back on a raw image, as inside an archive
// file: the first ends and the second starts in sector 2. Each slot's undo
// keeps that sector whole, read before either is written.
std::string packed_image() {
    std::string image(8 * 2048, '\0');
    image.replace(2048, 3000, stream_of(3000, '\x01'));
    image.replace(5048, 2000, stream_of(2000, '\x02'));
    return raw_image_of(image, raw_mode::form1);
}
std::string packed_image_edited() {
    std::string image(8 * 2048, '\0');
    image.replace(2048, 3000, stream_of(3000, '\x0A'));
    image.replace(5048, 2000, stream_of(2000, '\x0B'));
    return raw_image_of(image, raw_mode::form1);
}
std::map<std::string, std::string> before_the_packed_edit() {
    return {{"img", packed_image()},
            {"img.pos",
             "# quibrel v0.5a position file\n# extracted from : img\n#\n"
             "00000000.pss 2048 5048 3000\n00000001.pss 5048 7048 2000\n"},
            {"00000000.pss", stream_of(3000, '\x0A')},
            {"00000001.pss", stream_of(2000, '\x0B')}};
}
std::map<std::string, std::string> after_the_packed_edit() {
    return after_an_in_place_run(before_the_packed_edit(), packed_image_edited());
}

INSTANTIATE_TEST_SUITE_P(
    Insert, PowerCut,
    ::testing::Values(scenario{"InPlace", before_the_edit, {"--in-place", "img"}},
                      scenario{"Undo", after_the_edit, {"--undo", "img"}},
                      scenario{"Output", before_the_edit, {"-o", "out.img", "img"}},
                      scenario{"OutputOverAnOldOne",
                               [] {
                                   auto files = before_the_edit();
                                   files["out.img"] = filler(5000, 'o');
                                   return files;
                               },
                               {"-o", "out.img", "img"}},
                      scenario{"InPlaceIntoTheRoomOfAFile",
                               before_the_room_edit,
                               {"--in-place", "img"},
                               room_image,
                               room_image_edited},
                      scenario{"InPlaceOnARawImage",
                               before_the_raw_room_edit,
                               {"--in-place", "img"},
                               raw_room_image,
                               raw_room_image_edited},
                      scenario{"UndoOnARawImage",
                               after_the_raw_room_edit,
                               {"--undo", "img"},
                               raw_room_image,
                               raw_room_image_edited},
                      scenario{"InPlaceOfTwoStreamsSharingARawSector",
                               before_the_packed_edit,
                               {"--in-place", "img"},
                               packed_image,
                               packed_image_edited},
                      scenario{"UndoOfTwoStreamsSharingARawSector",
                               after_the_packed_edit,
                               {"--undo", "img"},
                               packed_image,
                               packed_image_edited}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quibrel::testing
