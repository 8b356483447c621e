// Text helpers shared by every part: debug quoting of texts and paths, UTF-8
// decoding and the hexadecimal id parser.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common {

// Quotes a text or path in debug form: double quotes, the usual escapes, bytes
// that are not UTF-8 as \xNN. Every debug form in the project goes through it.
std::string debug_quoted(std::string_view bytes);
// Decodes the UTF-8 scalar that starts at byte `i` into `out` → its length in
// bytes, or 0 when the bytes there are not well-formed UTF-8.
std::size_t utf8_scalar(std::string_view bytes, std::size_t i, char32_t& out);
// True when `bytes` is well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Hexadecimal with an optional "0x"/"0X" prefix and one optional "+" → the value,
// or the text "invalid hex u32 {text}: {reason}".
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

}  // namespace common
