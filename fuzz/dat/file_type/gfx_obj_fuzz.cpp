// Graphics objects: whatever decodes must encode, read back and encode to the same
// bytes; so must its pruned form, which is what the converter stores.
#include <cstdint>

#include "dat/file_type/gfx_obj.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip_with_pruned<dat::GfxObj>(common::ByteSpan(data, size),
                                            [](dat::GfxObj& record) { record.prune(); });
  return 0;
}
