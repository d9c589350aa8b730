/*
 * Recognises an undo file's state from its first 16 bytes, an 8-byte magic then 8 bytes of state
 * text, which undo_state_from matches against each state's text.
 */
#include "posfile/undo_state.hpp"

#include <cstring>

#include "platform/file.hpp"

namespace quibrel {

const char* undo_state_text(undo_state state) {
    switch (state) {
        case undo_state::finished:
            return "FINISHED";
        case undo_state::undoing:
            // The explicit NUL pads the seven-letter texts to 8 bytes, so the 8-byte compare in
            // undo_state_from stays within each literal.
            return "UNDOING\0";
        case undo_state::running:
            break;
    }
    return "RUNNING\0";
}

std::optional<undo_state> undo_state_from(const void* eight_bytes) {
    for (undo_state s : {undo_state::running, undo_state::finished, undo_state::undoing})
        if (std::memcmp(eight_bytes, undo_state_text(s), 8) == 0) return s;
    return std::nullopt;
}

std::optional<undo_state> peek_undo_state(const std::string& name) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error || f.is_directory()) return std::nullopt;
    char lead[16];
    if (f.read_exactly_at(0, std::as_writable_bytes(std::span(lead)))) return std::nullopt;
    if (std::memcmp(lead, undo_magic, 8) != 0) return std::nullopt;
    return undo_state_from(lead + 8);
}

}  // namespace quibrel
