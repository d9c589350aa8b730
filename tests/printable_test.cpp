// Names from outside made safe to show, against expectations worked out by
// hand: no control and no byte that is not UTF-8 is ever shown as it is.
#include <gtest/gtest.h>

#include "platform/printable.hpp"

namespace quibrel::platform {
namespace {

TEST(Printable, ControlsAndInvalidBytesAreEscapedValidTextIsKept) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
        std::string json;
    } cases[] = {
        {"plain", "OPEN.PSS", "OPEN.PSS", "\"OPEN.PSS\""},
        {"ESC of a terminal sequence", "A\x1B[2JB", "A\\x1B[2JB", "\"A\\u001B[2JB\""},
        {"C1 CSI (C2 9B)",
         "A\xC2\x9B"
         "2JB",
         "A\\xC2\\x9B2JB", "\"A\\u009B2JB\""},
        {"the last C1 and the first after it", "\xC2\x9F\xC2\xA0", "\\xC2\\x9F\xC2\xA0",
         "\"\\u009F\xC2\xA0\""},
        {"DEL, TAB, CR, LF", "a\x7F\tb\r\nc", "a\\x7F\\x09b\\x0D\\x0Ac",
         "\"a\\u007F\\u0009b\\u000D\\u000Ac\""},
        {"NUL", std::string("a\0b", 3), "a\\x00b", "\"a\\u0000b\""},
        {"not UTF-8 (FF FE)", "x\xFF\xFEy", "x\\xFF\\xFEy", "\"x\\\\xFF\\\\xFEy\""},
        {"Japanese", "\xE3\x83\xA0\xE3\x83\xBC\xE3\x83\x93\xE3\x83\xBC",
         "\xE3\x83\xA0\xE3\x83\xBC\xE3\x83\x93\xE3\x83\xBC",
         "\"\xE3\x83\xA0\xE3\x83\xBC\xE3\x83\x93\xE3\x83\xBC\""},
        {"Cyrillic", "\xD0\xA4\xD0\xB8\xD0\xBB\xD1\x8C\xD0\xBC",
         "\xD0\xA4\xD0\xB8\xD0\xBB\xD1\x8C\xD0\xBC",
         "\"\xD0\xA4\xD0\xB8\xD0\xBB\xD1\x8C\xD0\xBC\""},
        {"a four-byte sequence", "\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC", "\"\xF0\x9F\x8E\xAC\""},
        {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF", "\"\\\\xC0\\\\xAF\""},
        {"an overlong three-byte form", "\xE0\x80\xAF", "\\xE0\\x80\\xAF",
         "\"\\\\xE0\\\\x80\\\\xAF\""},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\"\\\\xED\\\\xA0\\\\x80\""},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
         "\"\\\\xF4\\\\x90\\\\x80\\\\x80\""},
        {"a sequence cut short by the end", "ab\xE3\x83", "ab\\xE3\\x83", "\"ab\\\\xE3\\\\x83\""},
        {"a sequence cut short by ASCII", "\xE3\x83Z", "\\xE3\\x83Z", "\"\\\\xE3\\\\x83Z\""},
        {"a stray continuation byte", "\x80", "\\x80", "\"\\\\x80\""},
        {"quote and backslash", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printable(c.text), c.shown);
        EXPECT_EQ(json_string(c.text), c.json);
    }
}

// Every byte value after every other, at the start and the end of a name:
// what is shown never holds a control byte or a byte that begins no valid
// sequence.
TEST(Printable, NoOutputCarriesAControlOrAnInvalidByte) {
    auto safe = [](const std::string& s) {
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == 0x7F) return false;
            if (c < 0x80) {
                ++i;
                continue;
            }
            if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0)
                return false;
            // The escaper's output is valid UTF-8: re-escaping changes nothing.
            if (printable(s.substr(i, 4)).rfind("\\x", 0) == 0) return false;
            i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        }
        return true;
    };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string text{'n', static_cast<char>(a), static_cast<char>(b)};
            ASSERT_TRUE(safe(printable(text))) << a << " " << b;
            ASSERT_TRUE(safe(json_string(text))) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace quibrel::platform
