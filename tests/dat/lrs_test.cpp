// LRS streams: hand-written streams expand as the scheme says, and the writer's
// compressor round-trips through the decompressor.
#include "dat/lrs.hpp"

#include <gtest/gtest.h>

#include <random>

#include "datgen/dat_writer.hpp"
#include "testing/bytes.hpp"

namespace {

using common::Bytes;
using dat::decompress_lrs;
using testing_support::hex;
using testing_support::to_hex;

struct StreamCase {
  std::string_view stored;  // size prefix and stream
  std::string_view expanded;
  std::string_view reason;
};
constexpr StreamCase kStreamCases[] = {
    {"", "", "empty input"},
    {"61", "61", "one to three bytes are returned as stored"},
    {"61 62 63", "61 62 63", "one to three bytes are returned as stored"},
    {"00 00 00 00 00 61 62", "", "expected length 0"},
    {"05 00 00 00", "", "empty stream"},
    {"02 00 00 00 00 61 62", "61 62", "two literals"},
    {"03 00 00 00 40 61 01 00", "61 61 61", "literal then distance 1, length 2"},
    {"03 00 00 00 40 61 01 0F", "61 61 61", "a copy is cut at the expected length"},
    {"02 00 00 00 00 61 62 63", "61 62", "literals are cut at the expected length"},
    {"09 00 00 00 00 61 62", "61 62", "a stream that ends early"},
    {"09 00 00 00 40 61 01", "61", "a flag bit set with one byte left"},
    {"09 00 00 00 20 61 62 00 03 63", "61 62", "distance 0 ends the stream"},
    {"09 00 00 00 80 01 00 61", "", "a back-reference with nothing output yet"},
    {"09 00 00 00 20 61 62 05 01", "61 62 61 61 61", "distance beyond the output reads index 0"},
    {"09 00 00 00 20 61 62 02 02", "61 62 61 62 61 62", "overlapping copy repeats"},
    {"FF FF FF FF 00 61 62", "61 62", "expected length near 4 GiB"},
    {"0A 00 00 00 00 61 62 63 64 65 66 67 68 00 69 6A", "61 62 63 64 65 66 67 68 69 6A",
     "a second group"},
};

TEST(DecompressLrs, ExpandsStreams) {
  for (const auto& c : kStreamCases) {
    const Bytes out = decompress_lrs(hex(c.stored));
    EXPECT_EQ(to_hex(out), to_hex(hex(c.expanded))) << c.reason;
  }
}

TEST(DecompressLrs, DistanceTakesTheHighNibbleOfTheSecondByte) {
  // 296 literals (37 full groups) that do not repeat at a distance of 0x28, then
  // distance 0x128 (bytes 28 1x), length 3: a copy of the first three bytes.
  Bytes literals(296);
  for (std::size_t i = 0; i < literals.size(); ++i)
    literals[i] = static_cast<std::uint8_t>(i % 251);
  common::Writer out;
  out.u32(299);
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (i % 8 == 0) out.u8(0);
    out.u8(literals[i]);
  }
  out.u8(0x80);
  out.u8(0x28);
  out.u8(0x11);
  const Bytes expanded = decompress_lrs(out.take());
  ASSERT_EQ(expanded.size(), 299u);
  EXPECT_EQ(to_hex(std::span(expanded).subspan(296)), to_hex(std::span(literals).first(3)));
}

TEST(DecompressLrs, ReservesNoMoreThanTheStreamCanExpandTo) {
  // A corrupt expected length of 4 GiB - 1 over a two-literal stream.
  const Bytes out = decompress_lrs(hex("FF FF FF FF 00 61 62"));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_LT(out.capacity(), 64u);
}

Bytes random_data(std::mt19937& rng, std::size_t size, int alphabet) {
  Bytes out(size);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng() % alphabet);
  return out;
}

TEST(LrsCompress, RoundTripsThroughTheDecompressor) {
  std::mt19937 rng(7);
  for (const std::size_t size : {0, 1, 2, 3, 4, 17, 18, 100, 4095, 4096, 4097, 20000, 100000}) {
    for (const int alphabet : {1, 2, 16, 256}) {
      const Bytes data = random_data(rng, size, alphabet);
      const Bytes stored = datgen::lrs_compress(data);
      ASSERT_EQ(decompress_lrs(stored), data) << size << " bytes over " << alphabet;
    }
  }
  // Text-like data: repeats at distances up to the window and beyond it.
  Bytes text;
  for (int i = 0; i < 3000; ++i) {
    const auto word = random_data(rng, 3 + rng() % 8, 26);
    text.insert(text.end(), word.begin(), word.end());
    if (i % 5 == 0 && text.size() > 5000) {
      const std::size_t from = text.size() - 1 - rng() % 5000;
      text.insert(text.end(), text.begin() + from, text.begin() + from + 20);
    }
  }
  EXPECT_EQ(decompress_lrs(datgen::lrs_compress(text)), text);
}

TEST(LrsCompress, UsesBackReferences) {
  const Bytes zeros(10000, 0);
  const Bytes stored = datgen::lrs_compress(zeros);
  // Literals alone would take 10000 bytes and more; back-references of 17 bytes each
  // take under 2 bytes per 17.
  EXPECT_LT(stored.size(), 1300u);
  EXPECT_EQ(decompress_lrs(stored), zeros);
}

}  // namespace
