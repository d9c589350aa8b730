#include <cstdio>
#include <span>

#include "cli/insert/run.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    quibrel::platform::utf8_arguments arguments(argc, argv);
    std::span<const char* const> args(arguments.args());
    quibrel::exit_status status = quibrel::insert::run(args);
    std::fflush(stdout);
    // After the cleanup, an interrupted run ends by its signal, as quibrel
    // does, so that a shell loop over several images stops on Ctrl-C.
    if (quibrel::platform::interrupted()) quibrel::platform::die_of_interrupt();
    return quibrel::to_int(status);
}
