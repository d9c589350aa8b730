// Text that came from outside (a file name, a name on a disc) made safe to
// show: no control byte and no byte that is not UTF-8 reaches a terminal or
// a JSON reader as it is. Valid non-ASCII text (Japanese, Cyrillic) stays
// as it is.
#pragma once

#include <string>
#include <string_view>

namespace quibrel::platform {

// The text with every C0 control, DEL, C1 control (U+0080 to U+009F, two
// bytes in UTF-8) and every byte of an invalid UTF-8 sequence shown as
// \xNN, one for each byte.
std::string printable(std::string_view text);

// The text as a JSON string, quotes included, always valid UTF-8: the
// controls become \u00NN, and a byte that is not UTF-8 becomes the text
// \xNN (knowingly lossy: "\\xNN" in the JSON).
std::string json_string(std::string_view text);

}  // namespace quibrel::platform
