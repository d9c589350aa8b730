// The built quibrel as the program under test of the end-to-end suites.
#pragma once

#include "support/programs.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {

// Runs the built quibrel in cwd with args and waits for it; timeout_s and prefix pass straight to
// run_program.
inline tool_result run_tool(const fs::path& cwd, const std::vector<std::string>& args,
                            int timeout_s = 120, const std::vector<std::string>& prefix = {}) {
    return run_program(quibrel_program(), cwd, args, timeout_s, prefix);
}

// Same arguments as run_tool, but returns the started process instead of waiting for its result.
inline running_tool start_tool(const fs::path& cwd, const std::vector<std::string>& args,
                               int timeout_s = 120, const std::vector<std::string>& prefix = {}) {
    return start_program(quibrel_program(), cwd, args, timeout_s, prefix);
}

// Both helpers below ask quibrel_program, so they describe the same build the runners above use.
inline bool tool_runs_under_runner() { return runs_under_wine(quibrel_program()); }
inline std::string tool_line_end() { return line_end_of(quibrel_program()); }

}  // namespace quibrel::testing
