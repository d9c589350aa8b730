#pragma once

#include <cstdio>
#include <span>

#include "cli/common/status.hpp"

namespace quibrel::hardsub {

// One whole run of quibrel-hardsub. `args` are the arguments after the
// program's name; the report goes to `out`, progress, messages and warnings
// to `err`. After an interrupt the caller ends the process by the signal.
exit_status run(std::span<const char* const> args, std::FILE* out = stdout,
                std::FILE* err = stderr);

}  // namespace quibrel::hardsub
