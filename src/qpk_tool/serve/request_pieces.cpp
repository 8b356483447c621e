/*
 * Parses request pieces as pure functions over text. `trimmed`, `parse_decimal` and
 * `percent_decode` serve `parse_target` and `parse_ranges`. `any_element` splits the comma lists
 * of Range, If-None-Match and Accept-Encoding. `parse_ranges` first counts the elements, then
 * grants each one through `range_spec` against the body size while capping the total granted.
 */
#include "qpk_tool/serve/request_pieces.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qpk_tool::serve {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Strings of different lengths compare unequal.
  return std::ranges::equal(a, b, [](char x, char y) {
    // The cast to `unsigned char` keeps `tolower` defined for bytes above 127.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers treat -1 as a malformed escape.
  return -1;
}

// Calls `each` with every comma-separated element of `list`, trimmed; stops when it
// returns true → whether it did.
template <typename Each>
bool any_element(std::string_view list, Each each) {
  std::size_t at = 0;
  // The `<=` visits the element after the last comma, so "a,,b" yields "a", "" and "b", and an
  // empty list yields one empty element.
  while (at <= list.size()) {
    // A missing comma becomes `list.size()`, ending the last element there.
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (each(trimmed(list.substr(at, comma - at)))) return true;
    at = comma + 1;
  }
  return false;
}

// What one range of a Range header grants of a body of `size` bytes.
struct Spec {
  enum class Kind { Malformed, Unsatisfiable, Granted };
  Kind kind = Kind::Malformed;
  ByteRange range;
};

// "F-L", "F-" or "-N" against `size` → the bytes it grants, never empty and never
// past the end.
Spec range_spec(std::string_view spec, std::uint64_t size) {
  constexpr Spec malformed{};
  constexpr Spec unsatisfiable{.kind = Spec::Kind::Unsatisfiable, .range = {}};
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return malformed;
  const std::string_view first_text = trimmed(spec.substr(0, dash));
  const std::string_view last_text = trimmed(spec.substr(dash + 1));
  bool first_overflow = false;
  bool last_overflow = false;
  // A saturated value acts like any huge number, so "0-99999999999999999999999" is cut at the end
  // of the body.
  const auto first = parse_decimal(first_text, first_overflow);
  const auto last = parse_decimal(last_text, last_overflow);

  // The suffix form: "-500" on 1000 bytes grants 500..999, and "-5000" grants all 1000.
  if (first_text.empty()) {  // the last N bytes
    if (!last) return malformed;
    // "-0", and any suffix against an empty body, grant nothing.
    if (*last == 0 || size == 0) return unsatisfiable;
    const std::uint64_t length = std::min(*last, size);
    return {.kind = Spec::Kind::Granted, .range = {.first = size - length, .length = length}};
  }
  // "x-" and "5-x" are malformed.
  if (!first || (!last_text.empty() && !last)) return malformed;
  // "9-3" is malformed.
  if (last && *last < *first) return malformed;
  // "1000-" on a 1000-byte body starts at or past the end.
  if (*first >= size) return unsatisfiable;
  // On 100 bytes, "10-" gives 10..99 (90 bytes), and "10-500" is cut to the same range.
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {.kind = Spec::Kind::Granted, .range = {.first = *first, .length = end - *first + 1}};
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, bool& overflow) {
  overflow = false;
  // Every character must be a digit before `from_chars` runs, so "12a" and "+5" fail rather than
  // parse a prefix.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "18446744073709551616" is one past the maximum and saturates.
  if (error == std::errc::result_out_of_range) {
    overflow = true;
    return UINT64_MAX;
  }
  return value;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      decoded += ' ';
    } else if (c != '%') {
      decoded += c;
    } else {
      // A '%' needs two more characters, so a trailing "%4" is rejected.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // Decoding is complete, so "%2F" in a path becomes a real '/'.
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return decoded;
}

std::optional<std::string_view> RequestTarget::param(std::string_view name) const {
  // A linear scan that returns the first match; later duplicates are ignored.
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<RequestTarget> parse_target(std::string_view target) {
  // The fragment is cut before anything else is looked at.
  target = target.substr(0, target.find('#'));
  if (!target.starts_with('/')) return std::nullopt;
  const std::size_t question = target.find('?');
  RequestTarget parsed;
  // In a path '+' stays a literal plus.
  auto path = percent_decode(target.substr(0, question), false);
  if (!path) return std::nullopt;
  parsed.path = std::move(*path);
  if (question == std::string_view::npos) return parsed;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    // The `min` keeps the prefix removal within the view for the last pair.
    query.remove_prefix(std::min(amp + 1, query.size()));
    // Empty pairs, as in "a&&b", are skipped.
    if (pair.empty()) continue;
    // A pair without '=' gives its whole text as the name and an empty value: "flag" becomes
    // ("flag", "").
    const std::size_t equals = std::min(pair.find('='), pair.size());
    auto name = percent_decode(pair.substr(0, equals), true);
    auto value = percent_decode(pair.substr(std::min(equals + 1, pair.size())), true);
    if (!name || !value) return std::nullopt;
    parsed.query.emplace_back(std::move(*name), std::move(*value));
  }
  return parsed;
}

RangeRequest parse_ranges(std::string_view header, std::uint64_t size) {
  header = trimmed(header);
  constexpr std::string_view unit = "bytes=";
  // The unit is matched case-insensitively; any other unit leaves the body whole.
  if (header.size() < unit.size() || !equals_ignoring_case(header.substr(0, unit.size()), unit)) {
    return {};
  }
  const std::string_view range_set = header.substr(unit.size());
  // Counted before anything is kept, so that a header of thousands of ranges costs
  // no more than its text. Empty elements of the list are allowed and skipped.
  std::size_t count = 0;
  any_element(range_set, [&count](std::string_view spec) {
    if (!spec.empty()) ++count;
    return false;
  });
  // "bytes=," counts 0 and leaves the body whole, as does a count over `MAX_RANGES`.
  if (count == 0 || count > MAX_RANGES) return {};

  RangeRequest request{.kind = RangeRequest::Kind::Parts, .parts = {}};
  request.parts.reserve(count);
  std::uint64_t total = 0;
  const bool refused = any_element(range_set, [&](std::string_view spec) {
    if (spec.empty()) return false;
    const Spec granted = range_spec(spec, size);
    if (granted.kind == Spec::Kind::Malformed) return true;
    // Unsatisfiable elements are dropped while the rest are kept: on 100 bytes, "0-9,500-" grants
    // only 0..9.
    if (granted.kind == Spec::Kind::Unsatisfiable) return false;
    // `total` never exceeds `size`, so the subtraction cannot wrap. On 100 bytes, "0-59,40-99"
    // grants 60, then 60 > 40 refuses the header.
    if (granted.range.length > size - total) return true;
    total += granted.range.length;
    request.parts.push_back(granted.range);
    return false;
  });
  if (refused) return {};
  // When every element lay past the end, the request is Unsatisfiable.
  if (request.parts.empty()) return {.kind = RangeRequest::Kind::Unsatisfiable, .parts = {}};
  return request;
}

bool names_version(std::string_view value, std::string_view etag) {
  return any_element(value, [etag](std::string_view tag) {
    if (tag == "*") return true;
    // Only the client's W/ is stripped; `etag` is compared byte for byte, quotes included.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag == etag;
  });
}

bool accepts_coding(std::string_view accept_encoding, std::string_view coding) {
  return any_element(accept_encoding, [coding](std::string_view element) {
    const std::size_t semicolon = std::min(element.find(';'), element.size());
    const std::string_view name = trimmed(element.substr(0, semicolon));
    // The coding name is matched case-insensitively; a "*" covers any coding.
    if (!equals_ignoring_case(name, coding) && name != "*") return false;
    // "q=0", "q=0.0", "q=0.000" refuse the coding; any other weight accepts it.
    std::string_view parameters = trimmed(element.substr(semicolon));
    if (parameters.starts_with(';')) parameters = trimmed(parameters.substr(1));
    // Only the first parameter is examined; a coding without a q weight is accepted.
    if (!parameters.starts_with("q=") && !parameters.starts_with("Q=")) return true;
    const std::string_view weight = trimmed(parameters.substr(2));
    // "q=0.000" and an empty "q=" refuse the coding; "q=0.001" accepts it.
    return !std::ranges::all_of(weight, [](char c) { return c == '0' || c == '.'; });
  });
}

}  // namespace qpk_tool::serve
