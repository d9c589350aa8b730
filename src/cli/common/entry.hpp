// What every command's main does: take its arguments as UTF-8, run, flush
// standard output, and end a run that an interrupt cut short by the same
// signal, after its cleanup, so that a shell loop over several images stops
// on Ctrl-C. A window that Explorer opened for this run alone waits for
// Enter before it closes, so that what was printed can be read.
#pragma once

#include <cstdio>
#include <span>

#include "cli/common/status.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"

namespace quibrel {

// `Char` is wchar_t for Windows' wmain, char elsewhere. With
// `flush_decides`, output that can't be flushed fails a run that succeeded.
template <class Char, class Run>
int command_main(int argc, Char** argv, Run run, bool flush_decides = false) {
    platform::utf8_arguments arguments(argc, argv);
    exit_status status = run(std::span<const char* const>(arguments.args()));
    if (std::fflush(stdout) != 0 && flush_decides && status == exit_status::ok)
        status = exit_status::failed;
    if (platform::interrupted()) platform::die_of_interrupt();
    platform::hold_console_open();
    return to_int(status);
}

}  // namespace quibrel
