#include <cstdio>
#include <span>

#include "cli/info/run.hpp"
#include "platform/names.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    quibrel::platform::utf8_arguments arguments(argc, argv);
    std::span<const char* const> args(arguments.args());
    quibrel::exit_status status = quibrel::info::run(args);
    if (std::fflush(stdout) != 0 && status == quibrel::exit_status::ok)
        status = quibrel::exit_status::failed;
    return quibrel::to_int(status);
}
