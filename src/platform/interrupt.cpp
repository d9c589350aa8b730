#include "platform/interrupt.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <cwchar>

#include "platform/names.hpp"
#else
#include <unistd.h>
#endif

namespace quibrel::platform {
namespace {

volatile std::sig_atomic_t received = 0;  // the signal number, 0 for none
#ifdef _WIN32
wchar_t partial_name[32768];
#else
char partial_name[4096];
#endif
volatile std::sig_atomic_t have_partial = 0;

void remove_partial() noexcept {
    if (have_partial == 0) return;
#ifdef _WIN32
    _wunlink(partial_name);
#else
    ::unlink(partial_name);
#endif
}

extern "C" void on_signal(int signal_number) {
    if (received != 0) {
        // The orderly stop is already under way and the user insists.
        remove_partial();
#ifdef _WIN32
        _exit(128 + signal_number);
#else
        ::_exit(128 + signal_number);
#endif
    }
    received = signal_number;
#ifdef _WIN32
    // The C runtime resets the handler before calling it.
    std::signal(signal_number, on_signal);
#endif
}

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
        std::signal(SIGPIPE, SIG_IGN);
#endif
        return true;
    }();
    (void)done;
}

bool interrupted() noexcept { return received != 0; }

void die_of_interrupt() noexcept {
    const int signal_number = received;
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
    have_partial = 0;
#ifdef _WIN32
    std::wstring wide = native_name(name);
    if (wide.size() >= sizeof partial_name / sizeof partial_name[0]) return;
    std::wmemcpy(partial_name, wide.c_str(), wide.size() + 1);
#else
    std::size_t n = std::strlen(name);
    if (n >= sizeof partial_name) return;
    std::memcpy(partial_name, name, n + 1);
#endif
    have_partial = 1;
}

void clear_partial_output() noexcept { have_partial = 0; }

}  // namespace quibrel::platform
