// Child processes: no shell between the arguments and the program, both
// outputs read side by side (a child that fills both pipes never stalls),
// the exit status, and a program that can't be started.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/child.hpp"
#include "platform/console.hpp"

namespace quibrel::platform {
namespace {

TEST(Child, ArgumentsOutputsAndStatus) {
    const struct {
        const char* name;
        std::vector<std::string> args;  // to /bin/sh
        int status;
        std::string output, errors;
    } cases[] = {
        {"both outputs and a status",
         {"-c", "printf out; printf err >&2; exit 3"},
         3,
         "out",
         "err"},
        {"arguments reach it as they are, with no shell of ours between",
         {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "it's", "$HOME", "*", "\"q\"", "", "\xD0\x96"},
         0,
         "[a b][it's][$HOME][*][\"q\"][][\xD0\x96]",
         ""},
        {"a megabyte on each pipe at once",
         {"-c", "head -c 1048576 /dev/zero & head -c 1048576 /dev/zero >&2; wait"},
         0,
         std::string(1048576, '\0'),
         std::string(16384, '\0')},
        {"an empty standard input", {"-c", "wc -c"}, 0, "0\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        const child_result r = run_child({"/bin/sh", c.args, ""}, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_TRUE(r.started);
        ASSERT_TRUE(r.status.has_value());
        EXPECT_EQ(*r.status, c.status);
        EXPECT_TRUE(r.output == c.output) << r.output.size();
        EXPECT_TRUE(r.errors == c.errors) << r.errors.size();
    }
    std::error_code error;
    const child_result none = run_child({"/no/such/program", {}, ""}, error);
    EXPECT_TRUE(error);
    EXPECT_FALSE(none.started);
    // A folder to run in.
    const child_result here = run_child({"/bin/sh", {"-c", "pwd"}, "/"}, error);
    EXPECT_EQ(here.output, "/\n");
}

// Bounds: a child past its time is ended, its whole group with it, even
// one that closed its outputs; a child past its memory fails to get it.
TEST(Child, BoundsOfTimeAndMemory) {
    std::error_code error;
    child_request hang{"/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 30 & wait"}, ""};
    hang.time_bound = 0.5;
    const auto start = std::chrono::steady_clock::now();
    const child_result r = run_child(hang, error);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(error);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took.count(), 5.0);

    child_request greedy{
        "/bin/sh", {"-c", "x=$(head -c 300000000 /dev/zero | tr '\\0' a); echo ${#x}"}, ""};
    greedy.memory_bound = std::uint64_t{64} << 20;
    const child_result g = run_child(greedy, error);
    ASSERT_FALSE(error);
    EXPECT_FALSE(g.ok() && g.output == "300000000\n") << g.output;
    greedy.memory_bound.reset();
    greedy.args = {"-c", "x=$(head -c 3000000 /dev/zero | tr '\\0' a); echo ${#x}"};
    greedy.memory_bound = std::uint64_t{512} << 20;
    const child_result fits = run_child(greedy, error);
    EXPECT_EQ(fits.output, "3000000\n");
}

TEST(Child, ProgramsAreFoundOnPathNeverHere) {
    EXPECT_TRUE(find_program("sh").has_value());
    EXPECT_FALSE(find_program("no-such-program-anywhere").has_value());
    EXPECT_EQ(find_program("/bin/sh").value_or(""), "/bin/sh");
}

}  // namespace
// A console waits for Enter only where it was made for this process alone
// (Explorer's window): a shell, a script or a pipe shares it or gives none.
TEST(Console, WaitsOnlyInAWindowOfItsOwn) {
    const struct {
        unsigned processes;
        bool waits;
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, false}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::console_closes_at_exit(c.processes), c.waits) << c.processes;
    // Run by the tests, behind pipes: no window of its own.
    EXPECT_FALSE(platform::console_closes_at_exit(platform::console_processes()));
}

}  // namespace quibrel::platform
