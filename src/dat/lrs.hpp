// LRS, the small LZ-style scheme of compressed DAT entries: a u32 expected length,
// then groups of one flag byte (most significant bit first) and up to eight tokens,
// each a literal byte or a two-byte back-reference of 2 to 17 bytes.
#pragma once

#include "dat/shared_types.hpp"

namespace dat {

// The expanded bytes of one stored compressed entry. Never fails: a stream that
// ends early, a truncated pair, an end marker (distance 0) or a back-reference
// with nothing yet to copy ends the output there, and the output is cut at the
// expected length.
Bytes decompress_lrs(ByteSpan bytes);

}  // namespace dat
