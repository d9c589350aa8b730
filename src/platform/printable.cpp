#include "platform/printable.hpp"

#include <cstdint>

namespace quibrel::platform {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte begins none (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t utf8_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < low || b(1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

// C0, DEL, or (as a two-byte sequence) C1.
bool is_control(std::string_view sequence) {
    const auto c = static_cast<std::uint8_t>(sequence[0]);
    if (sequence.size() == 1) return c < 0x20 || c == 0x7F;
    return sequence.size() == 2 && c == 0xC2 && static_cast<std::uint8_t>(sequence[1]) < 0xA0;
}

void append_hex_escape(std::string& out, std::uint8_t c) {
    out += "\\x";
    out += hex_digits[c >> 4];
    out += hex_digits[c & 15];
}

// Walks `text` sequence by sequence: `keep` for a valid, harmless one,
// `control` for a control, `invalid` for one byte that begins no sequence.
template <class Keep, class Control, class Invalid>
void walk(std::string_view text, Keep keep, Control control, Invalid invalid) {
    while (!text.empty()) {
        const std::size_t n = utf8_length(text);
        if (n == 0) {
            invalid(static_cast<std::uint8_t>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, n);
        if (is_control(sequence))
            control(sequence);
        else
            keep(sequence);
        text.remove_prefix(n);
    }
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walk(
        text, [&](std::string_view s) { out += s; },
        [&](std::string_view s) {
            for (char c : s) append_hex_escape(out, static_cast<std::uint8_t>(c));
        },
        [&](std::uint8_t c) { append_hex_escape(out, c); });
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    walk(
        text,
        [&](std::string_view s) {
            if (s[0] == '"' || s[0] == '\\') out += '\\';
            out += s;
        },
        [&](std::string_view s) {
            // The code point: one byte for C0 and DEL, C2 xx for C1.
            const auto cp = static_cast<std::uint8_t>(s.size() == 1 ? s[0] : s[1]);
            out += "\\u00";
            out += hex_digits[cp >> 4];
            out += hex_digits[cp & 15];
        },
        [&](std::uint8_t c) {
            out += '\\';  // the backslash of the text \xNN, escaped for JSON
            append_hex_escape(out, c);
        });
    return out + "\"";
}

}  // namespace quibrel::platform
