#include "cli/common/entry.hpp"
#include "cli/hardsub/run.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    return quibrel::command_main(
        argc, argv, [](std::span<const char* const> args) { return quibrel::hardsub::run(args); });
}
