// Animations: whatever reads must read back the same from the bytes the test builders
// write for it (the converter copies animations as stored; the round trip shows that
// the reader kept every field).
#include <cstdint>
#include <optional>

#include "dat/file_type/animation.hpp"
#include "datgen/motion_builders.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      common::ByteSpan(data, size), [](common::Reader& in) { return dat::Animation::read(in); },
      [](const dat::Animation& record) -> std::optional<common::Bytes> {
        return datgen::animation_bytes(record);
      });
  return 0;
}
