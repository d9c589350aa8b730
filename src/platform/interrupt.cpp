#include "platform/interrupt.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cwchar>

#include "platform/names.hpp"
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace quibrel::platform {
namespace {

// Read by every thread, written by the handler: lock-free atomics, which a
// handler may use.
std::atomic<int> received{0};  // the signal number, 0 for none
static_assert(std::atomic<int>::is_always_lock_free);
#ifdef _WIN32
wchar_t partial_name[32768];
#else
char partial_name[4096];
#endif
std::atomic<int> have_partial{0};  // set once partial_name is written

// The thread an interrupt wakes (a lock-free atomic is safe in a handler).
std::atomic<int> have_waking{0};
#ifdef _WIN32
HANDLE waking_thread = nullptr;
#else
pthread_t waking_thread;
// Wakes a thread from a blocked call and does nothing else. SIGURG is
// ignored by default, so one that comes late or from elsewhere is harmless.
constexpr int wake_signal = SIGURG;
extern "C" void on_wake(int) {}
#endif

void wake_the_thread() noexcept {
    if (have_waking.load() == 0) return;
#ifdef _WIN32
    CancelSynchronousIo(waking_thread);
#else
    ::pthread_kill(waking_thread, wake_signal);
#endif
}

void remove_partial() noexcept {
    if (have_partial.load() == 0) return;
#ifdef _WIN32
    _wunlink(partial_name);
#else
    ::unlink(partial_name);
#endif
}

// The process groups of running children (POSIX): a signal that ends the
// process ends them first. Slots of lock-free atomics, which a handler may
// read; 0 is a free slot.
constexpr int child_slots = 64;
std::atomic<int> child_groups[child_slots];
// Set while a run's cleanup must run whatever arrives (a temporary folder
// to remove): a repeated signal then ends the children and leaves the
// process to finish its orderly stop.
std::atomic<int> cleanup_holds{0};

void end_children() noexcept {
#ifndef _WIN32
    for (auto& slot : child_groups)
        if (const int group = slot.load(); group > 0) ::kill(-group, SIGKILL);
#endif
}

extern "C" void on_signal(int signal_number) {
    if (received.load() != 0) {
        // The orderly stop is already under way and the user insists: the
        // children end at once.
        end_children();
        if (cleanup_holds.load() != 0) return;
        remove_partial();
#ifdef _WIN32
        _exit(128 + signal_number);
#else
        ::_exit(128 + signal_number);
#endif
    }
    received.store(signal_number);
    wake_the_thread();
#ifdef _WIN32
    // The C runtime resets the handler before calling it.
    std::signal(signal_number, on_signal);
#endif
}

#ifdef _WIN32
BOOL WINAPI on_console_close(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;  // Ctrl+C and Ctrl+Break go to the signal handlers
    int none = 0;
    received.compare_exchange_strong(none, SIGTERM);
    wake_the_thread();
    // Returning ends the process: the orderly stop gets what time is left.
    for (int k = 0; k < 40 && cleanup_holds.load() != 0; ++k) Sleep(100);
    return TRUE;
}
#endif

void install(int signal_number) noexcept {
#ifdef _WIN32
    if (std::signal(signal_number, on_signal) == SIG_IGN) std::signal(signal_number, SIG_IGN);
#else
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
    ::sigaction(signal_number, &action, nullptr);
#endif
}

}  // namespace

void install_interrupt_handlers() noexcept {
    static const bool done = [] {
        install(SIGINT);
        install(SIGTERM);
#ifndef _WIN32
        // The terminal closed: the same orderly stop.
        install(SIGHUP);
        std::signal(SIGPIPE, SIG_IGN);
#else
        // The console closed, or the user logs off: the same orderly stop,
        // within the few seconds Windows gives before it ends the process
        // (its children end with it, through their job).
        SetConsoleCtrlHandler(on_console_close, TRUE);
#endif
        return true;
    }();
    (void)done;
}

bool interrupted() noexcept { return received.load(std::memory_order_relaxed) != 0; }

void forget_interrupt() noexcept { received.store(0); }

void remember_child(int group) noexcept {
    for (auto& slot : child_groups) {
        int free = 0;
        if (slot.compare_exchange_strong(free, group)) return;
    }
}

void forget_child(int group) noexcept {
    for (auto& slot : child_groups) {
        int held = group;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

void hold_for_cleanup(bool hold) noexcept {
    if (hold)
        cleanup_holds.fetch_add(1);
    else
        cleanup_holds.fetch_sub(1);
}

void die_of_interrupt() noexcept {
    const int signal_number = received.load();
    std::signal(signal_number, SIG_DFL);
#ifndef _WIN32
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
#endif
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}

void register_partial_output(const char* name) noexcept {
    have_partial.store(0);
#ifdef _WIN32
    std::wstring wide = native_name(name);
    if (wide.size() >= sizeof partial_name / sizeof partial_name[0]) return;
    std::wmemcpy(partial_name, wide.c_str(), wide.size() + 1);
#else
    std::size_t n = std::strlen(name);
    if (n >= sizeof partial_name) return;
    std::memcpy(partial_name, name, n + 1);
#endif
    have_partial.store(1);
}

void clear_partial_output() noexcept { have_partial.store(0); }

interrupt_waking_thread::interrupt_waking_thread(std::function<void()> body) {
#ifdef _WIN32
    thread_ = std::thread([body = std::move(body)] {
        HANDLE self = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                            FALSE, DUPLICATE_SAME_ACCESS)) {
            waking_thread = self;
            have_waking = 1;
        }
        body();
        have_waking = 0;
        if (self != nullptr) CloseHandle(self);
    });
#else
    static const bool wake_installed = [] {
        struct sigaction action {};
        action.sa_handler = on_wake;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
        return ::sigaction(wake_signal, &action, nullptr) == 0;
    }();
    // The new thread starts with the interrupts held off; this one keeps them.
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &held, &old);
    thread_ = std::thread([body = std::move(body)] {
        waking_thread = ::pthread_self();
        have_waking = wake_installed ? 1 : 0;
        body();
        have_waking = 0;
    });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

interrupt_waking_thread::~interrupt_waking_thread() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace quibrel::platform
