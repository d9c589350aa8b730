// File names and arguments in any script.
//
// Inside the tools every name is a std::string of UTF-8 (on Linux: the bytes
// the command line gives). On Windows the programs take their arguments as
// UTF-16 (wmain) and turn them into UTF-8; the file layer turns names back
// into UTF-16 for the wide file calls, in the \\?\ form when a path is too
// long for the old limit of 260 characters. So a name in any script works on
// every Windows, whatever its 8-bit code page.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <cwchar>
#endif

namespace quibrel::platform {

#ifdef _WIN32
// UTF-8 to the UTF-16 name that the wide file calls take, long paths
// included.
std::wstring native_name(const std::string& utf8);
std::string to_utf8(const wchar_t* text);
#endif

// The arguments as UTF-8, and the console set to show UTF-8 (Windows).
// Call once at the start of main.
class utf8_arguments {
public:
#ifdef _WIN32
    utf8_arguments(int argc, wchar_t** argv);
#else
    utf8_arguments(int argc, char** argv);
#endif
    // The arguments after the program's name.
    const std::vector<const char*>& args() const { return pointers_; }

private:
    std::vector<std::string> storage_;
    std::vector<const char*> pointers_;
};

// The directory part of a path, up to and including its last separator
// ("/", and on Windows also "\\" and a drive's ":"); empty when it has none.
std::string directory_part(const std::string& path);

// True for a name that is used as it is, never taken from another folder:
// "/..." on POSIX; on Windows also "\\...", "\\server\\share\\..." and a
// name on a drive ("C:\\...", "C:/...", "C:..."). A name that another file
// gives (a cue's FILE) is taken from that file's folder only when this is
// false.
bool is_absolute_name(const std::string& path);

}  // namespace quibrel::platform
