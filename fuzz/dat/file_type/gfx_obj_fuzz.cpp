// Graphics objects: whatever decodes must encode, read back and encode to the same
// bytes; so must its pruned form, which is what the converter stores. Decoding
// straight to the pruned form must fail exactly when decoding does, and otherwise
// give the same object as decoding and pruning.
#include <cstdint>

#include "dat/file_type/gfx_obj.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const common::ByteSpan bytes(data, size);
  fuzz::round_trip_with_pruned<dat::GfxObj>(bytes, [](dat::GfxObj& record) { record.prune(); });

  common::Reader in(bytes);
  auto object = dat::GfxObj::unpack(in);
  common::Reader pruned_in(bytes);
  const auto pruned = dat::GfxObj::unpack_pruned(pruned_in);
  fuzz::require(object.has_value() == pruned.has_value(),
                "decoding to the pruned form fails otherwise than decoding");
  if (!object) return 0;
  fuzz::require(in.position() == pruned_in.position(),
                "decoding to the pruned form ends elsewhere than decoding");
  object->prune();
  common::Writer expected;
  common::Writer got;
  fuzz::require(object->pack(expected).has_value() == pruned->pack(got).has_value() &&
                    expected.bytes() == got.bytes(),
                "the pruned form decoded directly differs from the decoded form pruned");
  return 0;
}
