// The built programs under test, each where the test's build names it
// (QUIBREL_DEFAULT_BINARY and the rest), with the name of its Windows build.
#pragma once

#include "support/tool_runner.hpp"

namespace quibrel::testing {

#ifdef QUIBREL_DEFAULT_BINARY
inline const program& quibrel_program() {
    static const program p{QUIBREL_DEFAULT_BINARY, "quibrel.exe"};
    return p;
}
#endif
#ifdef QUIBREL_INSERT_BINARY
inline const program& insert_program() {
    static const program p{QUIBREL_INSERT_BINARY, "quibrel-insert.exe"};
    return p;
}
#endif
#ifdef QUIBREL_INFO_BINARY
inline const program& info_program() {
    static const program p{QUIBREL_INFO_BINARY, "quibrel-info.exe"};
    return p;
}
#endif
#ifdef QUIBREL_HARDSUB_BINARY
inline const program& hardsub_program() {
    static const program p{QUIBREL_HARDSUB_BINARY, "quibrel-hardsub.exe"};
    return p;
}
#endif
#ifdef QUIBREL_MUX_BINARY
inline const program& mux_program() {
    static const program p{QUIBREL_MUX_BINARY, "quibrel-mux.exe"};
    return p;
}
#endif

}  // namespace quibrel::testing
