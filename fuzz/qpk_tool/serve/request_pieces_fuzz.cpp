// The pieces of a request that `qpk serve` parses itself: every input goes through
// the target parser, the Range parser against bodies of several sizes, the
// If-None-Match matcher and the Accept-Encoding reader. None may crash, the ranges
// granted always lie inside the body and are together no longer than it, and what
// they decode never grows.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "qpk_tool/serve/request_pieces.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qpk_tool::serve;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto target = parse_target(text)) {
    fuzz::require(target->path.starts_with('/'), "a decoded path lost its leading slash");
    fuzz::require(target->path.size() <= text.size(), "a decoded path grew");
    for (const auto& [name, value] : target->query)
      fuzz::require(name.size() + value.size() < text.size(), "a parameter outgrew its target");
  }
  for (const bool plus : {false, true}) {
    if (const auto decoded = percent_decode(text, plus)) {
      fuzz::require(decoded->size() <= text.size(), "decoding grew the text");
    }
  }

  for (const std::uint64_t body :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{UINT64_MAX}}) {
    const RangeRequest range = parse_ranges(text, body);
    if (range.kind != RangeRequest::Kind::Parts) {
      fuzz::require(range.parts.empty(), "ranges kept for a request that grants none");
      continue;
    }
    fuzz::require(!range.parts.empty() && range.parts.size() <= MAX_RANGES,
                  "a count of ranges granted outside 1..MAX_RANGES");
    std::uint64_t total = 0;
    for (const ByteRange& part : range.parts) {
      fuzz::require(part.length > 0, "an empty range granted");
      fuzz::require(part.first < body && part.length <= body - part.first,
                    "a range granted past the end of the body");
      fuzz::require(part.length <= body - total, "ranges granted longer together than the body");
      total += part.length;
    }
  }

  constexpr std::string_view etag = "\"1f-2e-3d\"";
  names_version(text, etag);
  fuzz::require(names_version(std::string(text) + "," + std::string(etag), etag),
                "a list that ends with the tag does not name it");
  accepts_coding(text, "br");
  fuzz::require(accepts_coding(std::string(text) + ", br", "br"),
                "a list that ends with the coding does not accept it");
  return 0;
}
