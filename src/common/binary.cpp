/*
 * Reader and Writer keep a sticky error. The first failure is stored, and later reads return empty
 * or zero, so a caller can read a run of fields and check failed() once. The compressed u32 form
 * uses one byte below 0x80, two bytes up to 0x3FFF, and four bytes below 2^30. smart_vec is that
 * count followed by plain u32 values.
 */
#include "common/binary.hpp"

#include <fmt/format.h>

namespace common {

ByteSpan Reader::bytes(std::size_t count) {
  if (error_) return {};
  // A short read fails without advancing pos_, so the position still marks where the input ran
  // out.
  if (remaining() < count) {
    fail_end_of_input();
    return {};
  }
  const ByteSpan out = bytes_.subspan(pos_, count);
  pos_ += count;
  return out;
}

Bytes Reader::byte_vec(std::size_t count) {
  const ByteSpan span = bytes(count);
  return Bytes(span.begin(), span.end());
}

void Reader::align(std::size_t alignment) {
  if (error_) return;
  const std::size_t rest = pos_ % alignment;
  // Rounds up to the next multiple, e.g. pos_ 10 with alignment 4 becomes 12.
  if (rest != 0) pos_ += alignment - rest;
}

std::uint32_t Reader::compressed_u32() {
  const std::uint32_t b = u8();
  if (failed() || b < 0x80) return b;
  const std::uint32_t c = u8();
  if (failed()) return 0;
  // With bit 6 clear the value takes two bytes, e.g. 0x81 0x02 gives 0x0102. Otherwise the u16
  // supplies the low half of a four-byte value.
  if ((b & 0x40) == 0) return ((b & 0x3F) << 8) | c;
  const std::uint32_t e = u16();
  if (failed()) return 0;
  return ((b & 0x3F) << 24) | (c << 16) | e;
}

std::vector<std::uint32_t> Reader::smart_vec() {
  const std::uint32_t count = compressed_u32();
  auto values = read_list<std::uint32_t>(*this, count, 4, [](Reader& r) { return r.u32(); });
  if (failed()) values.clear();
  return values;
}

void Reader::fail_at(std::string text, std::size_t position) {
  set_error(BinError::custom(std::move(text), position));
}

void Reader::set_error(BinError error) {
  if (!error_) error_ = std::move(error);
}

void Reader::Record::add_context(std::string_view name) {
  in_.error_->contexts.push_back(fmt::format("While parsing field '{}' in {}", name, type_));
}

void Writer::compressed_u32(std::uint32_t value) {
  // Values of 2^30 and above need more than the 30 payload bits the four-byte form holds.
  if (value >= 0x40000000) {
    fail("u32 value too large for compressed format (>30 bits)");
  } else if (value < 0x80) {
    u8(static_cast<std::uint8_t>(value));
  } else if (value <= 0x3FFF) {
    u8(static_cast<std::uint8_t>((value >> 8) | 0x80));
    u8(static_cast<std::uint8_t>(value & 0xFF));
  } else {
    u8(static_cast<std::uint8_t>((value >> 24) | 0xC0));
    u8(static_cast<std::uint8_t>((value >> 16) & 0xFF));
    u16(static_cast<std::uint16_t>(value & 0xFFFF));
  }
}

void Writer::smart_vec(std::span<const std::uint32_t> values) {
  if (values.size() >= 0x40000000) {
    fail("u32 value too large for compressed format (>30 bits)");
    return;
  }
  compressed_u32(static_cast<std::uint32_t>(values.size()));
  for (const std::uint32_t v : values)
    u32(v);
}

void Writer::fail(std::string text) {
  if (!error_) error_ = BinError::custom(std::move(text), bytes_.size());
}

}  // namespace common
