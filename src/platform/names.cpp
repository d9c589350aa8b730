#include "platform/names.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quibrel::platform {

std::string directory_part(const std::string& path) {
#ifdef _WIN32
    std::size_t slash = path.find_last_of("/\\:");
#else
    std::size_t slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool is_absolute_name(const std::string& path) {
    if (!path.empty() && path[0] == '/') return true;
#ifdef _WIN32
    if (!path.empty() && path[0] == '\\') return true;
    // A drive's name, with or without a separator after "C:", is used as
    // it is: put after another folder, it would name nothing.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return true;
#endif
    return false;
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

}  // namespace

std::wstring native_name(const std::string& utf8) {
    std::wstring wide = widen(utf8);
    // The old limit counts the whole path; a relative name is measured with
    // the current directory in front of it.
    if (wide.size() < 200 && GetCurrentDirectoryW(0, nullptr) + wide.size() < 250) return wide;
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

std::string to_utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string utf8(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

utf8_arguments::utf8_arguments(int argc, wchar_t** argv) {
    // Messages that name a file are UTF-8: the console is told so; a file or
    // a pipe receives the UTF-8 bytes.
    SetConsoleOutputCP(CP_UTF8);
    for (int i = 1; i < argc; ++i) storage_.push_back(to_utf8(argv[i]));
    for (const auto& s : storage_) pointers_.push_back(s.c_str());
}

#else

utf8_arguments::utf8_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) storage_.emplace_back(argv[i]);
    for (const auto& s : storage_) pointers_.push_back(s.c_str());
}

#endif

}  // namespace quibrel::platform
