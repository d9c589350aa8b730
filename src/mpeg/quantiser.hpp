// quantiser_scale_code and quantiser_scale: the code a slice or macroblock
// carries, and the scale the decoder multiplies by. Under the linear table
// (q_scale_type 0) a code stands for twice itself; under the non-linear one
// (q_scale_type 1) for a value of a table that grows faster at its top.
#pragma once

namespace quibrel::mpeg {

// The scale a code 1..31 stands for (a code out of range is clamped).
unsigned quantiser_scale(unsigned code, bool non_linear);

// The smallest code of a table, from 1 to `most`, whose scale is at least
// `scale`: `most` where none is.
unsigned quantiser_code(unsigned scale, bool non_linear, unsigned most = 31);

}  // namespace quibrel::mpeg
