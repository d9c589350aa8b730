/*
 * Runs the programs under test as child processes and gathers what they leave behind.
 * start_program forks, sends the child's standard output, and its standard error unless a terminal
 * is given, to files in the system temp directory, arms an alarm as the timeout and execs either
 * the native build or wine with the Windows build. wait_tool reaps the child, reads those files
 * and removes them. terminal passes the slave side of a pseudo-terminal to the tool and reads the
 * master side on a thread; screen_of turns those bytes into rows. The order is: construct the
 * terminal, start_program with tool_side(), watch(), wait, then drawn().
 */
#include "tool_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QUIBREL_WINE
#define QUIBREL_WINE "wine"
#endif

namespace quibrel::testing {
namespace {

// An empty value counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

// An empty result means no Windows build; runs_under_wine and start_program both take it as the
// sign to run the native program.
std::string windows_exe_of(const program& p) {
    const std::string dir = env_or("QUIBREL_WINDOWS_DIR", "");
    return dir.empty() ? dir : dir + "/" + p.windows_name;
}

bool runs_under_wine(const program& p) { return !windows_exe_of(p).empty(); }

std::string line_end_of(const program& p) { return runs_under_wine(p) ? "\r\n" : "\n"; }

running_tool start_program(const program& p, const fs::path& cwd,
                           const std::vector<std::string>& args, int timeout_s,
                           const std::vector<std::string>& prefix, int stderr_fd) {
    // The argv is the prefix, then the program (or wine and the .exe), then args, so a prefix
    // command runs the whole rest as its own command.
    std::vector<std::string> argv(prefix);
    const std::string windows_exe = windows_exe_of(p);
    if (windows_exe.empty()) {
        argv.push_back(p.native);
    } else {
        argv.push_back(QUIBREL_WINE);
        argv.push_back(windows_exe);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers point into argv's strings, which stay alive until execvp in the child.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    running_tool tool;
    // The pid and the per-process count keep names apart across calls and across test processes
    // running at once.
    static int runs = 0;
    const std::string stem =
        cwd.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(++runs);
    // Beside no file of the test: its directory may be a full disk.
    tool.output = fs::temp_directory_path() / (stem + ".stdout");
    tool.errors = fs::temp_directory_path() / (stem + ".stderr");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = ::open(tool.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(tool.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit 126 when a capture file or cwd fails; wait_tool reports it like any other exit
        // status.
        if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
        // Wine's own diagnostics are not the program's.
        if (!windows_exe.empty()) ::setenv("WINEDEBUG", "-all", 1);
        ::dup2(stderr_fd >= 0 ? stderr_fd : err, 2);
        ::close(err);
        // The tool starts as from a shell, whatever the test ignores itself.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
        ::dup2(out, 1);
        ::close(out);
        ::alarm(static_cast<unsigned>(timeout_s));
        ::execvp(raw[0], raw.data());
        // Reached only when execvp fails, for example when the program or wine cannot be found.
        _exit(127);
    }
    tool.pid = pid;
    return tool;
}

namespace {

int wait_for(const running_tool& tool) {
    int wstatus = 0;
    // Waiting is retried when a signal interrupts it.
    while (::waitpid(tool.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
}

}  // namespace

tool_result wait_tool(const running_tool& tool) {
    int wstatus = wait_for(tool);
    tool_result r;
    // Exit codes are 0 to 255; -1 means the child ended by a signal, such as the SIGALRM of the
    // timeout.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.output = read_file(tool.output);
    r.errors = read_file(tool.errors);
    fs::remove(tool.output);
    fs::remove(tool.errors);
    return r;
}

// The capture files are removed unread.
int wait_tool_signal(const running_tool& tool) {
    int wstatus = wait_for(tool);
    fs::remove(tool.output);
    fs::remove(tool.errors);
    return WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

tool_result run_program(const program& p, const fs::path& cwd, const std::vector<std::string>& args,
                        int timeout_s, const std::vector<std::string>& prefix) {
    return wait_tool(start_program(p, cwd, args, timeout_s, prefix));
}

temp_dir::temp_dir(const fs::path& parent) {
    // mkdtemp replaces the XXXXXX in place, so the pattern string becomes the path.
    std::string pattern = (parent / "quibrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string.
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("could not write " + p.string());
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorted, so the result does not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

// The master is close-on-exec, so a forked tool never holds it open.
terminal::terminal() {
    // On failure both sides are -1 and ok() is false.
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

// The slave is closed first so the reader can end, then the thread is joined before the master it
// reads is closed.
terminal::~terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
}

// Must follow start_program. The parent's copy of the slave is closed, or the master would never
// report EIO while this process still held it.
void terminal::watch() {
    ::close(slave_);
    slave_ = -1;
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the tool is gone
            drawn_.append(buf, static_cast<std::size_t>(n));
        }
    });
}

// Blocks until the reader ends, so drawn_ is read only after the thread stops writing it.
std::string terminal::drawn() {
    if (reader_.joinable()) reader_.join();
    return drawn_;
}

// Example: "ab\rX\x1b[K" writes a and b at columns 0 and 1, returns to column 0, overwrites with
// X, then erases from column 1, giving the row "X".
std::vector<std::string> screen_of(const std::string& bytes) {
    std::vector<std::string> rows{""};
    std::size_t col = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string& row = rows.back();
        if (bytes[i] == '\r') {
            col = 0;
        } else if (bytes[i] == '\n') {
            rows.emplace_back();
            col = 0;
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            row.erase(std::min(col, row.size()));
            i += 2;
        } else {
            // Writing past the end pads with spaces: at column 3 of "ab" with 'c', the row becomes
            // "ab c".
            if (row.size() <= col) row.resize(col + 1, ' ');
            row[col++] = bytes[i];
        }
    }
    // For an all-blank row, find_last_not_of gives npos, and npos + 1 is 0, so the row is emptied.
    for (auto& row : rows) row.erase(row.find_last_not_of(' ') + 1);
    return rows;
}

bool have(const char* tool) {
    // The shell exits with 0 only when command -v finds the tool.
    const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

std::string output_of(const std::string& command) {
    std::string out;
    // When popen fails the result is empty; the command's exit status is not checked.
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

}  // namespace quibrel::testing
