#include "tools/reencode.hpp"

namespace tools {

// The asset codecs plug in here family by family; until then every entry is
// stored as read.
Reencoded reencode_pruned(std::uint32_t /*file_type*/, dat::Bytes bytes) {
  return {.data = std::move(bytes), .pruned = false};
}

}  // namespace tools
