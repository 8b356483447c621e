// LRS expansion of any stream, and compression of any data: an expansion never
// exceeds its declared length, and what the DAT writer compresses expands back.
#include <cstdint>

#include "dat/lrs.hpp"
#include "datgen/dat_writer.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const common::ByteSpan input(data, size);
  const common::Bytes expanded = dat::decompress_lrs(input);
  if (size >= 4) {
    const std::uint32_t declared = static_cast<std::uint32_t>(data[0]) | data[1] << 8 |
                                   data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    fuzz::require(expanded.size() <= declared, "an expansion is longer than declared");
  }
  const common::Bytes compressed = datgen::lrs_compress(input);
  fuzz::require(dat::decompress_lrs(compressed) == common::Bytes(input.begin(), input.end()),
                "compressed data does not expand back");
  return 0;
}
