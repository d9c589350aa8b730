// Interrupts (Ctrl-C, SIGTERM) end a run in order instead of killing it.
//
// The handler only records the signal. The file layer and the scan check the
// flag between reads and writes (a blocking read or write returns early with
// EINTR), the run then removes the file it was writing, flushes and closes what
// must survive, and finally ends the process by the same signal, so that the
// caller sees the conventional status (130 for SIGINT, 143 for SIGTERM).
//
// A second signal while that cleanup runs ends the running children, then
// removes the registered partial output at once and ends the process, unless
// a cleanup holds it (hold_for_cleanup): that cleanup then finishes first.
// SIGHUP (the terminal closed) and, on Windows, the console's close are
// handled as SIGTERM is.
#pragma once

#include <functional>
#include <thread>

namespace quibrel::platform {

// Installs the handlers for SIGINT and SIGTERM, leaving alone a signal that
// the process inherited as ignored (nohup, a background job). Also ignores
// SIGPIPE, so that an output that stops taking data fails a write with EPIPE
// instead of killing the process. Safe to call more than once.
void install_interrupt_handlers() noexcept;

// True once SIGINT, SIGTERM or SIGHUP arrived.
bool interrupted() noexcept;

// Forgets an interrupt that came after the work was done and kept: the run
// ends as it succeeded.
void forget_interrupt() noexcept;

// A running child's process group (POSIX), which every signal that ends the
// process ends first; forgotten when it has ended.
void remember_child(int group) noexcept;
void forget_child(int group) noexcept;

// While held, a repeated signal ends the children and leaves the process
// to its orderly stop, which removes what it must (a temporary folder).
void hold_for_cleanup(bool hold) noexcept;

// Ends the process by the signal that interrupted it, with the default
// action. Call only when interrupted() is true.
[[noreturn]] void die_of_interrupt() noexcept;

// The file that a second signal removes before it ends the process; one at a
// time. The name is copied; names too long for the handler's buffer are not
// registered (the ordinary cleanup still removes them).
void register_partial_output(const char* name) noexcept;
void clear_partial_output() noexcept;

// A second thread that SIGINT and SIGTERM never land on: they go to the
// thread that made it, and the handler then wakes this one from a blocked
// write (which fails with EINTR on POSIX, and is cancelled on Windows), so
// that it sees the interrupt at once. One at a time; joined when destroyed.
class interrupt_waking_thread {
public:
    explicit interrupt_waking_thread(std::function<void()> body);
    interrupt_waking_thread(const interrupt_waking_thread&) = delete;
    interrupt_waking_thread& operator=(const interrupt_waking_thread&) = delete;
    ~interrupt_waking_thread();

private:
    std::thread thread_;
};

}  // namespace quibrel::platform
