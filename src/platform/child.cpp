/*
 * Starts external programs and collects what they write, with one implementation for Windows and
 * one for POSIX. run_child connects the child's standard input to the null device and its output
 * and errors to pipes, then reads both pipes into sink objects that bound how much text is kept.
 * While reading, it watches for an interrupt and an optional time bound, and finally collects the
 * exit status. command_text renders a request as a shell-quoted line, find_program searches PATH
 * for an executable, and own_folder gives the folder of the running executable.
 */
#include "platform/child.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/interrupt.hpp"
#include "platform/names.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// The current environment, handed unchanged to posix_spawnp.
extern char** environ;
#endif

namespace quibrel::platform {
namespace {

// Keeps what a child writes: the first `most` bytes (standard output), or
// the last (standard error).
struct sink {
    // The caller's string, usually a field of child_result, appended to in place.
    std::string& text;
    std::size_t most;
    bool keep_last;
    bool cut = false;
    // In first-bytes mode only the remaining room is appended and cut records any loss; e.g. most
    // 10, text 8, n 5 gives room 2, appends 2 bytes, sets cut.
    void add(const char* p, std::size_t n) {
        if (!keep_last) {
            const std::size_t room = most > text.size() ? most - text.size() : 0;
            text.append(p, std::min(n, room));
            cut = cut || n > room;
            return;
        }
        // In last-bytes mode the text is trimmed back to most only once it passes twice most, so
        // the erase cost is spread over many reads; e.g. most 1000 trims at 2001 bytes down to
        // 1000.
        text.append(p, n);
        if (text.size() > 2 * most) text.erase(0, text.size() - most);
    }
    // Must follow the last add, so last-bytes text ends at no more than most bytes.
    void finish() {
        if (keep_last && text.size() > most) text.erase(0, text.size() - most);
    }
};

// An empty argument needs quotes so that it still shows as an argument ('').
bool needs_quotes(const std::string& a) {
    if (a.empty()) return true;
    for (char c : a)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:,+@%", c)))
            return true;
    return false;
}

}  // namespace

// Each argument needing quotes is wrapped in single quotes, and an inner quote becomes '\''
// (close, escaped quote, reopen); e.g. it's becomes 'it'\''s'.
std::string command_text(const child_request& request) {
    std::string text;
    auto add = [&](const std::string& a) {
        if (!text.empty()) text += ' ';
        if (!needs_quotes(a)) {
            text += a;
            return;
        }
        text += '\'';
        for (char c : a) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    };
    add(request.program);
    for (const auto& a : request.args) add(a);
    return text;
}

#ifdef _WIN32

std::wstring quote_argument(const std::wstring& a) {
    // A nonempty argument with no whitespace or quote goes through unchanged.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == a.size()) {
            // Before the closing quote, every backslash is doubled.
            out.append(backslashes * 2, L'\\');
            break;
        }
        // The backslashes before a quote are doubled and one more escapes the quote itself.
        if (a[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(a[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

namespace {

// The first call measures the UTF-16 length, the second converts; empty input returns early
// without calling the API.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// One job for every child: closing the console or ending this process ends
// them all.
HANDLE the_job() {
    // A function-local static, created once even under concurrent calls; if creation fails the
    // handle is null and run_child skips the job.
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (j != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

// The shared limit only grows: bounds of 1 GB then 512 MB leave 1 GB. The mutex serialises
// children started from several threads, and the kill-on-close flag is set again because this call
// replaces the whole limit record.
void raise_memory_bound(HANDLE job, std::uint64_t bound) {
    static std::mutex guard;
    static std::uint64_t largest = 0;
    std::lock_guard<std::mutex> lock(guard);
    if (bound <= largest) return;
    largest = bound;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(bound);
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

}  // namespace

child_result run_child(const child_request& request, std::error_code& error) {
    child_result result;
    error = {};
    // Both pipe ends are created inheritable; the read ends are made non-inheritable just below,
    // so the child holds only the write ends.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        error = last_error();
        return result;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    // On failure this is INVALID_HANDLE_VALUE, and the handle list then names only the two pipe
    // ends.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    std::wstring line = quote_argument(wide(request.program));
    for (const auto& a : request.args) line += L" " + quote_argument(wide(a));
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = nul;
    start.StartupInfo.hStdOutput = out_write;
    start.StartupInfo.hStdError = err_write;
    // The child inherits these three handles alone: children started at
    // once from other threads must not hold each other's pipes open.
    HANDLE handles[3] = {out_write, err_write, nul};
    const DWORD count = nul != INVALID_HANDLE_VALUE ? 3 : 2;
    SIZE_T size = 0;
    // The first call only reports the size needed; an empty buffer or a failure leaves listed
    // false, and the child then inherits every inheritable handle.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed =
        !storage.empty() && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                  count * sizeof(HANDLE), nullptr, nullptr);
    if (listed) start.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    const std::wstring folder = wide(request.folder);
    // Suspended so the process is in the job, under its memory bound, before it runs any code.
    const DWORD flags =
        CREATE_SUSPENDED | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL made = CreateProcessW(
        native_name(request.program).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
        folder.empty() ? nullptr : folder.c_str(), &start.StartupInfo, &process);
    if (listed) DeleteProcThreadAttributeList(attributes);
    // The parent's write ends close here, so the reads below see end of file once the child and
    // anything holding its ends exit.
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!made) {
        error = last_error();
        CloseHandle(out_read);
        CloseHandle(err_read);
        return result;
    }
    if (HANDLE job = the_job()) {
        // The job bounds each process's memory: the largest bound asked of
        // any child so far (the job is shared).
        if (request.memory_bound) raise_memory_bound(job, *request.memory_bound);
        AssignProcessToJobObject(job, process.hProcess);
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    result.started = true;
    sink out{result.output, request.most_output, false};
    sink err{result.errors, request.most_errors, true};
    // Reads until ReadFile fails, as it does with a broken pipe once the writers close, or returns
    // nothing.
    auto drain = [](HANDLE h, sink& s) {
        char buffer[65536];
        DWORD n = 0;
        while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) s.add(buffer, n);
    };
    // One thread per pipe, so a full pipe on one stream cannot stall the child while the other is
    // being read.
    std::thread err_thread([&] { drain(err_read, err); });
    std::thread out_thread([&] { drain(out_read, out); });
    const auto started_at = std::chrono::steady_clock::now();
    // Waits in 100 ms steps so an interrupt or the time bound is noticed while the child runs.
    while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
        if (interrupted()) {
            TerminateProcess(process.hProcess, 1);
            result.interrupted = true;
        }
        const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started_at;
        if (request.time_bound && !result.timed_out && ran.count() > *request.time_bound) {
            TerminateProcess(process.hProcess, 1);
            result.timed_out = true;
        }
    }
    // Joined before the sinks are finished, as both threads write into them.
    out_thread.join();
    err_thread.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    DWORD code = 0;
    // A child ended by TerminateProcess reports exit code 1 here.
    if (GetExitCodeProcess(process.hProcess, &code)) result.status = static_cast<int>(code);
    CloseHandle(process.hProcess);
    out.finish();
    err.finish();
    result.output_cut = out.cut;
    return result;
}

// A name without an extension gets .exe, e.g. ffmpeg becomes ffmpeg.exe while tool.bat stays as
// is; a name with a folder part is checked only there.
std::optional<std::string> find_program(const std::string& name) {
    std::string with = name;
    const std::string base = name.substr(directory_part(name).size());
    if (base.find('.') == std::string::npos) with += ".exe";
    if (!directory_part(name).empty()) {
        if (GetFileAttributesW(native_name(with).c_str()) != INVALID_FILE_ATTRIBUTES) return with;
        return std::nullopt;
    }
    const wchar_t* path = _wgetenv(L"PATH");
    if (path == nullptr) return std::nullopt;
    const std::string all = to_utf8(path);
    // at may equal the size so that an empty last entry is visited; at then moves past the size
    // and the loop ends.
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        std::string folder = all.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder == ".") continue;
        if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
        if (GetFileAttributesW(native_name(folder + with).c_str()) != INVALID_FILE_ATTRIBUTES)
            return folder + with;
    }
    return std::nullopt;
}

unsigned process_id() { return static_cast<unsigned>(GetCurrentProcessId()); }

// 32768 wide characters is the longest extended-length path; a result filling the buffer counts as
// truncated.
std::string own_folder() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return {};
    path.resize(n);
    return directory_part(to_utf8(path.c_str()));
}

#else

// The pipes are close-on-exec so no other child inherits them; the dup2 actions give the child its
// own copies as descriptors 1 and 2.
child_result run_child(const child_request& request, std::error_code& error) {
    child_result result;
    error = {};
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        error = std::error_code(errno, std::generic_category());
        // Closes whichever descriptors the failed calls did open.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!request.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.folder.c_str());
    // Its own process group, ended whole on an interrupt; the signals this
    // process catches or ignores are the defaults again in the child.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child's SIGINT, SIGTERM, SIGHUP and SIGPIPE return to their default actions and its
    // signal mask is emptied; process group 0 puts the child in a new group whose id is its pid,
    // so kill(-pid) reaches it and its descendants.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // argv points into the request's strings, which outlive the spawn call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH itself and returns an error number instead of setting errno.
    const int spawned =
        ::posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned == 0) remember_child(pid);
#ifdef __linux__
    if (spawned == 0 && request.memory_bound) {
        // Soft and hard limits on the child's address space are both set to the bound.
        const rlimit bound{static_cast<rlim_t>(*request.memory_bound),
                           static_cast<rlim_t>(*request.memory_bound)};
        ::prlimit(pid, RLIMIT_AS, &bound, nullptr);
    }
#endif
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        error = std::error_code(spawned, std::generic_category());
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    result.started = true;
    sink out{result.output, request.most_output, false};
    sink err{result.errors, request.most_errors, true};
    // Slot k of fds matches slot k of sinks; a closed pipe's fd becomes -1 so poll ignores it.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    sink* sinks[2] = {&out, &err};
    int open_pipes = 2;
    std::chrono::steady_clock::time_point ended_at{};
    const auto started_at = std::chrono::steady_clock::now();
    bool killed = false;
    // Past its time bound the child and its group end at once.
    auto past_bound = [&] {
        if (!request.time_bound || result.timed_out) return;
        const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started_at;
        if (ran.count() <= *request.time_bound) return;
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
    };
    char buffer[65536];
    // Runs until both pipes reach end of file.
    while (open_pipes > 0) {
        past_bound();
        // The first interrupt asks the group to end with SIGTERM and starts the two-second count.
        if (interrupted() && !result.interrupted) {
            result.interrupted = true;
            ::kill(-pid, SIGTERM);
            ended_at = std::chrono::steady_clock::now();
        }
        // A child that does not end within 2 s of SIGTERM is killed.
        if (result.interrupted && !killed &&
            std::chrono::steady_clock::now() - ended_at > std::chrono::seconds(2)) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        // The 100 ms timeout keeps the interrupt and time checks running while the child is
        // silent.
        const int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            // POLLHUP and POLLERR also lead to a read, which returns 0 or an error and so closes
            // that pipe.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->add(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // A child that closed its outputs may still run: waited for a little at
    // a time, within its bounds.
    for (;;) {
        // w is 0 while the child still runs, which sleeps 10 ms; an EINTR retries at once.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            error = std::error_code(errno, std::generic_category());
            forget_child(pid);
            return result;
        }
        // Here SIGKILL is sent at once, the outputs being already closed.
        if (interrupted() && !result.interrupted) {
            result.interrupted = true;
            ::kill(-pid, SIGKILL);
        }
        past_bound();
        std::this_thread::sleep_for(std::chrono::milliseconds(w == 0 ? 10 : 0));
    }
    // Whatever the child left behind in its group ends with it.
    if (result.interrupted || result.timed_out) ::kill(-pid, SIGKILL);
    forget_child(pid);
    // An exit sets status, a signal sets signal; the field that does not apply is left as it was.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    out.finish();
    err.finish();
    result.output_cut = out.cut;
    return result;
}

// A name containing a slash is checked as given; otherwise each PATH folder is tried, empty
// entries and "." skipped, and without PATH a fixed list of three folders is used.
std::optional<std::string> find_program(const std::string& name) {
    auto runnable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (runnable(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    const std::string all = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t end = all.find(':', at);
        if (end == std::string::npos) end = all.size();
        std::string folder = all.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder == ".") continue;
        if (folder.back() != '/') folder += '/';
        if (runnable(folder + name)) return folder + name;
    }
    return std::nullopt;
}

unsigned process_id() { return static_cast<unsigned>(::getpid()); }

// readlink writes no terminating null; a result that fills the buffer counts as truncated and
// gives an empty folder.
std::string own_folder() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return directory_part(path);
}

#endif

}  // namespace quibrel::platform
