#pragma once

#include <cstdio>
#include <span>

#include "cli/common/status.hpp"

namespace quibrel::info {

// One whole run of quibrel-info. `args` are the arguments after the
// program's name; the rows go to `out`, errors and the usage after a wrong
// command line to `err`. Nothing is written to any file.
exit_status run(std::span<const char* const> args, std::FILE* out = stdout,
                std::FILE* err = stderr);

}  // namespace quibrel::info
