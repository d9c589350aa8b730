#include <cstdio>
#include <span>

#include "cli/insert/run.hpp"

int main(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    quibrel::exit_status status = quibrel::insert::run(args.empty() ? args : args.subspan(1));
    std::fflush(stdout);
    return quibrel::to_int(status);
}
