#pragma once

#include <cstdio>
#include <span>

#include "cli/common/status.hpp"

namespace quibrel {

// One whole run. `args` are the arguments after the program's name; messages
// go to `out`, the status line of a long scan to `err` when it is a
// terminal. Returns the exit status. After an interrupt the caller ends the
// process by the signal (platform::die_of_interrupt).
exit_status run(std::span<const char* const> args, std::FILE* out = stdout,
                std::FILE* err = stderr);

}  // namespace quibrel
