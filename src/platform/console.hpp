// A console window made for this process alone: opened by Explorer for a
// double-click or a drop, it closes when the process ends, before anyone
// can read what it printed.
#pragma once

namespace quibrel::platform {

// How many processes share this process's console: 0 where there is none
// or it can't be told (every system but Windows, and wine behind pipes).
unsigned console_processes();

// Whether the console closes with this process: it was made for it alone.
// From cmd, PowerShell or a script, the shell shares it (2 or more).
inline bool console_closes_at_exit(unsigned processes) { return processes == 1; }

// Where the console closes with this process, asks for Enter on standard
// error and waits for a line (or the end) of standard input.
void hold_console_open();

}  // namespace quibrel::platform
