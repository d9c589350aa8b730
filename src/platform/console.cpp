/*
 * Asks Windows how many processes share this console and, when this process has it alone, waits
 * for Enter.
 */
#include "platform/console.hpp"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quibrel::platform {

unsigned console_processes() {
#ifdef _WIN32
    DWORD ids[2];
    // The count comes back whole even when it runs past the two slots.
    return static_cast<unsigned>(GetConsoleProcessList(ids, 2));
#else
    return 0;
#endif
}

void hold_console_open() {
    if (!console_closes_at_exit(console_processes())) return;
    std::fputs("Press Enter to close this window.", stderr);
    std::fflush(stderr);
    for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
}

}  // namespace quibrel::platform
