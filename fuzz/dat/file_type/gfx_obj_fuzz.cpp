// Graphics objects: whatever decodes must encode, read back and encode to the same
// bytes; so must its pruned form, which is what the converter stores.
#include <cstdint>
#include <optional>

#include "dat/file_type/gfx_obj.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

auto decode(dat::Reader& in) {
  return dat::GfxObj::unpack(in);
}

std::optional<dat::Bytes> encode(const dat::GfxObj& record) {
  dat::Writer out;
  if (!record.pack(out)) return std::nullopt;
  return out.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = fuzz::round_trip(dat::ByteSpan(data, size), decode, encode);
  if (!record) return 0;
  record->prune();
  const auto pruned = encode(*record);
  fuzz::require(pruned.has_value(), "a pruned record does not encode");
  fuzz::require(fuzz::round_trip(*pruned, decode, encode).has_value(),
                "a pruned record does not decode");
  return 0;
}
