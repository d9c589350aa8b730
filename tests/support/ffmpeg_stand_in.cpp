// A stand-in for ffmpeg.exe, built with the Windows programs for the tests
// under wine: it records every argument it gets, one a line, in
// ffmpeg-stand-in.log beside itself, answers -version and -filters as an
// ffmpeg 5.1 with libass would, and fails every other call with status 1.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring log(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, log.data(), static_cast<DWORD>(log.size()));
    log.resize(n);
    log = log.substr(0, log.find_last_of(L"\\/") + 1) + L"ffmpeg-stand-in.log";
    bool version = false, filters = false;
    if (std::FILE* f = _wfopen(log.c_str(), L"ab")) {
        for (int i = 1; i < argc; ++i) {
            const std::string a = utf8(argv[i]);
            version = version || a == "-version";
            filters = filters || a == "-filters";
            std::fprintf(f, "%s\n", a.c_str());
        }
        std::fprintf(f, "--\n");
        std::fclose(f);
    }
    if (version) {
        std::printf("ffmpeg version 5.1.9-stand-in Copyright (c) the FFmpeg developers\n");
        return 0;
    }
    if (filters) {
        std::printf(" ... subtitles         V->V       Render text subtitles\n");
        return 0;
    }
    std::fprintf(stderr, "stand-in failure\n");
    return 1;
}
