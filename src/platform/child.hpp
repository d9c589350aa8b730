// Child processes, started without a shell: a program and its arguments as
// a list, an empty standard input, and its standard output and standard
// error read side by side (so that neither pipe fills and stalls it), each
// kept in memory up to a bound. The run waits for the child's end; an
// interrupt (SIGINT, SIGTERM; Ctrl+C on Windows) ends the child and its own
// children first. On Windows the arguments are quoted once, here, by the
// rules the C runtime parses them by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quibrel::platform {

struct child_request {
    std::string program;            // a path, or a name looked up on PATH (POSIX)
    std::vector<std::string> args;  // after the program's name
    std::string folder;             // where it runs; empty: here
    // How much of each output is kept: standard output whole up to
    // `most_output`, standard error's last `most_errors` bytes.
    std::size_t most_output = std::size_t{64} << 20;
    std::size_t most_errors = std::size_t{16} << 10;
    // Bounds past which the child is ended: the address space it may take
    // (an rlimit on Linux, the job's per-process limit on Windows), and the
    // seconds it may run.
    std::optional<std::uint64_t> memory_bound{};
    std::optional<double> time_bound{};
};

struct child_result {
    bool started = false;
    std::optional<int> status;  // the exit status, when it exited
    std::optional<int> signal;  // the signal that ended it (POSIX)
    bool interrupted = false;   // this run was interrupted and ended the child
    bool timed_out = false;     // it ran past its time bound and was ended
    std::string output;         // standard output, up to the bound
    std::string errors;         // the end of standard error
    bool output_cut = false;    // standard output went past its bound
    bool ok() const { return started && status && *status == 0 && !interrupted && !timed_out; }
};

// Runs the child to its end. `error` is set when it could not be started
// (no such program, say) or its pipes failed.
child_result run_child(const child_request& request, std::error_code& error);

// The command line as a person would type it, for messages: each argument
// quoted where it needs to be.
std::string command_text(const child_request& request);

#ifdef _WIN32
// One argument quoted for CreateProcess, as the C runtime splits a command
// line back into arguments.
std::wstring quote_argument(const std::wstring& argument);
#endif

// Where a program is found: `name` itself when it holds a folder, else the
// first folder of PATH that holds it (on Windows, with ".exe" added where
// it has no extension; never the current folder). Nothing when none does.
std::optional<std::string> find_program(const std::string& name);

// The folder that holds the running program, ending in a separator; empty
// when it can't be told.
std::string own_folder();

// The running process's id, as the system gives it.
unsigned process_id();

}  // namespace quibrel::platform
