/*
 * Decodes UTF-8 one scalar at a time and builds two helpers on that decoder: a debug quoting of
 * arbitrary bytes and a validity check. Both step through the text by the length `utf8_scalar`
 * returns, where 0 means malformed. `parse_hex_u32` uses the quoting to show its input inside
 * error messages.
 */
#include "common/text.hpp"

#include <fmt/format.h>

namespace common {
namespace {

constexpr std::string_view HEX_EMPTY = "cannot parse integer from empty string";
constexpr std::string_view HEX_INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view HEX_TOO_LARGE = "number too large to fit in target type";

}  // namespace

// Requires i < s.size(), since the lead byte is read unchecked. Returns 0 for a stray continuation
// or 0xF8+ lead byte, a truncated sequence or a bad continuation byte.
std::size_t utf8_scalar(std::string_view s, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below min
  // 0x80, so it gives 0.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return len;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = utf8_scalar(s, i, c);
    // Only the one bad byte is escaped and decoding resumes at the next, so a broken lead byte
    // does not swallow the valid characters after it.
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t len = utf8_scalar(s, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text) {
  const auto fail = [text](std::string_view reason) {
    return std::unexpected(fmt::format("invalid hex u32 {}: {}", debug_quoted(text), reason));
  };
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  if (digits.empty()) return fail(HEX_EMPTY);
  // "0x+" strips to "+" and reports a bad digit rather than an empty string; "-5" fails later, at
  // '-'.
  if (digits == "+" || digits == "-") return fail(HEX_INVALID_DIGIT);
  if (digits.front() == '+') digits.remove_prefix(1);

  // Digits are taken left to right and the first problem met is the one
  // reported, so an overflow before a bad digit reports the overflow.
  std::uint64_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail(HEX_INVALID_DIGIT);
    }
    value = value * 16 + digit;
    // Checked after every digit, so value stays at or below UINT32_MAX before the multiply and
    // cannot wrap 64 bits: "100000000" reaches 0x100000000 on its ninth digit.
    if (value > UINT32_MAX) return fail(HEX_TOO_LARGE);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace common
