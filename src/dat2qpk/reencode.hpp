// The pruned re-encoding of one kept entry: graphics objects, setup models and
// environment cells are decoded, pruned and encoded again; anything else, or
// anything that fails to decode or encode, is kept as read.
#pragma once

#include <cstdint>
#include <optional>

#include "common/binary.hpp"

namespace dat2qpk {

struct Reencoded {
  common::Bytes data;
  bool pruned = false;  // true exactly when `data` is a re-encoding
};

// Never fails and prints nothing.
Reencoded reencode_pruned(std::uint32_t file_type, common::Bytes bytes);
// The pruned re-encoding of `bytes`, or nullopt when they are to be kept as read.
// Never fails and prints nothing.
std::optional<common::Bytes> pruned_reencoding(std::uint32_t file_type, common::ByteSpan bytes);

}  // namespace dat2qpk
