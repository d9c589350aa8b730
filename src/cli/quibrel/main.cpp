/*
 * Runs quibrel on the arguments after the program's name, flushes standard output, then ends by
 * the interrupting signal when a run was interrupted.
 */
#include <cstdio>
#include <span>

#include "cli/quibrel/run.hpp"
#include "platform/interrupt.hpp"

int main(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    quibrel::exit_status status = quibrel::run(args.empty() ? args : args.subspan(1));
    std::fflush(stdout);
    if (quibrel::platform::interrupted()) quibrel::platform::die_of_interrupt();
    return quibrel::to_int(status);
}
