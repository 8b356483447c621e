#include "dat/lrs.hpp"

#include <algorithm>

namespace dat {
namespace {

// The most output `stream_size` stream bytes can expand to: a back-reference of
// two bytes yields at most 17, a literal byte one.
std::size_t max_expansion(std::size_t stream_size) {
  return stream_size / 2 * 17 + stream_size % 2;
}

}  // namespace

Bytes decompress_lrs(ByteSpan bytes) {
  if (bytes.size() < 4) return Bytes(bytes.begin(), bytes.end());
  const std::uint32_t expected = static_cast<std::uint32_t>(bytes[0]) | (bytes[1] << 8) |
                                 (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  const ByteSpan stream = bytes.subspan(4);

  if (expected == 0) return Bytes{};
  // The expected length comes from the file; a corrupt one must not allocate more
  // than the stream could ever produce, and the stream cannot produce more than that.
  Bytes out(std::min<std::size_t>(expected, max_expansion(stream.size())));
  std::uint8_t* const base = out.data();
  std::size_t o = 0;

  std::size_t i = 0;
  std::uint8_t mask = 0;
  std::uint8_t flags = 0;
  while (i < stream.size()) {
    if (mask == 0) {
      flags = stream[i++];
      mask = 0x80;
    }
    if ((flags & mask) != 0) {
      if (i + 1 >= stream.size()) break;
      const std::uint8_t b0 = stream[i];
      const std::uint8_t b1 = stream[i + 1];
      const std::size_t distance = b0 | ((b1 & 0xF0u) << 4);
      // Distance 0 marks the end; with nothing output yet there is no byte to copy.
      if (distance == 0 || o == 0) break;
      const std::size_t count = std::min<std::size_t>((b1 & 0x0Fu) + 2, expected - o);
      i += 2;
      // One byte at a time: an overlapping copy repeats the bytes just written, and a
      // distance beyond the start repeats the first byte.
      for (std::size_t k = 0; k < count; ++k, ++o)
        base[o] = base[o - std::min(o, distance)];
      if (o == expected) break;
    } else {
      if (i >= stream.size()) break;
      base[o++] = stream[i++];
      if (o == expected) break;
    }
    mask >>= 1;
  }
  out.resize(o);
  return out;
}

}  // namespace dat
