/*
 * Converts between byte buffers and spaced hex text for test fixtures and failure messages: hex
 * drops every space and reads the remaining digits two at a time, and to_hex writes each byte as
 * two uppercase digits.
 */
#include "testing/bytes.hpp"

#include <cassert>
#include <charconv>

#include <fmt/format.h>

namespace testing_support {

common::Bytes hex(std::string_view text) {
  common::Bytes out;
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits += c;
  }
  // An odd digit count would leave a lone nibble with no partner, so it is rejected in debug
  // builds.
  assert(digits.size() % 2 == 0);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    std::uint8_t byte = 0;
    std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
    out.push_back(byte);
  }
  return out;
}

std::string to_hex(common::ByteSpan bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // Example: {0x0A, 0xFF} gives "0A FF"; an empty span gives an empty string.
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

}  // namespace testing_support
