#pragma once

#include <cstdio>

namespace quibrel {

void show_banner(std::FILE* out = stdout);
// Prints the banner and the usage text.
void show_usage(std::FILE* out = stdout);
// --help: the banner and the usage text, then a line for each option and
// one naming the other programs.
void show_help(std::FILE* out = stdout);
// --version: the program's name and version.
void show_version(std::FILE* out = stdout);

}  // namespace quibrel
