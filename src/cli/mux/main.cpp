#include <cstdio>
#include <span>

#include "cli/mux/run.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    quibrel::platform::utf8_arguments arguments(argc, argv);
    std::span<const char* const> args(arguments.args());
    quibrel::exit_status status = quibrel::mux::run(args);
    std::fflush(stdout);
    if (quibrel::platform::interrupted()) quibrel::platform::die_of_interrupt();
    return quibrel::to_int(status);
}
