// The pieces of an HTTP request that the server reads by its own rules: the target
// (path and query), a Range header against a body's size, an If-None-Match list and
// an Accept-Encoding list. Pure functions over untrusted text, so that every one of
// them can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qpk_tool::serve {

// `text` without its leading and trailing spaces and tabs.
std::string_view trimmed(std::string_view text);

// Decimal digits only → the value, saturated at UINT64_MAX with `overflow` set when
// it does not fit; nullopt for anything else (a sign, a space, no digits).
std::optional<std::uint64_t> parse_decimal(std::string_view text, bool& overflow);

// `text` with its %XX escapes decoded (and '+' as a space when `plus_is_space`,
// as in a query) → the bytes, or nullopt for a '%' not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// An origin-form request target, decoded.
struct RequestTarget {
  std::string path;
  // Name and value of each query parameter, in order.
  std::vector<std::pair<std::string, std::string>> query;

  // The first value of `name`, or nullopt when the query has none.
  std::optional<std::string_view> param(std::string_view name) const;
};

// "/path?query#fragment" → the decoded path and parameters, or nullopt when the
// target does not start with '/' or holds a malformed escape.
std::optional<RequestTarget> parse_target(std::string_view target);

// `length` bytes of a body from offset `first`.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// The most ranges one Range header may ask for; a header with more is ignored and
// the whole body sent. Not 416: that would tell the client its ranges lie outside
// the body, which they need not, and the whole body costs the server no more than a
// request without a Range header does, while each range costs a part's header and
// a read. The web reader asks for at most 200 at a time.
inline constexpr std::size_t MAX_RANGES = 256;

// What a Range header asks of a body of `size` bytes.
struct RangeRequest {
  enum class Kind { Whole, Parts, Unsatisfiable };
  Kind kind = Kind::Whole;
  // For Parts: the ranges granted, in the order asked (overlapping or not), each
  // inside the body and not empty, together no longer than the body.
  std::vector<ByteRange> parts;
};

// The ranges of a Range header ("bytes=F-L", "bytes=F-", "bytes=-N", any number of
// them separated by commas) against `size` → Parts with every range that starts
// inside the body, cut at its end, or Unsatisfiable when none does. Another unit, a
// malformed range, more than MAX_RANGES ranges, or ranges longer together than the
// body ask for nothing the server must honour, so the whole body is sent: the last
// because overlapping ranges would make one request cost many times the file.
RangeRequest parse_ranges(std::string_view header, std::uint64_t size);

// Whether an If-None-Match value names the version served under `etag`: "*", or a
// list of tags of which one is it. The comparison is the weak one, so W/"x" names
// "x" too.
bool names_version(std::string_view value, std::string_view etag);

// Whether an Accept-Encoding value accepts `coding` ("br", "gzip"): named, or
// covered by "*", with a quality above zero.
bool accepts_coding(std::string_view accept_encoding, std::string_view coding);

}  // namespace qpk_tool::serve
