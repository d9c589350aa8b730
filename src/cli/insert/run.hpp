#pragma once

#include <cstdio>
#include <span>

#include "cli/common/status.hpp"

namespace quibrel::insert {

// One whole run of quibrel-insert. `args` are the arguments after the
// program's name; reports go to `out`, errors and the usage after a wrong
// command line to `err`.
exit_status run(std::span<const char* const> args, std::FILE* out = stdout,
                std::FILE* err = stderr);

}  // namespace quibrel::insert
