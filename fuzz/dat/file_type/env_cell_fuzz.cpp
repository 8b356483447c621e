// Environment cells: whatever decodes must encode, read back and encode to the same
// bytes; so must its pruned form (no surfaces), which is what the converter stores.
#include <cstdint>

#include "dat/file_type/env_cell.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip_with_pruned<dat::EnvCell>(common::ByteSpan(data, size),
                                             [](dat::EnvCell& record) { record.surfaces.clear(); });
  return 0;
}
