#include <cctype>

#include "hardsub/hardsub.hpp"

namespace quibrel::hardsub {

std::optional<std::string> check_subtitles(const std::string& name, const std::string& text) {
    std::string extension;
    if (const auto dot = name.rfind('.'); dot != std::string::npos) extension = name.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".ass" && extension != ".ssa" && extension != ".srt")
        return std::string(
            "is not a subtitle file ffmpeg's renderer takes: name it .ass, .ssa "
            "or .srt");
    // UTF-8 throughout; a byte-order mark may lead. UTF-16 (a mark of FF FE
    // or FE FF, or zero bytes) fails at its first byte.
    std::size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::size_t line = 1;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        unsigned value = 0;
        if (b < 0x80) {
            if (b == 0)
                n = 0;
            else
                n = 1;
            value = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
            value = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            value = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            value = b & 0x07u;
        }
        bool good = n > 0 && i + n <= text.size();
        for (std::size_t k = 1; good && k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            good = (c & 0xC0) == 0x80;
            value = (value << 6) | (c & 0x3Fu);
        }
        if (good && n == 3) good = value >= 0x800 && (value < 0xD800 || value > 0xDFFF);
        if (good && n == 4) good = value >= 0x10000 && value <= 0x10FFFF;
        if (!good)
            return "is not UTF-8: line " + std::to_string(line) +
                   " holds a byte that is not (UTF-16 or a code page?). Save it as UTF-8";
        if (b == '\n') ++line;
        i += n;
    }
    return std::nullopt;
}

std::string filter_value(const std::string& value) {
    // The option's value: \ ' : escaped. Then the graph: \ ' [ ] , ;
    // escaped again, the first level's backslashes with them.
    std::string first;
    for (char c : value) {
        if (c == '\\' || c == '\'' || c == ':') first += '\\';
        first += c;
    }
    std::string second;
    for (char c : first) {
        if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') second += '\\';
        second += c;
    }
    return second;
}

}  // namespace quibrel::hardsub
