#pragma once

#include <cstdio>

namespace quibrel {

void show_banner(std::FILE* out = stdout);
// Prints the banner and the usage text.
void show_usage(std::FILE* out = stdout);

}  // namespace quibrel
