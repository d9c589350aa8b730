// Runs a built program as a separate process in a directory of the test's
// choosing and captures its standard output, standard error and exit status.
//
// It runs the native program just built, or, when QUIBREL_WINDOWS_DIR names
// the directory of the Windows build, the program's .exe there under wine,
// whose text output then ends its lines in CR LF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quibrel::testing {

namespace fs = std::filesystem;

// A program under test: the native build, and the name of its Windows build.
struct program {
    std::string native;
    std::string windows_name;  // "quibrel.exe"
};

struct tool_result {
    int status = -1;     // exit status, 0 to 255; -1 when the tool did not exit
    std::string output;  // everything on standard output
    std::string errors;  // everything on standard error
};

// Runs `p` with `args` in `cwd`; it is killed after `timeout_s`. A `prefix`
// command (such as setpriv with its options) starts it.
tool_result run_program(const program& p, const fs::path& cwd, const std::vector<std::string>& args,
                        int timeout_s = 120, const std::vector<std::string>& prefix = {});

// The same in two steps, for a test that acts while the program runs.
struct running_tool {
    int pid = -1;
    fs::path output;
    fs::path errors;
};
// `stderr_fd`, when given, becomes the program's standard error (a
// pseudo-terminal, say) instead of a captured file.
running_tool start_program(const program& p, const fs::path& cwd,
                           const std::vector<std::string>& args, int timeout_s = 120,
                           const std::vector<std::string>& prefix = {}, int stderr_fd = -1);
tool_result wait_tool(const running_tool& tool);
// The signal that ended the program, or 0 when it exited.
int wait_tool_signal(const running_tool& tool);

// True when `p` is run as its Windows build, under wine.
bool runs_under_wine(const program& p);

// The line end of the program's text output.
std::string line_end_of(const program& p);

// A fresh directory, removed with its contents at the end of the test.
class temp_dir {
public:
    explicit temp_dir(const fs::path& parent = fs::temp_directory_path());
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// The two codes as bytes, and filler, for building images.
inline const std::string pack_start("\x00\x00\x01\xBA", 4);
inline const std::string program_end("\x00\x00\x01\xB9", 4);
inline std::string filler(std::size_t n, char c = '\x5A') { return std::string(n, c); }

// A pseudo-terminal to give a tool as its standard error, and what the tool
// draws on it, read in the background.
class terminal {
public:
    terminal();  // ok() tells whether the pair could be opened
    ~terminal();
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;
    bool ok() const { return master_ >= 0; }
    // The side to pass to start_program as the tool's standard error.
    int tool_side() const { return slave_; }
    // Once the tool is started: closes the tool's side here and reads what
    // the tool draws until it is gone.
    void watch();
    // Waits for the tool's side to close and gives everything drawn.
    std::string drawn();

private:
    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::string drawn_;
};

// What a terminal shows once carriage returns, line feeds and erase-to-end
// sequences are applied, row by row, without trailing blanks.
std::vector<std::string> screen_of(const std::string& bytes);

// True when the command `tool` is installed (ffmpeg, xorriso, ...).
bool have(const char* tool);
// What `command` prints on its standard output, run by the shell.
std::string output_of(const std::string& command);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);
std::vector<std::string> files_in(const fs::path& dir);

}  // namespace quibrel::testing
