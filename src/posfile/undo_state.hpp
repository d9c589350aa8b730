// The state that an in-place run's undo file records in its first sector,
// read without the rest: whether the run finished its writes, or was cut
// short (and so was an undo of it). quibrel-insert's undo file itself is
// written and read by the insert floor; info only asks whether one was
// left unfinished.
#pragma once

#include <optional>
#include <string>

namespace quibrel {

enum class undo_state { running, finished, undoing };

// The 8 bytes after the magic that record each state.
const char* undo_state_text(undo_state state);
inline constexpr char undo_magic[8] = {'Q', 'U', 'I', 'B', 'U', 'N', 'D', 'O'};

// The state that the 8 bytes after the magic record; nothing for others.
std::optional<undo_state> undo_state_from(const void* eight_bytes);

// The state the undo file `name` records; nothing when there is no such
// file, or it is not an undo file, or it can't be read.
std::optional<undo_state> peek_undo_state(const std::string& name);

// True for the states a power cut or an interrupt leaves: the image holds
// a half-written slot until --undo restores it.
inline bool unfinished(undo_state state) { return state != undo_state::finished; }

}  // namespace quibrel
